// The Lock & Login pane's rules without a display: over a scripted stand-in of the login-screen
// model's state, and over the real model on manual queues.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include <string>
#include <vector>

#include "FerrovelApp/SettingsWindow/LockLoginPaneModel.h"
#include "FerrovelApp/tests/PreLoginRig.h"
#include "FerrovelApp/tests/ScriptedLockLoginSource.h"

namespace ferrovel {

// How a failed comparison names a trailing view.
void PrintTo(const LockLoginStepTrailing& t, std::ostream* out) {
    *out << "{kind " << static_cast<int>(t.kind) << ", \"" << t.text.toStdString() << "\", "
         << t.color.toStdString() << ", action " << static_cast<int>(t.action) << ", menu " << t.menu << "}";
}

namespace {

using platform::BackgroundServiceStatus;
using Kind = LockLoginStepTrailing::Kind;
using Action = LockLoginStepTrailing::Action;

PreLoginStatus daemonStatus(bool agentInstalled, std::optional<bool> fileVaultOn,
                            std::optional<double> lastAgentStart = std::nullopt) {
    PreLoginStatus status;
    status.agentInstalled = agentInstalled;
    status.fileVaultOn = fileVaultOn;
    status.lastAgentStart = lastAgentStart;
    return status;
}

// Everything in place: control on, service running, helper installed, posting allowed, FileVault off.
LockLoginPaneState readyState() {
    LockLoginPaneState state;
    state.enabled = true;
    state.serviceStatus = BackgroundServiceStatus::enabled;
    state.daemon = daemonStatus(true, false);
    state.agentCanPostEvents = true;
    state.readiness = LoginScreenState::ready;
    return state;
}

struct Trailings {
    LockLoginStepTrailing service, helper, accessibility, fileVault;
};
Trailings trailingsOf(const LockLoginPaneState& state) {
    return {backgroundServiceTrailing(state), helperTrailing(state), accessibilityTrailing(state),
            fileVaultTrailing(state)};
}

LockLoginStepTrailing doneMark(const char* text, bool menu = false) {
    return {Kind::done, text, {}, Action::none, menu};
}
LockLoginStepTrailing buttonOf(const char* text, Action action) {
    return {Kind::button, text, {}, action, false};
}
LockLoginStepTrailing textOf(const char* text, const char* color = "secondary", bool menu = false) {
    return {Kind::text, text, color, Action::none, menu};
}

TEST(LockLoginPaneRules, EachChecklistRowTakesTheFirstRuleThatMatches) {
    struct Case {
        const char* name;
        std::function<void(LockLoginPaneState&)> change;
        LockLoginStepTrailing service, helper, accessibility, fileVault;
    };
    const std::vector<Case> cases = {
        {"ready", [](LockLoginPaneState&) {}, doneMark("Running"), doneMark("Installed", true),
         doneMark("Allowed"), textOf("Off")},
        {"control off: no menu, the helper still installed",
         [](LockLoginPaneState& s) {
             s.enabled = false;
             s.readiness = LoginScreenState::off;
         },
         textOf("Off"), doneMark("Installed"), textOf("—"), textOf("Off")},
        {"daemon unknown",
         [](LockLoginPaneState& s) {
             s.daemon.reset();
             s.readiness = LoginScreenState::installing;
         },
         doneMark("Running"), textOf("Not installed"), textOf("—"), textOf("—")},
        {"helper not installed", [](LockLoginPaneState& s) { s.daemon->agentInstalled = false; },
         doneMark("Running"), textOf("Not installed"), textOf("—"), textOf("Off")},
        {"approval required",
         [](LockLoginPaneState& s) { s.serviceStatus = BackgroundServiceStatus::requiresApproval; },
         buttonOf("Waiting for Approval…", Action::openLoginItems), doneMark("Installed", true),
         doneMark("Allowed"), textOf("Off")},
        {"service not registered",
         [](LockLoginPaneState& s) { s.serviceStatus = BackgroundServiceStatus::notRegistered; },
         buttonOf("Turn On…", Action::turnOn), doneMark("Installed", true), doneMark("Allowed"),
         textOf("Off")},
        {"service not found",
         [](LockLoginPaneState& s) { s.serviceStatus = BackgroundServiceStatus::notFound; },
         buttonOf("Turn On…", Action::turnOn), doneMark("Installed", true), doneMark("Allowed"),
         textOf("Off")},
        {"helper being replaced: updating, menu kept",
         [](LockLoginPaneState& s) { s.agentPointsElsewhere = true; }, doneMark("Running"),
         textOf("Updating…", "secondary", true), textOf("—"), textOf("Off")},
        {"helper being replaced while off",
         [](LockLoginPaneState& s) {
             s.agentPointsElsewhere = true;
             s.enabled = false;
         },
         textOf("Off"), textOf("Updating…"), textOf("—"), textOf("Off")},
        {"Accessibility unanswered wins over unknown",
         [](LockLoginPaneState& s) {
             s.agentCanPostEvents.reset();
             s.agentAccessibilityUnanswered = true;
         },
         doneMark("Running"), doneMark("Installed", true), textOf("No answer", "systemOrange"),
         textOf("Off")},
        {"an allowed grant wins over a stale unanswered flag",
         [](LockLoginPaneState& s) { s.agentAccessibilityUnanswered = true; }, doneMark("Running"),
         doneMark("Installed", true), doneMark("Allowed"), textOf("Off")},
        {"Accessibility unknown", [](LockLoginPaneState& s) { s.agentCanPostEvents.reset(); },
         doneMark("Running"), doneMark("Installed", true), buttonOf("Allow…", Action::allowAccessibility),
         textOf("Off")},
        {"Accessibility refused", [](LockLoginPaneState& s) { s.agentCanPostEvents = false; },
         doneMark("Running"), doneMark("Installed", true), buttonOf("Allow…", Action::allowAccessibility),
         textOf("Off")},
        {"FileVault on", [](LockLoginPaneState& s) { s.daemon->fileVaultOn = true; }, doneMark("Running"),
         doneMark("Installed", true), doneMark("Allowed"), textOf("On", "systemOrange")},
        {"FileVault state unknown", [](LockLoginPaneState& s) { s.daemon->fileVaultOn.reset(); },
         doneMark("Running"), doneMark("Installed", true), doneMark("Allowed"), textOf("—")},
    };
    for (const Case& c : cases) {
        LockLoginPaneState state = readyState();
        c.change(state);
        const Trailings got = trailingsOf(state);
        EXPECT_EQ(got.service, c.service) << c.name;
        EXPECT_EQ(got.helper, c.helper) << c.name;
        EXPECT_EQ(got.accessibility, c.accessibility) << c.name;
        EXPECT_EQ(got.fileVault, c.fileVault) << c.name;
    }
}

TEST(LockLoginPaneRules, StatusTextAndColourFollowTheReadiness) {
    const std::vector<std::tuple<LoginScreenState, const char*, const char*>> cases = {
        {LoginScreenState::off, "Setup incomplete", "systemOrange"},
        {LoginScreenState::needsApproval, "Needs its systemd units turned on", "systemOrange"},
        {LoginScreenState::installing, "Updating the helper…", "systemOrange"},
        {LoginScreenState::needsAccessibility, "Needs input at the login screen", "systemOrange"},
        {LoginScreenState::noAllowedMacs, "No computer synced to the helper yet", "systemOrange"},
        {LoginScreenState::ready, "Ready", "green"},
    };
    for (const auto& [readiness, text, color] : cases) {
        EXPECT_EQ(lockLoginStatusText(readiness), QString::fromUtf8(text)) << text;
        EXPECT_EQ(lockLoginStatusColor(readiness), QString::fromUtf8(color)) << text;
    }
}

TEST(LockLoginPaneRules, FileVaultSubtitleAndTheRestartSectionComeOnlyFromAKnownFileVaultState) {
    struct Case {
        const char* name;
        std::optional<PreLoginStatus> daemon;
        LoginScreenState readiness;
        const char* subtitle;
        bool showsRestart, restartEnabled;
    };
    const char* on =
        "Won’t work after a power-on, a crash, or a normal restart. Use Restart for Remote Login.";
    const std::vector<Case> cases = {
        {"on and ready", daemonStatus(true, true), LoginScreenState::ready, on, true, true},
        {"on, Mac not synced", daemonStatus(true, true), LoginScreenState::noAllowedMacs, on, true, false},
        {"on, control off", daemonStatus(true, true), LoginScreenState::off, on, true, false},
        {"off", daemonStatus(true, false), LoginScreenState::ready, "Works after any restart or power-on.",
         false, true},
        {"unknown to the daemon", daemonStatus(true, std::nullopt), LoginScreenState::ready, "", false, true},
        {"no daemon", std::nullopt, LoginScreenState::installing, "", false, false},
    };
    for (const Case& c : cases) {
        LockLoginPaneState state = readyState();
        state.daemon = c.daemon;
        state.readiness = c.readiness;
        EXPECT_EQ(fileVaultSubtitle(state), QString::fromUtf8(c.subtitle)) << c.name;
        EXPECT_EQ(showsRestartSection(state), c.showsRestart) << c.name;
        EXPECT_EQ(restartEnabled(state), c.restartEnabled) << c.name;
    }
}

TEST(LockLoginPaneRules, LastAtTheLoginWindowIsTheLocalesShortDateAndTimeOrNever) {
    LockLoginPaneState state = readyState();
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(lastAtLoginWindowText(state, english), "Never") << "no time from the daemon";
    state.daemon.reset();
    EXPECT_EQ(lastAtLoginWindowText(state, english), "Never") << "no daemon";

    const double start = 1'700'000'000.5;
    state.daemon = daemonStatus(true, false, start);
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'500);
    EXPECT_EQ(lastAtLoginWindowText(state, english), english.toString(when, QLocale::ShortFormat));
    EXPECT_EQ(lastAtLoginWindowText(state, german), german.toString(when, QLocale::ShortFormat));
    EXPECT_NE(lastAtLoginWindowText(state, english), lastAtLoginWindowText(state, german));
    EXPECT_TRUE(
        lastAtLoginWindowText(state, english).contains(english.toString(when.date(), QLocale::ShortFormat)));
}

TEST(LockLoginPaneRules, AllowedMacsKeepTheModelsOrderAndNameAnUnnamedMacByItsID) {
    LockLoginPaneState state = readyState();
    state.pairedPeers = {PinnedPeer{"m-b", {}, "Attic"}, PinnedPeer{"m-a", {}, ""},
                         PinnedPeer{"m-c", {}, "<b>Desk</b>"}};
    state.allowedPeerIDs = {"m-a", "m-c"};
    const std::vector<LockLoginAllowedMac> expected = {
        {"m-b", "Attic", false}, {"m-a", "m-a", true}, {"m-c", "<b>Desk</b>", true}};
    EXPECT_EQ(allowedMacs(state), expected);
    // By the name the other panes show (the broadcast name), where the application has one.
    const auto broadcastNames = [](const std::string& id) { return id == "m-b" ? std::string("Studio") : std::string(); };
    const std::vector<LockLoginAllowedMac> named = {
        {"m-b", "Studio", false}, {"m-a", "m-a", true}, {"m-c", "<b>Desk</b>", true}};
    EXPECT_EQ(allowedMacs(state, broadcastNames), named);
    state.pairedPeers.clear();
    EXPECT_TRUE(allowedMacs(state).empty());
}

struct ScriptedPane {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<viewtest::ScriptedPaneSource> source = std::make_shared<viewtest::ScriptedPaneSource>();
    LockLoginPaneModel model{{.source = source,
                              .mainQueue = queues.mainQueue(),
                              .locale = QLocale(QLocale::English, QLocale::UnitedStates),
                              .displayName = {}}};
};

TEST(LockLoginPaneModel, ShowsTheSourcesStateAtOnceAndAfterEveryChange) {
    ScriptedPane pane;
    EXPECT_FALSE(pane.model.showsStatus());
    EXPECT_EQ(pane.model.backgroundService().value("text"), "Off");
    EXPECT_FALSE(pane.model.allowedMacsEnabled());

    int notified = 0;
    QObject::connect(&pane.model, &LockLoginPaneModel::changed, [&] { ++notified; });
    LockLoginPaneState state = readyState();
    state.daemon->fileVaultOn = true;
    state.message = "The daemon said <b>no</b>.";
    state.pairedPeers = {PinnedPeer{"m-a", {}, ""}};
    state.allowedPeerIDs = {"m-a"};
    pane.source->set(state);
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(pane.model.showsStatus());
    EXPECT_EQ(pane.model.statusText(), "Ready");
    EXPECT_EQ(pane.model.statusColor(), "green");
    EXPECT_EQ(pane.model.helper(),
              (QVariantMap{
                  {"kind", "done"}, {"text", "Installed"}, {"color", ""}, {"action", ""}, {"menu", true}}));
    EXPECT_EQ(pane.model.fileVault().value("color"), "systemOrange");
    EXPECT_TRUE(pane.model.showsRestart());
    EXPECT_TRUE(pane.model.restartButtonEnabled());
    EXPECT_EQ(pane.model.message(), "The daemon said <b>no</b>.");
    EXPECT_TRUE(pane.model.allowedMacsEnabled());
    ASSERT_EQ(pane.model.allowedMacRows().size(), 1);
    EXPECT_EQ(pane.model.allowedMacRows()[0].toMap().value("label"), "m-a");

    state.busy = true;
    pane.source->set(state);
    EXPECT_FALSE(pane.model.allowedMacsEnabled()) << "busy disables the Allowed Macs";
}

TEST(LockLoginPaneModel, EachControlMakesItsOneCallAndNoneWaits) {
    ScriptedPane pane;
    pane.source->set(readyState());
    pane.model.setEnabled(false);
    pane.model.trigger("turnOn");
    pane.model.trigger("openLoginItems");
    pane.model.trigger("allowAccessibility");
    pane.model.trigger("noSuchAction");
    pane.model.reinstallHelper();
    pane.model.removeHelper();
    pane.model.setAllowed("m-a", false);
    pane.model.setAllowed("", true);
    EXPECT_EQ(pane.source->calls,
              (std::vector<std::string>{"setEnabled(false)", "registerDaemon", "openLoginItems",
                                        "requestAgentAccessibility", "reinstallHelper", "removeHelper",
                                        "setAllowed(false, m-a)"}));
}

TEST(LockLoginPaneModel, RestartRunsOnALaterMainQueueTurnAndOnlyWhenReady) {
    ScriptedPane pane;
    LockLoginPaneState state = readyState();
    state.daemon->fileVaultOn = true;
    state.readiness = LoginScreenState::noAllowedMacs;
    pane.source->set(state);
    pane.model.restart();
    pane.queues.runUntilIdle();
    EXPECT_TRUE(pane.source->calls.empty()) << "the button is off until ready";

    state.readiness = LoginScreenState::ready;
    pane.source->set(state);
    pane.model.restart();
    EXPECT_TRUE(pane.source->calls.empty()) << "not inside the click";
    pane.queues.runUntilIdle();
    EXPECT_EQ(pane.source->calls, std::vector<std::string>{"restartForRemoteLogin"});
}

TEST(LockLoginPaneModel, ShowingRefreshesThenWatchesAndHidingEndsTheWatch) {
    ScriptedPane pane;
    pane.model.shown();
    pane.model.shown();
    EXPECT_EQ(pane.source->calls, std::vector<std::string>{"refresh"}) << "one showing, one refresh";
    EXPECT_FALSE(pane.model.watching()) << "the watch waits for the refresh";
    pane.source->finishRefreshes();
    ASSERT_EQ(pane.source->watches.size(), 1u);
    EXPECT_TRUE(pane.model.watching());

    pane.model.hidden();
    EXPECT_TRUE(pane.source->watches[0]->cancelled);
    EXPECT_FALSE(pane.model.watching());

    // Hidden before its refresh ended: that refresh starts no watch, the next showing does.
    pane.model.shown();
    pane.model.hidden();
    pane.model.shown();
    pane.source->finishRefreshes();
    ASSERT_EQ(pane.source->watches.size(), 2u);
    EXPECT_FALSE(pane.source->watches[1]->cancelled);
    EXPECT_TRUE(pane.model.watching());
}

TEST(LockLoginPaneModel, AWatchStillRunningEndsWithThePane) {
    platform::ManualDispatchQueueFactory queues;
    auto source = std::make_shared<viewtest::ScriptedPaneSource>();
    {
        LockLoginPaneModel model{
            {.source = source, .mainQueue = queues.mainQueue(), .locale = QLocale::c(), .displayName = {}}};
        model.shown();
        source->finishRefreshes();
        ASSERT_EQ(source->watches.size(), 1u);
    }
    EXPECT_TRUE(source->watches[0]->cancelled);
}

// Over the real login-screen model.
struct LivePane {
    prelogintest::PreLoginRig rig;
    std::shared_ptr<PreLoginModel> model;
    std::unique_ptr<LockLoginPaneModel> pane;

    explicit LivePane(BackgroundServiceStatus status = BackgroundServiceStatus::enabled) {
        rig.service->setStatus(status);
        rig.daemonStatus = rig.currentStatus();
        model = rig.make();
        pane = std::make_unique<LockLoginPaneModel>(
            LockLoginPaneModel::Services{.source = preLoginPaneSource(model),
                                         .mainQueue = rig.queues.mainQueue(),
                                         .locale = QLocale::c(),
                                         .displayName = {}});
    }
};

TEST(LockLoginPaneOverTheModel, SeveralFlipsWithinOneTurnTurnTheServiceOnOnce) {
    LivePane live(BackgroundServiceStatus::notRegistered);
    live.rig.service->scriptRegister(BackgroundServiceStatus::enabled, std::nullopt);
    live.pane->setEnabled(true);
    live.pane->setEnabled(false);
    live.pane->setEnabled(true);
    EXPECT_TRUE(live.pane->enabled()) << "the switch follows the model at once";
    live.rig.run();
    EXPECT_EQ(live.rig.service->registerCalls(), 1);
    EXPECT_EQ(live.rig.service->unregisterCalls(), 0);
    EXPECT_TRUE(live.model->enabled());
    EXPECT_EQ(live.pane->backgroundService().value("text"), "Running");
}

TEST(LockLoginPaneOverTheModel, AMacsSwitchEndsInOneSyncRequest) {
    LivePane live;
    live.rig.pins->add(prelogintest::preLoginPeer("m-a", "Attic", 1));
    live.rig.pins->add(prelogintest::preLoginPeer("m-b", "", 2));
    live.rig.defaults->set(PreLoginModel::enabledKey, true);
    live.model = live.rig.make();
    live.pane = std::make_unique<LockLoginPaneModel>(
        LockLoginPaneModel::Services{.source = preLoginPaneSource(live.model),
                                     .mainQueue = live.rig.queues.mainQueue(),
                                     .locale = QLocale::c(),
                                     .displayName = {}});
    live.pane->shown();
    live.rig.run();
    ASSERT_EQ(live.pane->allowedMacRows().size(), 2);
    live.rig.queues.advance(PreLoginAutoSync::debounceNanos * 2);
    const size_t enrolsBefore = live.rig.count("enroll");

    live.pane->setAllowed("m-b", false);
    // Sorted by name: the unnamed Mac first, under its ID.
    EXPECT_EQ(live.pane->allowedMacRows()[0].toMap().value("label"), "m-b");
    EXPECT_FALSE(live.pane->allowedMacRows()[0].toMap().value("allowed").toBool());
    EXPECT_TRUE(live.pane->allowedMacRows()[1].toMap().value("allowed").toBool());
    live.rig.run();
    live.rig.queues.advance(PreLoginAutoSync::debounceNanos * 2);
    EXPECT_EQ(live.rig.count("enroll"), enrolsBefore + 1);
    live.pane->hidden();
}

TEST(LockLoginPaneOverTheModel, ReinstallAsksForTheSyncEvenWhenTheInstallFailed) {
    LivePane live;
    live.rig.answers["installAgent"] =
        PreLoginResponse{PreLoginResponse::Failure{"The helper could not be copied."}};
    live.pane->reinstallHelper();
    live.rig.run();
    EXPECT_EQ(live.rig.count("installAgent"), 1u);
    EXPECT_EQ(live.pane->message(), "The helper could not be copied.");
    EXPECT_TRUE(live.model->autoSync().reasons().count("reinstalled"));
}

TEST(LockLoginPaneOverTheModel, HidingThePaneEndsTheStatusWatch) {
    LivePane live;
    live.pane->shown();
    live.rig.run();
    ASSERT_TRUE(live.pane->watching());
    const int reads = live.rig.service->statusReads();
    live.rig.queues.advance(PreLoginModel::watchIntervalNanos * 2);
    EXPECT_GT(live.rig.service->statusReads(), reads) << "the watch reads the status while shown";
    live.pane->hidden();
    live.rig.run();
    const int afterHiding = live.rig.service->statusReads();
    live.rig.queues.advance(PreLoginModel::watchIntervalNanos * 3);
    EXPECT_EQ(live.rig.service->statusReads(), afterHiding);
}

}  // namespace
}  // namespace ferrovel
