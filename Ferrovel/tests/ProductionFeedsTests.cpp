// Every feed that hands a view its operations, built the way the running program builds it (the
// delegate over the test environment, with a stand-in for each live piece the program's main gives),
// leaves no operation or input empty but those the list of deliberate omissions names.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QQmlEngine>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Ferrovel/AppDelegate.h"
#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Panel/MenuBarPanelFeed.h"
#include "FerrovelApp/Panel/MenuBarPanelModel.h"
#include "FerrovelApp/QuickShare/QuickShareSettingsSectionModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Onboarding/OnboardingViewModel.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/LockLoginPaneModel.h"
#include "FerrovelApp/SettingsWindow/NetworkPaneModel.h"
#include "FerrovelApp/SettingsWindow/SharingPaneModel.h"
#include "FerrovelApp/Shell/LoginItem.h"
#include "FerrovelApp/Shell/UnsetOnPurpose.h"
#include "FerrovelApp/Transfers/DesktopTransferNotifier.h"
#include "FerrovelApp/tests/PreLoginRig.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/Workspace.h"
#include "platform/Foundation/UserNotifications.h"
#include "platform/Network/WiFiRadio.h"
#include "testsupport/EmptyFields.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;

namespace {

// One feed's empty members, by the feed's name.
struct FeedReading {
    std::string feed;
    std::vector<std::string> empty;
};

// The program's delegate, launched with everything main gives it, its panel shown once and its
// Settings window opened once (the panes' services are installed with it).
struct ProductionFeeds : testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    prelogintest::PreLoginRig loginRig;
    testsupport::TemporaryFolder home{"ferrovel-feeds"};
    Appearance appearance{nullptr};
    QQmlEngine engine;
    std::shared_ptr<platform::InMemoryStatusBar> bar = std::make_shared<platform::InMemoryStatusBar>();
    std::shared_ptr<platform::Application> application =
        std::make_shared<platform::Application>([] {}, [] { return false; });
    std::shared_ptr<AppDelegate> delegate;

    ProductionFeeds() {
        DesignModule::install(engine, appearance);
        DesignModule::installDefaults(engine, *test.defaults);
        SettingsDefaults::registerInto(*test.defaults);
        AppDelegate::Dependencies deps;
        deps.environment = test.environment();
        deps.machineID = "m-self";
        deps.application = application;
        deps.statusBar = bar;
        deps.menuTracking = std::make_shared<platform::MenuTracking>();
        deps.notifications = std::make_shared<platform::NotificationCenter>();
        deps.loginItem = std::make_shared<LoginItem>(home.path() / "autostart", "/usr/bin/ferrovel");
        deps.appearance = &appearance;
        deps.viewEngine = &engine;
        deps.activation = std::make_shared<platform::ManualAppActivation>();
        deps.iconColour = [] { return QColor(Qt::black); };
        deps.makeLoginScreen = [this] { return loginRig.make(); };
        deps.relaunch = [] {};
        deps.wifiRadio = std::make_shared<platform::InMemoryWiFiRadio>();
        deps.modelOptions.localizedHostName = [] { return std::optional<std::string>("Here"); };
        deps.modelOptions.notifications = deps.notifications;
        deps.modelOptions.workspace = std::make_shared<platform::InMemoryWorkspace>();
        deps.modelOptions.transferNotifier = DesktopTransferNotifier::make(
            {std::make_shared<platform::RecordingNotificationCenter>(), [] { return true; }, [] { return 0.0; },
             test.queues->mainQueue()});
        DiagnosticsRuntime::Dependencies diagnostics;
        diagnostics.diagnosticsFolder = [path = home.path() / "diagnostics"] { return path; };
        deps.diagnostics = std::move(diagnostics);
        delegate = AppDelegate::make(std::move(deps));
        delegate->applicationDidFinishLaunching();
        settle();
        if (delegate->statusItemController())
            delegate->statusItemController()->showPanel();
        delegate->showSettingsWindow();
        delegate->showOnboardingWindow();
        settle();
    }
    ~ProductionFeeds() override {
        delegate->tearDown();
        settle();
    }
    void settle() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test.queues->runUntilIdle();
    }

    // What each feed left empty, read from the pieces the delegate built.
    std::vector<FeedReading> readFeeds() {
        std::vector<FeedReading> feeds;
        const auto& controller = delegate->statusItemController();
        EXPECT_TRUE(controller && controller->panelModel() && controller->panelFeed()) << "the panel was not built";
        if (controller && controller->panelModel()) {
            using Ops = MenuBarPanelModel::Operations;
            feeds.push_back({"MenuBarPanel.operations",
                             testsupport::emptyMembers(
                                 controller->panelModel()->operations(), FERROVEL_MEMBER(Ops, setPointerLockedToScreen),
                                 FERROVEL_MEMBER(Ops, inputSharingPaused), FERROVEL_MEMBER(Ops, setInputSharingPaused),
                                 FERROVEL_MEMBER(Ops, setSettingsTargetTab), FERROVEL_MEMBER(Ops, showSettingsWindow),
                                 FERROVEL_MEMBER(Ops, closeHostWindow), FERROVEL_MEMBER(Ops, reportBug),
                                 FERROVEL_MEMBER(Ops, checkForUpdates), FERROVEL_MEMBER(Ops, terminate),
                                 FERROVEL_MEMBER(Ops, refreshPermissionFlags),
                                 FERROVEL_MEMBER(Ops, openPermissionSettings), FERROVEL_MEMBER(Ops, pair),
                                 FERROVEL_MEMBER(Ops, fixMeshLayout), FERROVEL_MEMBER(Ops, meshForceAwake),
                                 FERROVEL_MEMBER(Ops, setMeshForceAwake), FERROVEL_MEMBER(Ops, allowMeshSleep),
                                 FERROVEL_MEMBER(Ops, scheduleRemoteLoginRestart))});
        }
        if (controller && controller->panelFeed()) {
            using Deps = MenuBarPanelFeed::Dependencies;
            feeds.push_back({"MenuBarPanel.feed",
                             testsupport::emptyMembers(
                                 controller->panelFeed()->dependencies(), FERROVEL_MEMBER(Deps, pairing),
                                 FERROVEL_MEMBER(Deps, updateController), FERROVEL_MEMBER(Deps, eventSystem),
                                 FERROVEL_MEMBER(Deps, notifications), FERROVEL_MEMBER(Deps, terminate),
                                 FERROVEL_MEMBER(Deps, showSettingsWindow), FERROVEL_MEMBER(Deps, visibleScreenHeight),
                                 FERROVEL_MEMBER(Deps, workspace), FERROVEL_MEMBER(Deps, mainQueue),
                                 FERROVEL_MEMBER(Deps, loginScreen))});
        }
        const auto general = GeneralPaneModel::installedServices(engine);
        EXPECT_TRUE(general) << "the General pane's services were not installed";
        if (general) {
            using S = GeneralPaneServices;
            feeds.push_back({"GeneralPane.services",
                             testsupport::emptyMembers(
                                 *general, FERROVEL_MEMBER(S, loginItemEnabled), FERROVEL_MEMBER(S, setLoginItemEnabled),
                                 FERROVEL_MEMBER(S, localizedHostName), FERROVEL_MEMBER(S, shippedLocalizations),
                                 FERROVEL_MEMBER(S, hasTray), FERROVEL_MEMBER(S, notifications),
                                 FERROVEL_MEMBER(S, diagnosticsFolder), FERROVEL_MEMBER(S, utilityQueue),
                                 FERROVEL_MEMBER(S, mainQueue))});
        }
        const auto sharing = SharingPaneModel::installedServices(engine);
        EXPECT_TRUE(sharing) << "the Sharing pane's services were not installed";
        if (sharing) {
            using S = SharingPaneServices;
            feeds.push_back({"SharingPane.services",
                             testsupport::emptyMembers(*sharing, FERROVEL_MEMBER(S, notifier),
                                                       FERROVEL_MEMBER(S, chooser), FERROVEL_MEMBER(S, isProtected),
                                                       FERROVEL_MEMBER(S, probeWritable))});
        }
        const auto network = NetworkPaneModel::installedServices(engine);
        EXPECT_TRUE(network) << "the Network pane's services were not installed";
        if (network) {
            using S = NetworkPaneServices;
            feeds.push_back({"NetworkPane.services",
                             testsupport::emptyMembers(*network, FERROVEL_MEMBER(S, radio),
                                                       FERROVEL_MEMBER(S, utilityQueue),
                                                       FERROVEL_MEMBER(S, mainQueue), FERROVEL_MEMBER(S, source))});
        }
        const auto quickShare = QuickShareSettingsSectionModel::installedServices(engine);
        EXPECT_TRUE(quickShare) << "the Quick Share section's services were not installed";
        if (quickShare) {
            using S = QuickShareSectionServices;
            feeds.push_back({"QuickShareSection.services",
                             testsupport::emptyMembers(
                                 *quickShare, FERROVEL_MEMBER(S, chooser), FERROVEL_MEMBER(S, home),
                                 FERROVEL_MEMBER(S, isProtected), FERROVEL_MEMBER(S, staleAliasNames),
                                 FERROVEL_MEMBER(S, mountTable), FERROVEL_MEMBER(S, background),
                                 FERROVEL_MEMBER(S, main))});
        }
        const auto lockLogin = LockLoginPaneModel::installedServices(engine);
        EXPECT_TRUE(lockLogin) << "the Lock & Login pane's services were not installed";
        if (lockLogin) {
            using S = LockLoginPaneModel::Services;
            feeds.push_back({"LockLoginPane.services",
                             testsupport::emptyMembers(*lockLogin, FERROVEL_MEMBER(S, source),
                                                       FERROVEL_MEMBER(S, mainQueue), FERROVEL_MEMBER(S, locale),
                                                       FERROVEL_MEMBER(S, displayName))});
        }
        const OnboardingViewModel* onboarding =
            delegate->windows() ? delegate->windows()->onboardingModel() : nullptr;
        EXPECT_TRUE(onboarding) << "the onboarding window's model was not made";
        if (onboarding) {
            using S = OnboardingViewModel::Services;
            feeds.push_back({"Onboarding.services",
                             testsupport::emptyMembers(
                                 onboarding->services(), FERROVEL_MEMBER(S, mainQueue), FERROVEL_MEMBER(S, activation),
                                 FERROVEL_MEMBER(S, workspace), FERROVEL_MEMBER(S, eventSystem),
                                 FERROVEL_MEMBER(S, relaunch), FERROVEL_MEMBER(S, openMenuBarApp))});
        }
        return feeds;
    }
};

}  // namespace

TEST_F(ProductionFeeds, NoFeedLeavesAnOperationOrInputEmptyButThoseOmittedOnPurpose) {
    std::vector<std::string> faults;
    for (const FeedReading& reading : readFeeds())
        for (const std::string& member : reading.empty)
            if (unsetOnPurposeReason(reading.feed, member).empty())
                faults.push_back(reading.feed + "." + member);
    EXPECT_EQ(faults, std::vector<std::string>{}) << "empty without a reason on the list of omissions";
}

// An omission the feed no longer makes is struck from the list, so the list says what the program does.
TEST_F(ProductionFeeds, EveryListedOmissionIsOneAFeedStillMakes) {
    const std::vector<FeedReading> feeds = readFeeds();
    for (const UnsetOnPurpose& entry : unsetOnPurpose()) {
        SCOPED_TRACE(std::string(entry.feed) + "." + std::string(entry.member));
        EXPECT_FALSE(entry.reason.empty());
        const auto feed = std::find_if(feeds.begin(), feeds.end(),
                                       [&](const FeedReading& reading) { return reading.feed == entry.feed; });
        ASSERT_NE(feed, feeds.end()) << "no such feed";
        EXPECT_NE(std::find(feed->empty.begin(), feed->empty.end(), entry.member), feed->empty.end())
            << "the feed sets it now";
    }
}
