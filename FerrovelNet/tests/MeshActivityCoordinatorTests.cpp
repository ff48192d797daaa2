/*
 * Tests how a coordinator turns local input, peer frames and time into outgoing frames,
 * participant lists and sleep decisions. The first group runs one coordinator against a recorder
 * whose clock and heartbeat are moved by hand. The second group links several coordinators through
 * fake hosts, where a frame sent by one is received by the other within the same call and at the
 * same clock reading. Time stands still unless a test moves it, so the expected instants are
 * exact.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

using Summary = MeshParticipantSummary;
using SummaryState = MeshParticipantSummary::State;

// ---- One coordinator with recording collaborators ----

struct Recorder {
    uint64_t now = 1000 * second;
    std::vector<std::pair<MeshActivityFrame, MeshSendTarget>> sent;
    std::vector<MeshSleepDecision> decisions;
    std::vector<std::vector<Summary>> summaries;
    // Keeps the interval of every heartbeat started, so its size also tells how many were started.
    std::vector<uint64_t> timerIntervals;
    // The callback of the latest heartbeat. Calling it plays one beat but does not move the time,
    // so a test first adds to `now`.
    std::function<void()> tick;
    int cancels = 0;
    std::vector<std::string> order;  // "send", "participants", "decision" as they happen

    // The callbacks hold a plain pointer to this recorder, so it must stay in place and outlive
    // the coordinator. The tests declare the recorder first, which makes it the last to be
    // destroyed.
    std::shared_ptr<MeshActivityCoordinator> make(std::string id = "self") {
        auto coordinator = MeshActivityCoordinator::make(
            [this] { return now; }, std::move(id),
            [this](uint64_t interval, std::function<void()> onTick) {
                timerIntervals.push_back(interval);
                tick = std::move(onTick);
                // The token's closure counts the heartbeats that end, whether through switching
                // off or through destruction of the coordinator.
                return std::make_shared<MeshHeartbeatToken>([this] { ++cancels; });
            },
            [this](const MeshActivityFrame& frame, const MeshSendTarget& target) {
                sent.emplace_back(frame, target);
                order.push_back("send");
            });
        coordinator->setOnDecision([this](const MeshSleepDecision& d) {
            decisions.push_back(d);
            order.push_back("decision");
        });
        coordinator->setOnParticipantsChanged([this](const std::vector<Summary>& list) {
            summaries.push_back(list);
            order.push_back("participants");
        });
        return coordinator;
    }
    // Empties only what was recorded as output. The clock, the tick, the timer intervals and the
    // cancel count carry on, so later checks on them cover the whole test.
    void clear() {
        sent.clear();
        decisions.clear();
        summaries.clear();
        order.clear();
    }
};

// The defaults describe a participating Mac with input just now, no force and a 300 s threshold.
// The argument order differs from that of the struct, where `participating` comes second.
MeshActivityFrame frame(uint64_t sequence, uint32_t idleMs = 0, bool force = false, uint32_t threshold = 300,
                        bool participating = true) {
    return MeshActivityFrame{sequence, participating, idleMs, force, threshold};
}

TEST(MeshActivityCoordinator, SwitchingParticipationOnAndOff) {
    Recorder r;
    auto coordinator = r.make();
    coordinator->setParticipating(true);
    ASSERT_EQ(r.sent.size(), 1u);
    // Nothing has been recorded as input, yet the first frame reports idle 0: idle time counts
    // from the creation of the coordinator.
    EXPECT_EQ(r.sent[0].first, frame(1, 0));
    EXPECT_EQ(r.sent[0].second, MeshSendTarget::broadcast());
    EXPECT_EQ(r.timerIntervals, (std::vector<uint64_t>{5 * second}));
    // The first list names the participants that are still active, the second those that force the
    // mesh awake.
    EXPECT_EQ(r.decisions, (std::vector<MeshSleepDecision>{MeshSleepDecision::holdAwake({"self"}, {})}));

    r.clear();
    // Setting the same value again has no effect: no frame, no list, no decision and no second
    // timer.
    coordinator->setParticipating(true);
    EXPECT_TRUE(r.sent.empty() && r.decisions.empty() && r.summaries.empty());
    EXPECT_EQ(r.timerIntervals.size(), 1u);

    r.now += 400 * second;
    coordinator->setParticipating(false);
    ASSERT_EQ(r.sent.size(), 1u);
    // The 400 s without input go out as 400,000 ms in a last frame with participation off. It
    // takes the next sequence number, so peers accept it as newer.
    EXPECT_EQ(r.sent[0].first, frame(2, 400'000, false, 300, false));
    EXPECT_EQ(r.cancels, 1);
    EXPECT_TRUE(r.decisions.empty());

    // Back on after a time without a decision: the consumer hears of one again, here allowSleep.
    r.clear();
    coordinator->setParticipating(true);
    EXPECT_EQ(r.timerIntervals.size(), 2u);
    // The 400 s of idle time are past the 300 s threshold and no peer takes part, so the very
    // first decision after switching back on allows sleep.
    EXPECT_EQ(r.decisions, (std::vector<MeshSleepDecision>{MeshSleepDecision::allowSleep()}));

    coordinator.reset();
    EXPECT_EQ(r.cancels, 2) << "destruction cancels the running heartbeat";
}

TEST(MeshActivityCoordinator, ThresholdForceAndLocalActivity) {
    Recorder r;
    auto coordinator = r.make();
    // The value is kept although no frame goes out, which is why setting 900 again further down
    // counts as unchanged.
    coordinator->setThreshold(900);  // not participating: no frame
    EXPECT_TRUE(r.sent.empty());
    coordinator->setParticipating(true);
    r.clear();

    coordinator->setThreshold(600);
    coordinator->setThreshold(900);
    EXPECT_TRUE(r.sent.empty()) << "600 is not allowed and 900 is unchanged";
    coordinator->setThreshold(1800);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].first.idleThresholdSec, 1800u);
    coordinator->setForceAwake(true);
    // The repeat sends nothing: the total of 2 frames is one for the threshold of 1800 and one for
    // the first force.
    coordinator->setForceAwake(true);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_TRUE(r.sent[1].first.forceAwake);
    EXPECT_EQ(r.decisions.back(), MeshSleepDecision::holdAwake({"self"}, {"self"}));

    // Activity 2 s after the last activity broadcast sends; 0.5 s later it does not; an older time
    // changes nothing.
    r.clear();
    const uint64_t t = r.now + 2 * second;
    r.now = t;
    coordinator->recordLocalHumanActivity(t);
    r.now = t + second / 2;
    coordinator->recordLocalHumanActivity(t + second / 2);
    coordinator->recordLocalHumanActivity(t);
    ASSERT_EQ(r.sent.size(), 1u);
    // Sequence numbers run across all causes: 1 for switching on, 2 for the threshold, 3 for the
    // force and 4 for this activity.
    EXPECT_EQ(r.sent[0].first.sequence, 4u);
    EXPECT_EQ(r.sent[0].first.idleForMs, 0u);
    // The newer activity time goes out with the next frame.
    r.now = t + 3 * second;
    r.tick();
    // The frame leaves at t + 3 s and the newest input was at t + 0.5 s, which gives 2,500 ms. Had
    // the later call with the older time t replaced it, the result would be 3,000 ms.
    EXPECT_EQ(r.sent.back().first.idleForMs, 2500u);
}

TEST(MeshActivityCoordinator, PeersSequencesAndSummaries) {
    Recorder r;
    auto coordinator = r.make();
    coordinator->setParticipating(true);
    r.clear();

    // A Mac that takes part or not tells a new peer at once; a peer without the capability gets nothing.
    coordinator->sessionConnected("old", false);
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.summaries.back(), (std::vector<Summary>{{"old", SummaryState::updateRequired}}));
    coordinator->sessionConnected("b", true);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].second, MeshSendTarget::peer("b"));
    EXPECT_EQ(r.summaries.size(), 1u) << "b has no frame yet, so the list did not change";

    // Only the first of these three frames counts. The second repeats sequence 7 and the third is
    // older; if either were accepted, its cleared force would show b as active instead of forced
    // awake.
    coordinator->receive(frame(7, 0, true), "b", r.now);
    coordinator->receive(frame(7, 0, false), "b", r.now);
    coordinator->receive(frame(6, 0, false), "b", r.now);
    EXPECT_EQ(r.summaries.back(), (std::vector<Summary>{{"b", SummaryState::forcedAwake},
                                                        {"old", SummaryState::updateRequired}}));
    // A gap in the numbers is fine, so 9 is accepted after 7. The late 8 is then dropped, and its
    // force does not come back.
    coordinator->receive(frame(9, 0, false), "b", r.now);
    coordinator->receive(frame(8, 0, true), "b", r.now);
    EXPECT_EQ(r.summaries.back()[0], (Summary{"b", SummaryState::active}));
    EXPECT_TRUE(r.sent.size() == 1u) << "receiving never sends";

    // A frame from a peer never reported connected makes a connected, capable record.
    coordinator->receive(frame(1, 0, false, 300, false), "a", r.now);
    EXPECT_EQ(r.summaries.back(), (std::vector<Summary>{{"a", SummaryState::disabled},
                                                        {"b", SummaryState::active},
                                                        {"old", SummaryState::updateRequired}}));

    // Offline after the session ends, and sequence 1 is heard again after a reconnect.
    coordinator->sessionEnded("b");
    EXPECT_EQ(r.summaries.back()[1], (Summary{"b", SummaryState::offline}));
    coordinator->sessionEnded("b");
    coordinator->sessionConnected("b", true);
    // The last number heard from b was 9, so sequence 1 is accepted only because the new session
    // starts the count afresh. Its 400 s of idle time exceed the 300 s threshold, which makes b
    // idle.
    coordinator->receive(frame(1, 400'000), "b", r.now);
    EXPECT_EQ(r.summaries.back()[1], (Summary{"b", SummaryState::idle}));

    // Stale past 30 s; a receive time after now judges the reported idle alone.
    const size_t published = r.summaries.size();
    // At exactly 30 s the frame still counts. One nanosecond more makes b stale.
    r.now += 30 * second;
    r.tick();
    EXPECT_EQ(r.summaries.size(), published) << "an unchanged list is not republished";
    r.now += 1;
    r.tick();
    EXPECT_EQ(r.summaries.back()[1], (Summary{"b", SummaryState::stale}));
    // The receive time lies 10 s ahead of the clock. A plain unsigned subtraction would wrap to a
    // huge age and show b as stale; the age counts as zero instead, and 1 s of idle time leaves b
    // active.
    coordinator->receive(frame(2, 1000, false), "b", r.now + 10 * second);
    EXPECT_EQ(r.summaries.back()[1], (Summary{"b", SummaryState::active}));
}

TEST(MeshActivityCoordinator, EffectsRunSendThenParticipantsThenDecisionAndHeartbeatsRepeatTheDecision) {
    Recorder r;
    auto coordinator = r.make();
    coordinator->setParticipating(true);
    coordinator->receive(frame(1), "b", r.now);
    r.clear();
    coordinator->sessionConnected("c", true);  // sends to c; c has no frame, so no list change
    // The list changes because b goes offline, but no decision follows here, since the end of the
    // session alone does not alter the current one.
    coordinator->sessionEnded("b");
    EXPECT_EQ(r.order, (std::vector<std::string>{"send", "participants"}));

    r.clear();
    r.now += 5 * second;
    r.tick();
    r.now += 5 * second;
    r.tick();
    // Each beat sends a frame and repeats the decision even when it is the same as before, while
    // the unchanged list is left out.
    EXPECT_EQ(r.order, (std::vector<std::string>{"send", "decision", "send", "decision"}));
    EXPECT_EQ(r.decisions[0], r.decisions[1]);

    // Callbacks may call back in: no lock is held while they run.
    coordinator->setOnDecision([&](const MeshSleepDecision&) { coordinator->setThreshold(900); });
    r.tick();
    EXPECT_EQ(r.sent.back().first.idleThresholdSec, 900u);
}

// ---- Three Macs over the session manager interface ----

class Mesh;

// Stands in for the session manager and passes frames on to the mesh. The plain pointer is valid
// because the mesh owns its hosts, and the coordinator is held weakly so the host does not keep it
// alive.
struct FakeHost : MeshActivityHost {
    Mesh* mesh = nullptr;
    std::string id;
    std::weak_ptr<MeshActivityCoordinator> registered;
    uint64_t now() override;
    std::string selfMachineID() override { return id; }
    void setMeshCoordinator(std::weak_ptr<MeshActivityCoordinator> c) override { registered = std::move(c); }
    void sendMeshActivity(const std::string& peerID, const MeshActivityFrame& f) override;
    void broadcastMeshActivityFrame(const MeshActivityFrame& f) override;
};

// Runs several coordinators on one manual clock and one thread. A frame travels from a coordinator
// to its host, then through deliver() into the receiving coordinator, all within the sending call.
class Mesh {
public:
    explicit Mesh(std::vector<std::string> ids) : queues(1000 * second) {
        for (const auto& id : ids) {
            auto host = std::make_shared<FakeHost>();
            // The host answers for its time and ID through these two fields, so they are set
            // before a coordinator is made from it.
            host->mesh = this;
            host->id = id;
            hosts[id] = host;
            auto coordinator = MeshActivityCoordinator::make(host, queues);
            // Decisions are filed under the time they were heard. Several at the same instant
            // overwrite each other, so the last one stands for that instant.
            coordinator->setOnDecision(
                [this, id](const MeshSleepDecision& d) { decisions[id][queues.clock()->uptimeNanos()] = d; });
            coordinators[id] = coordinator;
        }
    }
    void connect(const std::string& a, const std::string& b) {
        // The links come first because sessionConnected sends a frame to the new peer at once, and
        // deliver() drops a frame that has no link. Each direction is an entry of its own.
        links.insert({a, b});
        links.insert({b, a});
        coordinators[a]->sessionConnected(b, true);
        coordinators[b]->sessionConnected(a, true);
    }
    void disconnect(const std::string& a, const std::string& b) {
        links.erase({a, b});
        links.erase({b, a});
        coordinators[a]->sessionEnded(b);
        coordinators[b]->sessionEnded(a);
    }
    void deliver(const std::string& from, const std::string& to, const MeshActivityFrame& f) {
        // A frame between unlinked Macs vanishes without a trace. A delivered one is stamped with
        // the current clock, so it arrives with no delay.
        if (links.contains({from, to}))
            coordinators[to]->receive(f, from, queues.clock()->uptimeNanos());
    }
    uint64_t now() { return queues.clock()->uptimeNanos(); }
    // The decision each Mac last heard at `at`.
    MeshSleepDecision at(const std::string& id, uint64_t at) {
        auto& byTime = decisions[id];
        // upper_bound finds the first entry after `at`, and the one before it is the last heard by
        // then. With entries at 0, 5 and 10 s, asking for 7 s finds 10 and steps back to 5.
        auto found = byTime.upper_bound(at);
        EXPECT_NE(found, byTime.begin());
        return std::prev(found)->second;
    }

    // Declared first and so destroyed last, after the coordinators whose heartbeats run on these
    // queues.
    platform::ManualDispatchQueueFactory queues;
    std::map<std::string, std::shared_ptr<FakeHost>> hosts;
    std::map<std::string, std::shared_ptr<MeshActivityCoordinator>> coordinators;
    std::set<std::pair<std::string, std::string>> links;
    std::map<std::string, std::map<uint64_t, MeshSleepDecision>> decisions;
};

uint64_t FakeHost::now() {
    return mesh->now();
}
void FakeHost::sendMeshActivity(const std::string& peerID, const MeshActivityFrame& f) {
    mesh->deliver(id, peerID, f);
}
void FakeHost::broadcastMeshActivityFrame(const MeshActivityFrame& f) {
    // Offers the frame to every other Mac in the mesh and leaves it to deliver() to drop those
    // without a link.
    for (const auto& [peerID, host] : mesh->hosts)
        if (peerID != id)
            mesh->deliver(id, peerID, f);
}

TEST(MeshActivityCoordinatorMesh, SleepsTogetherOnceEveryOwnThresholdHasPassed) {
    Mesh mesh({"a", "b", "c"});
    EXPECT_EQ(mesh.hosts["a"]->registered.lock(), mesh.coordinators["a"]);
    // Set before b takes part, so no frame goes out for it; the peers learn of the 900 s from b's
    // later frames.
    mesh.coordinators["b"]->setThreshold(900);
    for (const auto& id : {"a", "b", "c"})
        mesh.coordinators[id]->setParticipating(true);
    mesh.connect("a", "b");
    mesh.connect("a", "c");
    mesh.connect("b", "c");
    const uint64_t start = mesh.now();

    // The user works on a for ten minutes: everyone holds awake, a among the active.
    for (int step = 0; step < 60; ++step) {
        // The 60 steps of 10 s make 600 s, twice the 300 s threshold of a and c. Without the input
        // on a reaching the others, c would have allowed sleep halfway through.
        mesh.queues.advance(10 * second);
        mesh.coordinators["a"]->recordLocalHumanActivity(mesh.now());
    }
    for (const auto& [id, byTime] : mesh.decisions) {
        for (const auto& [time, decision] : byTime) {
            SCOPED_TRACE(id + " at " + std::to_string((time - start) / second) + " s");
            ASSERT_NE(decision.asHoldAwake(), nullptr);
            // The first instant need not name a, because the Macs were switched on before they
            // were linked and had heard nothing from each other.
            EXPECT_TRUE(time == start || decision.asHoldAwake()->activeParticipantIDs.contains("a"));
        }
    }

    // The last input, on a and on b (900 s threshold), at the same instant.
    const uint64_t last = mesh.now();
    mesh.coordinators["b"]->recordLocalHumanActivity(last);
    mesh.queues.advance(1000 * second);
    for (const auto& id : {"a", "b", "c"}) {
        SCOPED_TRACE(id);
        // After 600 s, a and c are past their 300 s and only b, with 900 s, is active. All three
        // Macs agree because each peer is judged by the threshold it sends and not by the
        // listener's own.
        EXPECT_EQ(mesh.at(id, last + 600 * second), MeshSleepDecision::holdAwake({"b"}, {}));
        EXPECT_EQ(mesh.at(id, last + 895 * second), MeshSleepDecision::holdAwake({"b"}, {}));
        EXPECT_EQ(mesh.at(id, last + 900 * second), MeshSleepDecision::allowSleep());
        const auto& byTime = mesh.decisions[id];
        // The map is ordered by time, so this finds the earliest permission to sleep over the
        // whole run. It must fall on the beat at exactly 900 s: idle time equal to the threshold
        // already counts as passed.
        const auto firstSleep = std::find_if(byTime.begin(), byTime.end(), [](const auto& entry) {
            return entry.second == MeshSleepDecision::allowSleep();
        });
        ASSERT_NE(firstSleep, byTime.end());
        EXPECT_EQ(firstSleep->first, last + 900 * second);
    }
}

TEST(MeshActivityCoordinatorMesh, AGonePeersForceStopsAfter30SecondsButItsIdleStillCounts) {
    Mesh mesh({"a", "c"});
    for (const auto& id : {"a", "c"})
        mesh.coordinators[id]->setParticipating(true);
    mesh.connect("a", "c");
    mesh.coordinators["c"]->setForceAwake(true);
    // The 400 s without input carry a past its own 300 s threshold, so from here on only c can
    // keep a awake.
    mesh.queues.advance(400 * second);
    mesh.coordinators["c"]->recordLocalHumanActivity(mesh.now());
    mesh.queues.advance(10 * second);
    const uint64_t ended = mesh.now();  // c's last frame reached a at this tick
    mesh.disconnect("a", "c");
    mesh.queues.advance(400 * second);

    // The last frame from c said 10 s idle and force on. At 30 s its age is not yet past the
    // limit, so the force still holds; at the next beat, 35 s, only the idle time counts, and 10 +
    // 35 = 45 s is below 300.
    EXPECT_EQ(mesh.at("a", ended + 30 * second), MeshSleepDecision::holdAwake({"c"}, {"c"}));
    EXPECT_EQ(mesh.at("a", ended + 35 * second), MeshSleepDecision::holdAwake({"c"}, {}));
    EXPECT_EQ(mesh.at("a", ended + 285 * second), MeshSleepDecision::holdAwake({"c"}, {}));
    // The idle time of a gone peer keeps growing from its last report: 10 + 285 = 295 s still
    // holds a awake, and 10 + 290 = 300 s reaches the threshold.
    EXPECT_EQ(mesh.at("a", ended + 290 * second), MeshSleepDecision::allowSleep());
    // c itself still forces awake.
    EXPECT_EQ(mesh.at("c", ended + 300 * second), MeshSleepDecision::holdAwake({}, {"c"}));
}

TEST(MeshActivityCoordinatorMesh, DefaultHeartbeatAndSenderLetGo) {
    platform::ManualDispatchQueueFactory queues(1000 * second);
    struct CountingHost : MeshActivityHost {
        std::shared_ptr<platform::ManualClock> clock;
        int broadcasts = 0;
        uint64_t now() override { return clock->uptimeNanos(); }
        std::string selfMachineID() override { return "self"; }
        void setMeshCoordinator(std::weak_ptr<MeshActivityCoordinator>) override {}
        void sendMeshActivity(const std::string&, const MeshActivityFrame&) override {}
        void broadcastMeshActivityFrame(const MeshActivityFrame&) override { ++broadcasts; }
    };
    auto host = std::make_shared<CountingHost>();
    // The host reads the same clock that drives the heartbeat timers, so advancing the queues
    // moves both together.
    host->clock = queues.manualClock();
    auto coordinator = MeshActivityCoordinator::make(host, queues);
    coordinator->setParticipating(true);
    queues.advance(20 * second);
    EXPECT_EQ(host->broadcasts, 5) << "one on switching on, then one every 5 s";

    coordinator->setParticipating(false);
    // Another 20 s would bring four more beats if the timer were still running, so a total of 6
    // leaves room for the farewell frame only.
    queues.advance(20 * second);
    EXPECT_EQ(host->broadcasts, 6) << "switching off says so once and stops the heartbeat";

    coordinator->setParticipating(true);
    coordinator.reset();
    EXPECT_FALSE(queues.nextDeadlineNanos().has_value()) << "destruction cancels the heartbeat";

    // A frame for a host that is gone is dropped.
    auto orphan = MeshActivityCoordinator::make(host, queues);
    // The orphan still starts its heartbeat and reaches the beats at 5 s and 10 s with nobody to
    // send through. There is no value to check: the test passes if these calls come through
    // without the host.
    host.reset();
    orphan->setParticipating(true);
    queues.advance(10 * second);
    orphan.reset();
}

// Every heartbeat started runs on a queue of its own.
TEST(MeshActivityCoordinatorMesh, EachHeartbeatGetsANewQueue) {
    // Passes everything on to a manual factory and notes the label of each queue made, so the
    // number of labels is the number of queues.
    struct CountingQueues final : platform::DispatchQueueFactory {
        platform::ManualDispatchQueueFactory manual{1000 * second};
        std::vector<std::string> labels;
        std::shared_ptr<platform::DispatchQueue> makeQueue(const std::string& label) override {
            labels.push_back(label);
            return manual.makeQueue(label);
        }
        std::shared_ptr<platform::DispatchQueue> mainQueue() override { return manual.mainQueue(); }
        bool isMainThread() const override { return manual.isMainThread(); }
        std::shared_ptr<platform::Clock> clock() override { return manual.clock(); }
    };
    struct CountingHost : MeshActivityHost {
        std::shared_ptr<platform::ManualClock> clock;
        int broadcasts = 0;
        uint64_t now() override { return clock->uptimeNanos(); }
        std::string selfMachineID() override { return "self"; }
        void setMeshCoordinator(std::weak_ptr<MeshActivityCoordinator>) override {}
        void sendMeshActivity(const std::string&, const MeshActivityFrame&) override {}
        void broadcastMeshActivityFrame(const MeshActivityFrame&) override { ++broadcasts; }
    };
    CountingQueues queues;
    auto host = std::make_shared<CountingHost>();
    host->clock = queues.manual.manualClock();
    auto coordinator = MeshActivityCoordinator::make(host, queues);
    // Both rounds use the same coordinator, so a second label can only come from starting the
    // heartbeat again.
    for (int round = 0; round < 2; ++round) {
        coordinator->setParticipating(true);
        queues.manual.advance(10 * second);
        coordinator->setParticipating(false);
    }
    EXPECT_EQ(queues.labels,
              (std::vector<std::string>{"app.ferrovel.mesh.heartbeat", "app.ferrovel.mesh.heartbeat"}));
    // Each round sends 1 frame for on, 2 for the beats at 5 s and 10 s, and 1 for off, so two
    // rounds make 8. A heartbeat surviving from the first round would push the total higher.
    EXPECT_EQ(host->broadcasts, 8) << "on, two heartbeats and off, twice";
    coordinator.reset();
}

}  // namespace
}  // namespace ferrovel
