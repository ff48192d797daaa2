// The manager's control, drag-control and power requests: which sessions each one reaches and what it
// sends (sessions on fake control connections), and the claims, releases and held-input releases
// between real managers over pinned TLS 1.3 on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Session/AdvertisedCapabilities.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "FerrovelNet/tests/PeerSessionInputEvents.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Wait.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

using Labels = std::vector<std::string>;
namespace input = sessiontest::input;

// Runs one manager against sessions on fake connections. Tests plant a session's state directly,
// make a request, then compare the labels its connection sent and the calls the sink recorded.
class ManagerControlRequestGates : public ::testing::Test {
protected:
    // The queues and the sink must stay declared before the manager, whose initialiser uses both.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<sessiontest::RecordingSink> sink = std::make_shared<sessiontest::RecordingSink>();
    std::shared_ptr<PeerSessionManager> manager = [this] {
        managertest::ManagerStores stores;
        stores.sink = sink;
        return managertest::makeManager("machine-a", queues, std::make_shared<testsupport::FakeNetwork>(),
                                        stores);
    }();

    // Stops the sessions first, then runs what is queued while the manager and its queues still
    // exist.
    void TearDown() override {
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }

    // A registered session of "machine-b" advertising `flags`, in `phase`, its link up.
    managertest::ChannelSession peer(uint64_t flags, PeerSessionPhase phase, bool controlsThisMac = false,
                                     const std::string& id = "machine-b") {
        auto made = managertest::ChannelSession::make(manager, id, flags);
        // Writes the phase, peer and link straight into the core under the session's lock, in
        // place of a handshake. This lets a test place a session in a state such as pairing and
        // keep it there.
        made.session->withLock([&](PeerSession::Core& core) {
            core.phase = phase;
            core.peerID = id;
            core.link = LinkState::inputReady;
            if (controlsThisMac)
                core.controlledBy = id;
        });
        return made;
    }
};

// One table covers the gates, so a new request needs rows both for what it sends and for what
// stops it.
TEST_F(ManagerControlRequestGates, EachRequestSendsOnlyWhereItsCapabilityPhaseAndRoleAllow) {
    using namespace CapabilityFlags;
    const auto established = PeerSessionPhase::session;
    const auto pairing = PeerSessionPhase::pairing;
    struct Row {
        const char* name;
        uint64_t flags;
        PeerSessionPhase phase;
        bool controlsThisMac;
        std::function<std::optional<bool>(PeerSessionManager&)> request;
        // Empty for requests that return nothing; for these the sent labels are the whole result.
        std::optional<bool> answer;
        Labels sent;
    };
    auto glow = [](PeerSessionManager& m) {
        m.sendReturnGlow("machine-b", true, 2, -5, 7);
        return std::optional<bool>{};
    };
    auto toggle = [](PeerSessionManager& m) {
        return std::optional<bool>(m.sendJumpSwitcherToggle("machine-b", "⌃⌥J"));
    };
    auto select = [](PeerSessionManager& m) {
        return std::optional<bool>(m.sendJumpSwitcherSelection("machine-b", "machine-c"));
    };
    // The send itself returns nothing, so the answer is what the manager then reports about the
    // peer. While pairing, that must stay false and no label may go out.
    auto lock = [](PeerSessionManager& m) {
        m.sendPointerLockState("machine-b", true);
        return std::optional<bool>(m.peerShowsPointerLock("machine-b"));
    };
    auto wake = [](PeerSessionManager& m) {
        m.sendWakeDisplay("machine-b");
        return std::optional<bool>{};
    };
    auto each = [](void (PeerSessionManager::*broadcast)()) {
        // Captures the member pointer by value, because the parameter is gone by the time the row
        // runs this lambda.
        return [broadcast](PeerSessionManager& m) {
            (m.*broadcast)();
            return std::optional<bool>{};
        };
    };
    // A toggle needs both bits. A selection needs only the selection bit, but the peer must also
    // be controlling this Mac.
    const uint64_t bothJump = remoteJumpSwitcher | remoteJumpSwitcherSelection;
    // The gates differ on purpose in the table: a glow also goes out during pairing, while pointer
    // lock, wake, lock and quit wait for an established session. Quit needs no capability, hence
    // its zero flags, and a lock broadcast is not satisfied by the sleep or wake bits.
    const Row rows[] = {
        {"glow to an advertising peer", returnGlow, established, false, glow, {}, {"edgeApproachHint"}},
        {"glow while still pairing", returnGlow, pairing, false, glow, {}, {"edgeApproachHint"}},
        {"glow to a peer without it", 0, established, false, glow, {}, {}},
        {"toggle with both bits", bothJump, established, false, toggle, true, {"jumpSwitcherToggle"}},
        {"toggle with one bit", remoteJumpSwitcher, established, false, toggle, false, {}},
        {"selection to the controller",
         remoteJumpSwitcherSelection,
         established,
         true,
         select,
         true,
         {"jumpSwitcherSelection"}},
        {"selection to a non-controller", bothJump, established, false, select, false, {}},
        {"selection to a controller without the bit",
         remoteJumpSwitcher,
         established,
         true,
         select,
         false,
         {}},
        {"pointer lock established", pointerLockState, established, false, lock, true, {"pointerLockState"}},
        {"pointer lock while pairing", pointerLockState, pairing, false, lock, false, {}},
        {"wake display established", wakeOnLAN, established, false, wake, {}, {"wakeDisplay"}},
        {"wake display while pairing", wakeOnLAN, pairing, false, wake, {}, {}},
        {"broadcast wake",
         wakeOnLAN,
         established,
         false,
         each(&PeerSessionManager::broadcastWakeDisplay),
         {},
         {"wakeDisplay"}},
        {"broadcast lock",
         lockScreenSync,
         established,
         false,
         each(&PeerSessionManager::broadcastLockScreen),
         {},
         {"lockScreen"}},
        {"broadcast lock skips a pairing session",
         lockScreenSync,
         pairing,
         false,
         each(&PeerSessionManager::broadcastLockScreen),
         {},
         {}},
        {"broadcast lock needs its own flag",
         sleepSync | wakeOnLAN,
         established,
         false,
         each(&PeerSessionManager::broadcastLockScreen),
         {},
         {}},
        {"broadcast sleep",
         sleepSync,
         established,
         false,
         each(&PeerSessionManager::broadcastSleepNow),
         {},
         {"sleepNow"}},
        {"quit goes to any established peer",
         0,
         established,
         false,
         each(&PeerSessionManager::broadcastImpendingQuit),
         {},
         {"peerWillQuit"}},
        {"quit skips a pairing session",
         0,
         pairing,
         false,
         each(&PeerSessionManager::broadcastImpendingQuit),
         {},
         {}},
    };
    for (const auto& row : rows) {
        auto b = peer(row.flags, row.phase, row.controlsThisMac);
        EXPECT_EQ(row.request(*manager), row.answer) << row.name;
        EXPECT_EQ(b.takeSentLabels(), row.sent) << row.name;
        // The rows share one manager and one peer ID, so this session has to be stopped and
        // removed before the next row registers its own.
        b.session->stop(false, false);
        // Held across the removal and released at the end of the row; the session is stopped
        // before the lock is taken.
        std::lock_guard lifeCycle(manager->lifeCycleLock());
        manager->removeSession("machine-b");
    }
}

TEST_F(ManagerControlRequestGates, AwaitingControlSendsReturnsOnceEverySessionsSendsLeft) {
    // With a bound of zero the call can't wait, so true means there was nothing to wait for.
    EXPECT_TRUE(manager->awaitControlSendsFinished(0));  // no session
    auto b = peer(CapabilityFlags::sleepSync, PeerSessionPhase::session);
    auto c = peer(CapabilityFlags::sleepSync, PeerSessionPhase::session, false, "machine-c");
    for (auto* made : {&b, &c})  // completions run on the session's control queue
        made->connection->start(made->session->controlQueue());
    EXPECT_TRUE(manager->awaitControlSendsFinished(0));  // nothing outstanding
    manager->broadcastSleepNow();
    // The bound is 20 ms in nanoseconds. The call gives up with false even though nobody advances
    // the manual clock.
    EXPECT_FALSE(manager->awaitControlSendsFinished(20'000'000));  // neither written: the bound holds

    // The waiter runs beside the connections' queue, as the sleep notice's thread does.
    b.connection->completeSends();
    // Delivers b's completion, so the next false answer is due to c alone.
    queues->runUntilIdle();
    EXPECT_FALSE(manager->awaitControlSendsFinished(20'000'000));  // c's is still outstanding
    // Stays at -1 until the waiter answers, which keeps a missing answer apart from a false one.
    std::atomic<int> answer{-1};
    // The long bound keeps a slow machine from turning the expected true into a timeout; the wait
    // should end when c's completion is delivered.
    std::thread waiter([&] { answer = manager->awaitControlSendsFinished(30 * second) ? 1 : 0; });
    c.connection->completeSends(std::make_error_code(std::errc::connection_reset));  // a failed send counts
    queues->runUntilIdle();
    waiter.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(b.takeSentLabels(), Labels{"sleepNow"});
}

TEST_F(ManagerControlRequestGates, RequestsToAnUnknownPeerAnswerFalseAndTouchNoSession) {
    // A real session with the served capabilities that also controls this Mac. A request for the
    // unknown name that fell through to it would show up in its labels or in the sink.
    auto b = peer(AdvertisedCapabilities::served, PeerSessionPhase::session, true);
    EXPECT_FALSE(manager->claimControl("nobody", Point{1, 1}, ControlFeedOrigin::ordinary()));
    EXPECT_FALSE(manager->claimDragControl("nobody", Point{1, 1}));
    EXPECT_FALSE(manager->sendJumpSwitcherToggle("nobody", "J"));
    // Only the first argument addresses a session. Naming the known machine-b as the selection
    // must not route the request to it.
    EXPECT_FALSE(manager->sendJumpSwitcherSelection("nobody", "machine-b"));
    EXPECT_FALSE(manager->peerHasCapability(CapabilityFlags::returnGlow, "nobody"));
    manager->releaseControl("nobody", ControlFeedOrigin::ordinary());
    manager->returnDragPointerHomeKeepingBulkTransfers("nobody");
    manager->localInputReclaim("nobody");
    manager->panicReleaseForPeer("nobody");
    manager->sendReturnGlow("nobody", true, 0, 0, 0);
    EXPECT_EQ(b.takeSentLabels(), Labels{});
    EXPECT_TRUE(sink->calls().empty());
}

TEST_F(ManagerControlRequestGates, AnAnnouncementWithNoSessionStillStampsItsTimeOnTheContinuousClock) {
    // Announcing a quit sets the same state as announcing sleep, and does so even with nobody to
    // tell.
    manager->broadcastImpendingQuit();
    ASSERT_TRUE(manager->isLocalSleepAnnounced());
    queues->advance(7 * second);
    // The age is counted from the announcement: advancing 7 seconds gives exactly 7.0.
    EXPECT_EQ(manager->localSleepAnnouncementAgeSeconds(), std::optional<double>(7.0));
}

TEST_F(ManagerControlRequestGates, PanicReleaseHandsEveryHeldItemToTheSinkAndTellsEachControllerOnce) {
    auto controller = peer(0, PeerSessionPhase::session, false, "machine-b");
    auto driven = peer(0, PeerSessionPhase::session, false, "machine-c");
    // This Mac drives machine-c (the panic leaves that alone) and machine-b drives this Mac.
    ASSERT_TRUE(manager->claimControl("machine-c", Point{3, 4}, ControlFeedOrigin::ordinary()));
    // Also takes the claim out of the recorded labels, so the later check on machine-c sees only
    // what the panic sent.
    EXPECT_EQ(driven.takeSentLabels(), Labels{"controlClaim"});
    // Plants a controller with a key and a button held and a drag in progress, which are the three
    // things a panic must undo.
    controller.session->withLock([](PeerSession::Core& core) {
        core.controlledBy = "machine-b";
        core.tracker.down("machine-b", HeldItem::key(4));
        core.tracker.down("machine-b", HeldItem::button(1));
        core.dragGuard.buttonDown = true;
    });
    // Drops the calls made by the setup, since the list is compared whole further down.
    sink->clear();

    manager->panicReleaseAll();
    // The second panic must find nothing left: two released items in total, one sink call of each
    // kind and one controlRelease.
    manager->panicReleaseAll();
    std::vector<ReleaseAction> released;
    {
        std::lock_guard lock(sink->mutex);
        released = sink->released;
    }
    EXPECT_EQ(released.size(), 2u);
    EXPECT_NE(std::find(released.begin(), released.end(), ReleaseAction::keyUp(4)), released.end());
    EXPECT_NE(std::find(released.begin(), released.end(), ReleaseAction::buttonUp(1)), released.end());
    // The whole list is compared, so its order counts: held items are released before the sink is
    // told that control has ended.
    EXPECT_EQ(sink->calls(), (Labels{"releases 2", "clearBeingControlled machine-b"}));
    EXPECT_EQ(controller.takeSentLabels(), Labels{"controlRelease"});
    // Driving another Mac is separate from being driven, so the panic sends machine-c nothing and
    // this Mac keeps its control there.
    EXPECT_EQ(driven.takeSentLabels(), Labels{});
    EXPECT_EQ(manager->localStatus("machine-b"), PeerStatus::inputReady);
    EXPECT_TRUE(controller.session->withLock(
        [](PeerSession::Core& core) { return !core.controlledBy && !core.dragGuard.buttonDown; }));
    EXPECT_TRUE(manager->isDriving("machine-c"));
}

TEST_F(ManagerControlRequestGates, ALocalReclaimDebouncesTheNextClaimOfTheControllerItDropped) {
    auto controller = peer(0, PeerSessionPhase::session, true);
    // One held key, so the reclaim should hand exactly one release to the sink.
    controller.session->withLock(
        [](PeerSession::Core& core) { core.tracker.down("machine-b", HeldItem::key(9)); });
    manager->localInputReclaim("machine-b");
    EXPECT_EQ(controller.takeSentLabels(), Labels{"controlRelease"});
    EXPECT_EQ(sink->calls(), (Labels{"releases 1", "clearBeingControlled machine-b"}));
    EXPECT_EQ(manager->localStatus("machine-b"), PeerStatus::inputReady);

    // The peer's claim right after the user took this Mac back is refused, and one later is taken.
    controller.session->handleControlClaim(control::ControlClaim{5, 5});
    EXPECT_FALSE(controller.session->withLock([](PeerSession::Core& core) { return core.controlledBy; }));
    // One second is enough for the debounce to pass; the same claim is then accepted.
    queues->advance(second);
    controller.session->handleControlClaim(control::ControlClaim{5, 5});
    EXPECT_EQ(controller.session->withLock([](PeerSession::Core& core) { return core.controlledBy; }),
              std::optional<std::string>("machine-b"));
}

// ---- two and three managers over pinned TLS 1.3 ----

size_t countOf(sessiontest::RecordingSink& sink, const std::string& line) {
    auto calls = sink.calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), line));
}

// Waits for the line, because the other Mac's message arrives over a real connection. It suits
// lines that should appear; an absence needs a later message to wait for first.
bool heard(sessiontest::RecordingSink& sink, const std::string& line) {
    return testsupport::waitFor([&] { return sink.called(line); });
}

// Asks only the first Mac for its own view. The other may not yet have heard of a claim or
// release.
bool driving(managertest::ManagedMac& mac, const managertest::ManagedMac& peer) {
    return mac.manager->isDriving(peer.machineID);
}

TEST(ManagerControlRequestsLive, ClaimsReleasesAndDragReturnsBetweenTwoManagers) {
    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    ASSERT_TRUE(h.linkUp(a, b));

    ASSERT_TRUE(a.manager->claimControl(b.machineID, Point{10, 20}, ControlFeedOrigin::ordinary()));
    ASSERT_TRUE(heard(*b.sink, "setBeingControlled machine-a 10,20"));
    // Claiming a peer already driven succeeds, but the peer must not see it as a new entry.
    EXPECT_TRUE(a.manager->claimControl(b.machineID, Point{30, 40}, ControlFeedOrigin::ordinary()));
    // The glow travels behind any second claim on the one control stream.
    a.manager->sendReturnGlow(b.machineID, true, 2, 5, 6);
    // Serves as a fence: once the glow has arrived, a second claim sent before it would have
    // arrived too. The single count and the missing 30,40 line below are therefore conclusive, not
    // just early.
    ASSERT_TRUE(heard(*b.sink, "setReturnGlow 1 2 5,6 machine-a"));
    EXPECT_EQ(countOf(*b.sink, "setBeingControlled machine-a 10,20"), 1u);
    EXPECT_FALSE(b.sink->called("setBeingControlled machine-a 30,40"));

    // Only the Mac being driven may pick in the switcher of its controller.
    EXPECT_FALSE(a.manager->sendJumpSwitcherSelection(b.machineID, "machine-c"));
    // A drives B, so B may choose in A's switcher, while the same request from A is refused.
    EXPECT_TRUE(b.manager->sendJumpSwitcherSelection(a.machineID, "machine-c"));
    EXPECT_TRUE(heard(*a.sink, "jumpSwitcherSelected machine-c machine-b"));

    // A drag that brings the pointer home ends control as lost; handing it over ends it silently.
    a.manager->returnDragPointerHomeKeepingBulkTransfers(b.machineID);
    // Checked without waiting, so the exit must have been reported by the time the call returns.
    // B's side is waited for, as it learns of it over the wire.
    EXPECT_TRUE(a.sink->called("controllerExited controlLost machine-b"));
    EXPECT_FALSE(driving(a, b));
    ASSERT_TRUE(heard(*b.sink, "clearBeingControlled machine-a"));
    // The second half expects lines such as clearBeingControlled that the first half already
    // produced. Left in place, they would satisfy its waits at once.
    a.sink->clear();
    b.sink->clear();
    ASSERT_TRUE(a.manager->claimDragControl(b.machineID, Point{1, 2}));
    ASSERT_TRUE(heard(*b.sink, "setBeingControlled machine-a 1,2"));
    a.manager->releaseDragControlKeepingBulkTransfers(b.machineID);
    EXPECT_FALSE(driving(a, b));
    ASSERT_TRUE(heard(*b.sink, "clearBeingControlled machine-a"));
    // Tests the start of each line, so an exit reported for whatever reason fails here.
    for (const auto& line : a.sink->calls())
        EXPECT_EQ(line.rfind("controllerExited", 0), std::string::npos) << line;
    EXPECT_TRUE(h.pumpUntil([&] { return a.statusOf(b) == PeerStatus::inputReady; }));
}

// A drives B and holds key 4 and mouse button 1 down on it.
void driveAndHold(managertest::ManagerHarness& h) {
    auto& a = h.a();
    auto& b = h.b();
    // Lets B's sink say which events press or release something, which the wait on B's tracker
    // below depends on. Set before linking, so no input can arrive ahead of it.
    b.sink->transitionFor = [](const Bytes& event) { return input::heldTransition(event); };
    ASSERT_TRUE(h.linkUp(a, b));
    ASSERT_TRUE(a.manager->claimControl(b.machineID, Point{10, 20}, ControlFeedOrigin::ordinary()));
    ASSERT_TRUE(heard(*b.sink, "setBeingControlled machine-a 10,20"));
    auto session = a.manager->session(b.machineID);
    ASSERT_TRUE(session);
    session->sendOutgoingInput(input::key(4, true), true);
    session->sendOutgoingInput(input::click(1, true), true);
    auto onB = b.manager->session(a.machineID);
    // Sending only queues the input towards B. Releasing before B has tracked both items would
    // leave a test with nothing held to release.
    ASSERT_TRUE(testsupport::waitFor([&] {
        return onB->withLock([](PeerSession::Core& core) {
            auto held = core.tracker.held.find("machine-a");
            return held != core.tracker.held.end() && held->second.size() == 2;
        });
    }));
    ASSERT_TRUE(testsupport::waitFor([&] { return b.statusOf(a) == PeerStatus::remote; }));
    // Clears the setup's lines, so what the caller finds afterwards comes from the release under
    // test.
    b.sink->clear();
    a.sink->clear();
}

std::vector<ReleaseAction> releasedOn(sessiontest::RecordingSink& sink) {
    // The list is copied under the sink's mutex, so the caller can search it without holding the
    // lock.
    std::lock_guard lock(sink.mutex);
    return sink.released;
}

// Three ways of ending control must have the same effect on both Macs. B is the driven side and A
// the controller.
TEST(ManagerControlRequestsLive, ReclaimPanicAndSuspendEachReleaseTheHeldInputAndEndTheControllersDrive) {
    using Release =
        std::function<void(managertest::ManagedMac & driven, managertest::ManagedMac & controller)>;
    struct Row {
        const char* name;
        Release release;
    };
    const Row rows[] = {
        {"local reclaim",
         [](auto& driven, auto& controller) { driven.manager->localInputReclaim(controller.machineID); }},
        {"panic release", [](auto& driven, auto&) { driven.manager->panicReleaseAll(); }},
        {"suspend",
         [](auto& driven, auto& controller) {
             // Applies the suspend to the one session that A drives B through, rather than
             // suspending the whole manager.
             driven.manager->session(controller.machineID)
                 ->applyControlInput(ControlInput::suspend(1), false, ControlFeedOrigin::ordinary());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh pair for each row, since the release ends the drive that the next row needs.
        managertest::ManagerHarness h(true);
        auto& a = h.a();
        auto& b = h.b();
        driveAndHold(h);
        // A failed ASSERT in the helper returns only from the helper. Without this check the row
        // would go on with no drive and no held input.
        if (::testing::Test::HasFatalFailure())
            return;
        row.release(b, a);
        // Read without waiting: B must have released the key and the button before the call
        // returns, not after a reply from A.
        auto released = releasedOn(*b.sink);
        EXPECT_NE(std::find(released.begin(), released.end(), ReleaseAction::keyUp(4)), released.end());
        EXPECT_NE(std::find(released.begin(), released.end(), ReleaseAction::buttonUp(1)), released.end());
        EXPECT_TRUE(b.sink->called("clearBeingControlled machine-a"));
        EXPECT_EQ(b.statusOf(a), PeerStatus::inputReady);
        // The controller hears controlRelease and stops driving.
        EXPECT_TRUE(heard(*a.sink, "controllerExited controlLost machine-b"));
        EXPECT_TRUE(testsupport::waitFor([&] { return !driving(a, b); }));
    }
}

// The user at B takes it back and A claims it again at once, inside B's debounce: B turns the claim
// away and says so, so A is not left driving a Mac that drops its input; A's next claim, once the
// debounce has passed, reaches B and B is driven again.
TEST(ManagerControlRequestsLive, AClaimRightAfterALocalReclaimLeavesTheControllerFreeToClaimAgain) {
    // This pair runs on a manual clock that the test advances itself, so the debounce can't expire
    // while the messages travel.
    managertest::ManagerHarness h(false);
    auto& a = h.a();
    auto& b = h.b();
    ASSERT_TRUE(h.linkUp(a, b));
    const auto controlledFrom = [&](const std::string& entry) {
        return h.pumpUntil([&] { return b.sink->called("setBeingControlled machine-a " + entry); });
    };
    ASSERT_TRUE(a.manager->claimControl(b.machineID, Point{10, 20}, ControlFeedOrigin::ordinary()));
    ASSERT_TRUE(controlledFrom("10,20"));
    b.manager->localInputReclaim(a.machineID);
    // A must have heard the release first. Otherwise the next claim would be a repeat for a peer
    // it still drives, not a new one.
    ASSERT_TRUE(h.pumpUntil([&] { return !driving(a, b); }));

    // True only says that A took up the claim on its own side; B's refusal comes back later and
    // ends it.
    EXPECT_TRUE(a.manager->claimControl(b.machineID, Point{30, 40}, ControlFeedOrigin::ordinary()));
    EXPECT_TRUE(h.pumpUntil([&] { return !driving(a, b) && a.statusOf(b) == PeerStatus::inputReady; }));
    EXPECT_FALSE(b.sink->called("setBeingControlled machine-a 30,40"));

    // Takes the clock past B's debounce, after which the same kind of claim has to go through.
    h.manual->advance(second);
    ASSERT_TRUE(a.manager->claimControl(b.machineID, Point{50, 60}, ControlFeedOrigin::ordinary()));
    EXPECT_TRUE(controlledFrom("50,60"));
    // Waits for both views to agree, B as the driven Mac and A as its driver.
    EXPECT_TRUE(h.pumpUntil([&] { return b.statusOf(a) == PeerStatus::remote && driving(a, b); }));
}

// Three Macs, each linked with the other two: A claims B and C from the main thread while an input
// thread releases them and C claims A over its own session, all at once. Nothing deadlocks, and
// afterwards no Mac is driven by two controllers.
TEST(ManagerControlRequestsThreads, ClaimsReleasesAndAPeersClaimRaceWithoutDeadlock) {
    managertest::ManagerHarness h(true, 3);
    auto& a = h.a();
    auto& b = h.b();
    auto& c = h.c();
    ASSERT_TRUE(h.linkUp(a, b));
    ASSERT_TRUE(h.linkUp(a, c));
    ASSERT_TRUE(h.linkUp(b, c));

    // Each thread makes this many passes, with rarer calls mixed in at different intervals:
    // reclaims every 25, C's panics every 40 and A's panics every 50. This varies which of them
    // overlap.
    constexpr int rounds = 200;
    // Holds both threads back until the main thread is ready, so that all three start together.
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    std::thread inputThread([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < rounds; ++i) {
            // Odd passes pick B and even ones C, as the claiming loop does, so claims and releases
            // keep meeting on the same sessions.
            a.manager->releaseControl(i % 2 ? b.machineID : c.machineID, ControlFeedOrigin::ordinary());
            if (i % 25 == 0)
                a.manager->localInputReclaim(c.machineID);
        }
        ++finished;
    });
    std::thread peerThread([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < rounds; ++i) {
            c.manager->claimControl(a.machineID, Point{1, 1}, ControlFeedOrigin::ordinary());
            c.manager->releaseControl(a.machineID, ControlFeedOrigin::ordinary());
            if (i % 40 == 0)
                c.manager->panicReleaseAll();
        }
        ++finished;
    });
    go = true;
    for (int i = 0; i < rounds; ++i) {
        a.manager->claimControl(i % 2 ? b.machineID : c.machineID, Point{2, 2},
                                ControlFeedOrigin::ordinary());
        if (i % 50 == 0)
            a.manager->panicReleaseAll();
    }
    // A deadlock would show here as a join that never returns. The count below confirms that both
    // threads ran their loops to the end.
    inputThread.join();
    peerThread.join();
    EXPECT_EQ(finished.load(), 2);

    // Once the wire is quiet (every Mac lets go of every peer), every Mac still answers.
    for (auto* mac : {&a, &b, &c})
        for (auto* peer : {&a, &b, &c})
            if (mac != peer)
                mac->manager->releaseControl(peer->machineID, ControlFeedOrigin::ordinary());
    // Releases are still crossing the wire, so the condition is retried until it holds. It allows
    // one controller per Mac, not only none.
    EXPECT_TRUE(testsupport::waitFor([&] {
        for (auto* mac : {&a, &b, &c}) {
            int controllers = 0;
            // Adds up the controllers over all of a Mac's sessions, taking each session's lock in
            // turn. Two sessions both naming a controller would give 2 and fail.
            for (auto& session : mac->manager->registeredSessions())
                controllers +=
                    session->withLock([](PeerSession::Core& core) { return core.controlledBy ? 1 : 0; });
            if (controllers > 1)
                return false;
        }
        return true;
    }));
    // A last claim shows that the managers still work after the race, which the controller count
    // alone would not prove.
    ASSERT_TRUE(a.manager->claimControl(b.machineID, Point{7, 8}, ControlFeedOrigin::ordinary()));
    EXPECT_TRUE(testsupport::waitFor([&] {
        auto onB = b.manager->session(a.machineID);
        // The session is checked first, because the lookup may give none; the wait then simply
        // tries again.
        return onB && onB->withLock([](PeerSession::Core& core) { return core.controlledBy; }) ==
                          std::optional<std::string>("machine-a");
    }));
}

}  // namespace
}  // namespace ferrovel
