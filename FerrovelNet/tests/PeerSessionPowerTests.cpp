/*
 * Exercises how a session reacts to its peer's power, activity, drop and pointer-lock messages by
 * calling the handlers directly and reading back what the recording owner, the recording sink and
 * the log captured. A message travels from handler to capability check or owner decision, and then
 * to the sink, the owner or a log line saying why it was dropped. The fixture's owner and sink
 * outlive the individual sessions and accumulate calls, so the checks depend on the order of the
 * sends. The last test instead uses an owner whose session was established over a connection
 * between both Macs.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/tests/PeerSessionProbe.h"

namespace ferrovel {
namespace {

using platform::LogLevel;
using sessiontest::loggedAt;
using sessiontest::RecordingOwner;
using sessiontest::RecordingSink;
using sessiontest::TwoMacHarness;

// Sessions of Mac B for Mac A, with a recording sink, called directly.
struct PeerSessionPower : ::testing::Test {
    platform::LogCapture log;
    // Member order matters: the owner's initializer reads both the harness and the sink, so these
    // two must be declared before it.
    TwoMacHarness harness;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // Takes Mac B's session config and swaps in the recording sink, so effects of sessions made
    // for this owner land where the tests can read them. It is a separate object from the
    // harness's own owner.
    std::shared_ptr<RecordingOwner> owner = [&] {
        auto config = harness.b.owner->sessionConfig();
        config.sink = sink;
        return std::make_shared<RecordingOwner>(std::move(config));
    }();
    const std::string peer = harness.a.machineID;

    // Builds a fresh inbound session and writes the peer's capability bits straight into its core
    // under the lock, so no handshake is needed. No controller is set here.
    std::shared_ptr<PeerSession> sessionWith(uint64_t flags) {
        auto session = PeerSession::makeInboundSession(peer, harness.a.identity.fingerprint, owner);
        session->withLock([&](PeerSession::Core& core) { core.peerCapabilities = flags; });
        return session;
    }
};

// Each message is sent twice: first with its own capability bit as the one missing, then with it
// as the one present. Together the two runs show that this bit alone opens the gate.
TEST_F(PeerSessionPower, CapabilityGates) {
    std::vector<std::string> delivered;
    owner->notchDropPayload = [&](const std::string& from, uint64_t id, WireNotchDropKind,
                                  const Bytes& data) {
        delivered.push_back("payload " + from + " " + std::to_string(id) + " " + std::to_string(data.size()));
    };
    owner->notchDropReceipt = [&](const std::string& from, uint64_t id, WireNotchDropReceipt) {
        delivered.push_back("receipt " + from + " " + std::to_string(id));
    };
    std::vector<std::string> participantsSeen;
    auto clock = harness.queues->clock();
    // The scheduler stub drops the callback it is given, so no heartbeat fires, and the send stub
    // discards outgoing frames. What the participant callback reports therefore comes from the
    // frames handed in by the test.
    auto coordinator = MeshActivityCoordinator::make(
        [clock] { return clock->uptimeNanos(); }, harness.b.machineID,
        [](uint64_t, std::function<void()>) { return std::make_shared<MeshHeartbeatToken>([] {}); },
        [](const MeshActivityFrame&, const MeshSendTarget&) {});
    // Each notification appends the whole list, so a peer can show up repeatedly; the check asks
    // for at least one entry rather than an exact count.
    coordinator->setOnParticipantsChanged([&](const std::vector<MeshParticipantSummary>& list) {
        for (auto& p : list)
            participantsSeen.push_back(p.peerID);
    });
    owner->coordinator = coordinator;

    struct Case {
        const char* what;
        uint64_t flag;
        std::function<void(PeerSession&)> send;
        LogLevel level;
        const char* dropLine;
        // Evaluated after both sends, against records that are not cleared between rows. The
        // receipt row expects two deliveries, so it must follow the payload row, and the
        // pointer-lock row needs a sink that earlier rows left untouched.
        std::function<bool()> reached;
    };
    MeshActivityFrame frame;
    frame.sequence = 1;
    const Case cases[] = {
        {"wakeEndpoints", CapabilityFlags::wakeOnLAN, [](PeerSession& s) { s.handleWakeEndpoints({}); },
         LogLevel::error, "drop wakeEndpoints from peer without wakeOnLAN capability — fail closed",
         [&] {
             return owner->storedWakeEndpoints().size() == 1 && owner->storedWakeEndpoints()[0].first == peer;
         }},
        {"meshActivity", CapabilityFlags::meshSleepSync,
         [&](PeerSession& s) { s.handleMeshActivity({frame}); }, LogLevel::error,
         "drop meshActivity from peer without meshSleepSync capability — fail closed",
         [&] { return std::count(participantsSeen.begin(), participantsSeen.end(), peer) > 0; }},
        {"notchDropPayload", CapabilityFlags::notchDrop,
         [](PeerSession& s) {
             // Three bytes under ID 7 are recorded as "payload", the peer, 7 and 3.
             s.handleNotchDropPayload({7, WireNotchDropKind::text, Bytes(3, 'x')});
         },
         LogLevel::error, "drop notchDropPayload from peer without notchDrop capability — fail closed",
         [&] { return delivered == std::vector<std::string>{"payload " + peer + " 7 3"}; }},
        {"notchDropReceipt", CapabilityFlags::notchDrop,
         [](PeerSession& s) {
             s.handleNotchDropReceipt({8, WireNotchDropReceipt::opened});
         },
         LogLevel::error, "drop notchDropReceipt from peer without notchDrop capability — fail closed",
         [&] { return delivered.size() == 2 && delivered[1] == "receipt " + peer + " 8"; }},
        {"pointerLockState", CapabilityFlags::pointerLockState,
         [](PeerSession& s) { s.handlePointerLockState({false}); }, LogLevel::notice,
         "drop pointerLockState — peer never advertised bit 33",
         [&] { return sink->calls() == std::vector<std::string>{"setPointerLockHeld false " + peer}; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            platform::LogCapture capture;
            // All bits except the one under test. For bit 33 the mask is 0xFFFFFFFDFFFFFFFF, so no
            // other capability can stand in for the missing one.
            auto without = sessionWith(~uint64_t(0) & ~c.flag);
            c.send(*without);
            EXPECT_TRUE(loggedAt(capture, c.level, c.dropLine));
            EXPECT_FALSE(c.reached());
        }
        platform::LogCapture capture;
        auto with = sessionWith(c.flag);
        c.send(*with);
        EXPECT_FALSE(capture.contains(c.dropLine));
        EXPECT_TRUE(c.reached());
    }
    // A refused message costs the peer that message but not its session.
    EXPECT_TRUE(owner->retired().empty());
}

TEST_F(PeerSessionPower, WakeDisplayNeedsNoCapability) {
    sessionWith(0)->handleWakeDisplay({});
    EXPECT_EQ(sink->calls(), std::vector<std::string>{"wakeLocalDisplay"});
    EXPECT_TRUE(log.contains("peer requested display wake — declaring user activity to power the panel"));
}

// A release applies whoever is in control, even nobody, whereas a lock applies only if the sender
// is the controller. With machine-a sending, a lock while machine-c controls is refused, but an
// unlock in the same state goes through.
TEST(PeerSessionCore, PointerLockNoticeOnlyLocksForTheController) {
    struct Case {
        bool locked;
        std::optional<std::string> controlledBy;
        bool applies;
    };
    const Case cases[] = {
        {true, "machine-a", true},  {true, "machine-c", false},  {true, std::nullopt, false},
        {false, "machine-c", true}, {false, std::nullopt, true}, {false, "machine-a", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.locked) + " " + c.controlledBy.value_or("none"));
        EXPECT_EQ(PeerSessionCore::pointerLockNoticeApplies(c.locked, c.controlledBy, "machine-a"),
                  c.applies);
    }
}

TEST_F(PeerSessionPower, PointerLockTrueFromANonControllerIsIgnored) {
    auto session = sessionWith(CapabilityFlags::pointerLockState);
    platform::LogCapture capture;
    session->handlePointerLockState({true});
    EXPECT_TRUE(sink->calls().empty());
    // This refusal is silent, unlike the missing-capability drop, which logs a notice.
    EXPECT_TRUE(capture.lines().empty());
    // The same session accepts the release, which shows that the capability gate was open and that
    // the missing controller is what stopped the lock.
    session->handlePointerLockState({false});
    EXPECT_EQ(sink->calls(), std::vector<std::string>{"setPointerLockHeld false " + peer});
}

TEST_F(PeerSessionPower, LockAndSleepRequestsFollowTheOwnersDecision) {
    struct Case {
        const char* what;
        uint64_t flag;
        std::function<void(PeerSession&)> request;
        // A reference, since an atomic cannot be copied into the table. Writing through it changes
        // the owner's own switch, even though the row is const.
        std::atomic<bool>& honor;
        const char* question;
        const char* sinkCall;
        const char* honouredLine;
        const char* refusedLine;
    };
    const Case cases[] = {
        {"lock", CapabilityFlags::lockScreenSync, [](PeerSession& s) { s.handleLockScreen({}); },
         owner->honorLock, "lock? ", "lockLocalScreen", "peer requested screen lock — locking this Mac",
         "drop lockScreen — capability=true controlling=true, or consent off / already locked / this Mac "
         "drove the requester within 5 s / duplicate within 1 s"},
        {"sleep", CapabilityFlags::sleepSync, [](PeerSession& s) { s.handleSleepNow({}); }, owner->honorSleep,
         "sleep? ", "sleepLocalMac", "peer requested sleep — sleeping this Mac",
         "drop sleepNow — capability=true controlling=true, or consent off / this Mac controlled the "
         "requester within 5 s / duplicate"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The sink still holds calls from the previous row, so a refusal is checked as no growth
        // rather than as an empty list.
        auto before = sink->calls().size();
        owner->driving = true;
        c.honor = false;
        {
            platform::LogCapture capture;
            c.request(*sessionWith(c.flag));
            EXPECT_TRUE(loggedAt(capture, LogLevel::notice, c.refusedLine));
            EXPECT_EQ(sink->calls().size(), before);
            // The digits show what the owner was asked with: 11 when the capability bit is set and
            // the owner is driving, 00 when neither holds.
            EXPECT_EQ(owner->calls().back(), c.question + peer + " 11");
        }
        owner->driving = false;
        c.honor = true;
        platform::LogCapture capture;
        // The peer has no capability bits here, yet the request is honoured. The capability is
        // passed to the owner as an input to its decision and is not a gate in the handler.
        c.request(*sessionWith(0));
        EXPECT_EQ(owner->calls().back(), c.question + peer + " 00");
        EXPECT_TRUE(capture.contains(c.honouredLine));
        EXPECT_EQ(sink->calls().back(), c.sinkCall);
    }
}

TEST_F(PeerSessionPower, LockAndSleepRequestsDropWhenTheManagerIsGone) {
    // Both bits are set so that a missing capability cannot explain the drops.
    auto session = sessionWith(CapabilityFlags::lockScreenSync | CapabilityFlags::sleepSync);
    // Releases the fixture's reference. The session must not keep its owner alive, or the handlers
    // would still find a manager to ask. The sink survives through the fixture's own pointer and
    // can still be read.
    owner.reset();
    session->handleLockScreen({});
    session->handleSleepNow({});
    EXPECT_TRUE(log.contains("drop lockScreen — manager gone"));
    EXPECT_TRUE(log.contains("drop sleepNow — manager gone"));
    EXPECT_TRUE(sink->calls().empty());
}

// Over loopback: the announcements retire an established session, the quit callback first.
TEST(PeerSessionPresence, SleepAndQuitAnnouncementsRetire) {
    for (bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "peerWillQuit" : "peerWillSleep");
        platform::LogCapture log;
        TwoMacHarness harness;
        auto& owner = *harness.b.owner;
        std::vector<std::string> events;
        owner.peerAnnouncedQuit = [&](const std::string& id) {
            // Records how many sessions were retired at the moment of the callback. A value of 0
            // proves that the callback ran before the retirement, which a check after the handler
            // returns could not show.
            events.push_back("quit " + id + " retired=" + std::to_string(owner.retired().size()));
        };
        harness.listen(harness.b);
        harness.dial(harness.a, harness.b);
        // The inbound session may not exist yet while the connection comes up, so the null check
        // must precede the snapshot.
        ASSERT_TRUE(harness.pumpUntil([&] {
            auto inbound = owner.session(harness.a.machineID);
            return inbound && TwoMacHarness::snapshot(inbound).sessionControlEstablished();
        }));
        auto session = owner.session(harness.a.machineID);
        if (quit)
            session->handlePeerWillQuit({});
        else
            session->handlePeerWillSleep({});
        EXPECT_EQ(owner.retired(), std::vector<std::string>{harness.a.machineID});
        if (quit) {
            EXPECT_EQ(events, std::vector<std::string>{"quit " + harness.a.machineID + " retired=0"});
            EXPECT_TRUE(
                log.contains("peer announced it is quitting — retiring session without arming Wake-on-LAN"));
        } else {
            // Sleep must not be reported as a quit: the two announcements share the retirement but
            // not the callback.
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(
                log.contains("peer announced impending sleep — retiring session so a fresh reconnect can "
                             "wake its display"));
        }
    }
}

}  // namespace
}  // namespace ferrovel
