// Every feed that hands a view its operations, built the way the running program builds it (the
// delegate over the test environment, with a stand-in for each live piece the program's main gives),
// leaves no operation or input empty but those the list of deliberate omissions names: the panel, the
// Settings panes, the onboarding window, the notch drop panel and notices, and the prompts (the crash
// report, another Mac's request to pair, the question before a quit).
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
#include "FerrovelApp/Design/ConfirmationWindowPresenter.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Diagnostics/CrashReportPromptViewModel.h"
#include "FerrovelApp/Diagnostics/CrashReportPromptWindow.h"
#include "FerrovelApp/DragDetection/SharedDragObjects.h"
#include "FerrovelApp/LoginScreen/QuitConfirmationPresenter.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartWatch.h"
#include "FerrovelApp/Notch/LiveNotchDropDesktop.h"
#include "FerrovelApp/Notch/NotchDropCoordinator.h"
#include "FerrovelApp/Notch/NotchDropPanelController.h"
#include "FerrovelApp/NotchHUD/NotchHUD.h"
#include "FerrovelApp/Onboarding/OnboardingViewModel.h"
#include "FerrovelApp/Pairing/ConnectionRequestPresenter.h"
#include "FerrovelApp/Panel/MenuBarPanelFeed.h"
#include "FerrovelApp/Panel/MenuBarPanelModel.h"
#include "FerrovelApp/QuickShare/QuickShareSettingsSectionModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/LockLoginPaneModel.h"
#include "FerrovelApp/SettingsWindow/NetworkPaneModel.h"
#include "FerrovelApp/SettingsWindow/SharingPaneModel.h"
#include "FerrovelApp/Shell/LoginItem.h"
#include "FerrovelApp/Shell/UnsetOnPurpose.h"
#include "FerrovelApp/Transfers/DesktopTransferNotifier.h"
#include "FerrovelApp/tests/PreLoginRig.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/Pasteboard.h"
#include "platform/AppKit/Workspace.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/UserNotifications.h"
#include "platform/Network/WiFiRadio.h"
#include "testsupport/EmptyFields.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;

namespace {

// One feed's empty members, by the feed's name.
struct FeedReading {
    // The key both tests look up in the list of omissions, so its spelling here and there must
    // agree exactly.
    std::string feed;
    // A feed with nothing empty still gets a reading with this list empty; otherwise the second
    // test could not tell a feed that is complete from one that was never read.
    std::vector<std::string> empty;
};

// The program's delegate, launched with everything main gives it, its panel shown once and its
// Settings window opened once (the panes' services are installed with it).
struct ProductionFeeds : testing::Test {
    // Later members are initialised from this environment's queues, so it has to stay declared
    // ahead of them.
    platform::TestEnvironment test = platform::makeTestEnvironment();
    prelogintest::PreLoginRig loginRig;
    // The autostart, staging and diagnostics paths given to the delegate all lie under this
    // folder, apart from the user's own.
    testsupport::TemporaryFolder home{"ferrovel-feeds"};
    Appearance appearance{nullptr};
    // Declared before the confirmations and the notch notices' maker, whose initialisers below
    // both take it.
    QQmlEngine engine;
    std::shared_ptr<platform::InMemoryStatusBar> bar = std::make_shared<platform::InMemoryStatusBar>();
    std::shared_ptr<platform::Application> application =
        std::make_shared<platform::Application>([] {}, [] { return false; });
    // As main's: floating questions ask in alert windows of their own.
    ConfirmationWindowPresenter confirmations{[this] { application->activate(); },
                                              ConfirmationWindowPresenter::alertWindows(engine)};
    // The notch drop zone's desktop pieces as the model was given them.
    std::shared_ptr<NotchDropDesktop> notchDesktop;
    // The maker of notch notices main gives the model.
    std::function<std::shared_ptr<NotchHUDPresenting>()> notchHUDMaker =
        NotchHUD::maker(engine, test.queues->mainQueue(), [] { return false; });
    // Declared last so that its reference is dropped first: the delegate was handed the addresses
    // of the engine, the appearance and the confirmations, which must still exist while it goes.
    std::shared_ptr<AppDelegate> delegate;

    // Does the whole launch in the constructor, so each test starts from a delegate of its own.
    // The windows and prompts are opened here as well, because readFeeds only looks at pieces and
    // does not open them.
    ProductionFeeds() {
        DesignModule::install(engine, appearance);
        DesignModule::installDefaults(engine, *test.defaults);
        DesignModule::installConfirmations(engine, confirmations, test.queues->mainQueue());
        SettingsDefaults::registerInto(*test.defaults);
        AppDelegate::Dependencies deps;
        // The queues, clock and events in this environment come from the same test object the
        // fixture settles, so work the delegate queues there runs when settle is called and not on
        // its own.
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
        // The rig belongs to the fixture and is reached through this, so the maker must not be
        // called once the fixture is gone.
        deps.makeLoginScreen = [this] { return loginRig.make(); };
        deps.relaunch = [] {};
        deps.wifiRadio = std::make_shared<platform::InMemoryWiFiRadio>();
        deps.confirmations = &confirmations;
        deps.restartNotices = std::make_shared<InertRestartNoticeSource>();
        deps.modelOptions.viewEngine = &engine;
        deps.modelOptions.pasteboard = std::make_shared<platform::InMemoryPasteboard>();
        deps.modelOptions.reduceMotion = [] { return false; };
        deps.modelOptions.makeNotchHUD = notchHUDMaker;
        deps.modelOptions.dragObjects = SharedDragObjects::make();
        {
            // All the parts are set before the move into the maker; anything assigned to this
            // local after that would not reach the desktop.
            LiveNotchDropDesktop::Parts notch;
            notch.queues = test.queues;
            notch.clock = test.clock;
            notch.events = test.events;
            notch.dragPasteboard = test.dragSelection;
            notch.viewEngine = &engine;
            notch.reduceMotion = [] { return false; };
            notch.files = std::make_shared<platform::PosixFileCalls>();
            // The staging path is worked out once here and held by value, so this lambda does not
            // refer back to the fixture.
            auto notchMaker = LiveNotchDropDesktop::maker(std::move(notch),
                                                          [path = home.path() / "staging"] { return path; });
            // Wraps the real maker to keep a second reference to the desktop it returns, which
            // readNotch reads later. The maker is copied into the lambda, while the result goes
            // into the fixture's member; a second call would replace the first desktop there.
            deps.modelOptions.makeNotchDropDesktop = [this, notchMaker](
                                                         const SharedDragObjects& shared,
                                                         const std::shared_ptr<IncomingDropMount>& drops) {
                notchDesktop = notchMaker(shared, drops);
                return notchDesktop;
            };
        }
        deps.modelOptions.localizedHostName = [] { return std::optional<std::string>("Here"); };
        // The same centre the delegate got above, so a notice posted by either side is posted
        // where the other can observe it.
        deps.modelOptions.notifications = deps.notifications;
        deps.modelOptions.workspace = std::make_shared<platform::InMemoryWorkspace>();
        deps.modelOptions.transferNotifier = DesktopTransferNotifier::make(
            {std::make_shared<platform::RecordingNotificationCenter>(), [] { return true; }, [] { return 0.0; },
             test.queues->mainQueue()});
        DiagnosticsRuntime::Dependencies diagnostics;
        // Like the staging path, the folder is captured by value and handed out as a copy on each
        // call.
        diagnostics.diagnosticsFolder = [path = home.path() / "diagnostics"] { return path; };
        deps.diagnostics = std::move(diagnostics);
        // The dependencies are moved in, so deps must not be read after this. What the tests need
        // later is kept in the fixture's own members or asked of the delegate.
        delegate = AppDelegate::make(std::move(deps));
        delegate->applicationDidFinishLaunching();
        // Work queued by the launch runs now, so the check for the status item below sees the
        // state the launch ends in.
        settle();
        // A missing controller is passed over here so the constructor can finish; readFeeds then
        // reports it as a failure with a message.
        if (delegate->statusItemController())
            delegate->statusItemController()->showPanel();
        // The windows and prompts are opened one after another with no settling between them;
        // whatever they queue runs together in the settle at the end.
        delegate->showSettingsWindow();
        delegate->showOnboardingWindow();
        // The prompts: the crash report's (as "Report a Bug…" opens it) and the question before a quit.
        delegate->presentCrashPrompt(std::nullopt);
        // Called for its effect, with the result dropped: the presenter is asked for before the
        // last settle, so anything it queues runs before the feeds are read.
        delegate->quitConfirmationPresenter();
        settle();
    }
    // Tears the delegate down while every member of the fixture still exists, then runs what the
    // teardown queued. Left to the members' own destruction, queued work could run late or not at
    // all, after objects it refers to had gone.
    ~ProductionFeeds() override {
        delegate->tearDown();
        settle();
    }
    void settle() {
        // Objects given to deleteLater outside a running event loop are not deleted by ordinary
        // event processing, so their deletion is sent explicitly, for all receivers. Other kinds
        // of posted Qt events are left waiting.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Comes after the deletions, so an object that this queued work releases with deleteLater
        // stays until the next settle.
        test.queues->runUntilIdle();
    }

    // What each feed left empty, read from the pieces the delegate built.
    std::vector<FeedReading> readFeeds() {
        // A piece that may be missing is first expected and then read only if present, so one
        // absence fails the test without hiding the feeds after it. ASSERT macros cannot be used
        // here: they return without a value, which a function returning a vector does not allow.
        std::vector<FeedReading> feeds;
        const auto& controller = delegate->statusItemController();
        // One expectation covers the controller, its model and its feed, but the two are read in
        // separate blocks below, so a panel without a feed still has its operations checked.
        EXPECT_TRUE(controller && controller->panelModel() && controller->panelFeed()) << "the panel was not built";
        if (controller && controller->panelModel()) {
            using Ops = MenuBarPanelModel::Operations;
            // The first string names the feed and the call gives the names of its empty members.
            // If pair were empty, the first test would report it as
            // "MenuBarPanel.operations.pair", unless the list gives a reason.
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
            // Kept apart from the operations under a name of its own, because some members, such
            // as terminate and showSettingsWindow, occur in both and may be set in one and empty
            // in the other.
            feeds.push_back({"MenuBarPanel.feed",
                             testsupport::emptyMembers(
                                 controller->panelFeed()->dependencies(), FERROVEL_MEMBER(Deps, pairing),
                                 FERROVEL_MEMBER(Deps, updateController), FERROVEL_MEMBER(Deps, eventSystem),
                                 FERROVEL_MEMBER(Deps, notifications), FERROVEL_MEMBER(Deps, terminate),
                                 FERROVEL_MEMBER(Deps, showSettingsWindow), FERROVEL_MEMBER(Deps, visibleScreenHeight),
                                 FERROVEL_MEMBER(Deps, workspace), FERROVEL_MEMBER(Deps, mainQueue),
                                 FERROVEL_MEMBER(Deps, loginScreen))});
        }
        // Pane services are looked up by engine, and this is the engine the delegate was given as
        // its view engine. They are there only because the constructor opened the Settings window.
        const auto general = GeneralPaneModel::installedServices(engine);
        EXPECT_TRUE(general) << "the General pane's services were not installed";
        // Without services no reading is added, so besides the failure above, any listed omission
        // for this feed fails in the second test as "no such feed".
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
        // A section with services of its own, so it has its own feed name; an omission listed
        // under "SharingPane.services" does not cover it.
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
        // Missing windows and a missing onboarding model both end as null here, so the one
        // expectation below covers the two cases.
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
        // Both helpers append to the same vector, which lets the tests treat panel, pane, notch
        // and prompt readings alike.
        readNotch(feeds);
        readPrompts(feeds);
        return feeds;
    }

    // The notch drop zone (its coordinator's dependencies, the desktop pieces and the panel's) and the
    // notch notices the model's maker makes.
    void readNotch(std::vector<FeedReading>& feeds) {
        const std::shared_ptr<NotchDropCoordinator>& coordinator = delegate->pairing()->notchDrop();
        // The desktop comes from the fixture's wrapped maker and the coordinator from the
        // delegate; either can be missing alone, so each is tested again before it is read.
        EXPECT_TRUE(notchDesktop && coordinator) << "the notch drop zone was not made";
        if (coordinator) {
            using D = NotchDropCoordinator::Dependencies;
            // Held in a local and not pushed at once, because two more names may be added to its
            // empty list first.
            FeedReading reading{
                "NotchDrop.dependencies",
                testsupport::emptyMembers(coordinator->dependencies(), FERROVEL_MEMBER(D, peerAvailability),
                                          FERROVEL_MEMBER(D, sendBulk), FERROVEL_MEMBER(D, sendControl),
                                          FERROVEL_MEMBER(D, cancelBulk), FERROVEL_MEMBER(D, beginTransfer),
                                          FERROVEL_MEMBER(D, schedule), FERROVEL_MEMBER(D, screenAtPoint),
                                          FERROVEL_MEMBER(D, makePasteboardReader),
                                          FERROVEL_MEMBER(D, crossedDropScreen),
                                          FERROVEL_MEMBER(D, primaryScreenHeight))};
            // The two the model sets on the coordinator itself.
            if (!coordinator->onCancelClipboardPulls)
                reading.empty.emplace_back("onCancelClipboardPulls");
            // These callbacks are members of the coordinator and not of its dependencies, so
            // emptyMembers does not see them. Their names are written out as text and must match
            // the list of omissions if they are ever put on it.
            if (!coordinator->onStateChanged)
                reading.empty.emplace_back("onStateChanged");
            // The move comes last, since a name added to the local afterwards would not reach the
            // vector.
            feeds.push_back(std::move(reading));
        }
        if (notchDesktop) {
            using D = NotchDropDesktop;
            // Four of these, screenAtPoint among them, are also members of the coordinator's
            // dependencies. Checking both ends shows where one was lost: set here but empty there,
            // it appears under "NotchDrop.dependencies" alone.
            feeds.push_back(
                {"NotchDrop.desktop",
                 testsupport::emptyMembers(
                     *notchDesktop, FERROVEL_MEMBER(D, monitor), FERROVEL_MEMBER(D, panel),
                     FERROVEL_MEMBER(D, materializer), FERROVEL_MEMBER(D, screenAtPoint),
                     FERROVEL_MEMBER(D, makePasteboardReader), FERROVEL_MEMBER(D, crossedDropScreen),
                     FERROVEL_MEMBER(D, primaryScreenHeight))});
            // The parts can be read only from the concrete controller. The cast gives null both
            // for another kind of panel and for no panel at all, and the expectation fails for
            // either.
            const auto panel = std::dynamic_pointer_cast<NotchDropPanelController>(notchDesktop->panel);
            EXPECT_TRUE(panel) << "the notch panel is not the live controller";
            if (panel) {
                using P = NotchDropPanelController::Parts;
                feeds.push_back(
                    {"NotchDrop.panel", testsupport::emptyMembers(panel->parts(), FERROVEL_MEMBER(P, queues),
                                                                  FERROVEL_MEMBER(P, makeSurface),
                                                                  FERROVEL_MEMBER(P, reduceMotion),
                                                                  FERROVEL_MEMBER(P, measure))});
            }
        }
        // Calls the very maker the delegate was given, so the parts read are those the program's
        // notices are built from. The cast gives null if the maker returns nothing or another kind
        // of notice.
        const auto hud = std::dynamic_pointer_cast<NotchHUD>(notchHUDMaker());
        EXPECT_TRUE(hud) << "the notch notices' maker made no live notice";
        if (hud) {
            using P = NotchHUD::Parts;
            feeds.push_back(
                {"NotchHUD.parts",
                 testsupport::emptyMembers(hud->parts(), FERROVEL_MEMBER(P, mainQueue),
                                           FERROVEL_MEMBER(P, targetScreen), FERROVEL_MEMBER(P, measureRow),
                                           FERROVEL_MEMBER(P, reduceMotion), FERROVEL_MEMBER(P, makePanel))});
        }
    }

    // The crash report prompt (its window's and its model's), another Mac's request to pair, the
    // question before a quit and the restart watch it asks about.
    void readPrompts(std::vector<FeedReading>& feeds) {
        // A plain pointer that this function does not own, there because the constructor presented
        // the prompt. Window and model are expected together but read apart, so a window without a
        // model still has its dependencies checked.
        CrashReportPromptWindow* crash = delegate->crashPrompt();
        EXPECT_TRUE(crash && crash->model()) << "the crash report prompt did not open";
        if (crash) {
            using D = CrashReportPromptWindow::Dependencies;
            feeds.push_back(
                {"CrashPrompt.window",
                 testsupport::emptyMembers(crash->dependencies(), FERROVEL_MEMBER(D, engine),
                                           FERROVEL_MEMBER(D, runtime), FERROVEL_MEMBER(D, defaults),
                                           FERROVEL_MEMBER(D, notifications), FERROVEL_MEMBER(D, mainQueue),
                                           FERROVEL_MEMBER(D, worker), FERROVEL_MEMBER(D, activate))});
        }
        if (crash && crash->model()) {
            using D = CrashReportPromptViewModel::Dependencies;
            // The main queue and the worker are checked again here although the window has them
            // too, because the window may hold them and still not have passed them to its model.
            feeds.push_back(
                {"CrashPrompt.model",
                 testsupport::emptyMembers(crash->model()->dependencies(), FERROVEL_MEMBER(D, mainQueue),
                                           FERROVEL_MEMBER(D, worker), FERROVEL_MEMBER(D, asSent),
                                           FERROVEL_MEMBER(D, hasReportAddress), FERROVEL_MEMBER(D, onSend),
                                           FERROVEL_MEMBER(D, onNotNow), FERROVEL_MEMBER(D, onNever))});
        }
        // Nothing in the fixture asks for this presenter to be made, so a null here means the
        // launch itself did not make it.
        const auto& requests = delegate->connectionRequests();
        EXPECT_TRUE(requests) << "the pairing request presenter was not made";
        if (requests) {
            using D = ConnectionRequestPresenter::Dependencies;
            feeds.push_back(
                {"PairingRequest.presenter",
                 testsupport::emptyMembers(requests->dependencies(), FERROVEL_MEMBER(D, pairing),
                                           FERROVEL_MEMBER(D, windows), FERROVEL_MEMBER(D, announcer),
                                           FERROVEL_MEMBER(D, mainQueue), FERROVEL_MEMBER(D, clock))});
        }
        {
            using D = QuitConfirmationPresenter::Dependencies;
            // The accessor returns a reference, so unlike its neighbours this block has no null
            // case to guard. The watch named among these members is read on its own below.
            feeds.push_back({"QuitPrompt.presenter",
                             testsupport::emptyMembers(
                                 delegate->quitConfirmationPresenter().dependencies(),
                                 FERROVEL_MEMBER(D, quitConfirmation), FERROVEL_MEMBER(D, application),
                                 FERROVEL_MEMBER(D, confirmations), FERROVEL_MEMBER(D, mainQueue),
                                 FERROVEL_MEMBER(D, loginScreen), FERROVEL_MEMBER(D, restartWatch))});
        }
        // The quit prompt's check shows only whether it was given a watch; here the watch's own
        // inputs are looked at.
        const auto& watch = delegate->restartWatch();
        EXPECT_TRUE(watch) << "the restart watch was not made";
        if (watch) {
            using D = RemoteLoginRestartWatch::Dependencies;
            // Members such as application and mainQueue occur in several feeds, which is why an
            // omission is listed by feed and member together and not by member alone.
            feeds.push_back(
                {"RestartWatch.dependencies",
                 testsupport::emptyMembers(
                     watch->dependencies(), FERROVEL_MEMBER(D, quitConfirmation), FERROVEL_MEMBER(D, notices),
                     FERROVEL_MEMBER(D, mainQueue), FERROVEL_MEMBER(D, clock),
                     FERROVEL_MEMBER(D, application), FERROVEL_MEMBER(D, loginScreenReady),
                     FERROVEL_MEMBER(D, fileVaultOn), FERROVEL_MEMBER(D, countUserWindows),
                     FERROVEL_MEMBER(D, log), FERROVEL_MEMBER(D, userID))});
        }
    }
};

}  // namespace

// Reads every feed and keeps the empty members for which the list gives no reason. An operation
// left out by accident therefore fails here, and one left out deliberately passes once it is
// listed with its reason.
TEST_F(ProductionFeeds, NoFeedLeavesAnOperationOrInputEmptyButThoseOmittedOnPurpose) {
    // Faults are gathered before anything is asserted, so one run names them all and does not stop
    // at the first.
    std::vector<std::string> faults;
    // The vector readFeeds returns lives until the loop ends, so the references into it stay valid
    // in both loops.
    for (const FeedReading& reading : readFeeds())
        for (const std::string& member : reading.empty)
            if (unsetOnPurposeReason(reading.feed, member).empty())
                faults.push_back(reading.feed + "." + member);
    // Comparing with an empty vector, and not just testing for emptiness, makes the failure print
    // the names gathered.
    EXPECT_EQ(faults, std::vector<std::string>{}) << "empty without a reason on the list of omissions";
}

// An omission the feed no longer makes is struck from the list, so the list says what the program does.
TEST_F(ProductionFeeds, EveryListedOmissionIsOneAFeedStillMakes) {
    // Read once and kept for the whole loop, since the iterators below point into this vector.
    const std::vector<FeedReading> feeds = readFeeds();
    for (const UnsetOnPurpose& entry : unsetOnPurpose()) {
        // The checks below do not say which entry they belong to, so the trace adds its feed and
        // member to any failure.
        SCOPED_TRACE(std::string(entry.feed) + "." + std::string(entry.member));
        // The first test takes an empty reason to mean the omission is not allowed, so an entry
        // without one would excuse nothing.
        EXPECT_FALSE(entry.reason.empty());
        // Each feed name is pushed once by readFeeds, so the first match is the only one.
        const auto feed = std::find_if(feeds.begin(), feeds.end(),
                                       [&](const FeedReading& reading) { return reading.feed == entry.feed; });
        // An assertion that ends the test, because the next check reads through the iterator and
        // end() must not be dereferenced. Entries after an unknown feed are then not looked at.
        ASSERT_NE(feed, feeds.end()) << "no such feed";
        // Only expected, so one outdated entry does not keep the rest of the list from being
        // checked. A member that is misspelled on the list fails here as well, since it is never
        // among the empty names.
        EXPECT_NE(std::find(feed->empty.begin(), feed->empty.end(), entry.member), feed->empty.end())
            << "the feed sets it now";
    }
}
