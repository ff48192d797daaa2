// The Lock & Login pane drawn offscreen inside the Settings window over a stand-in of the
// login-screen model; the pictures land beside the test binary.
#include <gtest/gtest.h>
#include <QQuickItem>

#include <string>
#include <vector>

#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/tests/ScriptedLockLoginSource.h"
#include "FerrovelApp/tests/SettingsPaneView.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace {

using platform::BackgroundServiceStatus;

PreLoginStatus daemonStatus(bool fileVaultOn) {
    PreLoginStatus status;
    status.agentInstalled = true;
    status.fileVaultOn = fileVaultOn;
    status.lastAgentStart = 1'700'000'000;
    return status;
}

LockLoginPaneState offState() {
    LockLoginPaneState state;
    state.serviceStatus = BackgroundServiceStatus::enabled;
    state.daemon = daemonStatus(false);
    state.pairedPeers = {PinnedPeer{"m-attic", {}, "Attic"}};
    state.allowedPeerIDs = {"m-attic"};
    return state;
}

LockLoginPaneState readyWithFileVault() {
    LockLoginPaneState state = offState();
    state.enabled = true;
    state.daemon = daemonStatus(true);
    state.agentCanPostEvents = true;
    state.readiness = LoginScreenState::ready;
    state.pairedPeers = {PinnedPeer{"m-unnamed", {}, ""}, PinnedPeer{"m-attic", {}, "Attic"}};
    state.allowedPeerIDs = {"m-attic"};
    return state;
}

LockLoginPaneState awaitingApproval() {
    LockLoginPaneState state;
    state.enabled = true;
    state.serviceStatus = BackgroundServiceStatus::requiresApproval;
    state.readiness = LoginScreenState::needsApproval;
    state.message = "Approve <b>Ferrovel</b> in Login Items.";
    return state;
}

class LockLoginPaneView : public ::testing::Test, protected viewtest::SettingsPaneView {
protected:
    LockLoginPaneView() {
        SettingsDefaults::registerInto(defaults);
        harness.useDefaults(defaults);
        SettingsReset::install(harness.engine(), [](const std::string&) {});
        GeneralPaneModel::install(harness.engine(), {});
        LockLoginPaneModel::install(harness.engine(),
                                    {.source = source,
                                     .mainQueue = queues.mainQueue(),
                                     .locale = QLocale(QLocale::English, QLocale::UnitedStates),
                                     .displayName = {}});
    }
    void load(const LockLoginPaneState& state) {
        source->current = state;
        openPane("sidebarRow_lockLogin", QSize(820, 1400));
    }
    bool shown(const QString& name) const {
        QQuickItem* item = harness.item(name);
        if (!item || !item->isVisible() || item->height() <= 0)
            return false;
        for (QQuickItem* up = item->parentItem(); up; up = up->parentItem())
            if (!up->isVisible())
                return false;
        return true;
    }
    QString text(const QString& name) const {
        QQuickItem* item = harness.item(name);
        return item ? item->property("text").toString() : QString();
    }
    QColor colour(const QString& name) const { return property(name, "color").value<QColor>(); }
    void clickCentre(QQuickItem* item) {
        harness.click(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
    }

    platform::InMemoryDefaultsStore defaults;
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<viewtest::ScriptedPaneSource> source = std::make_shared<viewtest::ScriptedPaneSource>();
};

TEST_F(LockLoginPaneView, ControlOffShowsTheSectionsWithoutStatusMenuOrRestart) {
    load(offState());
    const QStringList texts = harness.visibleTexts();
    for (const char* expected :
         {"Lock Screen",
          "Unlock from another computer",
          "All paired computers are allowed.",
          "Login Screen",
          "Log in from another computer",
          "Off by default. Needs a helper and two permissions.",
          "Background service",
          "systemd units",
          "Ferrovel Pre-Login",
          "Installed by sudo scripts/install-prelogin.",
          "Input at the login screen",
          "The login screen's X server lets the helper move the pointer and type (XTEST).",
          "Disk encryption",
          "Works after any restart or power-on.",
          "Works with",
          "Right-click and scrolling don’t work at the login screen.",
          "Keys, pointer and clicks",
          "Last at the login screen",
          "Moving this computer’s own mouse takes control back.",
          "Allowed computers",
          "Only these computers can connect at the login screen.",
          "Attic"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
    EXPECT_FALSE(texts.contains("Restart for Remote Login"));
    EXPECT_FALSE(texts.contains("No paired computers yet."));
    EXPECT_TRUE(property("unlockFromAnotherMacSwitch", "checked").toBool());
    EXPECT_FALSE(property("unlockFromAnotherMacSwitch", "enabled").toBool());
    EXPECT_FALSE(property("loginFromAnotherMacSwitch", "checked").toBool());
    EXPECT_TRUE(property("loginFromAnotherMacSwitch", "enabled").toBool());
    EXPECT_FALSE(shown("helperMissingText"));
    EXPECT_FALSE(shown("statusRow"));
    EXPECT_EQ(text("backgroundServiceText"), "Off");
    EXPECT_TRUE(shown("helperDone"));
    EXPECT_EQ(viewtest::descendant(harness.item("helperDone"), "stepDoneText")->property("text").toString(),
              "Installed");
    EXPECT_FALSE(shown("helperMoreButton")) << "no menu while off";
    EXPECT_EQ(text("accessibilityText"), "—");
    EXPECT_EQ(text("fileVaultText"), "Off");
    EXPECT_EQ(colour("fileVaultText").name(QColor::HexArgb),
              viewtest::lightEntry(BrandEntry::secondary).name(QColor::HexArgb));
    EXPECT_TRUE(text("lastAtLoginWindowRowValue").contains("11/14/23"))
        << text("lastAtLoginWindowRowValue").toStdString();
    EXPECT_FALSE(property("allowedMacsSection", "enabled").toBool());
    EXPECT_FALSE(shown("restartSection"));
    EXPECT_FALSE(shown("messageRow"));

    // The sidebar lists the pane in its first group, between Wake & Sleep and Network.
    EXPECT_EQ(text("settingsHeaderTitle"), "Lock & Login");
    const double y = harness.geometry("sidebarRow_lockLogin").y();
    EXPECT_GT(y, harness.geometry("sidebarRow_wakeSleep").y());
    EXPECT_LT(y, harness.geometry("sidebarRow_network").y());
    EXPECT_EQ(harness.geometry("sidebarRow_lockLogin").x(), harness.geometry("sidebarRow_network").x());
    savePicture("settings-lock-login-off.png");
}

TEST_F(LockLoginPaneView, ReadyWithFileVaultOnOffersTheMenuTheMacsAndTheRestart) {
    load(readyWithFileVault());
    EXPECT_TRUE(shown("statusRow"));
    EXPECT_EQ(text("statusValue"), "Ready");
    EXPECT_EQ(colour("statusValue"), viewtest::lightEntry(BrandEntry::green));
    EXPECT_TRUE(shown("backgroundServiceDone"));
    EXPECT_TRUE(shown("accessibilityDone"));
    EXPECT_EQ(text("fileVaultText"), "On");
    EXPECT_EQ(colour("fileVaultText"), viewtest::lightEntry(BrandEntry::systemOrange));
    EXPECT_TRUE(harness.visibleTexts().contains(QString::fromUtf8(
        "Won’t work after a power-on, a crash, or a normal restart. Use Restart for Remote Login.")));
    EXPECT_TRUE(property("allowedMacsSection", "enabled").toBool());

    // The Macs in the model's order, an unnamed one under its ID, each switch on when allowed.
    QQuickItem* unnamed = harness.item("allowedMac_m-unnamed");
    QQuickItem* attic = harness.item("allowedMac_m-attic");
    ASSERT_TRUE(unnamed && attic);
    EXPECT_LT(harness.geometry(unnamed).y(), harness.geometry(attic).y());
    EXPECT_EQ(unnamed->property("title").toString(), "m-unnamed");
    EXPECT_FALSE(property("allowedMacSwitch_m-unnamed", "checked").toBool());
    EXPECT_TRUE(property("allowedMacSwitch_m-attic", "checked").toBool());
    source->calls.clear();
    harness.click("allowedMacSwitch_m-unnamed");
    EXPECT_EQ(source->calls, std::vector<std::string>{"setAllowed(true, m-unnamed)"});
    EXPECT_FALSE(property("allowedMacSwitch_m-unnamed", "checked").toBool()) << "the switch shows the model";
    savePicture("settings-lock-login-ready.png");

    // The helper's menu: Reinstall, then Remove in red.
    ASSERT_TRUE(shown("helperMoreButton"));
    harness.click("helperMoreButton");
    ASSERT_TRUE(eventually([&] { return shown("removeItem"); }));
    EXPECT_EQ(property("reinstallItem", "text").toString(), "Reinstall");
    EXPECT_EQ(property("removeItem", "text").toString(), "Remove");
    EXPECT_LT(harness.geometry("reinstallItem").y(), harness.geometry("removeItem").y());
    savePicture("settings-lock-login-menu.png");
    source->calls.clear();
    harness.click("removeItem");
    EXPECT_EQ(source->calls, std::vector<std::string>{"removeHelper"});

    // Restart… runs once the click has returned.
    ASSERT_TRUE(eventually([&] { return !shown("removeItem"); }));
    ASSERT_TRUE(shown("restartSection"));
    EXPECT_TRUE(property("restartButton", "enabled").toBool());
    source->calls.clear();
    clickCentre(harness.item("restartButton"));
    EXPECT_TRUE(source->calls.empty());
    queues.runUntilIdle();
    EXPECT_EQ(source->calls, std::vector<std::string>{"restartForRemoteLogin"});

    // Not ready: the section stays, its button does not work.
    LockLoginPaneState notSynced = readyWithFileVault();
    notSynced.readiness = LoginScreenState::noAllowedMacs;
    source->set(notSynced);
    EXPECT_TRUE(shown("restartSection"));
    EXPECT_FALSE(property("restartButton", "enabled").toBool());
    EXPECT_EQ(text("statusValue"), "No computer synced to the helper yet");
    EXPECT_EQ(colour("statusValue"), viewtest::lightEntry(BrandEntry::systemOrange));
}

TEST_F(LockLoginPaneView, AwaitingApprovalOffersLoginItemsAndShowsTheMessageAsItStands) {
    load(awaitingApproval());
    EXPECT_EQ(text("statusValue"), "Needs its systemd units turned on");
    EXPECT_TRUE(shown("backgroundServiceButton"));
    EXPECT_EQ(text("backgroundServiceButton"), QString::fromUtf8("Waiting for Approval…"));
    EXPECT_EQ(text("helperText"), "Not installed");
    EXPECT_EQ(text("fileVaultText"), "—");
    EXPECT_TRUE(text("lastAtLoginWindowRowValue") == "Never");
    EXPECT_TRUE(shown("noPairedMacsText"));
    EXPECT_EQ(text("noPairedMacsText"), "No paired computers yet.");
    // The message sits in the background service's own row, beside its button, as plain text.
    QQuickItem* besideButton = viewtest::descendant(harness.item("backgroundServiceStep"), "stepSubtitle");
    ASSERT_TRUE(besideButton && besideButton->isVisible());
    EXPECT_EQ(besideButton->property("text").toString(), "Approve <b>Ferrovel</b> in Login Items.");
    EXPECT_EQ(besideButton->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_FALSE(shown("messageRow")) << "the message is shown twice";
    savePicture("settings-lock-login-approval.png");
    clickCentre(harness.item("backgroundServiceButton"));
    EXPECT_EQ(source->calls.back(), "openLoginItems");

    // Busy: the Login Screen and Allowed Macs sections are disabled.
    LockLoginPaneState busy = awaitingApproval();
    busy.busy = true;
    source->set(busy);
    EXPECT_FALSE(property("loginScreenSection", "enabled").toBool());
    EXPECT_FALSE(property("allowedMacsSection", "enabled").toBool());
    EXPECT_TRUE(property("lockScreenSection", "enabled").toBool());

    // A copy without the helper: the main switch is off limits and says why.
    LockLoginPaneState unbundled = awaitingApproval();
    unbundled.helperIsBundled = false;
    source->set(unbundled);
    EXPECT_FALSE(property("loginFromAnotherMacSwitch", "enabled").toBool());
    EXPECT_TRUE(shown("helperMissingText"));
}

TEST_F(LockLoginPaneView, ShowingRefreshesThenWatchesAndLeavingThePaneEndsTheWatch) {
    load(offState());
    ASSERT_TRUE(eventually([&] { return !source->pendingRefreshes.empty(); }));
    EXPECT_EQ(source->calls, std::vector<std::string>{"refresh"});
    source->finishRefreshes();
    ASSERT_EQ(source->watches.size(), 1u);
    EXPECT_FALSE(source->watches[0]->cancelled);
    harness.click("sidebarRow_network");
    ASSERT_TRUE(eventually([&] { return source->watches[0]->cancelled; }));
}

TEST_F(LockLoginPaneView, TheMainSwitchAsksTheModelAndShowsWhatItHolds) {
    load(offState());
    harness.click("loginFromAnotherMacSwitch");
    EXPECT_EQ(source->calls.back(), "setEnabled(true)");
    EXPECT_FALSE(property("loginFromAnotherMacSwitch", "checked").toBool()) << "until the model says on";
    LockLoginPaneState on = offState();
    on.enabled = true;
    source->set(on);
    EXPECT_TRUE(property("loginFromAnotherMacSwitch", "checked").toBool());
    EXPECT_TRUE(shown("statusRow"));
    EXPECT_EQ(text("statusValue"), "Setup incomplete");
}

}  // namespace
}  // namespace ferrovel
