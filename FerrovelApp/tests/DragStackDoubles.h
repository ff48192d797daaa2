#pragma once
// Recording stand-ins for the parts the drag owner works through: the handoff transport, the payload
// host, the seam committer, the input authority, the feedback presenter and the deadline scheduler,
// plus counting IDs; and for the parts the input authority works through: its effect applier, the peer
// control claimer and a journalling pass-through to the drag boundary (the remote control sink). Each double
// records what it was asked, in order, into its own list and into an optional shared journal, so a test can
// check the order of calls across parts. The transport and the payload host can also answer: the transport
// hands what it sends to a carrier (the drag gesture bus of FerrovelCore's tests carries it to another
// owner's transport), and the host replies to probes, captures, ghost launches and finishes.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/DragGestureOwner/DragGestureFeedbackPresenting.h"
#include "FerrovelApp/DragGestureOwner/DragInputAuthority.h"
#include "FerrovelApp/DragGestureOwner/DragInputAuthorityRouting.h"
#include "FerrovelApp/DragGestureOwner/DragPayloadHosting.h"
#include "FerrovelApp/DragGestureOwner/DragSeamCommitting.h"
#include "FerrovelNet/DragLink/DragHandoffTransporting.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::drag_doubles {

// The calls of every double that shares it, as "part.call(args)" lines, in order. Thread-safe.
class DragCallJournal {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    void clear() { take(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::string dragIDText(const DragSessionID& id) {
    return std::to_string(id.high) + "-" + std::to_string(id.low);
}
inline std::string pointText(Point p) {
    auto number = [](double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.')
            s.pop_back();
        return s;
    };
    return "(" + number(p.x) + "," + number(p.y) + ")";
}

// Session and hop IDs from one counter, with a fixed high word; request IDs from another.
class CountingDragIDs final : public DragIDGenerating {
public:
    explicit CountingDragIDs(uint64_t high = 0x100) : high_(high) {}
    DragSessionID nextSessionID() override {
        std::lock_guard lock(mutex_);
        return DragSessionID{high_, ++next_};
    }
    DragHopID nextHopID() override {
        std::lock_guard lock(mutex_);
        return DragHopID{high_, ++next_};
    }
    DragProviderRequestID nextRequestID() override {
        std::lock_guard lock(mutex_);
        return DragProviderRequestID{++nextRequest_};
    }

private:
    const uint64_t high_;
    std::mutex mutex_;
    uint64_t next_ = 0;
    uint64_t nextRequest_ = 0;
};

// A handoff transport that records every send and answers a chosen outcome per message kind (sent
// by default). Linked to another, what it sends arrives at the other's gesture handler on the main
// queue, through the wire form.
class RecordingDragTransport final : public DragHandoffTransporting {
public:
    struct Sent {
        DragGestureMessage message;
        MachineID to;
        bool operator==(const Sent&) const = default;
    };

    explicit RecordingDragTransport(MachineID self, std::shared_ptr<DragCallJournal> journal = nullptr)
        : self_(std::move(self)), journal_(std::move(journal)) {}

    // ---- set up by tests ----
    // The outcome sends of that message kind (its wire kind code) meet from now on.
    void refuse(uint8_t kindCode, DragHandoffSendOutcome outcome) {
        std::lock_guard lock(mutex_);
        outcomes_[kindCode] = outcome;
    }
    void setPeers(std::set<MachineID> linked, std::set<MachineID> capable, std::set<MachineID> negotiated) {
        std::lock_guard lock(mutex_);
        linked_ = std::move(linked);
        capable_ = std::move(capable);
        negotiated_ = std::move(negotiated);
    }
    void setPeers(std::set<MachineID> all) { setPeers(all, all, all); }
    // From now on a message that is sent goes to the carrier, which answers whether it could take it
    // (noSession when not); the drag gesture bus is the usual carrier.
    using Carrier = std::function<bool(const DragGestureMessage&, const MachineID& to)>;
    void setCarrier(Carrier carrier) {
        std::lock_guard lock(mutex_);
        carrier_ = std::move(carrier);
    }
    // What the transport's own threads would deliver.
    void deliverGesture(const MachineID& from, const DragGestureMessage& message) {
        GestureHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = onGesture_;
        }
        if (handler)
            handler(from, message);
    }
    void deliverRecord(const MachineID& from, const DragHandoffRecord& record) {
        RecordHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = onRecord_;
        }
        if (handler)
            handler(from, record);
    }
    void losePeer(const MachineID& peer) {
        PeerLostHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = onPeerLost_;
        }
        if (handler)
            handler(peer);
    }

    // The outcome sends of handoff records of that kind meet from now on.
    void refuseResult(DragHandoffRecordKind kind, DragHandoffSendOutcome outcome) {
        std::lock_guard lock(mutex_);
        resultOutcomes_[kind] = outcome;
    }

    // ---- read by tests ----
    struct SentRecord {
        DragHandoffRecord record;
        MachineID to;
    };
    // The handoff records that were sent, in order.
    std::vector<SentRecord> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<DragSessionID> forgotten() const {
        std::lock_guard lock(mutex_);
        return forgotten_;
    }
    bool hasHandlers() const {
        std::lock_guard lock(mutex_);
        return onGesture_ && onRecord_ && onPeerLost_;
    }

    // ---- DragHandoffTransporting ----
    DragHandoffSendOutcome sendGesture(const DragGestureMessage& message, const MachineID& peer) override {
        DragHandoffSendOutcome outcome = DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::sent);
        Carrier carrier;
        {
            std::lock_guard lock(mutex_);
            if (const auto it = outcomes_.find(message.kindCode()); it != outcomes_.end())
                outcome = it->second;
            carrier = carrier_;
        }
        if (outcome.didSend() && carrier && !carrier(message, peer))
            outcome = DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::noSession);
        if (outcome.didSend()) {
            std::lock_guard lock(mutex_);
            sent_.push_back({message, peer});
        }
        note("transport.sendGesture(" + message.traceLabel() + "," + peer.raw + ")");
        return outcome;
    }
    DragHandoffSendOutcome sendResult(const DragHandoffRecord& record, const MachineID& peer) override {
        DragHandoffSendOutcome outcome = DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::sent);
        {
            std::lock_guard lock(mutex_);
            if (const auto it = resultOutcomes_.find(record.kind()); it != resultOutcomes_.end())
                outcome = it->second;
            if (outcome.didSend())
                results_.push_back({record, peer});
        }
        note("transport.sendResult(" + peer.raw + ")");
        return outcome;
    }
    void forgetGesture(const DragSessionID& gestureID) override {
        {
            std::lock_guard lock(mutex_);
            forgotten_.push_back(gestureID);
        }
        note("transport.forgetGesture(" + dragIDText(gestureID) + ")");
    }
    std::set<MachineID> linkedPeers() override {
        std::lock_guard lock(mutex_);
        return linked_;
    }
    std::set<MachineID> capablePeers() override {
        std::lock_guard lock(mutex_);
        return capable_;
    }
    std::set<MachineID> negotiatedPeers() override {
        std::lock_guard lock(mutex_);
        return negotiated_;
    }
    void setOnGesture(GestureHandler handler) override {
        std::lock_guard lock(mutex_);
        onGesture_ = std::move(handler);
    }
    void setOnRecord(RecordHandler handler) override {
        std::lock_guard lock(mutex_);
        onRecord_ = std::move(handler);
    }
    void setOnPeerLost(PeerLostHandler handler) override {
        std::lock_guard lock(mutex_);
        onPeerLost_ = std::move(handler);
    }

private:
    void note(std::string line) {
        if (journal_)
            journal_->add(std::move(line));
    }

    const MachineID self_;
    const std::shared_ptr<DragCallJournal> journal_;
    mutable std::mutex mutex_;
    std::map<uint8_t, DragHandoffSendOutcome> outcomes_;
    std::set<MachineID> linked_, capable_, negotiated_;
    std::vector<Sent> sent_;
    std::map<DragHandoffRecordKind, DragHandoffSendOutcome> resultOutcomes_;
    std::vector<SentRecord> results_;
    std::vector<DragSessionID> forgotten_;
    GestureHandler onGesture_;
    RecordHandler onRecord_;
    PeerLostHandler onPeerLost_;
    Carrier carrier_;
};

// A payload host that records every call, keeps the ghost sessions a test gives it, and fires its
// callbacks when told. With `answerOn` set it answers by itself, on that queue: a probe or capture with
// a one-item manifest, a ghost launch with ghostReady (and a hosting session), a finish with
// drainFinished.
class RecordingPayloadHost final : public DragPayloadHosting {
public:
    explicit RecordingPayloadHost(MachineID self, std::shared_ptr<DragCallJournal> journal = nullptr)
        : self_(std::move(self)), journal_(std::move(journal)) {}

    std::vector<std::string> calls;
    std::map<DragSessionID, GhostSession> sessions;
    std::shared_ptr<platform::DispatchQueue> answerOn;
    // Called after every call is recorded, with its line: a test can act from inside an effect.
    std::function<void(const std::string&)> onCall;

    // ---- the callbacks, fired by tests ----
    ManifestCallback onProbed, onCaptured;
    FailureCallback onProbeFailed, onCaptureFailed;
    GenerationCallback onGhostReady;
    GenerationFailureCallback onGhostLaunchFailed, onPayloadFailed;
    GhostEndedCallback onGhostEnded;
    GestureCallback onDrainFinished;

    bool hasOwnerCallbacks() const {
        return onProbed && onCaptured && onProbeFailed && onCaptureFailed && onGhostReady &&
               onGhostLaunchFailed && onPayloadFailed && onGhostEnded && onDrainFinished;
    }

    // A one-item manifest this Mac would probe or capture for the gesture.
    DragManifest manifestFor(const DragSessionID& g) const {
        DragManifest m;
        m.sessionID = g;
        m.generation = 1;
        m.sourceMachineID = self_;
        m.preview = {1, "public.plain-text"};
        m.items = {DragManifestItem{
            1,
            "notes.txt",
            {DragRepresentationDescriptor{
                {1}, "public.plain-text", DragStorageClass::directFile, 12, "notes.txt", Bytes(32, 0x5A)}}}};
        return m;
    }

    // ---- DragPayloadHosting ----
    void probe(const DragSessionID& g) override {
        note("payload.probe(" + dragIDText(g) + ")");
        answer([this, g] {
            if (onProbed)
                onProbed(g, manifestFor(g));
        });
    }
    void capture(const DragSessionID& g, uint64_t generation) override {
        note("payload.capture(" + dragIDText(g) + "," + std::to_string(generation) + ")");
        answer([this, g] {
            if (onCaptured)
                onCaptured(g, manifestFor(g));
        });
    }
    void launchGhost(const DragSessionID& g, uint64_t generation, const DragManifest&, Point entry,
                     const MachineID& source, const MachineID& from) override {
        note("payload.launchGhost(" + dragIDText(g) + "," + std::to_string(generation) + "," +
             pointText(entry) + "," + source.raw + "," + from.raw + ")");
        if (!answerOn)
            return;
        sessions[g] = GhostSession{true, generation, false, true};
        answer([this, g, generation] {
            if (onGhostReady)
                onGhostReady(g, generation);
        });
    }
    void retireGhost(const DragSessionID& g) override {
        note("payload.retireGhost(" + dragIDText(g) + ")");
        if (const auto it = sessions.find(g); it != sessions.end() && retireDropsProxy)
            it->second.holdsProxy = false;
    }
    void beginServing(const DragSessionID& g, const DragManifest&) override {
        note("payload.beginServing(" + dragIDText(g) + ")");
    }
    void finishHost(const DragSessionID& g, const DragGestureOutcome&) override {
        note("payload.finishHost(" + dragIDText(g) + ")");
        drain(g);
    }
    void finishSource(const DragSessionID& g, const DragGestureOutcome&) override {
        note("payload.finishSource(" + dragIDText(g) + ")");
        drain(g);
    }
    void forget(const DragSessionID& g) override {
        note("payload.forget(" + dragIDText(g) + ")");
        sessions.erase(g);
    }
    void retireAll() override {
        note("payload.retireAll()");
        sessions.clear();
    }
    void handle(const DragHandoffRecord&, const MachineID& from) override {
        note("payload.handle(" + from.raw + ")");
    }
    void peerLost(const MachineID& peer) override { note("payload.peerLost(" + peer.raw + ")"); }
    std::optional<GhostSession> ghostSession(const DragSessionID& g) const override {
        const auto it = sessions.find(g);
        if (it == sessions.end())
            return std::nullopt;
        return it->second;
    }
    void noteCarriedBack() override { note("payload.noteCarriedBack()"); }
    void noteDropAccepted(const DragSessionID& g) override {
        note("payload.noteDropAccepted(" + dragIDText(g) + ")");
    }
    void noteDropAbandoned(const DragSessionID& g) override {
        note("payload.noteDropAbandoned(" + dragIDText(g) + ")");
    }
    void setOnProbed(ManifestCallback c) override { onProbed = std::move(c); }
    void setOnProbeFailed(FailureCallback c) override { onProbeFailed = std::move(c); }
    void setOnCaptured(ManifestCallback c) override { onCaptured = std::move(c); }
    void setOnCaptureFailed(FailureCallback c) override { onCaptureFailed = std::move(c); }
    void setOnGhostReady(GenerationCallback c) override { onGhostReady = std::move(c); }
    void setOnGhostLaunchFailed(GenerationFailureCallback c) override { onGhostLaunchFailed = std::move(c); }
    void setOnGhostEnded(GhostEndedCallback c) override { onGhostEnded = std::move(c); }
    void setOnDrainFinished(GestureCallback c) override { onDrainFinished = std::move(c); }
    void setOnPayloadFailed(GenerationFailureCallback c) override { onPayloadFailed = std::move(c); }

    // Whether retireGhost takes the proxy away (as the real host does).
    bool retireDropsProxy = true;

private:
    void answer(std::function<void()> reply) {
        if (answerOn)
            answerOn->async(std::move(reply));
    }
    void drain(const DragSessionID& g) {
        answer([this, g] {
            if (onDrainFinished)
                onDrainFinished(g);
        });
    }
    void note(std::string line) {
        calls.push_back(line);
        if (journal_)
            journal_->add(line);
        if (onCall)
            onCall(line);
    }

    const MachineID self_;
    const std::shared_ptr<DragCallJournal> journal_;
};

// A seam committer answering a chosen commit result, with the cursor points a test gives it.
class RecordingSeamCommitter final : public DragSeamCommitting {
public:
    explicit RecordingSeamCommitter(std::shared_ptr<DragCallJournal> journal = nullptr)
        : journal_(std::move(journal)) {}

    bool commitAnswer = true;
    std::map<MachineID, Point> cursors;
    std::vector<std::string> calls;

    bool commitSeam(uint64_t token) override {
        note("seams.commitSeam(" + std::to_string(token) + ")");
        return commitAnswer;
    }
    bool rollbackSeam(uint64_t token) override {
        note("seams.rollbackSeam(" + std::to_string(token) + ")");
        return true;
    }
    void notePeerTransferableDrag(const MachineID& peer, uint64_t generation, bool isActive) override {
        note("seams.notePeerTransferableDrag(" + peer.raw + "," + std::to_string(generation) + "," +
             (isActive ? "true" : "false") + ")");
    }
    std::optional<Point> localCursor(const MachineID& onPeer) override {
        note("seams.localCursor(" + onPeer.raw + ")");
        const auto it = cursors.find(onPeer);
        if (it == cursors.end())
            return std::nullopt;
        return it->second;
    }

private:
    void note(std::string line) {
        calls.push_back(line);
        if (journal_)
            journal_->add(std::move(line));
    }
    const std::shared_ptr<DragCallJournal> journal_;
};

// Both sides of the drag input authority: claims answered from a list (then `claimAnswer`), and a
// committed gesture the test sets or that accepted commits set.
class RecordingInputAuthority final : public DragControlRouting, public DragInputAuthorityRouting {
public:
    explicit RecordingInputAuthority(std::shared_ptr<DragCallJournal> journal = nullptr)
        : journal_(std::move(journal)) {}

    bool claimAnswer = true;
    std::deque<bool> claimAnswers;  // used first, one per claim
    std::optional<DragSessionID> committed;
    std::vector<std::string> calls;

    bool claimControl(const MachineID& peer, Point entry, const DragSessionID& g) override {
        bool answer = claimAnswer;
        if (!claimAnswers.empty()) {
            answer = claimAnswers.front();
            claimAnswers.pop_front();
        }
        note("control.claimControl(" + peer.raw + "," + pointText(entry) + "," + dragIDText(g) + ")");
        return answer;
    }
    void releaseControl(const MachineID& peer, const DragSessionID& g) override {
        note("control.releaseControl(" + peer.raw + "," + dragIDText(g) + ")");
    }
    std::optional<DragSessionID> committedGestureID() override { return committed; }
    void commitControl(const MachineID& peer, Point entry, const DragSessionID& g, uint64_t generation,
                       bool afterRelease) override {
        note("input.commitControl(" + peer.raw + "," + pointText(entry) + "," + dragIDText(g) + "," +
             std::to_string(generation) + "," + (afterRelease ? "afterRelease" : "fresh") + ")");
        if (!committed)
            committed = g;
    }
    bool releaseCommittedDrag(const DragSessionID& g, Point homeEntry) override {
        note("input.releaseCommittedDrag(" + dragIDText(g) + "," + pointText(homeEntry) + ")");
        if (committed != g)
            return false;
        committed.reset();
        return true;
    }
    void returnOrdinaryControlHome(Point entry, const DragSessionID& g) override {
        note("input.returnOrdinaryControlHome(" + pointText(entry) + "," + dragIDText(g) + ")");
    }
    void retireControlAsOrdinary(const DragSessionID& g) override {
        note("input.retireControlAsOrdinary(" + dragIDText(g) + ")");
        if (committed == g)
            committed.reset();
    }
    void routeMouseUp(const DragSessionID& g, uint64_t generation) override {
        note("input.routeMouseUp(" + dragIDText(g) + "," + std::to_string(generation) + ")");
    }
    void abandonCommittedDrag() override {
        note("input.abandonCommittedDrag()");
        committed.reset();
    }

private:
    void note(std::string line) {
        calls.push_back(line);
        if (journal_)
            journal_->add(std::move(line));
    }
    const std::shared_ptr<DragCallJournal> journal_;
};

// Records every feedback value, with the name the owner's peerName gives the Mac it names.
class RecordingFeedbackPresenter final : public DragGestureFeedbackPresenting {
public:
    explicit RecordingFeedbackPresenter(std::shared_ptr<DragCallJournal> journal = nullptr)
        : journal_(std::move(journal)) {}

    std::vector<DragGestureFeedback> presented;
    std::vector<std::string> names;  // peerName of the Mac a hopRefused names, "" for other cases

    void present(const DragGestureFeedback& feedback, const PeerName& peerName) override {
        presented.push_back(feedback);
        std::string name;
        if (const auto* refused = std::get_if<DragGestureFeedback::HopRefused>(&feedback.value);
            refused && peerName)
            name = peerName(refused->peer);
        names.push_back(name);
        if (journal_)
            journal_->add("feedback.present(" + feedback.traceLabel() + ")");
    }
    std::vector<DragGestureFeedback::Kind> kinds() const {
        std::vector<DragGestureFeedback::Kind> out;
        for (const auto& f : presented)
            out.push_back(f.kind());
        return out;
    }

private:
    const std::shared_ptr<DragCallJournal> journal_;
};

// A scheduler that keeps what it is asked to arm and fires only when the test says so, from the
// test's thread, as if the timer's handler ran on the scheduler's queue.
class RecordingDeadlineScheduler final : public DragDeadlineScheduling {
public:
    std::map<uint64_t, uint64_t> armed;  // token -> delay, while armed
    std::vector<std::string> calls;

    void schedule(uint64_t token, uint64_t afterNanos, std::function<void()> fire) override {
        calls.push_back("schedule(" + std::to_string(token) + ")");
        armed[token] = afterNanos;
        handlers_[token] = std::move(fire);
    }
    void cancel(uint64_t token) override {
        calls.push_back("cancel(" + std::to_string(token) + ")");
        armed.erase(token);
    }
    uint64_t nextToken() override { return ++lastToken_; }
    // Runs the handler scheduled under the token, even when cancelled since (a fire already on its way);
    // false when the token was never scheduled.
    bool fire(uint64_t token) {
        const auto it = handlers_.find(token);
        if (it == handlers_.end())
            return false;
        armed.erase(token);
        auto handler = it->second;
        handler();
        return true;
    }

private:
    uint64_t lastToken_ = 0;
    std::map<uint64_t, std::function<void()>> handlers_;
};

// ---- the input authority's parts ----

inline std::string effectText(const DragInputAuthorityState::Effect& e) {
    using K = DragInputAuthorityState::Effect::Kind;
    switch (e.kind) {
        case K::setAuthoritativePeer:
            return "setAuthoritativePeer(" + e.peer.raw + "," + std::to_string(e.generation) + ")";
        case K::claimPeerControl:
            return "claimPeerControl(" + e.peer.raw + "," + pointText(e.entry) + ")";
        case K::releasePeerControl:
            return "releasePeerControl(" + e.peer.raw + ")";
        case K::returnPeerPointer:
            return "returnPeerPointer(" + e.peer.raw + ")";
        case K::routeMouseUp:
            return "routeMouseUp(" + e.peer.raw + "," + std::to_string(e.generation) + ")";
        case K::retireAsOrdinaryControl:
            return "retireAsOrdinaryControl(" + e.peer.raw + "," + std::to_string(e.generation) + ")";
        case K::returnHomeAfterExactRelease:
            return "returnHomeAfterExactRelease(" + std::to_string(e.generation) + "," + pointText(e.entry) +
                   ")";
        case K::returnOrdinaryControlHome:
            return "returnOrdinaryControlHome(" + pointText(e.entry) + ")";
        case K::enableSwallow:
            return "enableSwallow";
        case K::decoupleCursor:
            return "decoupleCursor";
        case K::bridgeHeldModifiers:
            return "bridgeHeldModifiers";
        case K::releaseBridgedHolds:
            return "releaseBridgedHolds";
        case K::disableSwallow:
            return "disableSwallow";
        case K::recoupleCursor:
            return "recoupleCursor";
        case K::cancelRouting:
            return "cancelRouting";
        case K::synthesizeLeftMouseUp:
            return "synthesizeLeftMouseUp";
        case K::synthesizeLeftMouseDown:
            return "synthesizeLeftMouseDown";
    }
    return "?";
}

// Records each list it is handed as "gesture: effect effect ...", answering `answer` (thread-safe).
class RecordingEffectApplier final : public DragInputEffectApplying {
public:
    explicit RecordingEffectApplier(std::shared_ptr<DragCallJournal> journal = nullptr)
        : journal_(std::move(journal)) {}

    std::atomic<bool> answer{true};

    bool apply(const DragInputAuthorityState::Effects& effects, const DragSessionID& g) override {
        std::string line = dragIDText(g) + ":";
        for (const auto& e : effects)
            line += " " + effectText(e);
        {
            std::lock_guard lock(mutex_);
            lists_.push_back(line);
        }
        if (journal_)
            journal_->add("applier.apply(" + line + ")");
        return answer;
    }
    // The lists applied since the last take.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lists_, {});
    }

private:
    const std::shared_ptr<DragCallJournal> journal_;
    std::mutex mutex_;
    std::vector<std::string> lists_;
};

// A claimer that records every verb and answers claims from a script (then `claimAnswer`); releases
// answer true. Thread-safe.
class ScriptedPeerControl final : public DragPeerControlClaiming {
public:
    explicit ScriptedPeerControl(std::shared_ptr<DragCallJournal> journal = nullptr)
        : journal_(std::move(journal)) {}

    void script(std::deque<bool> answers, bool then = true) {
        std::lock_guard lock(mutex_);
        claimAnswers_ = std::move(answers);
        claimAnswer_ = then;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool claim(const std::string& peer, Point entry) override {
        return claimed("peer.claim(" + peer + "," + pointText(entry) + ")");
    }
    bool releaseKeepingBulkTransfers(const std::string& peer) override {
        return note("peer.releaseKeepingBulkTransfers(" + peer + ")");
    }
    bool returnPointerHomeKeepingBulkTransfers(const std::string& peer) override {
        return note("peer.returnPointerHomeKeepingBulkTransfers(" + peer + ")");
    }
    bool claimForGesture(const std::string& peer, Point entry, const DragSessionID& g) override {
        return claimed("peer.claimForGesture(" + peer + "," + pointText(entry) + "," + dragIDText(g) + ")");
    }
    bool releaseForGesture(const std::string& peer, const DragSessionID& g) override {
        return note("peer.releaseForGesture(" + peer + "," + dragIDText(g) + ")");
    }

private:
    bool claimed(std::string line) {
        bool answer;
        {
            std::lock_guard lock(mutex_);
            answer = claimAnswer_;
            if (!claimAnswers_.empty()) {
                answer = claimAnswers_.front();
                claimAnswers_.pop_front();
            }
        }
        note(std::move(line));
        return answer;
    }
    bool note(std::string line) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(line);
        }
        if (journal_)
            journal_->add(std::move(line));
        return true;
    }

    const std::shared_ptr<DragCallJournal> journal_;
    mutable std::mutex mutex_;
    std::deque<bool> claimAnswers_;
    bool claimAnswer_ = true;
    std::vector<std::string> calls_;
};

// Passes every drag boundary operation on to the real one (the remote control sink), journalling the
// ones that change something as "sink.call(args)"; token reads are not journalled.
class JournallingBoundary final : public DragBoundaryRealizing {
public:
    JournallingBoundary(std::shared_ptr<DragBoundaryRealizing> inner,
                        std::shared_ptr<DragCallJournal> journal)
        : inner_(std::move(inner)), journal_(std::move(journal)) {}

    void commitDragAuthority(const DragSessionID& g, const std::string& peer, uint64_t generation) override {
        journal_->add("sink.commitDragAuthority(" + dragIDText(g) + "," + peer + "," +
                      std::to_string(generation) + ")");
        inner_->commitDragAuthority(g, peer, generation);
    }
    void routeDragMouseUp(const DragSessionID& g, uint64_t generation) override {
        journal_->add("sink.routeDragMouseUp(" + dragIDText(g) + "," + std::to_string(generation) + ")");
        inner_->routeDragMouseUp(g, generation);
    }
    void releaseDragAuthority(const DragSessionID& g) override {
        journal_->add("sink.releaseDragAuthority(" + dragIDText(g) + ")");
        inner_->releaseDragAuthority(g);
    }
    bool returnOrdinaryControlHome(Point entry) override {
        journal_->add("sink.returnOrdinaryControlHome(" + pointText(entry) + ")");
        return inner_->returnOrdinaryControlHome(entry);
    }
    void settleDragBoundary(const DragSessionID& g, uint64_t generation) override {
        journal_->add("sink.settleDragBoundary(" + dragIDText(g) + "," + std::to_string(generation) + ")");
        inner_->settleDragBoundary(g, generation);
    }
    bool returnHome(bool keepPrimaryButton, ReturnWarp warp, bool clearDragAuthority) override {
        journal_->add(std::string("sink.returnHome(") + (keepPrimaryButton ? "keep" : "release") + "," +
                      (warp.kind == ReturnWarp::Kind::point ? pointText(warp.at) : "other") + "," +
                      (clearDragAuthority ? "clear" : "keep") + ")");
        return inner_->returnHome(keepPrimaryButton, warp, clearDragAuthority);
    }
    std::optional<DragAuthorityToken> dragAuthority() const override { return inner_->dragAuthority(); }
    bool clearDragAuthority(const DragSessionID& g, uint64_t generation) override {
        journal_->add("sink.clearDragAuthority(" + dragIDText(g) + "," + std::to_string(generation) + ")");
        return inner_->clearDragAuthority(g, generation);
    }

private:
    const std::shared_ptr<DragBoundaryRealizing> inner_;
    const std::shared_ptr<DragCallJournal> journal_;
};

}  // namespace ferrovel::drag_doubles
