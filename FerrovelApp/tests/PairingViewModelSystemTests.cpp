// The app model when this Mac changes underneath it and when settings change: input suspension from
// the user's pause and the system's suspend, the post-resume wake-display window, the activity
// throttle, the broadcast name's debounce, this Mac's screen identities and received shared settings.
// Virtual time on manual queues; the manager's own state shows what it was told.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Settings/SettingsSyncCoordinator.h"
#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelCore/Mesh/MeshSettingsCodec.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;

namespace {

using ferrovel::nanoseconds::ms;
using ferrovel::nanoseconds::second;
using M = PairingViewModel;

// The environment is declared before the model, so the model is destroyed first and the queues,
// defaults and event system outlive it. The model stays null until a test calls make(), which
// leaves room to store settings and set displays first.
struct SystemFixture : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<M> model;

    SystemFixture() { SettingsDefaults::registerInto(*test.defaults); }
    // Builds the model over what the test has stored so far, then drains the queues, so work
    // queued during construction is finished before the first expectation.
    void make() {
        model = M::make(test.environment(), "m-model", {[] { return std::optional<std::string>("Studio"); }});
        pump();
    }
    void pump() { test.queues->runUntilIdle(); }
    // Dereferences without a check, so it may be called only after make() and only on a model that
    // has a session manager.
    PeerSessionManager& manager() { return *model->sessionManager(); }
};

}  // namespace

TEST_F(SystemFixture, SuspensionFollowsThePauseAndTheSystemAndResumesOnlyWhenBothEnd) {
    make();
    // Each step, then the reason the sessions were last told (0: resumed), and whether the model
    // counts input as suspended.
    struct Step {
        const char* what;
        std::function<void(M&)> act;
        uint8_t reason;
        bool suspended;
    };
    // The rows run in order on one model, so each starts from the state the one before it left and
    // can't be moved alone. The reason goes 1, 1, 1, 0 while the lock is the outer cause, then 4,
    // 2, 4, 0 while the pause is: sleep replaces the pause's reason, and the resume falls back to
    // 4 instead of 0.
    const Step steps[] = {
        {"the screen locks", [](M& m) { m.systemWillSuspend(M::reasonScreenLocked); }, 1, true},
        {"paused while locked keeps the lock's reason", [](M& m) { m.changeInputSharingPaused(true); }, 1,
         true},
        {"unpaused while locked: still the lock, no resume", [](M& m) { m.changeInputSharingPaused(false); },
         1, true},
        {"the lock ends", [](M& m) { m.systemDidResume(); }, 0, false},
        {"the user pauses", [](M& m) { m.changeInputSharingPaused(true); }, 4, true},
        {"the system sleeps while paused", [](M& m) { m.systemWillSuspend(M::reasonWillSleep); }, 2, true},
        {"a resume while paused sends no resume", [](M& m) { m.systemDidResume(); }, 4, true},
        {"the user unpauses", [](M& m) { m.changeInputSharingPaused(false); }, 0, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(*model);
        // The reason is read from the manager only after the queues are drained, so a step may
        // pass its change on through queued work.
        pump();
        EXPECT_EQ(manager().lastSuspendReason(), step.reason);
        EXPECT_EQ(model->effectiveInputSuspended(), step.suspended);
    }
    // The last unpause must also stand in the stored setting, as a stored pause would suspend the
    // next model while it is being built.
    EXPECT_FALSE(test.defaults->boolForKey(SettingsKey::inputSharingPaused));
}

TEST_F(SystemFixture, APauseStoredAtLaunchSuspendsTheSessionsAsTheModelIsBuilt) {
    // Stored before make(), since here no call on the model asks for the pause: the suspension has
    // to come from construction alone.
    test.defaults->set(SettingsKey::inputSharingPaused, true);
    make();
    EXPECT_EQ(manager().lastSuspendReason(), M::reasonUserPaused);
    EXPECT_TRUE(model->effectiveInputSuspended());
}

TEST_F(SystemFixture, TheWakeDisplayWindowOpensOnlyWithBothWakeSettingsAndARepeatedResumeRestartsIt) {
    // Just one of the two settings is on for the first resume, so the window has to stay shut.
    test.defaults->set(SettingsKey::wakeOnLANEnabled, true);
    test.defaults->set(SettingsKey::autoWakeEnabled, false);
    make();
    model->systemDidResume();
    pump();
    EXPECT_FALSE(model->postResumeWakeDisplayGateOpen()) << "automatic wake is off";
    ASSERT_TRUE(model->reachability());

    test.defaults->set(SettingsKey::autoWakeEnabled, true);
    model->systemDidResume();
    pump();
    EXPECT_TRUE(model->postResumeWakeDisplayGateOpen());
    // The second resume comes 6 s after the first. After 9 s more, 15 s have passed since the
    // first and 9 s since the second, so the window is open only if it was restarted. The final
    // second completes the 10 s.
    test.queues->advance(6 * second);
    model->systemDidResume();
    pump();
    test.queues->advance(9 * second);
    EXPECT_TRUE(model->postResumeWakeDisplayGateOpen()) << "the second resume restarted the 10 s";
    test.queues->advance(1 * second);
    EXPECT_FALSE(model->postResumeWakeDisplayGateOpen());
}

TEST_F(SystemFixture, LocalActivityMovesTheWakePolicyInstantAtMostOnceASecond) {
    make();
    // The sink reports the user's own input to the model.
    test.events->injectHardwareEvent(sinktest::keyEvent(platform::InputEventType::keyDown, 3));
    ASSERT_TRUE(test.events->waitUntilIdle(5 * second));
    ASSERT_TRUE(model->lastWakePolicyActivityNanos().has_value()) << "the sink's activity hook is installed";

    // Starts 10 s past the instant the injected key left behind, so the throttle can't swallow the
    // first call of the loop.
    const uint64_t start = *model->lastWakePolicyActivityNanos() + 10 * second;
    std::vector<uint64_t> moved;
    // Makes 26 calls, 100 ms apart, from start to start + 2.5 s. The calls at +0.1 to +0.9 s fall
    // within a second of the recorded instant and leave it alone; +1.0 s moves it, then +2.0 s,
    // and +2.5 s is again too early.
    for (uint64_t at = start; at <= start + 2'500 * ms; at += 100 * ms) {
        model->noteLocalHumanActivity(at);
        const uint64_t last = *model->lastWakePolicyActivityNanos();
        // Keeps an instant only when it differs from the last one kept, so the list holds the
        // moves and not the calls.
        if (moved.empty() || moved.back() != last)
            moved.push_back(last);
    }
    EXPECT_EQ(moved, (std::vector<uint64_t>{start, start + 1 * second, start + 2 * second}));
}

TEST_F(SystemFixture, BroadcastNameEditsReachDiscoveryOnceTheyRestAndOnlyWhenTheNameReallyChanged) {
    test.defaults->set(SettingsKey::broadcastDisplayName, "Studio");
    make();
    ASSERT_EQ(model->discovery()->broadcastName(), "Studio");
    // Drains the queues after each write, so the model has handled an edit before virtual time
    // moves on and the wait is counted from that edit.
    const auto edit = [&](const char* name) {
        test.defaults->set(SettingsKey::broadcastDisplayName, name);
        pump();
    };

    // Three edits 0.2 s apart: one update, with the last value, 0.75 s after the last edit.
    edit("S");
    test.queues->advance(200 * ms);
    edit("St");
    test.queues->advance(200 * ms);
    edit("Attic");
    // This is 1.14 s after the first edit but 10 ms short of 0.75 s after the last. A wait that
    // later edits did not restart would already have renamed discovery here.
    test.queues->advance(740 * ms);
    EXPECT_EQ(model->discovery()->broadcastName(), "Studio");
    test.queues->advance(10 * ms);
    EXPECT_EQ(model->discovery()->broadcastName(), "Attic");
    EXPECT_EQ(model->lastAdvertisedBroadcastName(), "Attic");

    // Edited away and back within the wait, or changed only by padding and control characters: the
    // name discovery has stays.
    for (const char* name : {"Cellar", "Attic", "  Attic \n", "At\x01tic\x7f"}) {
        // The edits are 100 ms apart, well under the 0.75 s wait, so the wait runs out only after
        // the last one. Its control characters drop out, which leaves Attic, the name discovery
        // already has.
        edit(name);
        test.queues->advance(100 * ms);
    }
    test.queues->advance(2 * second);
    EXPECT_EQ(model->discovery()->broadcastName(), "Attic");
}

TEST_F(SystemFixture, EveryDisplayIsIdentifiedByItsUUIDAndFallbackAndTheListIsPublished) {
    using Info = platform::EventSystem::DisplayInfo;
    using Hardware = platform::EventSystem::DisplayHardware;
    // Set before make(), so the model finds them while it is built. The built-in display gets the
    // word builtin in place of its numbers 7, 8 and 9, the second joins its three numbers with
    // colons, and the third shows that zeros still give a fallback, 0:0:0.
    test.events->setDisplays({
        Info{1, 0, 0, 1512, 982, std::nullopt, 0, true, Hardware{"UUID-1", 7, 8, 9, true}},
        Info{2, 1512, 0, 1920, 1080, std::nullopt, 0, true, Hardware{"UUID-2", 1552, 41008, 77}},
        Info{3, -1920, 0, 1920, 1080, std::nullopt, 0, true, Hardware{"UUID-3", 0, 0, 0}},
    });
    make();
    EXPECT_EQ(model->localDisplays().size(), 3u);
    // A set of joined texts makes the comparison independent of the order in which the manager
    // keeps its screens.
    std::set<std::string> identified;
    for (const auto& [screen, frame] : manager().localFramesByScreenID())
        identified.insert(screen.uuid + " " + screen.fallback);
    EXPECT_EQ(identified, (std::set<std::string>{"UUID-1 builtin", "UUID-2 1552:41008:77", "UUID-3 0:0:0"}));
}

TEST_F(SystemFixture, ReceivedSettingsStartAReapplyOnlyWhenTheyWroteAKey) {
    make();
    ASSERT_TRUE(model->settingsSync());
    const auto document = [](bool value, uint64_t stampMs) {
        MeshSettingsDocument d;
        d.entries[SettingsKey::edgePeek] =
            MeshSettingsEntry{*MeshSettingsCodec::encode(MeshSettingsCodec::Value(value)),
                              MeshSettingsStamp{stampMs, "m-peer"}};
        return d;
    };
    // Puts the entry's stamp of 40,000 ms ten seconds in the past, so it does not arrive from the
    // future.
    test.clock->setWallClockMs(50'000);
    const auto relay = model->receiveMeshSettings(document(false, 40'000), "m-peer");
    EXPECT_FALSE(test.defaults->boolForKey(SettingsKey::edgePeek));
    EXPECT_FALSE(relay.isNone()) << "a reception that wrote is relayed to the other Macs";
    // Counted before the pump, because the reapply is queued and not run inside the call. The pump
    // then empties the queues, so the zero at the end can only speak for the second reception.
    EXPECT_GT(test.queues->pendingTaskCount(), 0u);
    pump();

    // The same entry again writes nothing: only the effect comes back, and no task starts.
    EXPECT_TRUE(model->receiveMeshSettings(document(false, 40'000), "m-peer").isNone());
    EXPECT_EQ(test.queues->pendingTaskCount(), 0u);
}
