/*
 * Tests the menu bar panel from its plain functions up to its window at a status item. The first
 * tests drive a MenuBarPanelModel whose operations write words into a Trace, so one comparison
 * covers both what was called and in which order. Next a MenuBarPanelFeed joins the model to a
 * real PairingViewModel, where posted work shows its effect once the manual queue has run. The
 * view tests load a QML fixture offscreen and find items by object name, and the last group opens
 * the panel through FerrovelStatusItemController. Feeds and controllers are declared after what
 * they refer to, so they are destroyed first.
 */
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEvent>
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Design/Surface.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Model/BundleVersion.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Panel/MenuBarPanelFeed.h"
#include "FerrovelApp/Panel/MenuBarPanelModel.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/Power/MeshParticipantTally.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/FerrovelStatusItemController.h"
#include "FerrovelApp/Shell/UpdateController.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelApp/tests/DrawnContrast.h"
#include "FerrovelApp/tests/FocusWalk.h"
#include "FerrovelApp/tests/PreLoginRig.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/StatusBar.h"
#include "platform/AppKit/Workspace.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Environment/Environment.h"
#include "platform/Foundation/NotificationCenter.h"

namespace ferrovel {
namespace {

using Trace = std::vector<std::string>;

const QString panelContentFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");

// The fingerprint is 32 bytes that each hold the length of the id, so "m-studio" gives 32 times 8.
// Ids of equal length share a fingerprint, which does no harm here as the tests tell peers apart
// by id and name.
PinnedPeer pinned(const std::string& id, const std::string& name) {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, static_cast<uint8_t>(id.size()))}, name};
}

// Operations that write what they are asked into one trace; the pause flag reads `paused`.
MenuBarPanelModel::Operations recording(Trace& trace, const bool& paused) {
    // The lambdas hold references to the trace and the flag, so both must outlive the model's use
    // of them. What is left unset counts too: the banner test relies on there being no operation
    // for opening System Settings or fixing the layout.
    MenuBarPanelModel::Operations ops;
    ops.setPointerLockedToScreen = [&](bool locked) { trace.push_back(locked ? "lock" : "unlock"); };
    // Reading leaves an entry of its own, so a toggle that asks this operation can be told from
    // one that trusts the model's copy.
    ops.inputSharingPaused = [&] {
        trace.push_back("readPaused");
        return paused;
    };
    ops.setInputSharingPaused = [&](bool value) { trace.push_back(value ? "pause" : "resume"); };
    ops.setSettingsTargetTab = [&](SettingsTab tab) {
        // A tab without a name here shows up as "tab other" and fails the comparison instead of
        // passing unnoticed.
        trace.push_back(tab == SettingsTab::macs        ? "tab macs"
                        : tab == SettingsTab::about     ? "tab about"
                        : tab == SettingsTab::lockLogin ? "tab lockLogin"
                                                        : "tab other");
    };
    ops.showSettingsWindow = [&] { trace.push_back("settingsWindow"); };
    ops.closeHostWindow = [&] { trace.push_back("closeWindow"); };
    ops.reportBug = [&] { trace.push_back("postReportBug"); };
    ops.checkForUpdates = [&] { trace.push_back("checkForUpdates"); };
    ops.terminate = [&] { trace.push_back("terminate"); };
    ops.refreshPermissionFlags = [&] { trace.push_back("refreshPermissions"); };
    ops.scheduleRemoteLoginRestart = [&] { trace.push_back("scheduleRestart"); };
    return ops;
}

// Writes to the same trace as the operations, so the order between a panel action and an operation
// can be checked as well.
MenuBarPanelActions recordingActions(Trace& trace) {
    return {[&] { trace.push_back("openSettings"); }, [&] { trace.push_back("dismiss"); }};
}

TEST(MenuBarPanelHeader, SharingStatusPausedWinsAndSharingNeedsAReadyMac) {
    struct Case {
        bool paused;
        int state;
        const char* text;
        StatusTone tone;
        bool pulsing;
    };
    // A pause gives the same result over state 2 and state 0. Without a pause, state 1 is already
    // enough for Sharing, and Sharing is the one status that pulses.
    const Case cases[] = {
        {true, 2, "Paused", StatusTone::paused, false},  {true, 0, "Paused", StatusTone::paused, false},
        {false, 2, "Sharing", StatusTone::online, true}, {false, 1, "Sharing", StatusTone::online, true},
        {false, 0, "Idle", StatusTone::offline, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " from paused=" + (c.paused ? "true" : "false") +
                     " state=" + std::to_string(c.state));
        EXPECT_EQ(panelSharingStatus(c.paused, c.state), (PanelSharingStatus{c.text, c.tone, c.pulsing}));
    }
}

TEST(MenuBarPanelHeader, PointerLockButtonFirstMatch) {
    using S = PointerLockButtonState;
    struct Case {
        const char* what;
        bool locked;
        std::optional<std::string> holder;
        bool paired;
        std::optional<S> expected;
    };
    // Earlier rows win over later ones: a lock held here is offered for unlocking even when
    // another Mac is named or none is paired, and a named holder comes before a free pointer. An
    // empty optional means that no button is shown.
    const Case cases[] = {
        {"locked here, another Mac also named", true, "Studio", true, S::unlock("⌃L")},
        {"locked here without paired Macs", true, std::nullopt, false, S::unlock("⌃L")},
        {"held by a Mac", false, "Studio", true, S::heldBy("Studio", "⌃L")},
        {"no paired Macs", false, std::nullopt, false, std::nullopt},
        {"paired and free", false, std::nullopt, true, S::lock("⌃L")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(panelPointerLockButton(c.locked, c.holder, c.paired, "⌃L"), c.expected);
    }
}

TEST(MenuBarPanelHeight, CapAndScrolling) {
    // The cap is the visible height less 24, but at least 240: 1000 gives 976, while 250 would
    // give 226 and is raised to 240. Without a usable height it is 800.
    EXPECT_EQ(panelScrollCap(250), 240) << "never below 240";
    EXPECT_EQ(panelScrollCap(1000), 976);
    EXPECT_EQ(panelScrollCap(std::nullopt), 800);
    EXPECT_EQ(panelScrollCap(0), 800) << "a screen without height counts as none";
    EXPECT_FALSE(panelScrolls(976, 976)) << "exactly the cap fits";
    EXPECT_TRUE(panelScrolls(977, 976));
    EXPECT_FALSE(panelScrolls(420, 800));

    // The model applies the same rule as the free function, both before it knows a screen and
    // after it is given one.
    MenuBarPanelModel model;
    EXPECT_EQ(model.scrollCap(), 800) << "no screen yet";
    model.setVisibleScreenHeight(1000);
    EXPECT_EQ(model.scrollCap(), 976);
}

TEST(MenuBarPanelRows, VersionAndShortcutTexts) {
    EXPECT_EQ(shortVersionOrDefault(""), "1.0");
    EXPECT_EQ(shortVersionOrDefault("2.4.1"), "2.4.1");
    EXPECT_FALSE(bundleShortVersion().empty());
    // These texts name the keys that the view test presses later, Control with comma for Settings
    // and Control with Q for Quit.
    EXPECT_EQ(panelShortcutText(panelSettingsShortcut), "Ctrl+,");
    EXPECT_EQ(panelShortcutText(panelQuitShortcut), "Ctrl+Q");
    // A fresh model already has a version text, so the About row has something to show before a
    // feed has set the real one.
    MenuBarPanelModel model;
    EXPECT_EQ(model.appVersion(), "1.0") << "no version given";
    model.setAppVersion("3.1");
    EXPECT_EQ(model.appVersion(), "3.1");
}

TEST(MenuBarPanelActions, EachActionCallsItsOperationsInOrder) {
    struct Case {
        const char* what;
        bool withPanelActions;
        std::function<void(MenuBarPanelModel&)> act;
        Trace expected;
    };
    // The expected trace is the whole of it, so an extra call or a swapped pair fails the row.
    // Settings opens before the panel goes, while quitting closes the panel first and terminates
    // after. Without panel actions the model falls back on its own operations for the Settings
    // window and for closing the host window.
    const Case cases[] = {
        {"Settings with panel actions", true, [](auto& m) { m.openSettings(); }, {"openSettings", "dismiss"}},
        {"Settings without", false, [](auto& m) { m.openSettings(); }, {"settingsWindow", "closeWindow"}},
        {"a tab first",
         true,
         [](auto& m) { m.showSettings(QStringLiteral("macs")); },
         {"tab macs", "openSettings", "dismiss"}},
        {"About without panel actions",
         false,
         [](auto& m) { m.showSettings(QStringLiteral("about")); },
         {"tab about", "settingsWindow", "closeWindow"}},
        {"an unknown tab leaves the target",
         true,
         [](auto& m) { m.showSettings(QStringLiteral("nowhere")); },
         {"openSettings", "dismiss"}},
        {"report a bug", true, [](auto& m) { m.reportBug(); }, {"postReportBug", "dismiss"}},
        {"report a bug without panel actions", false, [](auto& m) { m.reportBug(); }, {"postReportBug"}},
        {"check for updates", true, [](auto& m) { m.checkForUpdates(); }, {"checkForUpdates", "dismiss"}},
        {"quit", true, [](auto& m) { m.quit(); }, {"dismiss", "terminate"}},
        {"quit without panel actions", false, [](auto& m) { m.quit(); }, {"closeWindow", "terminate"}},
        {"permissions", true, [](auto& m) { m.refreshPermissionFlags(); }, {"refreshPermissions"}},
        {"remote-login restart when ready",
         true,
         [](auto& m) {
             // Ready is the state that leads to a restart: the panel is dismissed, then the
             // restart is scheduled, and Settings stays out of it.
             m.setLoginScreenState(LoginScreenState::ready);
             m.remoteLoginRestartAction();
         },
         {"dismiss", "scheduleRestart"}},
        {"remote-login restart when not ready",
         true,
         [](auto& m) {
             // Short of ready, the same action picks the Lock & Login tab, opens Settings and
             // schedules nothing. The last row sets no state at all and goes the same way.
             m.setLoginScreenState(LoginScreenState::needsAccessibility);
             m.remoteLoginRestartAction();
         },
         {"tab lockLogin", "openSettings", "dismiss"}},
        {"remote-login restart while off",
         false,
         [](auto& m) { m.remoteLoginRestartAction(); },
         {"tab lockLogin", "settingsWindow", "closeWindow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The trace and the flag come before the model because its operations refer to both.
        Trace trace;
        const bool paused = false;
        MenuBarPanelModel model;
        model.setOperations(recording(trace, paused));
        if (c.withPanelActions)
            model.setPanelActions(recordingActions(trace));
        // What decides the route to Settings also decides how confirmations appear: floating with
        // panel actions, as a sheet without them.
        EXPECT_EQ(model.confirmationPresentation(), c.withPanelActions ? Surface::Floating : Surface::Sheet);
        c.act(model);
        EXPECT_EQ(trace, c.expected);
    }
}

TEST(MenuBarPanelActions, PauseSendsTheNegationOfTheFlagReadAtTheClick) {
    Trace trace;
    bool paused = true;
    MenuBarPanelModel model;
    // The operations hold a reference to paused, so changing the local between the two clicks
    // changes what the second click reads.
    model.setOperations(recording(trace, paused));
    model.setInputSharingPaused(false);  // the view's copy is a change behind
    model.togglePause();
    paused = false;
    model.togglePause();
    // The first click reads true and sends a resume although the model's copy says false; negating
    // the copy would have sent a pause.
    EXPECT_EQ(trace, (Trace{"readPaused", "resume", "readPaused", "pause"}));
}

TEST(MenuBarPanelActions, PointerLockFollowsTheButtonAndNeedsADriver) {
    struct Case {
        const char* what;
        bool locked;
        QString holder;
        bool paired;
        Trace expected;
    };
    // Two rows expect an empty trace for different reasons: with another Mac holding the pointer
    // there is a button that does not act, and with no paired Mac there is no button. Neither may
    // send a lock.
    const Case cases[] = {
        {"lock", false, "", true, {"lock"}},
        {"unlock", true, "", true, {"unlock"}},
        {"held by another Mac", false, "Studio", true, {}},
        {"no button", false, "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace trace;
        const bool paused = false;
        MenuBarPanelModel model;
        model.setOperations(recording(trace, paused));
        model.setPointerLockedToScreen(c.locked);
        model.setPointerHolderName(c.holder);
        model.setHasPairedPeers(c.paired);
        model.togglePointerLock();
        EXPECT_EQ(trace, c.expected);
    }
    // This model was given no operations. Its button depends on the pairing alone and is still
    // offered, so the model has to look for the operation before calling it.
    MenuBarPanelModel withoutDriver;
    withoutDriver.setHasPairedPeers(true);
    withoutDriver.togglePointerLock();  // no edge driver: nothing, and no crash
    EXPECT_TRUE(withoutDriver.pointerLockButton().has_value());
}

// The feed over a real app model in a test environment.
struct PanelFeedFixture : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<PairingViewModel> pairing;
    std::shared_ptr<platform::NotificationCenter> notifications =
        std::make_shared<platform::NotificationCenter>();
    std::shared_ptr<UpdateController> updates;
    std::shared_ptr<platform::InMemoryWorkspace> workspace = std::make_shared<platform::InMemoryWorkspace>();
    MenuBarPanelModel model;
    // Read through a callback, so a test can change it and see the new height at the next
    // refreshPermissionFlags.
    std::optional<int> screenHeight = 1000;
    int terminations = 0;

    PanelFeedFixture() {
        // The defaults are registered before the app model is made, so it finds them when it is
        // built.
        SettingsDefaults::registerInto(*test.defaults);
        pairing = PairingViewModel::make(test.environment(), "m-self",
                                         {[] { return std::optional<std::string>("Here"); }});
        updates = std::make_shared<UpdateController>(
            true, UpdateController::Dependencies{test.defaults, test.clock, test.queues->mainQueue(), nullptr,
                                                 nullptr});
    }
    // The feed writes into the fixture's model and its callbacks capture the fixture, so it must
    // not outlive either; tests hold it in a local. Until this is called the panel model does not
    // follow the app model.
    std::unique_ptr<MenuBarPanelFeed> makeFeed() {
        MenuBarPanelFeed::Dependencies deps;
        deps.pairing = pairing;
        deps.updateController = updates;
        deps.eventSystem = test.events;
        deps.notifications = notifications;
        deps.terminate = [this] { ++terminations; };
        deps.visibleScreenHeight = [this] { return screenHeight; };
        deps.workspace = workspace;
        return std::make_unique<MenuBarPanelFeed>(model, std::move(deps));
    }
};

TEST(PanelFeedLoginScreen, TheRestartRowFollowsTheLoginScreenModelAndRestartsOnALaterTurn) {
    prelogintest::PreLoginRig rig;
    // Set before rig.make(), so the login screen model starts switched on and the restart row
    // shows before a status has been read.
    rig.defaults->set(PreLoginModel::enabledKey, true);
    PreLoginStatus status = rig.currentStatus();
    status.enrolledPeers = {"m-a"};
    rig.daemonStatus = status;
    int prompts = 0;
    // Counts the prompt and answers with cancel at once, so no restart goes ahead.
    rig.prompt = [&](const RestartPromptRequest&, RestartArm,
                     std::function<void(RestartPromptOutcome)> done) {
        ++prompts;
        done(RestartPromptOutcome::cancel);
    };
    const auto loginScreen = rig.make();
    MenuBarPanelModel model;
    Trace trace;
    model.setPanelActions(recordingActions(trace));
    // No pairing model is given: the feed has to work with the login screen model and a main queue
    // alone.
    MenuBarPanelFeed::Dependencies deps;
    deps.mainQueue = rig.queues.mainQueue();
    deps.loginScreen = loginScreen;
    MenuBarPanelFeed feed(model, std::move(deps));
    EXPECT_EQ(model.loginScreenState(), LoginScreenState::needsApproval) << "on, nothing read yet";
    EXPECT_TRUE(model.showsRemoteLoginRestart());

    rig.refresh(*loginScreen);
    ASSERT_EQ(loginScreen->loginScreenReadiness(), LoginScreenState::ready);
    EXPECT_EQ(model.loginScreenState(), LoginScreenState::ready) << "the feed follows the model's readiness";
    // The trace gets the dismissal and no scheduling entry, because the operation is the feed's
    // own here and not a recording one. It waits for the queue, so the prompt comes once rig.run()
    // has turned it.
    model.remoteLoginRestartAction();
    EXPECT_EQ(trace, Trace{"dismiss"});
    EXPECT_EQ(prompts, 0) << "not inside the click";
    rig.run();
    EXPECT_EQ(prompts, 1);

    // Switching off reports through its callback after the queue has run. The row must go along
    // with it, without a call to the feed.
    bool off = false;
    loginScreen->setEnabled(false, [&] { off = true; });
    rig.run();
    ASSERT_TRUE(off);
    EXPECT_FALSE(model.showsRemoteLoginRestart());
}

TEST_F(PanelFeedFixture, CopiesTheAppModelAndFollowsItsChanges) {
    const auto feed = makeFeed();
    // Nothing has changed in the app model since the feed was made, so these values come from the
    // copy taken at its construction.
    EXPECT_EQ(model.sharingStatus().text, "Idle");
    EXPECT_FALSE(model.pointerLockButton().has_value()) << "no paired Macs";
    EXPECT_EQ(model.scrollCap(), 976);
    EXPECT_EQ(model.appVersion().toStdString(), bundleShortVersion());
    EXPECT_FALSE(model.showsUpdateRow()) << "the inert update controller never prompts";
    EXPECT_EQ(model.transferCenter(), pairing->transferCenter().get())
        << "the transfer row reads the model's list";

    // The queue is not run between these setters and the checks: the feed passes such changes on
    // directly.
    pairing->setPairedPeers({pinned("m-studio", "Studio")});
    pairing->setPointerLockHotkeyDisplay("⌃⌥L");
    EXPECT_EQ(model.pointerLockButton(), PointerLockButtonState::lock("⌃⌥L"));
    pairing->setPeerStatuses({{"m-studio", PeerStatus::inputReady}});
    EXPECT_EQ(model.sharingStatus().text, "Sharing");
    // The app model holds an id and the button shows a name, found through the paired peers:
    // "m-studio" becomes "Studio".
    pairing->setPointerHeldByPeerID("m-studio");
    EXPECT_EQ(model.pointerLockButton(), PointerLockButtonState::heldBy("Studio", "⌃⌥L"));
    // The peer is still ready for input and still holds the pointer, so the pause is seen to win
    // through the feed as well.
    pairing->setInputSharingPaused(true);
    EXPECT_EQ(model.sharingStatus().text, "Paused");
}

// The keep-awake switch goes through the mesh sleep runtime: the card shows what the runtime holds,
// never the click itself.
TEST(PanelFeedKeepAwake, TheSwitchShowsOnlyWhatTheRuntimeHolds) {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    SettingsDefaults::registerInto(*test.defaults);
    auto control = std::make_shared<platform::InMemorySystemPowerControl>();
    PairingViewModel::Options options{[] { return std::optional<std::string>("Here"); }};
    // Handing in a power control is what gives this app model a mesh sleep runtime. The control
    // keeps what is held in memory, where the test can count it.
    options.systemPower = control;
    options.isUnitTestHost = true;
    auto pairing = PairingViewModel::make(test.environment(), "m-self", std::move(options));
    test.queues->runUntilIdle();
    MenuBarPanelModel model;
    MenuBarPanelFeed::Dependencies deps;
    deps.pairing = pairing;
    deps.eventSystem = test.events;
    const auto feed = std::make_unique<MenuBarPanelFeed>(model, std::move(deps));

    // The click is a request. A panel that flipped its own flag would show the mesh as kept awake
    // here while nothing is held.
    model.toggleMeshForceAwake();
    test.queues->runUntilIdle();
    EXPECT_FALSE(model.meshForceAwake()) << "mesh sleep sync is off: the runtime takes no decisions";
    EXPECT_FALSE(pairing->meshForceAwake());
    EXPECT_EQ(control->held().size(), 0u);

    // The runtime follows the stored setting, so the queue runs once for it to take the change in
    // before the next click.
    test.defaults->set(SettingsKey::meshSleepSyncEnabled, true);
    test.queues->runUntilIdle();
    model.toggleMeshForceAwake();
    test.queues->runUntilIdle();
    EXPECT_TRUE(model.meshForceAwake());
    EXPECT_TRUE(pairing->meshForceAwake());
    EXPECT_EQ(control->held().size(), 2u) << "the system and display assertions";
    // Letting the mesh sleep takes the same road, through the runtime and the queue, before the
    // panel's flag falls.
    model.allowMeshSleep();
    test.queues->runUntilIdle();
    EXPECT_FALSE(model.meshForceAwake());
    EXPECT_FALSE(pairing->meshForceAwake());
}

TEST_F(PanelFeedFixture, ActionsReachTheAppModelTheDefaultsAndTheNotificationCentre) {
    const auto feed = makeFeed();
    int reports = 0;
    notifications->addObserver(ferrovelReportABug, [&](const std::string&) { ++reports; });
    std::vector<std::string> tabs;
    // Listening to the signal instead of reading the tab at the end would show a tab set twice as
    // two entries.
    QObject::connect(pairing.get(), &PairingViewModel::settingsTargetTabChanged, [&] {
        tabs.push_back(pairing->settingsTargetTab() == SettingsTab::macs ? "macs" : "other");
    });

    // One click has to arrive in two places, the app model and the stored flag, and the second
    // click has to undo both.
    model.togglePause();
    EXPECT_TRUE(pairing->inputSharingPaused());
    EXPECT_TRUE(test.defaults->boolForKey(SettingsKey::inputSharingPaused)) << "the flag is stored";
    model.togglePause();
    EXPECT_FALSE(pairing->inputSharingPaused());
    EXPECT_FALSE(test.defaults->boolForKey(SettingsKey::inputSharingPaused));

    model.showSettings(QStringLiteral("macs"));
    EXPECT_EQ(tabs, (std::vector<std::string>{"macs"}));
    model.reportBug();
    EXPECT_EQ(reports, 1);
    // Terminating only raises the fixture's counter here, so the test process goes on.
    model.quit();
    EXPECT_EQ(terminations, 1);

    // Each showing reads the permissions into the app model, and the screen afresh.
    test.events->setAccessibilityTrust(false);
    test.events->setListenEventAccess(false);
    // Without a height the cap becomes 800, where the fixture's 1000 gave 976. The new value is
    // taken up by the refresh and not by the assignment.
    screenHeight = std::nullopt;
    model.refreshPermissionFlags();
    EXPECT_FALSE(pairing->accessibilityGranted());
    EXPECT_FALSE(pairing->inputMonitoringGranted());
    EXPECT_EQ(model.scrollCap(), 800);
    test.events->setAccessibilityTrust(true);
    test.events->setListenEventAccess(true);
    model.refreshPermissionFlags();
    EXPECT_TRUE(pairing->accessibilityGranted());
    EXPECT_TRUE(pairing->inputMonitoringGranted());
}

// The lock button, Unlock and "Pair <name>…" act on the model's own driver and session manager,
// not on operations a test hands the panel.
TEST_F(PanelFeedFixture, TheLockButtonUnlockAndPairReachTheDriverAndTheSessionManager) {
    const auto feed = makeFeed();
    Trace trace;
    model.setPanelActions(recordingActions(trace));
    const auto driver = pairing->edgeDriver();
    ASSERT_TRUE(driver);
    // Reads the flag in the driver's own state and not in the app model, which shows that a click
    // reached the driver before the change is published back.
    const auto driverLocked = [&] {
        return driver->withState([](EdgeCrossingDriver::State& s) { return s.pointerLockedToScreen; });
    };
    pairing->setPairedPeers({pinned("m-studio", "Studio")});
    ASSERT_EQ(model.pointerLockButton(), PointerLockButtonState::lock(pairing->pointerLockHotkeyDisplay()));
    model.togglePointerLock();
    EXPECT_TRUE(driverLocked());
    // The driver locks inside the click, but the app model and the panel hear of it on the main
    // queue, so the queue has to run before they are checked.
    test.queues->runUntilIdle();
    EXPECT_TRUE(pairing->pointerLockedToScreen()) << "the driver's change is published back";
    EXPECT_TRUE(model.pointerLockedToScreen());
    EXPECT_EQ(model.noticeRows(), QStringList{"pointerLock"});
    model.unlockPointer();
    EXPECT_FALSE(driverLocked());
    test.queues->runUntilIdle();
    EXPECT_FALSE(model.pointerLockedToScreen());

    // A changed identity pairs the Mac again where discovery sees it, and the panel closes; a Mac
    // that is gone leads to Settings at Macs.
    const std::string service = DiscoveryTXT::serviceInstanceName("m-desk");
    // Discovery lists the Mac under the service name made from its machine id. That is how the
    // trouble's "m-desk" can be matched to something to dial.
    pairing->setDiscoveredPeers({DiscoveredPeer{
        service, "Desk", platform::NetworkEndpoint::service("nobody", PairingViewModel::serviceType),
        platform::NetworkEndpoint::hostPort("127.0.0.1", 9)}});
    pairing->setTrustTrouble(
        TrustTrouble::Notice{"m-desk", "Desk", TrustTrouble::Cause::introductionIdentityChanged});
    ASSERT_EQ(model.trustTrouble(), pairing->trustTrouble());
    // No session exists under this name yet, so the one found after resolving must come from the
    // new dial.
    ASSERT_EQ(pairing->sessionManager()->session(service), nullptr);
    model.resolveTrustTrouble();
    EXPECT_NE(pairing->sessionManager()->session(service), nullptr) << "the pairing dial goes to that Mac";
    EXPECT_EQ(trace, Trace{"dismiss"});
    // Drops the first attempt's dismissal, so the trace below belongs to the second attempt. With
    // the Mac gone from discovery the same button has nothing to dial.
    trace.clear();
    pairing->setDiscoveredPeers({});
    model.resolveTrustTrouble();
    EXPECT_EQ(pairing->settingsTargetTab(), SettingsTab::macs);
    EXPECT_EQ(trace, (Trace{"openSettings", "dismiss"}));
}

// A pairing that failed says why in the pairing banner, in this desktop's words, naming the other
// computer as the user knows it (its name as it came, never read as markup); a new pairing takes the
// line away.
TEST_F(PanelFeedFixture, APairingThatFailedSaysWhyInThePairingBannerUntilANewPairingBegins) {
    const auto feed = makeFeed();
    const std::string service = DiscoveryTXT::serviceInstanceName("m-desk");
    pairing->setDiscoveredPeers({DiscoveredPeer{
        service, "<b>Desk</b>", platform::NetworkEndpoint::service("nobody", PairingViewModel::serviceType),
        platform::NetworkEndpoint::hostPort("127.0.0.1", 9)}});
    ASSERT_NE(pairing->sessionManager(), nullptr);
    // Calls the session manager's callback directly, as a failed pairing would, so no connection
    // is needed. Running the queue lets the message reach the app model and the panel.
    const auto fail = [&](const std::string& key, const std::string& announced, PairingFailure why) {
        pairing->sessionManager()->callbacks().onPairingFailed.get()(key, announced, why);
        test.queues->runUntilIdle();
    };
    struct Row {
        const char* name;
        std::string key;
        std::string announced;
        PairingFailure why;
        std::string says;
    };
    // The key decides the name. A key that discovery knows gives the discovered name, even where
    // the peer announced another one; "inbound-7" is not in discovery, so its announced "Attic" is
    // used. The tags in the discovered name must come through unchanged.
    const Row rows[] = {
        {"the other side closed", service, "", PairingFailure::peerClosed,
         "Couldn't pair with <b>Desk</b>: it closed the connection."},
        {"a handshake violation", service, "Desk's own name", PairingFailure::handshakeViolation,
         "Couldn't pair with <b>Desk</b>: the secure handshake failed."},
        {"declined over there", "inbound-7", "Attic", PairingFailure::declinedByPeer,
         "Couldn't pair with Attic: the words were declined on Attic."},
        {"too slow", "inbound-8", "", PairingFailure::timedOut,
         "Couldn't pair with the other computer: it took too long to answer."},
        {"unreachable", service, "", PairingFailure::unreachable,
         "Couldn't pair with <b>Desk</b>: this computer can't reach it."},
    };
    // The rows share one model, so each message also has to replace the one before it, and the
    // banner stays a single notice.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fail(row.key, row.announced, row.why);
        EXPECT_EQ(pairing->pairingFailureMessage(), row.says);
        EXPECT_EQ(model.pairingRefusalMessage().toStdString(), row.says);
        EXPECT_EQ(model.noticeRows(), QStringList{"pairingRefusal"});
    }

    // Pairing again (here, from the list) takes the line away.
    ASSERT_TRUE(pairing->pair("m-desk"));
    // Checked without running the queue: the old line goes as soon as the new pairing begins,
    // whatever becomes of the dial.
    EXPECT_EQ(pairing->pairingFailureMessage(), std::nullopt);
    EXPECT_TRUE(model.pairingRefusalMessage().isEmpty());
    EXPECT_EQ(model.noticeRows(), QStringList{});
}

// Input capture that could not start keeps Input Monitoring counted missing on every showing, even
// where the system's check says it is granted.
TEST(PanelFeedPermissions, ACaptureThatDidNotStartStaysMissingWhenThePanelShows) {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    SettingsDefaults::registerInto(*test.defaults);
    // Access is refused while the app model is made, which is when the capture tries to start.
    // Granting it later in the test does not start the capture after all.
    test.events->setListenEventAccess(false);
    const auto pairing = PairingViewModel::make(test.environment(), "m-self",
                                                {[] { return std::optional<std::string>("Here"); }});
    ASSERT_TRUE(pairing->inputCaptureInert());
    test.events->setListenEventAccess(true);
    MenuBarPanelModel model;
    MenuBarPanelFeed::Dependencies deps;
    deps.pairing = pairing;
    deps.eventSystem = test.events;
    const auto feed = std::make_unique<MenuBarPanelFeed>(model, std::move(deps));
    // The refresh now finds both grants given by the system, yet the capture that did not start
    // keeps Input Monitoring on the missing list.
    model.refreshPermissionFlags();
    EXPECT_TRUE(pairing->accessibilityGranted());
    EXPECT_FALSE(pairing->inputMonitoringGranted());
    EXPECT_EQ(model.degradedPermissions(), QStringList{"Input Monitoring"});
}

TEST_F(PanelFeedFixture, AnEqualPauseChangesNothingAndAGoneFeedLeavesNoOperations) {
    int changes = 0;
    // This signal comes with changes of the app model, so a count of 0 shows that setting the
    // pause to the value it already has announces nothing.
    QObject::connect(pairing.get(), &PairingViewModel::aboutToChange, [&] { ++changes; });
    pairing->changeInputSharingPaused(false);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(test.defaults->boolForKey(SettingsKey::inputSharingPaused));
    { const auto feed = makeFeed(); }
    // The feed lived for the inner scope only, while the model lives on. Operations left behind in
    // it would call into a destroyed feed; the feed has to take them out as it goes.
    model.quit();
    model.togglePause();
    EXPECT_EQ(terminations, 0);
    EXPECT_FALSE(pairing->inputSharingPaused());
}

TEST_F(PanelFeedFixture, BannersAndTheMeshCardFollowTheAppModel) {
    const auto feed = makeFeed();
    EXPECT_EQ(model.noticeRows(), QStringList{}) << "a fresh model has nothing to say";
    EXPECT_EQ(model.connectedPairedPeerCount(), 0);

    pairing->setPairedPeers(
        {pinned("m-studio", "Studio"), pinned("m-desk", "Desk"), pinned("m-attic", "Attic")});
    // One peer at each of three levels: connected and remote count, merely paired does not, which
    // makes 2.
    pairing->setPeerStatuses({{"m-studio", PeerStatus::connected},
                              {"m-desk", PeerStatus::remote},
                              {"m-attic", PeerStatus::paired}});
    EXPECT_EQ(model.connectedPairedPeerCount(), 2) << "connected or better";
    pairing->setMeshParticipants({{"m-studio", MeshParticipantSummary::State::idle}});
    // The participants reach the view as variants, so they are turned back into summaries to be
    // compared by value.
    EXPECT_EQ(MeshParticipants::fromVariant(model.meshParticipants()),
              (std::vector<MeshParticipantSummary>{{"m-studio", MeshParticipantSummary::State::idle}}));

    // Set out of order on purpose of the check below: the missing permission comes last here but
    // stands first in noticeRows, so the rows follow the panel's order and not the order of the
    // changes.
    pairing->setJumpFailureMessage("Studio did not answer.");
    pairing->setTrustTrouble(TrustTrouble::Notice{"m-desk", "Desk", TrustTrouble::Cause::peerNotAnswering});
    pairing->setAccessibilityGranted(false);
    EXPECT_EQ(model.degradedPermissions(), QStringList{"Accessibility"});
    EXPECT_EQ(model.jumpFailureMessage(), "Studio did not answer.");
    EXPECT_EQ(model.trustTrouble(), pairing->trustTrouble());
    EXPECT_EQ(model.noticeRows(), (QStringList{"permissions", "jumpFailure", "trustTrouble"}));
    // This Mac has a session manager, whose layout cuts nobody off and strands nobody yet.
    ASSERT_NE(pairing->sessionManager(), nullptr);
    EXPECT_TRUE(model.meshSplitMessage().isEmpty());
    EXPECT_FALSE(model.meshStranded());

    // System Settings at the first grant missing, in the order Accessibility, Input Monitoring, the rest.
    const std::string prefix = "x-apple.systempreferences:com.apple.preference.security?";
    ASSERT_TRUE(model.opensPermissionSettings());
    // Each call has one missing grant to lead to, because the previous grant is given back before
    // the next is taken away. The three addresses opened are compared together at the end.
    model.openPermissionSettings();
    pairing->setAccessibilityGranted(true);
    pairing->setInputMonitoringGranted(false);
    model.openPermissionSettings();
    pairing->setInputMonitoringGranted(true);
    pairing->setLocalNetworkDenied(true);
    model.openPermissionSettings();
    EXPECT_EQ(workspace->opened(),
              (std::vector<std::string>{prefix + "Privacy_Accessibility", prefix + "Privacy_ListenEvent",
                                        prefix + "Privacy_LocalNetwork"}));

    // The changed identity cannot be paired from here yet: Settings at Macs. The mesh card's actions
    // wait for the mesh sleep runtime and leave the flag as it is.
    std::vector<std::string> tabs;
    QObject::connect(pairing.get(), &PairingViewModel::settingsTargetTabChanged, [&] {
        tabs.push_back(pairing->settingsTargetTab() == SettingsTab::macs ? "macs" : "other");
    });
    pairing->setTrustTrouble(
        TrustTrouble::Notice{"m-desk", "Desk", TrustTrouble::Cause::introductionIdentityChanged});
    // This test puts no Mac into discovery, so there is nothing to dial and the button leads to
    // Settings.
    model.resolveTrustTrouble();
    EXPECT_EQ(tabs, std::vector<std::string>{"macs"});
    // The fixture passes no power control to the app model, so there is no runtime to take these
    // two requests.
    model.toggleMeshForceAwake();
    model.allowMeshSleep();
    EXPECT_FALSE(pairing->meshForceAwake());
}

// The view offscreen over the fixture model.
class PanelContentView : public ::testing::Test {
protected:
    // Light mode is fixed here because some tests compare drawn colours with the light palette.
    // The harness gets the defaults before a view is loaded.
    PanelContentView() {
        appearance.setMode(Appearance::Mode::light);
        harness.useDefaults(defaults);
    }
    // The fixture QML brings its own panel model, which is looked up after loading and given the
    // recording operations, so model stays null until this has run. A second call, as in the light
    // and dark test, takes the model of the newly loaded root. The wait for a frame lets the
    // layout finish before a test measures or clicks.
    void load(const QVariantMap& properties = {}) {
        ASSERT_TRUE(harness.loadFile(panelContentFixtures + "MenuBarPanelView.qml", properties))
            << harness.errors().toStdString();
        model = qobject_cast<MenuBarPanelModel*>(harness.rootObject()->property("panel").value<QObject*>());
        ASSERT_NE(model, nullptr);
        model->setOperations(recording(trace, paused));
        model->setPanelActions(recordingActions(trace));
        ASSERT_TRUE(harness.waitForFrame());
    }
    QQuickItem* view() const { return harness.item("panelView"); }
    // An item that was not created and one that is hidden both count as absent, so tests need not
    // know which way the view leaves a row out.
    bool exists(const char* name) const {
        QQuickItem* item = harness.item(name);
        return item && item->isVisible();
    }
    // Gives the visible texts of one row, so that a text which is created but hidden does not
    // count. The row itself must exist, as it is used without a check.
    QStringList rowTexts(const char* row) const {
        QStringList texts;
        for (QQuickItem* text : harness.item(row)->findChildren<QQuickItem*>())
            if (text->inherits("QQuickText") && text->isVisible())
                texts << text->property("text").toString();
        return texts;
    }

    // The harness is built on the appearance and reads the defaults, so both are declared before
    // it and destroyed after it.
    Appearance appearance{nullptr};
    platform::InMemoryDefaultsStore defaults;
    ViewHarness harness{appearance};
    MenuBarPanelModel* model = nullptr;
    Trace trace;
    bool paused = false;
};

// The panel's view over the app model through the feed: the keep-awake switch, rendered before and
// after a click (the pictures land beside the test binary), shows what the mesh sleep runtime holds.
// Without a runtime the click changes nothing on screen.
class PanelKeepAwakeView : public PanelContentView {
protected:
    void clickTheSwitch(bool withRuntime) {
        // The model and the view read the fixture's defaults, which outlive the view.
        platform::TestEnvironment test = platform::makeTestEnvironment();
        platform::Environment environment = test.environment();
        // A shared_ptr with an empty owner: it points at the fixture's defaults and deletes
        // nothing. The app model and the view thus read the same store, and the setting below
        // reaches both.
        environment.defaults = std::shared_ptr<platform::DefaultsStore>(std::shared_ptr<void>(), &defaults);
        SettingsDefaults::registerInto(defaults);
        defaults.set(SettingsKey::meshSleepSyncEnabled, true);
        auto control = std::make_shared<platform::InMemorySystemPowerControl>();
        PairingViewModel::Options options{[] { return std::optional<std::string>("Here"); }};
        // The one difference in setup between the two runs: without a power control the app model
        // has no mesh sleep runtime.
        if (withRuntime)
            options.systemPower = control;
        options.isUnitTestHost = true;
        auto pairing = PairingViewModel::make(environment, "m-self", std::move(options));
        test.queues->runUntilIdle();
        load();
        MenuBarPanelFeed::Dependencies deps;
        deps.pairing = pairing;
        // Made after load(), which is what provides the model the feed writes into.
        const auto feed = std::make_unique<MenuBarPanelFeed>(*model, std::move(deps));
        pairing->setPairedPeers({pinned("m-studio", "Studio")});
        // A peer ready for input counts as connected, and together with the setting turned on
        // above that brings the card into view.
        pairing->setPeerStatuses({{"m-studio", PeerStatus::inputReady}});
        test.queues->runUntilIdle();
        // The panel's slot holds the card (its own rows carry names of their own).
        QQuickItem* row = harness.item("meshSleepCard");
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return row->isVisible(); }, 5000));
        ASSERT_TRUE(harness.waitForFrame());
        // The card starts folded, so its header is clicked first to bring the switch into reach.
        harness.click(harness.geometry(row->findChild<QQuickItem*>("disclosureCardHeader")).center());
        QQuickItem* toggle = row->findChild<QQuickItem*>("meshToggleRow");
        QQuickItem* badge = row->findChild<QQuickItem*>("disclosureCardBadge");
        QQuickItem* content = row->findChild<QQuickItem*>("disclosureCardContent");
        ASSERT_TRUE(toggle && content);
        // The content slides in, as the panel lets disclosures animate.
        ASSERT_TRUE(QTest::qWaitFor([&] { return toggle->isVisible() && content->opacity() >= 1.0; }, 5000));
        EXPECT_EQ(toggle->property("title").toString(), "Keep Mesh Awake");
        EXPECT_FALSE(badge->isVisible());

        // The card as drawn with the pointer away from it, once two frames in a row agree (a row's
        // hover fill fades out).
        const auto card = [&] {
            harness.hover(QPointF(2, 2));
            QImage last;
            // Unsettled after the bound, the last frame is compared as it stands.
            (void)QTest::qWaitFor(
                [&] {
                    harness.waitForFrame();
                    QImage now = harness.grab().copy(harness.geometry(row).toAlignedRect());
                    // last is null on the first pass, so at least two frames are taken before the
                    // card counts as settled.
                    const bool settled = !last.isNull() && now == last;
                    last = std::move(now);
                    return settled;
                },
                5000);
            return last;
        };
        const auto save = [&](const QImage& image, const char* when) {
            const QString name = QStringLiteral("panel-keep-awake-%1-%2.png")
                                     .arg(withRuntime ? "runtime" : "no-runtime", when);
            EXPECT_TRUE(image.save(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(name)));
        };
        const QImage before = card();
        save(before, "before");

        harness.click(harness.geometry(toggle).center());
        // The runtime takes its decision on the queue. With one, the flag, the two assertions, the
        // title, the badge and the picture all turn; without one, all of them stay.
        test.queues->runUntilIdle();
        EXPECT_EQ(pairing->meshForceAwake(), withRuntime);
        EXPECT_EQ(control->held().size(), withRuntime ? 2u : 0u) << "the system and display assertions";
        EXPECT_EQ(toggle->property("title").toString(), withRuntime ? "Stop Keeping Awake" : "Keep Mesh Awake");
        EXPECT_EQ(badge->isVisible(), withRuntime) << "the card's badge";
        const QImage after = card();
        save(after, "after");
        // Compares the drawn pixels, which would also catch a change on the card that none of the
        // properties above covers.
        EXPECT_EQ(after == before, !withRuntime);
    }
};

TEST_F(PanelKeepAwakeView, WithTheRuntimeTheClickHoldsTheMeshAwakeAndTheCardSaysSo) {
    clickTheSwitch(true);
}

TEST_F(PanelKeepAwakeView, WithoutARuntimeTheClickLeavesTheCardAsItWas) {
    clickTheSwitch(false);
}

// The panel's first frame already holds its symbols: none waits on a drawing context to be ready.
TEST_F(PanelContentView, TheFirstFrameDrawsEverySymbol) {
    load();
    // load() has waited for one frame and nothing further is awaited before this grab, so a symbol
    // that is drawn late would be missing from the picture.
    const QImage frame = harness.grab().convertToFormat(QImage::Format_RGB32);
    int symbols = 0;
    for (QQuickItem* glyph : viewtest::descendants(harness.rootItem())) {
        if (glyph->objectName() != "symbolGlyph" || !glyph->isVisible() || !glyph->property("known").toBool())
            continue;
        // Cut to the frame, because pixelColor needs a point inside the image. What is left at
        // under 6 pixels a side is too little to judge and is not counted.
        const QRect rect = harness.geometry(glyph).toAlignedRect().intersected(frame.rect());
        if (rect.width() < 6 || rect.height() < 6)
            continue;
        ++symbols;
        // Ink of the symbol's colour somewhere in its square.
        const QColor ink = glyph->property("color").value<QColor>();
        int inked = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QColor pixel = frame.pixelColor(x, y);
                // The sum of the three channel differences, from 0 to 765. The limit of 60 leaves
                // room for soft edges: against black ink a pixel of 19, 19, 19 gives 57 and
                // counts, one of 20, 20, 20 gives 60 and does not.
                const int distance = std::abs(pixel.red() - ink.red()) +
                                     std::abs(pixel.green() - ink.green()) +
                                     std::abs(pixel.blue() - ink.blue());
                inked += distance < 60 ? 1 : 0;
            }
        // More than two matching pixels are asked for, so one or two stray ones do not pass for a
        // symbol.
        EXPECT_GT(inked, 2) << glyph->property("name").toString().toStdString() << " at " << rect.x() << ","
                            << rect.y();
    }
    // Without this the test would pass when the loop found no symbol to check.
    EXPECT_GE(symbols, 4) << "the panel shows symbols";
}

TEST_F(PanelContentView, EveryTextReadsInLightAndDark) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Set before load(), so the view is built in the mode it is judged in.
        appearance.setMode(dark ? Appearance::Mode::dark : Appearance::Mode::light);
        load();
        const std::vector<viewtest::DrawnText> drawn = viewtest::drawnTexts(harness);
        // Makes sure there were texts to judge, as an empty list would have nothing unreadable in
        // it.
        EXPECT_GT(drawn.size(), 8u);
        EXPECT_EQ(viewtest::unreadable(drawn), "");
    }
}

TEST_F(PanelContentView, HeaderRowsAndTheirTexts) {
    load();
    // The card is 320 wide and has a margin of 58 on every side, which makes the view 436 wide.
    // The status item test below expects a window of that width.
    EXPECT_EQ(view()->implicitWidth(), 320 + 2 * 58);
    EXPECT_EQ(harness.geometry("panelCard"), QRectF(58, 58, 320, view()->implicitHeight() - 2 * 58));
    const QStringList texts = harness.visibleTexts();
    for (const char* text : {"Ferrovel", "Idle", "Arrange displays…", "Settings", "Ctrl+,", "Report a Bug…",
                             "About Ferrovel", "1.0", "Quit Ferrovel", "Ctrl+Q"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text)))
            << text << " in " << texts.join("|").toStdString();
    // The lists are exact, so a text added to the row fails as surely as one that is missing.
    EXPECT_EQ(rowTexts("aboutRow"), (QStringList{"About Ferrovel", "1.0"}));
    EXPECT_EQ(rowTexts("reportBugRow"), QStringList{"Report a Bug…"});
    EXPECT_EQ(harness.item("reportBugRow")->findChild<QQuickItem*>("navRowTrailing"), nullptr)
        << "no trailing item without a trailing text";
    for (const char* row : {"settingsRow", "aboutRow", "quitRow", "reportBugRow"}) {
        SCOPED_TRACE(row);
        QQuickItem* title = harness.item(row)->findChild<QQuickItem*>("navRowTitle");
        // A title narrower than its implicit width would be cut short or wrapped.
        EXPECT_GE(title->width(), title->implicitWidth()) << "the title has room beside its trailing text";
    }
    EXPECT_EQ(harness.item("panelProductName")->property("font").value<QFont>().weight(), QFont::DemiBold);

    // Without paired Macs: the pause button but no lock button; a paired Mac brings the lock.
    EXPECT_FALSE(exists("panelPointerLockButton"));
    EXPECT_TRUE(exists("panelPauseButton"));
    EXPECT_FALSE(exists("updateRow"));
    model->setHasPairedPeers(true);
    EXPECT_TRUE(exists("panelPointerLockButton"));
    model->setInputSharingPaused(true);
    EXPECT_TRUE(harness.visibleTexts().contains("Paused"));
    EXPECT_TRUE(harness.item("panelPauseButton")->property("paused").toBool());

    // The update row only with a prompt.
    model->setUpdateVersion("2.0");
    // The action chooses the last text of the row and the version decides whether there is a row;
    // 2.0 is shown as v2.0. Taking the version away removes the row although the action is still
    // set.
    model->setUpdateAction("downloadNow");
    ASSERT_TRUE(exists("updateRow"));
    EXPECT_EQ(rowTexts("updateRow"), (QStringList{"Update available", "v2.0", "Download now"}));
    model->setUpdateAction("restartNow");
    EXPECT_EQ(rowTexts("updateRow"), (QStringList{"Update available", "v2.0", "Restart now"}));
    model->setUpdateVersion("");
    EXPECT_FALSE(exists("updateRow"));
}

TEST_F(PanelContentView, ClicksAndShortcutsEndInTheModelsActions) {
    // Both properties are needed to have the lock button and the update row there to be clicked.
    load({{"hasPairedPeers", true}, {"updateVersion", "2.0"}});
    const struct {
        const char* control;
        Trace expected;
    } cases[] = {
        {"arrangeDisplaysRow", {"tab macs", "openSettings", "dismiss"}},
        {"settingsRow", {"openSettings", "dismiss"}},
        {"reportBugRow", {"postReportBug", "dismiss"}},
        {"aboutRow", {"tab about", "openSettings", "dismiss"}},
        {"updateRow", {"checkForUpdates", "dismiss"}},
        {"quitRow", {"dismiss", "terminate"}},
        {"panelPauseButton", {"readPaused", "pause"}},
        {"panelPointerLockButton", {"lock"}},
    };
    // One loaded view serves all the clicks. The recording operations change no state, so a
    // recorded lock, pause or dismissal does not affect the next control.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        trace.clear();
        harness.click(QString::fromLatin1(c.control));
        EXPECT_EQ(trace, c.expected);
    }
    // The empty middle of a row takes the click too.
    trace.clear();
    const QRectF settings = harness.geometry("settingsRow");
    harness.click(QPointF(settings.center().x() + 40, settings.center().y()));
    EXPECT_EQ(trace, (Trace{"openSettings", "dismiss"}));

    // Shortcuts go to the active window, so it is activated before the keys are sent. In the trace
    // below the first two entries belong to the comma and the last two to Q.
    harness.window()->requestActivate();
    trace.clear();
    harness.key(Qt::Key_Comma, Qt::ControlModifier);
    harness.key(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(trace, (Trace{"openSettings", "dismiss", "dismiss", "terminate"}));
}

TEST_F(PanelContentView, TheRemoteLoginRestartRowAndItsDividerComeTogetherWhileControlIsNotOff) {
    load();
    EXPECT_FALSE(exists("remoteLoginRestartRow"));
    EXPECT_FALSE(exists("remoteLoginRestartDivider"));
    // Where Quit stands without the row, kept to show at the end that the row leaves no gap
    // behind.
    const double quitY = harness.geometry("quitRow").y();
    // The row and its text are the same in all five of these states. What differs is where a click
    // leads, which is checked after the loop.
    for (const auto state :
         {LoginScreenState::needsApproval, LoginScreenState::installing, LoginScreenState::needsAccessibility,
          LoginScreenState::noAllowedMacs, LoginScreenState::ready}) {
        SCOPED_TRACE(static_cast<int>(state));
        model->setLoginScreenState(state);
        ASSERT_TRUE(harness.waitForFrame());
        EXPECT_TRUE(exists("remoteLoginRestartRow"));
        EXPECT_TRUE(exists("remoteLoginRestartDivider"));
        EXPECT_EQ(rowTexts("remoteLoginRestartRow"),
                  QStringList{QString::fromUtf8("Restart for Remote Login…")});
        // From top to bottom: the row, its divider, then Quit.
        EXPECT_LT(harness.geometry("remoteLoginRestartRow").y(),
                  harness.geometry("remoteLoginRestartDivider").y());
        EXPECT_LT(harness.geometry("remoteLoginRestartDivider").y(), harness.geometry("quitRow").y());
    }
    // Not ready: Settings at Lock & Login; ready: the panel goes and the restart is scheduled.
    model->setLoginScreenState(LoginScreenState::noAllowedMacs);
    trace.clear();
    harness.click("remoteLoginRestartRow");
    EXPECT_EQ(trace, (Trace{"tab lockLogin", "openSettings", "dismiss"}));
    model->setLoginScreenState(LoginScreenState::ready);
    trace.clear();
    harness.click("remoteLoginRestartRow");
    EXPECT_EQ(trace, (Trace{"dismiss", "scheduleRestart"}));

    model->setLoginScreenState(LoginScreenState::off);
    // The layout closes up before the next frame, so Quit's position is read after waiting for
    // one.
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_FALSE(exists("remoteLoginRestartRow"));
    EXPECT_FALSE(exists("remoteLoginRestartDivider"));
    EXPECT_EQ(harness.geometry("quitRow").y(), quitY) << "the slot takes no room while off";
}

TEST_F(PanelContentView, AHoverFillsTheRow) {
    load();
    QQuickItem* background = harness.item("reportBugRow")->findChild<QQuickItem*>("navRowBackground");
    ASSERT_NE(background, nullptr);
    // At rest the fill is there but fully see-through, so an alpha of 0 is the state the row has
    // to come back to.
    EXPECT_EQ(background->property("color").value<QColor>().alpha(), 0);
    harness.hover(harness.geometry("reportBugRow").center());
    // The fill fades in and out, so the colour is polled for up to five seconds and not read once.
    // It is compared with the light palette because the fixture sets light mode.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return background->property("color").value<QColor>() ==
                   viewtest::lightEntry(BrandEntry::rowFillHover);
        },
        5000));
    // This point lies in the margin, as the card starts at 58, 58, so no row is under the pointer.
    harness.hover(QPointF(2, 2));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return background->property("color").value<QColor>().alpha() == 0; }, 5000));
}

TEST_F(PanelContentView, ScrollsOnlyWhenTallerThanTheCapAndGrowsBackOut) {
    // The update row is there so that it can be taken away later, which makes the content shorter
    // while it scrolls.
    load({{"updateVersion", "2.0"}});
    const qreal natural = view()->property("contentHeight").toReal();
    // The cap does not go below 240, so content no taller than that could not be made to scroll
    // and the steps below would prove nothing.
    ASSERT_GT(natural, 240);
    EXPECT_FALSE(exists("panelScrollView"));
    EXPECT_EQ(view()->implicitHeight(), natural + 2 * 58);

    // A cap exactly the content's height: no scroll view.
    model->setVisibleScreenHeight(static_cast<int>(natural) + 24);
    EXPECT_FALSE(view()->property("scrolling").toBool());
    EXPECT_FALSE(exists("panelScrollView"));
    // One point less: the scroll view, as tall as the cap, with its bar.
    model->setVisibleScreenHeight(static_cast<int>(natural) + 23);
    EXPECT_TRUE(view()->property("scrolling").toBool());
    ASSERT_TRUE(exists("panelScrollView"));
    EXPECT_EQ(harness.geometry("panelScrollView").height(), natural - 1);
    EXPECT_EQ(view()->implicitHeight(), natural - 1 + 2 * 58);
    EXPECT_TRUE(exists("panelScrollBar"));
    // While scrolling, the column sits two levels below the scroll view, with one item in between.
    // Once it fits again its parent is panelPlainHost itself.
    EXPECT_EQ(harness.item("panelColumn")->parentItem()->parentItem(), harness.item("panelScrollView"));

    // The content shrinks (the update row goes): the panel leaves the scroll view.
    model->setUpdateVersion("");
    // The column lays its rows out again before the next frame.
    ASSERT_TRUE(harness.waitForFrame());
    // The screen's height has not changed; the content is now shorter than the cap, and that alone
    // must end the scrolling.
    EXPECT_LT(view()->property("contentHeight").toReal(), natural - 1);
    EXPECT_FALSE(exists("panelScrollView"));
    EXPECT_EQ(harness.item("panelColumn")->parentItem(), harness.item("panelPlainHost"));
    EXPECT_EQ(view()->implicitHeight(), view()->property("contentHeight").toReal() + 2 * 58);
}

TEST_F(PanelContentView, ConfirmationsFloatWithPanelActionsAndEachShowingReadsThePermissions) {
    load();
    EXPECT_EQ(Surface::of(view())->confirmationPresentation(), Surface::Floating);
    // Taking the panel actions away from a loaded view has to change the presentation at once, as
    // the surface follows the model.
    model->setPanelActions(std::nullopt);
    EXPECT_EQ(Surface::of(view())->confirmationPresentation(), Surface::Sheet);
    // Cleared so that the single entry can only come from the hiding and showing below. It also
    // shows that one of the two asks for the permissions and not both.
    trace.clear();
    harness.setSurface({{"hostVisible", false}});
    harness.setSurface({{"hostVisible", true}});
    EXPECT_EQ(trace, Trace{"refreshPermissions"});
}

TEST_F(PanelContentView, BannersShowInTheirOrderWithTheirInsetsAndActions) {
    load({{"hasPairedPeers", true}});
    // Listed in the order they take on screen, which the loop further down checks by position.
    const char* places[] = {"pointerLockBannerSlot", "permissionNoticeSlot", "jumpFailureSlot",
                            "pairingRefusalSlot",    "splitDeskSlot",        "arrangementRefusedSlot",
                            "strandedMacSlot",       "trustTroubleSlot"};
    for (const char* slot : places)
        EXPECT_FALSE(exists(slot)) << slot << " takes no room with nothing to say";
    // The height with nothing to say, to be compared with the height once the banners are in.
    const qreal bare = view()->property("contentHeight").toReal();

    // Markup in the name must be shown as typed, which the text check below confirms.
    model->setPointerHolderName("<i>Studio</i>");
    model->setDegradedPermissions({"Accessibility", "Input Monitoring"});
    model->setJumpFailureMessage("The jump to Studio failed.");
    model->setPairingRefusalMessage("Studio refused to pair.");
    model->setMeshSplitMessage("Studio can't be reached from this Mac.");
    model->setMeshReachabilityHint("Move Studio's screens next to this Mac's.");
    model->setMeshStranded(true);
    model->setMeshFixLayoutTrouble(MeshFixLayoutTrouble::stillStranded);
    model->setTrustTroubleVariant(
        QVariantMap{{"machineID", "m-studio"}, {"name", "Studio"}, {"cause", "introductionIdentityChanged"}});
    ASSERT_TRUE(harness.waitForFrame());
    // Each slot has to begin exactly where the one above it ends, starting from the header, so a
    // gap or a swapped pair fails under the name of the slot concerned.
    qreal lastBottom = harness.geometry("panelHeader").bottom();
    for (const char* slot : places) {
        SCOPED_TRACE(slot);
        ASSERT_TRUE(exists(slot));
        const QRectF place = harness.geometry(slot);
        EXPECT_DOUBLE_EQ(place.top(), lastBottom) << "one after the other, in order";
        lastBottom = place.bottom();
        QQuickItem* banner = harness.item(slot)->childItems().value(0);
        ASSERT_NE(banner, nullptr);
        // A slot can hold two banners of which one shows, as the pointer lock slot does for a lock
        // here and a lock elsewhere. When the first child is hidden, the second is measured.
        QQuickItem* shown = banner->isVisible() ? banner : harness.item(slot)->childItems().value(1);
        // The banner keeps 12 from either side of its slot and 8 from the bottom.
        EXPECT_DOUBLE_EQ(harness.geometry(shown).left() - place.left(), 12);
        EXPECT_DOUBLE_EQ(place.right() - harness.geometry(shown).right(), 12);
        EXPECT_DOUBLE_EQ(place.bottom() - harness.geometry(shown).bottom(), 8);
    }
    EXPECT_GT(view()->property("contentHeight").toReal(), bare);
    // A holder alone: the remote banner, naming the Mac as plain text.
    EXPECT_FALSE(exists("pointerLockBanner"));
    EXPECT_TRUE(harness.visibleTexts().contains("Pointer held here by <i>Studio</i>"));
    EXPECT_FALSE(exists("openSystemSettingsButton")) << "no operation to open Settings with";

    // The pointer locked here replaces the holder's banner; its Unlock and the other buttons act.
    model->setPointerLockedToScreen(true);
    EXPECT_TRUE(exists("pointerLockBanner"));
    EXPECT_FALSE(exists("remotePointerLockBanner"));
    // Swapping the banners can move the buttons, so a frame is awaited before they are clicked by
    // position.
    ASSERT_TRUE(harness.waitForFrame());
    trace.clear();
    harness.click(QStringLiteral("unlockButton"));
    harness.click(QStringLiteral("fixLayoutButton"));
    harness.click(QStringLiteral("trustTroubleButton"));
    // No fix-layout operation was given; without a pairing operation the trust button opens Settings at
    // Macs.
    EXPECT_EQ(trace, (Trace{"unlock", "tab macs", "openSettings", "dismiss"}));
}

// The panel over the app model through the feed: a failed pairing's line shows in the pairing banner,
// as plain text, and goes with the next pairing.
TEST_F(PanelContentView, AFailedPairingShowsWhyInThePairingBanner) {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    platform::Environment environment = test.environment();
    // Points at the fixture's defaults without owning them, so the app model and the view share
    // one store.
    environment.defaults = std::shared_ptr<platform::DefaultsStore>(std::shared_ptr<void>(), &defaults);
    SettingsDefaults::registerInto(defaults);
    auto pairing =
        PairingViewModel::make(environment, "m-self", {[] { return std::optional<std::string>("Here"); }});
    test.queues->runUntilIdle();
    load();
    MenuBarPanelFeed::Dependencies deps;
    deps.pairing = pairing;
    // The feed needs the panel model that load() provides, so it is made after loading and starts
    // from an app model without a failure.
    const auto feed = std::make_unique<MenuBarPanelFeed>(*model, std::move(deps));
    const std::string service = DiscoveryTXT::serviceInstanceName("m-desk");
    pairing->setDiscoveredPeers({DiscoveredPeer{
        service, "<i>Desk</i>", platform::NetworkEndpoint::service("nobody", PairingViewModel::serviceType),
        platform::NetworkEndpoint::hostPort("127.0.0.1", 9)}});
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_FALSE(exists("pairingRefusalBanner"));

    ASSERT_NE(pairing->sessionManager(), nullptr);
    // Raises the failure through the session manager's callback, so the line takes the whole way
    // from there to the screen with no network involved.
    pairing->sessionManager()->callbacks().onPairingFailed.get()(service, "", PairingFailure::peerClosed);
    test.queues->runUntilIdle();
    // The banner is polled for, and then one more frame is awaited so that its text is laid out
    // before it is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return exists("pairingRefusalBanner"); }, 5000));
    ASSERT_TRUE(harness.waitForFrame());
    const QString line = QStringLiteral("Couldn't pair with <i>Desk</i>: it closed the connection.");
    EXPECT_TRUE(harness.visibleTexts().contains(line)) << harness.visibleTexts().join(" | ").toStdString();
    // The text item inside the pairing banner goes by the name jumpFailureMessage, so it is looked
    // up within this banner and not in the whole view.
    QQuickItem* text = harness.item("pairingRefusalBanner")->findChild<QQuickItem*>("jumpFailureMessage");
    ASSERT_NE(text, nullptr);
    // Qt gives plain text the value 0. A format guessed from the content would take the tags in
    // the name for markup and draw it in italics.
    EXPECT_EQ(text->property("textFormat").toInt(), 0) << "plain text: a name is never read as markup";

    // Pairing again takes the line away (the dial itself is left unrun).
    ASSERT_TRUE(pairing->pair("m-desk"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exists("pairingRefusalBanner"); }, 5000));
    EXPECT_FALSE(harness.visibleTexts().contains(line));
}

TEST_F(PanelContentView, TheMeshSleepCardNeedsTheSettingAndAConnectedMac) {
    load();
    EXPECT_FALSE(exists("meshSleepCard")) << "the setting is off";
    model->setConnectedPairedPeerCount(1);
    EXPECT_FALSE(exists("meshSleepCard")) << "the setting is still off";
    // Turns the setting on but takes the connected Mac away again, so this step shows that the
    // setting is not enough by itself either.
    defaults.set(SettingsKey::meshSleepSyncEnabled, platform::DefaultsValue(true));
    model->setConnectedPairedPeerCount(0);
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_FALSE(exists("meshSleepCard")) << "no Mac connected";
    // Now both conditions hold for the first time, and the card may take a moment to appear, so it
    // is polled for.
    model->setConnectedPairedPeerCount(2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return exists("meshSleepCard"); }, 5000));
    model->setMeshParticipants(QVariantList{QVariantMap{{"peerID", "a"}, {"state", "forcedAwake"}}});
    model->setMeshForceAwake(true);
    EXPECT_TRUE(harness.visibleTexts().contains("1 keeping awake"));
    EXPECT_TRUE(harness.visibleTexts().contains("Kept awake"));
}

// The status item's controller over a test environment, the views' engine and an in-memory bar.
struct ItemControllerRig {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    Appearance appearance{nullptr};
    // Declared after the environment and the appearance it is given, and so destroyed before them.
    QQmlEngine engine;
    std::shared_ptr<PairingViewModel> pairing;
    std::shared_ptr<platform::InMemoryStatusBar> bar = std::make_shared<platform::InMemoryStatusBar>();

    ItemControllerRig() {
        SettingsDefaults::registerInto(*test.defaults);
        // The design module and the defaults have to be in the engine before the controller makes
        // the panel view with it.
        DesignModule::install(engine, appearance);
        DesignModule::installDefaults(engine, *test.defaults);
        pairing = PairingViewModel::make(test.environment(), "m-self",
                                         {[] { return std::optional<std::string>("Here"); }});
    }

    // Everything but the actions, quitting and the visible frame, which each test gives.
    FerrovelStatusItemController::Dependencies dependencies() {
        // The view engine is handed over as a plain pointer into the rig, so the rig has to
        // outlive the controller. The tests declare the rig first for that to hold.
        FerrovelStatusItemController::Dependencies deps;
        deps.pairing = pairing;
        deps.statusBar = bar;
        deps.defaults = test.defaults;
        deps.mainQueue = test.queues->mainQueue();
        deps.menuTracking = std::make_shared<platform::MenuTracking>();
        deps.iconColour = [] { return QColor(Qt::black); };
        deps.viewEngine = &engine;
        deps.eventSystem = test.events;
        return deps;
    }
};

// The status item's panel shows the panel view made in the views' engine.
TEST(MenuBarPanelContent, APlainClickOnTheItemOpensThePanelView) {
    ItemControllerRig rig;
    auto& test = rig.test;
    auto& pairing = rig.pairing;
    auto& bar = rig.bar;
    Trace trace;
    auto deps = rig.dependencies();
    deps.actions = {[&] { trace.push_back("openSettings"); }, [&] { trace.push_back("dismiss"); }};
    deps.quit = [&] { trace.push_back("quit"); };
    // A screen 1000 high, which gives the scroll cap of 976 expected below.
    deps.visibleFrame = [](QPoint) { return std::optional<QRect>(QRect(0, 0, 1600, 1000)); };
    const auto controller = FerrovelStatusItemController::make(std::move(deps));
    bar->item()->setGeometry(QRect(700, 0, 24, 24));

    bar->item()->activate(platform::StatusItemActivation::trigger);
    ASSERT_TRUE(controller->isPanelVisible());
    // Moves virtual time on by 0.3 seconds, so timed work left by the opening has run before the
    // sizes are read.
    test.queues->advance(300'000'000);
    QQuickItem* content = controller->panel()->content();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->property("panel").value<QObject*>(), controller->panelModel());
    // 436 is the 320 of the card with its margin of 58 on both sides, and the height follows the
    // content.
    EXPECT_EQ(controller->panel()->window().size(), QSize(436, static_cast<int>(content->implicitHeight())));
    EXPECT_EQ(controller->panelModel()->scrollCap(), 976);

    // In the panel's own host the mesh card opens at once, with no fade.
    test.defaults->set(SettingsKey::meshSleepSyncEnabled, platform::DefaultsValue(true));
    pairing->setPairedPeers({pinned("m-studio", "Studio")});
    pairing->setPeerStatuses({{"m-studio", PeerStatus::inputReady}});
    QQuickItem* meshCard = content->findChild<QQuickItem*>("meshSleepCard");
    ASSERT_NE(meshCard, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return meshCard->isVisible(); }, 5000));
    QQuickItem* header = meshCard->findChild<QQuickItem*>("disclosureCardHeader");
    QQuickWindow& window = controller->panel()->window();
    // A click by coordinates needs a header that has been laid out and a window that is on screen,
    // so both are awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return header->height() > 0 && window.isExposed(); }, 5000));
    QTest::mouseClick(&window, Qt::LeftButton, {},
                      header->mapToScene(QPointF(header->width() / 2, header->height() / 2)).toPoint());
    // Read right after the click, with no wait. An opacity of 1.0 at this moment is what shows
    // that there is no fade in this host.
    EXPECT_TRUE(meshCard->property("expanded").toBool());
    EXPECT_DOUBLE_EQ(meshCard->findChild<QQuickItem*>("disclosureCardContent")->opacity(), 1.0);

    // "Settings" opens Settings and hides the panel; Quit hides it and quits once its click returned.
    controller->panelModel()->openSettings();
    EXPECT_EQ(trace, (Trace{"openSettings", "dismiss"}));
    EXPECT_FALSE(controller->isPanelVisible());
    bar->item()->activate(platform::StatusItemActivation::trigger);
    ASSERT_TRUE(controller->isPanelVisible());
    // The panel is gone when this returns, but the quit callback is called from the queue, so it
    // appears in the trace after the run below.
    controller->panelModel()->quit();
    EXPECT_FALSE(controller->isPanelVisible());
    test.queues->runUntilIdle();
    EXPECT_EQ(trace, (Trace{"openSettings", "dismiss", "dismiss", "quit"}));
}

// Opened from an item half way down the screen the panel fits below it; grown as its mesh card
// expands, it moves up rather than off the bottom of the screen, and stays there as its size settles.
// Whatever hid the panel's window (a dialog it opened, the window manager), one click on the item
// opens it again, and a click while it shows closes it.
TEST(MenuBarPanelContent, TheItemsClickFollowsWhetherThePanelWindowShows) {
    ItemControllerRig rig;
    auto deps = rig.dependencies();
    deps.visibleFrame = [](QPoint) { return std::optional<QRect>(QRect(0, 0, 1600, 1000)); };
    const auto controller = FerrovelStatusItemController::make(std::move(deps));
    rig.bar->item()->setGeometry(QRect(700, 0, 24, 24));
    rig.bar->item()->activate(platform::StatusItemActivation::trigger);
    ASSERT_TRUE(controller->isPanelVisible());
    QQuickWindow& window = controller->panel()->window();
    ASSERT_TRUE(window.isVisible());

    // Hides the window without going through the controller. A controller that kept a flag of its
    // own would take the next click as one to close the panel, and opening it would need a second
    // click.
    window.hide();
    EXPECT_FALSE(controller->isPanelVisible()) << "the controller follows the window";
    rig.bar->item()->activate(platform::StatusItemActivation::trigger);
    EXPECT_TRUE(controller->isPanelVisible());
    EXPECT_TRUE(window.isVisible()) << "the first click opens it";
    rig.bar->item()->activate(platform::StatusItemActivation::trigger);
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_FALSE(window.isVisible());
    rig.bar->item()->activate(platform::StatusItemActivation::trigger);
    EXPECT_TRUE(window.isVisible());
}

// A tray that embeds the item's own window (the X11 system tray) hands this application the press on
// the item: the press leaves the panel to the activation that follows, so that one click on the item
// closes the open panel and the next opens it. A press in another window of the application still
// closes it.
TEST(MenuBarPanelContent, APressOnAnEmbeddedItemLeavesThePanelToItsActivation) {
    ItemControllerRig rig;
    auto deps = rig.dependencies();
    deps.visibleFrame = [](QPoint) { return std::optional<QRect>(QRect(0, 0, 1600, 1000)); };
    const auto controller = FerrovelStatusItemController::make(std::move(deps));
    auto& item = *rig.bar->item();
    item.setGeometry(QRect(700, 0, 24, 24));
    // The item's window where the tray embeds it, and another window of the application.
    QWindow embedded;
    // Takes the rectangle the item reports, so a press in this window falls on the item's place.
    embedded.setGeometry(QRect(700, 0, 24, 24));
    QWindow other;
    other.setGeometry(QRect(100, 500, 200, 100));
    for (QWindow* window : {&embedded, &other}) {
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    item.activate(platform::StatusItemActivation::trigger);
    ASSERT_TRUE(controller->isPanelVisible());

    // One click by the user arrives as two events, the press in the embedded window and then the
    // activation. If the press closed the panel, the activation would open it again and the click
    // would seem to do nothing.
    const auto clickTheItem = [&] {
        QTest::mouseClick(&embedded, Qt::LeftButton, {}, QPoint(12, 12));
        item.activate(platform::StatusItemActivation::trigger);
    };
    clickTheItem();
    EXPECT_FALSE(controller->isPanelVisible()) << "one click on the item closes the panel";
    EXPECT_FALSE(controller->panel()->window().isVisible());
    clickTheItem();
    EXPECT_TRUE(controller->isPanelVisible()) << "and the next opens it";
    // No activation follows this press, so the press itself has to close the panel.
    QTest::mouseClick(&other, Qt::LeftButton, {}, QPoint(100, 50));
    EXPECT_FALSE(controller->isPanelVisible()) << "a press in another window of the application";
}

// On a screen too short for the whole panel, it scrolls: each control Tab moves to is scrolled into
// the card, ring and all, going down and coming back up.
TEST(MenuBarPanelContent, AScrollingPanelShowsTheControlTabMovesTo) {
    ItemControllerRig rig;
    auto deps = rig.dependencies();
    // A height of 330 gives a cap of 306, which is less than the content needs; the scrolling
    // check below confirms it.
    deps.visibleFrame = [](QPoint) { return std::optional<QRect>(QRect(0, 0, 1600, 330)); };
    const auto controller = FerrovelStatusItemController::make(std::move(deps));
    rig.bar->item()->setGeometry(QRect(700, 0, 24, 24));
    rig.bar->item()->activate(platform::StatusItemActivation::trigger);
    ASSERT_TRUE(controller->isPanelVisible());
    QQuickWindow& window = controller->panel()->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Waits out the settling time in virtual time, so the scrolling state and the sizes read next
    // are the final ones.
    rig.test.queues->advance(FerrovelStatusItemController::panelSettleNanos);
    ASSERT_TRUE(controller->panel()->content()->property("scrolling").toBool());
    QQuickItem* scroller = viewtest::descendant(window.contentItem(), "panelScrollView");
    ASSERT_NE(scroller, nullptr);

    const std::vector<viewtest::FocusStop> stops = viewtest::tabWalk(window, rig.appearance.accent());
    ASSERT_GE(stops.size(), 4u);
    const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
    // The two checks need each other: the first asks that the stops lie within the scroll view,
    // and the second that no control Tab can reach was left out of the walk.
    EXPECT_EQ(viewtest::outside(stops, view), "");
    EXPECT_EQ(viewtest::unreached(viewtest::tabbable(window.contentItem()), stops), "");
    // The walk came round to the first control, in sight at the top again; Shift+Tab from there goes
    // round to the last, in sight at the bottom.
    const auto place = [](QQuickItem* item) {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    };
    ASSERT_EQ(window.activeFocusItem(), stops.front().item);
    EXPECT_TRUE(view.contains(place(stops.front().item)));
    // Going back from the first control jumps to the last one, across the whole content and not by
    // a single step, so the scroller has to follow a long move too.
    QTest::keyClick(&window, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(window.activeFocusItem(), stops.back().item);
    EXPECT_TRUE(view.contains(place(stops.back().item)));
    // Shows that the content really moved; at 0 the last control would have been in sight without
    // scrolling.
    EXPECT_GT(scroller->property("contentY").toReal(), 0);
}

// A screen press watch that reads the pointer's place from the test.
class PointerPlaceWatch final : public ScreenPressWatch {
public:
    explicit PointerPlaceWatch(std::shared_ptr<bool> onDesktopPanel)
        : onDesktopPanel_(std::move(onDesktopPanel)) {}
    // Reads through the shared flag, so the test can move the pointer after the controller has
    // taken over the watch.
    bool pointerOnDesktopPanel() override { return *onDesktopPanel_; }

private:
    std::shared_ptr<bool> onDesktopPanel_;
};

// A press outside the application's windows (another program, the bare desktop) closes the panel;
// one in the panel or on the item does not. The screen is watched only while the panel shows.
TEST(MenuBarPanelContent, APressOutsideTheApplicationsWindowsClosesThePanel) {
    ItemControllerRig rig;
    auto deps = rig.dependencies();
    deps.visibleFrame = [](QPoint) { return std::optional<QRect>(QRect(0, 0, 1600, 1000)); };
    deps.clock = rig.test.clock;
    // Filled with the controller's handler when the watch begins. Calling it plays a press at a
    // given place on the screen.
    std::function<void(ScreenPress)> press;
    // Shared: a watch let go later than the test (deleteLater) still finds it.
    const auto watching = std::make_shared<int>(0);
    auto activation = std::make_shared<platform::ManualAppActivation>();
    deps.activation = activation;
    const auto onDesktopPanel = std::make_shared<bool>(false);
    // Whether the panel already showed when the watch began: a press in between would be missed.
    std::shared_ptr<FerrovelStatusItemController> controller;
    std::optional<bool> shownBeforeTheWatch;
    // The controller is captured by reference because its variable is filled after this lambda is
    // handed over. The watch starts during an activation, by which time it is set.
    deps.watchScreenPresses = [&press, watching, onDesktopPanel, &controller,
                               &shownBeforeTheWatch](std::function<void(ScreenPress)> handler) {
        press = std::move(handler);
        ++*watching;
        shownBeforeTheWatch = controller && controller->panel() && controller->panel()->window().isVisible();
        auto watch = std::make_unique<PointerPlaceWatch>(onDesktopPanel);
        // Counts down when the watch is destroyed and not when it is let go. The counter is
        // captured by value, which keeps it alive as long as the connection.
        QObject::connect(watch.get(), &QObject::destroyed, [watching] { --*watching; });
        return watch;
    };
    controller = FerrovelStatusItemController::make(std::move(deps));
    EXPECT_EQ(*watching, 0);
    auto& item = *rig.bar->item();
    item.setGeometry(QRect(700, 0, 24, 24));
    item.activate(platform::StatusItemActivation::trigger);
    ASSERT_TRUE(controller->isPanelVisible());
    ASSERT_EQ(*watching, 1);
    EXPECT_EQ(shownBeforeTheWatch, std::optional<bool>(false));
    const QRect frame = controller->panel()->window().frameGeometry();

    press({frame.center(), false});
    EXPECT_TRUE(controller->isPanelVisible()) << "in the panel";
    press({QPoint(710, 10), true});
    EXPECT_TRUE(controller->isPanelVisible()) << "on the item";
    press({QPoint(1500, 900), false});
    EXPECT_FALSE(controller->isPanelVisible()) << "on the desktop";
    // A watch let go with deleteLater lives until deferred deletions are handled. They are sent by
    // hand here because no event loop is running.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(*watching, 0) << "let go once the press it told of has returned";
    // The clock has not moved since the press closed the panel, so this shows that a press
    // elsewhere does not make the controller ignore the next activation.
    item.activate(platform::StatusItemActivation::trigger);
    EXPECT_TRUE(controller->isPanelVisible()) << "the next click on the item opens it at once";

    // On the desktop's panel, where the tray does not tell the item's place, the press may be the
    // item's own: its activation closes the panel, however late it comes.
    item.setGeometry(std::nullopt);
    press({QPoint(300, 10), true});
    EXPECT_TRUE(controller->isPanelVisible());
    // One nanosecond past the span in which an activation can count as the repeat of a closing
    // press. The panel has stayed open meanwhile and the activation still closes it.
    rig.test.queues->advance(FerrovelStatusItemController::closingClickNanos + 1);
    item.activate(platform::StatusItemActivation::trigger);
    EXPECT_FALSE(controller->isPanelVisible());
    item.activate(platform::StatusItemActivation::trigger);
    EXPECT_TRUE(controller->isPanelVisible());

    // The focus moved away: only with the pointer on the desktop's panel may that have been the item's
    // press, which the activation right after repeats.
    for (const bool onPanel : {false, true}) {
        SCOPED_TRACE(onPanel ? "pointer on the desktop's panel" : "pointer elsewhere");
        *onDesktopPanel = onPanel;
        // Losing the focus closes the panel in both rounds, and the activation after it tells them
        // apart. With the pointer elsewhere it opens the panel again; with the pointer on the
        // desktop's panel it is taken for the press that closed it, and the panel stays closed.
        activation->resign();
        EXPECT_FALSE(controller->isPanelVisible());
        item.activate(platform::StatusItemActivation::trigger);
        EXPECT_EQ(controller->isPanelVisible(), !onPanel);
        // After this span an activation counts as a new click. The first round leaves the panel
        // open, and a click would close it, so the item is activated only when the panel is
        // hidden.
        rig.test.queues->advance(FerrovelStatusItemController::closingClickNanos + 1);
        if (!controller->isPanelVisible())
            item.activate(platform::StatusItemActivation::trigger);
        ASSERT_TRUE(controller->isPanelVisible());
    }
}

TEST(MenuBarPanelContent, APanelGrownBelowTheItemStaysOnScreen) {
    ItemControllerRig rig;
    auto& test = rig.test;
    auto& pairing = rig.pairing;
    auto& bar = rig.bar;
    auto deps = rig.dependencies();
    deps.actions = {[] {}, [] {}};
    deps.quit = [] {};
    const QRect screen(0, 0, 1600, 1000);
    deps.visibleFrame = [screen](QPoint) { return std::optional<QRect>(screen); };
    const auto controller = FerrovelStatusItemController::make(std::move(deps));
    // The item ends at 424, which leaves 576 of the screen's 1000 below it.
    bar->item()->setGeometry(QRect(700, 400, 24, 24));
    test.defaults->set(SettingsKey::meshSleepSyncEnabled, platform::DefaultsValue(true));
    // Done before the panel opens, so the mesh card belongs to it from the start and the later
    // growth comes from unfolding the card.
    pairing->setPairedPeers({pinned("m-studio", "Studio")});
    pairing->setPeerStatuses({{"m-studio", PeerStatus::inputReady}});

    bar->item()->activate(platform::StatusItemActivation::trigger);
    ASSERT_TRUE(controller->isPanelVisible());
    test.queues->advance(300'000'000);
    QQuickWindow& window = controller->panel()->window();
    // The card sits inside the window's see-through margins.
    const int inset = controller->panel()->cardInset();
    // The card has to clear the item, while the window's empty margin may reach over it; that is
    // why the inset is added to the window's top.
    ASSERT_GE(window.y() + inset, 424) << "the panel opens below the item";
    QQuickItem* meshCard = controller->panel()->content()->findChild<QQuickItem*>("meshSleepCard");
    ASSERT_NE(meshCard, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return meshCard->isVisible(); }, 5000));
    QQuickItem* header = meshCard->findChild<QQuickItem*>("disclosureCardHeader");
    ASSERT_TRUE(QTest::qWaitFor([&] { return header->height() > 0 && window.isExposed(); }, 5000));
    QTest::mouseClick(&window, Qt::LeftButton, {},
                      header->mapToScene(QPointF(header->width() / 2, header->height() / 2)).toPoint());
    ASSERT_TRUE(meshCard->property("expanded").toBool());
    // Makes sure the case is a real one: with a card taller than the 576 below the item, staying
    // on screen takes a move upwards.
    EXPECT_GT(window.height() - 2 * inset, 1000 - 424)
        << "the expansion grew the card past the screen's bottom";
    // Judges the card and not the window: its top is y plus the inset and its bottom is y plus the
    // height less the inset, so the margins may hang over the edge.
    const auto onScreen = [&] {
        return window.y() + inset >= 0 && window.y() + window.height() - inset <= 1000;
    };
    EXPECT_TRUE(onScreen()) << window.y() << "+" << window.height();
    // Gives timed work another second of virtual time, after which the panel must not have slipped
    // off the screen again.
    test.queues->advance(1'000'000'000);
    EXPECT_TRUE(onScreen()) << window.y() << "+" << window.height();
}

}  // namespace
}  // namespace ferrovel
