// The app model's power and lock wiring on its test environment: the system's notices through the
// activity guard, a peer's lock and sleep requests through the sink, the consents, the keep-awake
// switch and quitting. Manual queues and clock, the simulated event system's notice centre, the
// in-memory power control and a recording screen-lock entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/PowerAndLockCoordinator.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Power/LockBroadcastRecord.h"
#include "FerrovelApp/Power/MeshSleepRuntime.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/Wait.h"

using namespace ferrovel;

namespace {

using ferrovel::nanoseconds::ms;
using ferrovel::nanoseconds::second;
using M = PairingViewModel;
using Kind = platform::InMemorySystemPowerControl::Kind;
namespace notice = platform::WorkspaceNotification;

// The flags lockerResolves and withPowerControl are read when make() runs, so a test sets them
// before that call. The model is declared last and is released before the environment and the
// power control it uses.
struct PowerFixture : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<platform::InMemorySystemPowerControl> control =
        std::make_shared<platform::InMemorySystemPowerControl>();
    // Whether the screen-lock entry point resolves, and how often it was called.
    bool lockerResolves = true;
    // Shared with the lock closures given to the model, which hold their own reference to the
    // count.
    std::shared_ptr<int> lockCalls = std::make_shared<int>(0);
    bool withPowerControl = true;
    std::shared_ptr<M> model;

    PowerFixture() { SettingsDefaults::registerInto(*test.defaults); }
    void make() {
        M::Options options{[] { return std::optional<std::string>("Studio"); }};
        options.isUnitTestHost = true;
        if (withPowerControl)
            options.systemPower = control;
        // Works in two stages: the outer function looks the entry point up and returns null when
        // it does not resolve, and the inner one performs the lock. Only the inner one counts, so
        // resolving the locker leaves lockCalls at 0.
        options.screenLockEntry = [resolves = lockerResolves,
                                   calls = lockCalls]() -> std::function<int32_t()> {
            if (!resolves)
                return nullptr;
            return [calls] {
                ++*calls;
                return int32_t{0};
            };
        };
        // This name turns up in the log when the entry point is missing, as "test lock is
        // unavailable".
        options.screenLockEntryName = "test lock";
        model = M::make(test.environment(), "m-model", std::move(options));
        pump();
    }
    void pump() { test.queues->runUntilIdle(); }
    // Delivers the notice on the calling thread and then runs the work it queued, so the effects
    // are in place when this returns. Effects with a delay still need the clock advanced.
    void post(const char* name) {
        test.events->workspaceNotificationCenter().post(name);
        pump();
    }
    PeerSessionManager& manager() { return *model->sessionManager(); }
    PowerAndLockCoordinator& power() { return *model->powerAndLock(); }
    std::optional<uint64_t> lastLockBroadcast() { return power().lockBroadcasts()->lastSentAt(); }
    // Counts the power assertions of all kinds together. A mesh held awake has two of them.
    size_t held() const { return control->held().size(); }
    // Before make() this only stores the setting for the model to read at construction; afterwards
    // the pump lets the running model take up the change.
    void meshSleepOn() {
        test.defaults->set(MeshSleepRuntime::enabledKey, true);
        pump();
    }
};

}  // namespace

TEST_F(PowerFixture, TheGuardsNoticesReachTheModelTheManagerAndTheSenders) {
    test.defaults->set(SettingsKey::lockSyncEnabled, true);
    test.defaults->set(SettingsKey::sleepSyncEnabled, true);
    // Input two seconds ago makes the coming sleep count as one the user chose; the lock request
    // checked below depends on that.
    test.events->setSecondsSinceLastInput(2.0);
    meshSleepOn();
    make();
    ASSERT_TRUE(power().guardStarted());
    model->setMeshForceAwake(true);
    pump();
    // Two assertions must be held here, or the zero after the sleep notice would prove nothing.
    ASSERT_EQ(held(), 2u) << "held awake before the sleep";

    // Will sleep: input suspended for a sleep, the sleep announced, the runtime let go, and the
    // will-sleep sender ran (its lock request claimed the shared record once).
    post(notice::willSleep);
    EXPECT_EQ(manager().lastSuspendReason(), M::reasonWillSleep);
    EXPECT_TRUE(model->systemActivitySuspended());
    EXPECT_TRUE(manager().localSleepAnnouncementAgeSeconds().has_value());
    EXPECT_EQ(held(), 0u) << "the runtime's teardown";
    // The time of the claim is kept, so that a later claim can be told from this one.
    const std::optional<uint64_t> sleepClaim = lastLockBroadcast();
    EXPECT_TRUE(sleepClaim.has_value()) << "the deliberate sleep asked the peers to lock";

    // A lock right after the sleep signal is the sleep's own: no second lock request.
    post(notice::screenIsLocked);
    // The manager learns of the lock even though no request goes out for it: suppressing the
    // broadcast must not hide the lock state.
    EXPECT_TRUE(manager().isScreenLocked());
    // Goes past the one second the lock sender waits, so a second request would have been made by
    // now. The unchanged time shows that there was none.
    test.queues->advance(2 * second);
    pump();
    EXPECT_EQ(lastLockBroadcast(), sleepClaim);

    // Waking and unlocking undo different things: the wake ends the suspension, and the manager's
    // lock flag is cleared by the unlock notice.
    post(notice::didWake);
    EXPECT_FALSE(model->systemActivitySuspended());
    post(notice::screenIsUnlocked);
    EXPECT_FALSE(manager().isScreenLocked());
}

TEST_F(PowerFixture, TheSleepNoticeReturnsOnlyOnceTheSleepRequestHasLeft) {
    test.defaults->set(SettingsKey::sleepSyncEnabled, true);
    test.events->setSecondsSinceLastInput(2.0);  // the user just chose to sleep
    make();
    // The peer announces both sleep and lock support. It sits on a fake connection that records
    // sends and completes them only when told to, which lets the test stop between sending and
    // completion.
    auto peer = managertest::ChannelSession::make(model->sessionManager(), "m-peer",
                                                  CapabilityFlags::sleepSync | CapabilityFlags::lockScreenSync);
    peer.connection->start(peer.session->controlQueue());

    // The notice comes on the logind reader's thread, which lets the sleep go when it returns.
    std::atomic<bool> returned{false};
    // Posts straight to the notice centre and not through post(), which would also pump the queues
    // from this second thread. The flag is atomic because one thread writes it and the other reads
    // it.
    std::thread reader([&] {
        test.events->workspaceNotificationCenter().post(notice::willSleep);
        returned = true;
    });
    // A real wait, since the send is caused by the other thread. The list of sends is shared with
    // that thread and is read only under its lock.
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard guard(peer.connection->sendsLock);
        return !peer.connection->sends.empty();
    }));
    // Its completion waits on the queue this thread runs, so the reader is still held.
    EXPECT_FALSE(returned.load());
    // The order matters: the sends complete, the pump runs their completion on this thread, and
    // only then can the reader return and be joined. Joining before the pump would wait on a
    // thread that is itself waiting for this one.
    peer.connection->completeSends();
    pump();
    reader.join();
    EXPECT_TRUE(returned.load());
    const auto sent = peer.takeSentLabels();
    // Searches for the label and does not compare the whole list, so other messages to the peer do
    // not matter.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "sleepNow"), sent.end());
    // Stops the session and runs what that queues while the model is still there.
    peer.session->stop(false, false);
    pump();
}

TEST_F(PowerFixture, ALockOfTheUsersOwnIsBroadcastAfterASecondAndALockUndoneWithinItIsNot) {
    test.defaults->set(SettingsKey::lockSyncEnabled, true);
    test.events->setSecondsSinceLastInput(1.0);
    make();
    post(notice::screenIsLocked);
    // Half a second is inside the sender's one-second wait, so the unlock comes before the
    // decision.
    test.queues->advance(500 * ms);
    post(notice::screenIsUnlocked);
    // The clock goes well past the moment the first lock would have been broadcast, to show that
    // it was dropped and not merely late.
    test.queues->advance(2 * second);
    pump();
    EXPECT_FALSE(lastLockBroadcast().has_value()) << "unlocked within the second";
    EXPECT_FALSE(manager().isScreenLocked());

    post(notice::screenIsLocked);
    EXPECT_TRUE(manager().isScreenLocked()) << "the manager first";
    EXPECT_FALSE(lastLockBroadcast().has_value()) << "the sender decides a second later";
    // Nothing was sent at the moment of the lock; exactly one second on the manual clock is enough
    // for the decision to fall.
    test.queues->advance(1 * second);
    pump();
    EXPECT_TRUE(lastLockBroadcast().has_value());
}

TEST_F(PowerFixture, TheLockStateReadAtStartReachesTheManagerOnlyWhenKnown) {
    // Set before make(), because the state is read once at start and no lock notice is posted in
    // this half.
    test.events->setSessionScreenLocked(true);
    make();
    EXPECT_TRUE(manager().isScreenLocked());

    // Unknown: nothing is told, so the lock sender takes the first lock it hears of as an edge.
    platform::TestEnvironment other = platform::makeTestEnvironment();
    // The new environment brings its own defaults, queues and event system, so the defaults are
    // registered and the settings stored again. The next make() then replaces the first model.
    test = other;
    SettingsDefaults::registerInto(*test.defaults);
    test.defaults->set(SettingsKey::lockSyncEnabled, true);
    test.events->setSecondsSinceLastInput(1.0);
    test.events->setSessionScreenLocked(std::nullopt);
    make();
    // False is also what the manager holds when told nothing, so this line alone does not separate
    // unknown from unlocked. The broadcast that follows shows that the first lock was taken as a
    // change.
    EXPECT_FALSE(manager().isScreenLocked());
    post(notice::screenIsLocked);
    test.queues->advance(1 * second);
    pump();
    EXPECT_TRUE(lastLockBroadcast().has_value());
}

TEST_F(PowerFixture, APeersLockRequestLocksThroughTheLockerAndASleepRequestSleepsThisMac) {
    make();
    // Capturing begins after make(), so the log holds only what the two requests write.
    platform::LogCapture log;
    // Calls the sink as a peer's request would. The locker runs only once the main queue does, and
    // the sleep request below follows the same path.
    model->remoteSink()->lockLocalScreen();
    EXPECT_EQ(*lockCalls, 0) << "handed to the main queue";
    pump();
    EXPECT_EQ(*lockCalls, 1);
    model->remoteSink()->sleepLocalMac();
    EXPECT_EQ(control->sleepRequests(), 0u) << "on the main queue";
    pump();
    EXPECT_EQ(control->sleepRequests(), 1u);
    EXPECT_FALSE(log.contains("no locker wired"));
}

TEST_F(PowerFixture, WithoutALockerOrPowerControlAPeersRequestsDoNothingAndSaySo) {
    // Both flags must change before make(), which passes the missing entry point and the absent
    // power control to the model.
    lockerResolves = false;
    withPowerControl = false;
    make();
    platform::LogCapture log;
    model->remoteSink()->lockLocalScreen();
    model->remoteSink()->sleepLocalMac();
    pump();
    EXPECT_EQ(*lockCalls, 0);
    EXPECT_EQ(control->sleepRequests(), 0u);
    EXPECT_TRUE(log.contains("test lock is unavailable"));
    EXPECT_TRUE(log.contains("no power control"));
}

// Lock consent needs both the setting and a locker: a Mac that cannot lock must not tell its peers
// that it will. Sleep consent follows its setting alone.
TEST_F(PowerFixture, LockConsentFollowsItsSettingOnlyWhileALockerResolves) {
    struct Case {
        bool allow;
        bool resolves;
        bool consent;
    };
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                         Case{false, false, false}}) {
        SCOPED_TRACE(std::string("allow ") + (c.allow ? "on" : "off") + ", locker " +
                     (c.resolves ? "resolves" : "missing"));
        test = platform::makeTestEnvironment();
        SettingsDefaults::registerInto(*test.defaults);
        test.defaults->set(SettingsKey::lockSyncAllowIncoming, c.allow);
        // Sleep gets the opposite value of lock, so reading one setting in place of the other
        // would show up in each case.
        test.defaults->set(SettingsKey::sleepSyncAllowIncoming, !c.allow);
        lockerResolves = c.resolves;
        make();
        EXPECT_EQ(manager().lockSyncConsent(), c.consent);
        EXPECT_EQ(manager().sleepSyncConsent(), !c.allow);
        // Both follow a change of the defaults.
        test.defaults->set(SettingsKey::lockSyncAllowIncoming, !c.allow);
        test.defaults->set(SettingsKey::sleepSyncAllowIncoming, c.allow);
        pump();
        // With the setting off and a locker present, consent starts false and becomes true after
        // the flip. With the setting on and no locker it is false before and after.
        EXPECT_EQ(manager().lockSyncConsent(), !c.allow && c.resolves);
        EXPECT_EQ(manager().sleepSyncConsent(), c.allow);
        // Ends this model before the next round replaces the environment it was built on.
        model.reset();
    }
}

TEST_F(PowerFixture, ADefaultsChangeReappliesTheRuntimesSettings) {
    make();
    ASSERT_TRUE(power().runtime());
    // Mesh sleep is off in the registered defaults, so the runtime exists but makes no decisions
    // until the setting is turned on.
    EXPECT_FALSE(power().runtime()->decisionsActive());
    meshSleepOn();
    EXPECT_TRUE(power().runtime()->decisionsActive());
    // Changed while the model runs: the runtime must take the new threshold without being rebuilt.
    test.defaults->set(MeshSleepRuntime::thresholdKey, int64_t{1800});
    pump();
    EXPECT_EQ(power().runtime()->appliedThreshold(), 1800u);
}

// Turning the switch is a request. What the model publishes is what the runtime then holds, so
// without a runtime, or with its decisions inactive, the value stays false and no change is
// signalled.
TEST_F(PowerFixture, TheKeepAwakeSwitchGoesThroughTheRuntimeAndPublishesWhatItHolds) {
    struct Case {
        const char* what;
        bool powerControl;
        bool meshSleep;
        bool start;  // turned on first
        bool value;
        bool published;
        int changes;
    };
    const Case cases[] = {
        {"no runtime", false, true, false, true, false, 0},
        {"decisions inactive", true, false, false, true, false, 0},
        {"the value it holds", true, true, true, true, true, 0},
        {"a real change", true, true, false, true, true, 1},
        {"turned off", true, true, true, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new environment and a new power control, so assertions left from the
        // previous one do not enter the count.
        test = platform::makeTestEnvironment();
        SettingsDefaults::registerInto(*test.defaults);
        test.defaults->set(MeshSleepRuntime::enabledKey, c.meshSleep);
        control = std::make_shared<platform::InMemorySystemPowerControl>();
        withPowerControl = c.powerControl;
        make();
        // The starting state is set before the signal is connected, so the count covers only the
        // call under test. In "the value it holds" that call repeats true and must signal nothing.
        if (c.start) {
            model->setMeshForceAwake(true);
            pump();
        }
        int changes = 0;
        QObject::connect(model.get(), &M::meshForceAwakeChanged, [&] { ++changes; });
        model->setMeshForceAwake(c.value);
        pump();
        EXPECT_EQ(model->meshForceAwake(), c.published);
        // The model's value and the coordinator's must agree, whichever of the two a caller reads.
        EXPECT_EQ(power().meshForceAwake(), c.published);
        EXPECT_EQ(changes, c.changes);
        // The mesh's own decision lets the assertions go later; until then they are held.
        if (c.published || !c.start) {
            // Skipped only for "turned off", where the start was on and the published value is
            // false. The other cases hold two assertions when the value is true and none when it
            // is false.
            EXPECT_EQ(held(), c.published ? 2u : 0u) << "the assertions follow the runtime";
        }
        model.reset();
    }
}

TEST_F(PowerFixture, QuittingTearsTheRuntimeDownAndTheModelsEndStopsTheGuard) {
    meshSleepOn();
    make();
    model->setMeshForceAwake(true);
    pump();
    ASSERT_EQ(held(), 2u);
    model->meshApplicationWillTerminate();
    // Checked without a pump: the teardown must finish within the call, since a quitting
    // application may not run its queues again.
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(control->heldCount(Kind::display), 0u);

    // Once the model is gone, the system's notices reach nothing.
    const std::weak_ptr<M> weak = model;
    model.reset();
    // The guard stops with the model, so the test first makes sure that no other owner still keeps
    // the model alive.
    ASSERT_TRUE(weak.expired());
    // The notice centre outlives the model. Posting now would reach a destroyed object if a
    // subscription had been left behind.
    post(notice::willSleep);
    post(notice::screenIsLocked);
    EXPECT_EQ(held(), 0u);
}
