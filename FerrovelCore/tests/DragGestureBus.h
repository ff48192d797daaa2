#pragma once
// Several gesture reducers on one virtual-time bus, with scripted drag owners. Every send goes through
// the gesture message wire form; links keep their order, can be slow and can go down. Free of test
// framework code so that benchmarks can record trips with it.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelCore/Drag/DragGestureReducer.h"

namespace drag_bus {

using namespace ferrovel;

class DragGestureBus {
public:
    // What each Mac's owner saw, for the checks after a run.
    struct MacLog {
        std::vector<DragGestureInput> inputs;
        std::vector<DragGestureEffect> effects;
        std::map<DragSessionID, DragGestureOutcome> ended;     // from the ended feedback
        std::map<DragSessionID, DragGestureOutcome> finished;  // finishHost or finishSource
        std::vector<std::pair<MachineID, DragSessionID>> openClaims;
        int claims = 0;
        // Releases of control held before the gesture (the pointer that drove a drag on its origin).
        int releasesWithoutClaim = 0;
    };

    explicit DragGestureBus(std::vector<MachineID> macs) {
        for (const MachineID& mac : macs)
            macs_.emplace(mac, Mac{DragGestureReducer(mac), {}, {}, {}});
        for (const MachineID& a : macs) {
            for (const MachineID& b : macs) {
                if (a < b)
                    links_[{a, b}] = Link{};
            }
        }
    }

    uint64_t now() const { return now_; }
    const DragGestureReducer& reducer(const MachineID& mac) const { return macs_.at(mac).reducer; }
    const MacLog& log(const MachineID& mac) const { return macs_.at(mac).log; }
    std::vector<MachineID> macs() const {
        std::vector<MachineID> all;
        for (const auto& [id, mac] : macs_)
            all.push_back(id);
        return all;
    }
    bool linkUp(const MachineID& a, const MachineID& b) const { return link(a, b).up; }
    // One-way delay of the link, both directions; messages still arrive in order.
    void setDelay(const MachineID& a, const MachineID& b, uint64_t nanos) { link(a, b).delayNanos = nanos; }
    // Drops what is in flight and tells both owners.
    void dropLink(const MachineID& a, const MachineID& b) {
        Link& l = link(a, b);
        if (!l.up)
            return;
        l.up = false;
        ++l.epoch;
        apply(a, DragGestureInput::LinkLost{b});
        apply(b, DragGestureInput::LinkLost{a});
    }
    DragGestureFacts facts(const MachineID& mac) const {
        std::set<MachineID> linked;
        for (const auto& [id, other] : macs_) {
            if (id != mac && link(mac, id).up)
                linked.insert(id);
        }
        return DragGestureFacts(linked, linked);
    }

    // The edge-crossing engine of `controller` tentatively carries the drag from `from` to `to`.
    void seam(const MachineID& controller, const MachineID& from, const MachineID& to) {
        ++counter_;
        apply(controller,
              DragGestureInput::Seam{counter_, from, to, Point{double(counter_), 40}, counter_,
                                     DragSessionID{1, counter_}, DragHopID{2, counter_}, facts(controller)});
    }
    // Where the controller's drag is now: the host of its live gesture, else the given Mac.
    MachineID dragHost(const MachineID& controller, const MachineID& otherwise) const {
        for (const auto& [id, node] : reducer(controller).nodes()) {
            if (node.isLive() && node.record.controller == controller && !node.primaryButtonReleased) {
                return node.record.host;
            }
        }
        return otherwise;
    }
    // Carries a message that a drag owner outside the bus sends from `from` to `to`: through the wire
    // form, over their link (in order, with its delay, lost when the link goes down first); `deliver`
    // gets it on arrival. False when the link is down.
    bool relay(const MachineID& from, const MachineID& to, const DragGestureMessage& message,
               std::function<void(const DragGestureMessage&)> deliver) {
        const DragGestureMessage decoded = DragGestureMessage::decodePayload(message.encodePayload());
        return carry(from, to, [deliver = std::move(deliver), decoded] { deliver(decoded); });
    }
    void apply(const MachineID& mac, const DragGestureInput& input) {
        Mac& m = macs_.at(mac);
        m.log.inputs.push_back(input);
        const DragGestureReducer::Effects effects = m.reducer.handle(input);
        for (const DragGestureEffect& effect : effects)
            perform(mac, effect);
    }
    // Runs every event due within the next `nanos`.
    void runFor(uint64_t nanos) {
        const uint64_t until = now_ + nanos;
        while (!events_.empty() && events_.top().time <= until) {
            Event event = events_.top();
            events_.pop();
            now_ = event.time;
            event.run();
        }
        now_ = until;
    }
    // Reply time of the scripted owners (probe, capture, ghost start, engine, drain).
    uint64_t ownerNanos = 1'000'000;

private:
    struct Link {
        bool up = true;
        uint64_t delayNanos = 2'000'000;
        uint64_t epoch = 0;
        std::map<MachineID, uint64_t> lastArrival;  // by receiving end, so each direction stays in order
    };
    struct Mac {
        DragGestureReducer reducer;
        MacLog log;
        std::map<std::pair<DragSessionID, DragGestureDeadline>, uint64_t> deadlineVersion;
        std::map<DragSessionID, uint64_t> ghosts;  // generation of the ghost drag shown here
    };
    struct Event {
        uint64_t time;
        uint64_t seq;
        std::function<void()> run;
        bool operator>(const Event& other) const {
            return time != other.time ? time > other.time : seq > other.seq;
        }
    };

    Link& link(const MachineID& a, const MachineID& b) {
        return links_.at(a < b ? std::pair(a, b) : std::pair(b, a));
    }
    const Link& link(const MachineID& a, const MachineID& b) const {
        return links_.at(a < b ? std::pair(a, b) : std::pair(b, a));
    }
    void at(uint64_t time, std::function<void()> run) { events_.push(Event{time, ++seq_, std::move(run)}); }
    void later(const MachineID& mac, DragGestureInput input) {
        at(now_ + ownerNanos, [this, mac, input] { apply(mac, input); });
    }
    // Carries something over the link; it is lost when the link goes down before it arrives.
    bool carry(const MachineID& from, const MachineID& to, std::function<void()> deliver) {
        Link& l = link(from, to);
        if (!l.up)
            return false;
        uint64_t& last = l.lastArrival[to];
        const uint64_t arrival = std::max(now_ + l.delayNanos, last);
        last = arrival;
        const uint64_t epoch = l.epoch;
        at(arrival, [this, from, to, epoch, deliver] {
            if (link(from, to).up && link(from, to).epoch == epoch)
                deliver();
        });
        return true;
    }

    std::optional<DragSessionID> gestureOf(const MachineID& mac, const DragGestureMessage& message) const {
        if (auto g = message.gestureID())
            return g;
        if (auto hop = message.hopID())
            return reducer(mac).gestureForHop(*hop);
        return std::nullopt;
    }

    DragManifest manifestFor(const DragSessionID& g, const MachineID& source) const {
        DragManifest m;
        m.sessionID = g;
        m.generation = 1;
        m.sourceMachineID = source;
        m.preview = {1, "public.plain-text"};
        m.items = {DragManifestItem{
            1,
            "notes.txt",
            {DragRepresentationDescriptor{
                {1}, "public.plain-text", DragStorageClass::directFile, 12, "notes.txt", Bytes(32, 0x5A)}}}};
        return m;
    }

    void perform(const MachineID& mac, const DragGestureEffect& effect) {
        using E = DragGestureEffect;
        using In = DragGestureInput;
        Mac& m = macs_.at(mac);
        m.log.effects.push_back(effect);
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, E::Send>) {
                    // Through the wire form, as the peer link carries it.
                    const DragGestureMessage decoded =
                        DragGestureMessage::decodePayload(e.message.encodePayload());
                    const bool sent = carry(mac, e.to, [this, to = e.to, mac, decoded] {
                        apply(to, In::Message{decoded, mac, facts(to)});
                    });
                    if (!sent) {
                        if (auto g = gestureOf(mac, e.message))
                            later(mac, In::SendFailed{*g, e.to});
                    }
                } else if constexpr (std::is_same_v<T, E::Probe>) {
                    later(mac, In::Probed{e.gestureID, manifestFor(e.gestureID, mac)});
                } else if constexpr (std::is_same_v<T, E::Capture>) {
                    later(mac, In::Captured{e.gestureID, manifestFor(e.gestureID, mac)});
                } else if constexpr (std::is_same_v<T, E::LaunchGhost>) {
                    m.ghosts[e.gestureID] = e.generation;
                    later(mac, In::GhostReady{e.gestureID, e.generation});
                } else if constexpr (std::is_same_v<T, E::RetireGhost>) {
                    if (m.ghosts.contains(e.gestureID) && m.ghosts[e.gestureID] == e.generation) {
                        m.ghosts.erase(e.gestureID);
                    }
                } else if constexpr (std::is_same_v<T, E::FinishHost> || std::is_same_v<T, E::FinishSource>) {
                    m.log.finished[e.gestureID] = e.outcome;
                    m.ghosts.erase(e.gestureID);
                    later(mac, In::DrainFinished{e.gestureID});
                } else if constexpr (std::is_same_v<T, E::Forget>) {
                    for (auto it = m.deadlineVersion.begin(); it != m.deadlineVersion.end();) {
                        it = it->first.first == e.gestureID ? m.deadlineVersion.erase(it) : std::next(it);
                    }
                    m.ghosts.erase(e.gestureID);
                } else if constexpr (std::is_same_v<T, E::CommitHop>) {
                    const auto& nodes = m.reducer.nodes();
                    const auto it = nodes.find(e.gestureID);
                    if (it != nodes.end() && it->second.pendingHop) {
                        later(mac, In::HopCommitted{e.gestureID, it->second.pendingHop->hopID});
                    }
                } else if constexpr (std::is_same_v<T, E::ClaimControl>) {
                    ++m.log.claims;
                    m.log.openClaims.emplace_back(e.peer, e.gestureID);
                } else if constexpr (std::is_same_v<T, E::ReleaseControl>) {
                    auto& open = m.log.openClaims;
                    const auto it = std::find(open.begin(), open.end(), std::pair(e.peer, e.gestureID));
                    if (it == open.end()) {
                        ++m.log.releasesWithoutClaim;
                    } else {
                        open.erase(it);
                    }
                } else if constexpr (std::is_same_v<T, E::RetireControlAsOrdinary>) {
                    auto& open = m.log.openClaims;
                    open.erase(std::remove_if(open.begin(), open.end(),
                                              [&](const auto& claim) { return claim.second == e.gestureID; }),
                               open.end());
                } else if constexpr (std::is_same_v<T, E::RouteMouseUp>) {
                    // The release reaches the Mac that shows the drag, which drops it there.
                    auto drop = [this, to = e.to, g = e.gestureID] {
                        Mac& target = macs_.at(to);
                        const uint64_t generation = target.ghosts.contains(g) ? target.ghosts.at(g) : 0;
                        later(to, In::GhostEnded{g, generation, DragOperation::copy, Point{7, 8}});
                    };
                    if (e.to == mac) {
                        drop();
                    } else {
                        carry(mac, e.to, drop);
                    }
                } else if constexpr (std::is_same_v<T, E::ArmDeadline>) {
                    const auto key = std::pair(e.gestureID, e.kind);
                    const uint64_t version = ++seq_;
                    m.deadlineVersion[key] = version;
                    at(now_ + e.nanos, [this, mac, key, version] {
                        Mac& target = macs_.at(mac);
                        const auto it = target.deadlineVersion.find(key);
                        if (it == target.deadlineVersion.end() || it->second != version)
                            return;
                        target.deadlineVersion.erase(it);
                        apply(mac, In::Deadline{key.first, key.second});
                    });
                } else if constexpr (std::is_same_v<T, E::CancelDeadline>) {
                    m.deadlineVersion.erase(std::pair(e.gestureID, e.kind));
                } else if constexpr (std::is_same_v<T, E::Feedback>) {
                    if (const auto* ended = std::get_if<DragGestureFeedback::Ended>(&e.feedback.value)) {
                        m.log.ended[ended->gestureID] = ended->outcome;
                    }
                }
            },
            effect.value);
    }

    std::map<MachineID, Mac> macs_;
    std::map<std::pair<MachineID, MachineID>, Link> links_;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    uint64_t now_ = 0;
    uint64_t seq_ = 0;
    uint64_t counter_ = 0;
};

}  // namespace drag_bus
