/*
 * Drives the application from launch to teardown: the launch runs a fixed series of named steps
 * that build the shared model and hang the status item, pairing prompts, diagnostics and observers
 * on it. Windows, pane services, the quit presenter and the crash prompt are built lazily, on
 * first need. Work arriving from other threads or from callbacks is hopped onto the main queue,
 * where it locks a weak reference to the delegate and does nothing once that is gone. Much of the
 * state is captured when an object is built, so the model has to exist before the windows, the
 * diagnostics runtime and the quit presenter are made. Teardown releases users before what they
 * point at.
 */
#include "Ferrovel/AppDelegate.h"

#include <stdexcept>

#include <unistd.h>

#include <QGuiApplication>
#include <QWindow>

#include "Ferrovel/LivePermissions.h"

#include "FerrovelApp/Clipboard/ClipboardPullStore.h"
#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Diagnostics/CrashReportPromptWindow.h"
#include "FerrovelApp/Diagnostics/LastSentReportStore.h"
#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "FerrovelApp/LoginScreen/QuitConfirmation.h"
#include "FerrovelApp/LoginScreen/QuitConfirmationPresenter.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartWatch.h"
#include "FerrovelApp/Model/BundleVersion.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Onboarding/OnboardingViewModel.h"
#include "FerrovelApp/Pairing/ConnectionRequestPresenter.h"
#include "FerrovelApp/Pairing/ConnectionRequestWindow.h"
#include "FerrovelApp/Settings/AppAppearanceSetting.h"
#include "FerrovelApp/Settings/InterfaceLanguage.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/AboutPaneModel.h"
#include "FerrovelApp/SettingsWindow/ControlEdgesPaneModel.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/LockLoginPaneModel.h"
#include "FerrovelApp/SettingsWindow/NetworkPaneModel.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/SettingsWindow/SharingPaneModel.h"
#include "FerrovelApp/QuickShare/QuickShareSettingsSectionModel.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "platform/Foundation/PrivateFolder.h"
#include "FerrovelApp/Shell/FolderChooser.h"
#include "FerrovelApp/Shell/MenuBarPanelActions.h"
#include "FerrovelApp/Shell/UpdateController.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"
#include "FerrovelApp/Transfers/TransferNotifier.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"

namespace ferrovel {

// The constructor is private, so std::make_shared cannot reach it and the object is allocated
// here. Ownership by a shared_ptr also has to exist before weak_from_this() gives a usable
// pointer, which is why the launch work waits for applicationDidFinishLaunching instead of running
// in the constructor.
std::shared_ptr<AppDelegate> AppDelegate::make(Dependencies dependencies) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(dependencies)));
}

// The main queue is read from deps_, not from the parameter, because the parameter has already
// been moved from. This relies on deps_ being declared before mainQueue_ in the class, since
// members are initialised in declaration order.
AppDelegate::AppDelegate(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      mainQueue_(deps_.environment.queues->mainQueue()),
      quitConfirmation_(std::make_shared<QuitConfirmation>()) {}

// By the time this runs the weak references handed out have expired, so a block still waiting on
// the main queue locks null and returns. A tearDown made earlier does no harm, because each of its
// steps tolerates an empty member.
AppDelegate::~AppDelegate() {
    tearDown();
}

void AppDelegate::step(std::string_view name) {
    log_.debug("step: {}", name);
    if (deps_.trace)
        deps_.trace(name);
}

// A null status bar counts as having a tray, so only a bar that itself reports none gives false.
// Each false answer logs a notice, so call this where the answer decides something.
bool AppDelegate::hasTray() const {
    const bool tray = !deps_.statusBar || deps_.statusBar->hasTray();
    if (!tray)
        log_.notice("no system tray on this desktop: the Settings window opens in place of the icon");
    return tray;
}

bool AppDelegate::showMenuBarIcon() const {
    return deps_.environment.defaults->boolForKey(SettingsKey::showMenuBarIcon);
}

void AppDelegate::applicationDidFinishLaunching() {
    // The closures below outlive this call, in queues, observers and hooks. Holding the delegate
    // strongly in them would keep it alive through objects it owns itself, so each one locks this
    // weak pointer when it runs.
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform::DefaultsStore& defaults = *deps_.environment.defaults;
    // The single-instance guard ran in main, before the application and its threads existed.
    step("installCrashLastWords");
    if (deps_.installCrashLastWords)
        deps_.installCrashLastWords();
    step("installReturnToMenuBarHook");
    // A released restart hold that leaves no window open: the status item is made sure to show.
    quitConfirmation_->setOnReturnedToMenuBar([weak, queue = mainQueue_] {
        // The hook may fire in the middle of a quit decision, so nothing is touched inline. The
        // reassert queues once more itself, which puts the real work two main-queue turns after
        // the hook.
        queue->async([weak] {
            if (const auto self = weak.lock())
                self->scheduleStatusItemReassert();
        });
    });
    step("retireLegacyKeepaliveAgent");
    if (deps_.loginItem)
        deps_.loginItem->retireLegacyKeepaliveAgentIfNeeded();
    // Nothing here ends an idle application on its own, so there is no automatic termination to turn off.
    step("registerSettingsDefaults");
    // The defaults are registered before the launch reads the icon and appearance settings further
    // down. Moving this step below those reads would let them see a store without the registered
    // values.
    SettingsDefaults::registerInto(defaults);
    step("reclaimAbandonedClipboardPulls");
    reclaimAbandonedClipboardPulls();
    // Notifications are shown by the desktop whether or not the application is in front: no banner
    // delegate is needed.
    step("makeUpdateController");
    // The distribution updates the program, so the controller is built inert.
    updateController_ = std::make_shared<UpdateController>(
        true, UpdateController::Dependencies{deps_.environment.defaults, deps_.environment.clock, mainQueue_,
                                             nullptr, [quit = quitConfirmation_] { quit->noteUpdateRelaunchPending(); }});
    step("makePairing");
    // A login-screen model already present in the options wins over the factory. Either way the
    // result is kept in modelOptions, which is where the central model, the status item, the panes
    // and the quit presenter all take it from, so they share one instance.
    if (!deps_.modelOptions.preLogin && deps_.makeLoginScreen)
        deps_.modelOptions.preLogin = deps_.makeLoginScreen();
    if (const auto& loginScreen = deps_.modelOptions.preLogin)
        loginScreen->setQuitConfirmation(quitConfirmation_);
    {
        RemoteLoginRestartWatch::Dependencies watch;
        watch.quitConfirmation = quitConfirmation_;
        watch.notices = deps_.restartNotices;
        watch.mainQueue = mainQueue_;
        watch.clock = deps_.environment.clock;
        watch.application = deps_.application;
        // With no login-screen model this weak pointer is empty from the start. The closures below
        // then report not ready, an unknown FileVault state (nullopt, not false), and drop their
        // log lines.
        const std::weak_ptr<PreLoginModel> loginScreen = deps_.modelOptions.preLogin;
        watch.loginScreenReady = [loginScreen] {
            const auto model = loginScreen.lock();
            return model && model->loginScreenReadiness() == LoginScreenState::ready;
        };
        watch.fileVaultOn = [loginScreen]() -> std::optional<bool> {
            const auto model = loginScreen.lock();
            return model ? model->fileVaultOn() : std::nullopt;
        };
        watch.countUserWindows = &AppDelegate::userWindowCount;
        watch.log = [loginScreen](const std::string& line) {
            if (const auto model = loginScreen.lock())
                model->log("restart", line);
        };
        watch.userID = std::to_string(::getuid());
        restartWatch_ = RemoteLoginRestartWatch::make(std::move(watch));
        // The watch has to be in the options before PairingViewModel::make is given them a few
        // lines down.
        deps_.modelOptions.restartWatch = restartWatch_;
    }
    if (!deps_.modelOptions.application)
        deps_.modelOptions.application = deps_.application;
    // Most of what follows depends on pairing_: installStatusItemIfNeeded refuses to build without
    // it, the connection requests are made from it, and diagnostics takes its pin store from it.
    pairing_ = PairingViewModel::make(deps_.environment, deps_.machineID, deps_.modelOptions);
    connectionRequests_ = ConnectionRequestPresenter::make(
        {pairing_,
         deps_.viewEngine ? std::make_shared<QuickConnectionRequestWindows>(*deps_.viewEngine) : nullptr,
         std::make_shared<LiveAccessibilityAnnouncer>(), mainQueue_, deps_.environment.clock});
    connectionRequests_->start();
    step("applyAppearance");
    if (deps_.appearance)
        deps_.appearance->applySetting(QString::fromStdString(AppAppearanceSetting::currentText(defaults)));
    step("enqueueStatusItemInstall");
    // Queued rather than called, so the item is built once the main queue runs. The window
    // openings further down are queued after it and therefore find the item already there.
    mainQueue_->async([weak] {
        if (const auto self = weak.lock())
            self->installStatusItemIfNeeded();
    });
    step("recordShowMenuBarIcon");
    // Recorded before the defaults observer is registered. An empty optional equals neither true
    // nor false, so without this the first change to some unrelated key would look like a change
    // of the icon setting.
    lastAppliedShowMenuBarIcon_ = showMenuBarIcon();
    step("observeNotifications");
    // Both may arrive on any thread: each only starts its work on the main queue.
    defaultsObservation_ = defaults.observeAll([weak, queue = mainQueue_](const std::string&) {
        queue->async([weak] {
            if (const auto self = weak.lock())
                self->handleDefaultsChanged();
        });
    });
    if (deps_.notifications)
        resetObserver_ = deps_.notifications->addObserver(ferrovelResetMenuBarIcon,
                                                          [weak, queue = mainQueue_](const std::string&) {
                                                              queue->async([weak] {
                                                                  if (const auto self = weak.lock())
                                                                      self->handleResetMenuBarIcon();
                                                              });
                                                          });
    step("openFirstWindow");
    // Both run after the status item's install, queued above.
    if (OnboardingGate(deps_.environment.defaults).shouldAutoShow())
        mainQueue_->async([weak] {
            // Onboarding takes precedence over the Settings window. Once it no longer needs
            // showing, a hidden icon or a desktop without a tray opens Settings; with the icon on
            // and a tray present no window opens. The tray is asked about only when the icon is
            // wanted, so a user who hid it gets no notice in the log.
            if (const auto self = weak.lock())
                self->showOnboardingWindow();
        });
    else if (!showMenuBarIcon() || !hasTray())
        // A desktop without a tray shows no icon, as if it were hidden.
        mainQueue_->async([weak] {
            if (const auto self = weak.lock())
                self->showSettingsWindow();
        });
    step("startDiagnostics");
    // This is the first use of diagnostics(), so the runtime is built here, after pairing_ exists.
    if (DiagnosticsRuntime* runtime = diagnostics()) {
        // Reported on change only: while this Mac drives or is driven, and sharing is not paused.
        pairing_->setOnControlSessionActiveChanged(
            [gate = runtime->gate()](bool active) { gate->setControlSessionActive(active); });
        // Called after the handler is set, so that the gate is already connected when the model
        // reports its activity.
        pairing_->reportControlSessionActivity();
        if (deps_.notifications)
            reportABugObserver_ = deps_.notifications->addObserver(
                ferrovelReportABug, [weak, queue = mainQueue_](const std::string&) {
                    queue->async([weak] {
                        const auto self = weak.lock();
                        // A delegate that is gone and a delegate without diagnostics both end up
                        // as a null runtime, so one test covers both.
                        if (DiagnosticsRuntime* runtime = self ? self->diagnostics() : nullptr)
                            runtime->reportABug();
                    });
                });
        // Started last, when the session gate and the bug-report observer are in place.
        runtime->startAfterLaunch();
    }
    log_.notice("Ferrovel launched (machine {})", platform::priv(deps_.machineID));
}

void AppDelegate::reclaimAbandonedClipboardPulls() {
    // Pulls cut short by a quit or a crash left partial files; nothing else ever removes them. A pull
    // folder that is a link or another user's is refused by root() and never swept.
    if (!deps_.clipboardPullRoot)
        return;
    // The sweep is optional work: an exception from finding the folder or from removing files is
    // logged and the launch goes on with its next step.
    try {
        const platform::PrivateFolder root = deps_.clipboardPullRoot();
        platform::PosixFileCalls files;
        const auto reclaimed = ClipboardPullStore::reclaimAbandonedPartials(files, root.path());
        if (reclaimed.removed > 0)
            instanceLog_.notice("reclaimed {} abandoned partial clipboard pull(s)", reclaimed.removed);
    } catch (const std::exception& error) {
        instanceLog_.error("the clipboard pull folder is not private to this user, so it is left alone: {}",
                           platform::priv(std::string(error.what())));
    }
}

// Reached from two sides, the status item's install and the building of the windows, in whichever
// order they come. The flag makes the second call a no-op, and it stays false without an engine
// because nothing was installed then.
void AppDelegate::installQuickShareViewServices() {
    if (!deps_.viewEngine || quickShareViewServicesInstalled_)
        return;
    quickShareViewServicesInstalled_ = true;
    QuickShareSectionServices quickShare;
    quickShare.chooser = std::make_shared<QtFolderChooser>();
    try {
        quickShare.home = platform::homeFolder();
    } catch (const platform::PrivateFolderError&) {
        // No home folder: the choosers open at the root and no sidebar hint is looked for.
    }
    quickShare.isProtected = [](const std::filesystem::path& folder) {
        return ReceiveDestination::isTCCProtected(folder);
    };
    quickShare.staleAliasNames = [](const std::filesystem::path& home) {
        return LegacyMountDriver::staleHomeDirectoryExportAliasNames(home.string());
    };
    quickShare.mountTable = std::make_shared<SystemMountTable>();
    quickShare.background = deps_.environment.queues->makeQueue("app.ferrovel.quickshare.sidebar-hint");
    quickShare.main = mainQueue_;
    QuickShareSettingsSectionModel::install(*deps_.viewEngine, std::move(quickShare));
}

// Safe to repeat: it returns when the setting is off, when the item exists, or before the model is
// made. The launch, the reassert, a settings change and an icon reset all call it without checking
// first.
void AppDelegate::installStatusItemIfNeeded() {
    if (!showMenuBarIcon() || statusItemController_ || !pairing_)
        return;
    // The panel's Quick Share card adds folders through the same chooser services as the Settings window.
    installQuickShareViewServices();
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    FerrovelStatusItemController::Dependencies dependencies;
    dependencies.pairing = pairing_;
    dependencies.actions = MenuBarPanelActions{[weak] {
                                                   if (const auto self = weak.lock())
                                                       self->showSettingsWindow();
                                               },
                                               [] {}};
    dependencies.updateController = updateController_;
    dependencies.statusBar = deps_.statusBar;
    dependencies.defaults = deps_.environment.defaults;
    dependencies.mainQueue = mainQueue_;
    dependencies.loginScreen = deps_.modelOptions.preLogin;
    dependencies.menuTracking = deps_.menuTracking;
    // The controller gets only a weak hold on the application, so the item's quit action does not
    // prolong the application's life and does nothing once it is gone.
    dependencies.quit = [application = std::weak_ptr<platform::Application>(deps_.application)] {
        if (const auto app = application.lock())
            app->terminate();
    };
    dependencies.iconColour = deps_.iconColour;
    // The panel's own view, made in the views' engine.
    dependencies.viewEngine = deps_.viewEngine;
    dependencies.eventSystem = deps_.environment.events;
    dependencies.notifications = deps_.notifications;
    dependencies.activation = deps_.activation;
    dependencies.clock = deps_.environment.clock;
    dependencies.seeThroughMargins = deps_.seeThroughMargins;
    dependencies.watchScreenPresses = deps_.watchScreenPresses;
    statusItemController_ = FerrovelStatusItemController::make(std::move(dependencies));
}

void AppDelegate::scheduleStatusItemReassert() {
    mainQueue_->async([weak = weak_from_this()] {
        const auto self = weak.lock();
        // The setting is read when the block runs, not when it was queued. If the user hides the
        // icon between the two, the item is neither built nor shown again.
        if (!self || !self->showMenuBarIcon())
            return;
        self->installStatusItemIfNeeded();
        if (self->statusItemController_)
            self->statusItemController_->reassertAfterActivationPolicyChange();
    });
}

// Built once, on the first window shown or reopened, and kept until tearDown. The pane services
// are installed on the engine before the AppWindows object exists, so a Settings view finds them
// when it loads. A delegate without a view engine skips those installs but still gets its
// AppWindows.
AppWindows& AppDelegate::appWindows() {
    if (!windows_) {
        AppWindows::Dependencies windows;
        windows.engine = deps_.viewEngine;
        windows.seeThroughMargins = deps_.seeThroughMargins;
        windows.application = deps_.application;
        // Only non-empty text replaces the content; otherwise the field keeps whatever
        // AppWindows::Dependencies starts with.
        if (!deps_.onboardingContent.isEmpty())
            windows.onboardingContent = deps_.onboardingContent;
        if (!deps_.settingsContent.isEmpty())
            windows.settingsContent = deps_.settingsContent;
        const std::weak_ptr<AppDelegate> weak = weak_from_this();
        windows.scheduleStatusItemReassert = [weak] {
            if (const auto self = weak.lock())
                self->scheduleStatusItemReassert();
        };
        // Completion is recorded when the window closes. The same gate is asked at launch and at
        // each reopen whether onboarding should show by itself.
        windows.onboardingClosed = [defaults = deps_.environment.defaults] {
            OnboardingGate(defaults).markCompleted();
        };
        windows.isHoldingRestartForPassword = [quit = quitConfirmation_] {
            return quit->isHoldingRestartForPassword();
        };
        // A raw pointer, captured once. Calling appWindows() before the model is made would store
        // null for as long as windows_ lives, and the model must outlive windows_, which is why
        // tearDown drops the windows first.
        windows.pairing = pairing_.get();
        windows.about = aboutPaneModel();
        if (deps_.viewEngine)
            SettingsReset::install(*deps_.viewEngine,
                                   [notifications = deps_.notifications](const std::string& name) {
                                       if (notifications)
                                           notifications->post(name);
                                   });
        // The views that list permissions (the Privacy pane) each make their model from this.
        if (deps_.viewEngine && deps_.activation && deps_.environment.events)
            PrivacyPermissions::install(*deps_.viewEngine, livePermissionModels(permissionServices()));
        if (deps_.viewEngine)
            GeneralPaneModel::install(*deps_.viewEngine, generalPaneServices());
        // The Lock & Login pane reads and drives the one login-screen model.
        if (deps_.viewEngine && deps_.modelOptions.preLogin)
            LockLoginPaneModel::install(*deps_.viewEngine,
                                        {preLoginPaneSource(deps_.modelOptions.preLogin), mainQueue_, QLocale(),
                                         [pairing = std::weak_ptr<PairingViewModel>(pairing_)](const std::string& id) {
                                             // The pane may ask for a name after the model has
                                             // been released; it then gets an empty string.
                                             const auto model = pairing.lock();
                                             return model ? model->displayName(id) : std::string();
                                         }});
        if (deps_.viewEngine) {
            SharingPaneServices sharing;
            sharing.chooser = std::make_shared<QtFolderChooser>();
            sharing.isProtected = [](const std::filesystem::path& folder) {
                return ReceiveDestination::isTCCProtected(folder);
            };
            sharing.probeWritable = [](const std::filesystem::path& folder) {
                return ReceiveDestination::probeWritable(folder);
            };
            // The same transfer notifier the model was given (a QObject when it is the desktop's).
            sharing.notifier = dynamic_cast<QObject*>(deps_.modelOptions.transferNotifier.get());
            SharingPaneModel::install(*deps_.viewEngine, std::move(sharing));

            installQuickShareViewServices();
        }
        if (deps_.viewEngine)
            NetworkPaneModel::install(*deps_.viewEngine,
                                      {deps_.wifiRadio, deps_.environment.queues->makeQueue("app.ferrovel.network.radio"),
                                       mainQueue_, {}});
        // A stored hotkey change reaches the edge-crossing driver at once.
        if (deps_.viewEngine)
            ControlEdgesPaneModel::install(
                *deps_.viewEngine,
                [](QObject* pairing) {
                    // The view passes its pairing object as a plain QObject. qobject_cast yields
                    // null for a null pointer or another type, and the change is then ignored
                    // here.
                    if (auto* model = qobject_cast<PairingViewModel*>(pairing))
                        model->applyEdgeSettings();
                },
                [](QObject* pairing, const HotkeyCombo& combo) {
                    auto* model = qobject_cast<PairingViewModel*>(pairing);
                    // Without a pairing model the combination is reported as not held elsewhere.
                    return model && model->hotkeyHeldElsewhere(combo);
                });
        windows.mainQueue = mainQueue_;
        windows.makeOnboardingModel = onboardingModelMaker();
        windows.bringToFront = deps_.bringToFront;
        windows_ = std::make_unique<AppWindows>(std::move(windows));
    }
    return *windows_;
}

// The returned pointer is borrowed: the windows keep it while aboutPane_ owns the model, so
// aboutPane_ may only be reset after windows_. The update controller is captured here, so it has
// to be made before the first call.
AboutPaneModel* AppDelegate::aboutPaneModel() {
    if (!aboutPane_) {
        AboutPaneModel::Dependencies about;
        about.updateController = updateController_;
        about.workspace = deps_.modelOptions.workspace;
        about.links = ProductLinks::compiled();
        about.shortVersion = bundleShortVersion();
        about.build = AboutPaneModel::compiledBuildNumber();
        about.acknowledgements = std::make_shared<const AcknowledgementsLoader>(
            QString::fromLatin1(AcknowledgementsLoader::resourcePath),
            deps_.environment.queues->makeQueue("app.ferrovel.about.notices"), mainQueue_);
        aboutPane_ = std::make_unique<AboutPaneModel>(std::move(about));
    }
    return aboutPane_.get();
}

LivePermissionServices AppDelegate::permissionServices() {
    const platform::Environment& environment = deps_.environment;
    // Both the Privacy pane's models and the onboarding maker call this. Keeping the queue in a
    // member means they share one serial place for Wi-Fi reads instead of each call making another
    // queue.
    if (!permissionWifiQueue_)
        permissionWifiQueue_ = environment.queues->makeQueue("app.ferrovel.permissions.wifi");
    return {environment.defaults,   environment.events,           mainQueue_,
            deps_.activation,       deps_.modelOptions.workspace, deps_.relaunch,
            deps_.serviceDirectory, deps_.desktopInput,           deps_.modelOptions.wireless,
            permissionWifiQueue_};
}

std::function<std::unique_ptr<OnboardingViewModel>(std::function<bool()>)>
AppDelegate::onboardingModelMaker() {
    const platform::Environment& environment = deps_.environment;
    // An empty function is returned rather than one that would build a model lacking its services,
    // so a caller has to test it before calling.
    if (!deps_.activation || !environment.events)
        return {};
    // A permission granted in System Settings may need a restart before this process sees it; the
    // composition root's relauncher serves onboarding and the Privacy pane alike.
    // "Open Menu-Bar App" opens the panel one turn after the onboarding window has closed.
    auto openMenuBarApp = [weak = weak_from_this(), mainQueue = mainQueue_] {
        mainQueue->async([weak] {
            const auto self = weak.lock();
            // When the icon is hidden there is no controller and nothing opens. An already visible
            // panel is left alone.
            if (self && self->statusItemController_ && !self->statusItemController_->isPanelVisible())
                self->statusItemController_->showPanel();
        });
    };
    // Capturing the reference by value copies the Environment itself, so the maker does not refer
    // back into deps_. Its only tie to the delegate is the weak pointer inside openMenuBarApp.
    return [environment, activation = deps_.activation, workspace = deps_.modelOptions.workspace,
            relaunch = deps_.relaunch, openMenuBarApp,
            services = permissionServices()](std::function<bool()> localNetworkDenied) {
        return std::make_unique<OnboardingViewModel>(
            OnboardingStep::welcome, OnboardingGate(environment.defaults),
            livePermissionChecks(services, std::move(localNetworkDenied)),
            OnboardingViewModel::Services{environment.queues->mainQueue(), activation, workspace,
                                          environment.events, relaunch, openMenuBarApp});
    };
}

// Made on first use and cached, with null meaning that no diagnostics were supplied. The supplied
// pieces are copied before the delegate fills in its own, so deps_.diagnostics stays as it was
// given.
DiagnosticsRuntime* AppDelegate::diagnostics() {
    if (diagnostics_ || !deps_.diagnostics)
        return diagnostics_.get();
    DiagnosticsRuntime::Dependencies dependencies = *deps_.diagnostics;
    dependencies.queues = deps_.environment.queues;
    dependencies.clock = deps_.environment.clock;
    dependencies.defaults = deps_.environment.defaults;
    dependencies.notifications = deps_.notifications;
    dependencies.machineID = deps_.machineID;
    if (!dependencies.localizedHostName)
        dependencies.localizedHostName = deps_.modelOptions.localizedHostName;
    // A supplied source of peers is kept. Otherwise the pin store is used, but only if pairing_
    // exists at this moment: a runtime made earlier would be cached without pinned peers. Once the
    // store is gone, the closure returns an empty list.
    if (!dependencies.pinnedPeers && pairing_)
        dependencies.pinnedPeers = [pins = std::weak_ptr<KeychainPinStore>(pairing_->pinStore())] {
            const auto store = pins.lock();
            return store ? store->load() : std::vector<PinnedPeer>{};
        };
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    diagnostics_ =
        DiagnosticsRuntime::make(std::move(dependencies), [weak](std::optional<ReportEnvelope> envelope) {
            if (const auto self = weak.lock())
                self->presentCrashPrompt(std::move(envelope));
        });
    return diagnostics_.get();
}

// One window serves every call. The first call builds it with diagnostics_ as it stands then, and
// later calls only hand over a new envelope, so a prompt first shown while gathering can be
// presented again with the finished report.
void AppDelegate::presentCrashPrompt(std::optional<ReportEnvelope> envelope) {
    if (!crashPrompt_) {
        CrashReportPromptWindow::Dependencies dependencies;
        dependencies.engine = deps_.viewEngine;
        dependencies.runtime = diagnostics_;
        dependencies.defaults = deps_.environment.defaults;
        dependencies.notifications = deps_.notifications;
        dependencies.mainQueue = mainQueue_;
        dependencies.worker = deps_.environment.queues->makeQueue("app.ferrovel.diagnostics.preview");
        dependencies.activate = [application = deps_.application] {
            if (application)
                application->activate();
        };
        crashPrompt_ = std::make_unique<CrashReportPromptWindow>(std::move(dependencies));
    }
    crashPrompt_->present(std::move(envelope));
}

GeneralPaneServices AppDelegate::generalPaneServices() const {
    GeneralPaneServices services;
    const std::weak_ptr<LoginItem> loginItem = deps_.loginItem;
    // The pane's closures hold the login item weakly. Reading a missing item simply gives false,
    // while the setter below throws, so that a change that was not made does not pass for one that
    // was.
    services.loginItemEnabled = [loginItem] {
        const auto item = loginItem.lock();
        return item && item->isEnabled();
    };
    services.setLoginItemEnabled = [loginItem](bool enabled) {
        const auto item = loginItem.lock();
        if (!item)
            throw std::runtime_error("this program has no login item");
        item->setEnabled(enabled);
    };
    services.localizedHostName = deps_.modelOptions.localizedHostName;
    // The same rule as hasTray(), where a missing bar counts as a tray, but without the log line,
    // so the pane can ask as often as it likes.
    services.hasTray = [bar = deps_.statusBar] { return !bar || bar->hasTray(); };
    services.shippedLocalizations =
        InterfaceLanguage::shippedLocalizations(InterfaceLanguage::translationsFolder);
    services.notifications = deps_.notifications;
    if (deps_.diagnostics)
        services.diagnosticsFolder = deps_.diagnostics->diagnosticsFolder;
    services.utilityQueue = deps_.environment.queues->makeQueue("app.ferrovel.general-settings.load");
    services.mainQueue = mainQueue_;
    return services;
}

void AppDelegate::showOnboardingWindow() {
    appWindows().showOnboardingWindow();
}

void AppDelegate::showSettingsWindow() {
    appWindows().showSettingsWindow();
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows, std::optional<uint32_t> startTime) {
    appWindows().reopen(hasVisibleWindows, OnboardingGate(deps_.environment.defaults).shouldAutoShow(), startTime);
    return true;
}

// Runs for a change to any key, so the value is compared with the last one applied. Going from on
// to off hides the item but keeps its controller; going back on finds the controller and only
// shows it. If the setting flips off and on again before this block runs, it reads on, matches the
// recorded value and does nothing.
void AppDelegate::handleDefaultsChanged() {
    const bool show = showMenuBarIcon();
    if (lastAppliedShowMenuBarIcon_ == show)
        return;
    lastAppliedShowMenuBarIcon_ = show;
    if (show)
        installStatusItemIfNeeded();
    if (statusItemController_)
        statusItemController_->setVisible(show);
}

// With the setting off this builds no item, though a controller kept from earlier still has its
// placement reset.
void AppDelegate::handleResetMenuBarIcon() {
    installStatusItemIfNeeded();
    if (statusItemController_)
        statusItemController_->resetPlacement();
}

int AppDelegate::userWindowCount() {
    // The restart watch calls this through a plain function pointer, possibly with no GUI
    // application present; that counts as zero windows.
    if (!QGuiApplication::instance())
        return 0;
    int count = 0;
    for (const QWindow* window : QGuiApplication::topLevelWindows())
        if (AppWindows::keepsApplicationRegular(*window))
            ++count;
    return count;
}

QuitConfirmationPresenter& AppDelegate::quitConfirmationPresenter() {
    // The model and the restart watch are captured at the first call and not refreshed, so this
    // must not be called before the launch has made them.
    if (!quitPresenter_)
        quitPresenter_ = QuitConfirmationPresenter::make(
            pairing_, {quitConfirmation_, deps_.application, deps_.confirmations, mainQueue_,
                       deps_.modelOptions.preLogin, restartWatch_});
    return *quitPresenter_;
}

platform::TerminationReply AppDelegate::applicationShouldTerminate() {
    // Before the model exists there is no session to protect and nothing to ask about.
    if (!pairing_)
        return platform::TerminationReply::now;
    // Asked first on every request: it takes the updater's note.
    if (quitConfirmation_->shouldConfirmQuit(pairing_->isBeingControlled()) ||
        quitConfirmation_->isHoldingRestartForPassword())
        return quitConfirmationPresenter().confirmTermination();
    // Reached only when no confirmation is needed. The model's answer is translated one to one:
    // for example, terminateLater becomes later, which leaves the quit pending.
    switch (pairing_->shouldTerminateApplication()) {
        case TerminateReply::terminateNow:
            return platform::TerminationReply::now;
        case TerminateReply::terminateLater:
            return platform::TerminationReply::later;
        case TerminateReply::terminateCancel:
            return platform::TerminationReply::cancel;
    }
    // Covers a value outside the three enumerators, so that every path returns a reply.
    return platform::TerminationReply::now;
}

void AppDelegate::applicationWillTerminate() {
    step("willTerminate");
    // A quit can arrive before the launch has made the model. One is made here so that the steps
    // below can run without testing for null each time.
    if (!pairing_)
        pairing_ = PairingViewModel::make(deps_.environment, deps_.machineID, deps_.modelOptions);
    // The ghost drag's items come off the drag pasteboard first.
    step("retireLocalGhostDragPasteboard");
    pairing_->retireLocalGhostDragPasteboard();
    step("announceQuitToPeers");
    pairing_->announceQuitToPeers();
    step("prepareForTermination");
    pairing_->prepareForTermination();
    step("meshApplicationWillTerminate");
    pairing_->meshApplicationWillTerminate();
    step("quickShareApplicationWillTerminate");
    pairing_->quickShareApplicationWillTerminate();
    // What the model started is stopped when it is let go (tearDown), so nothing outlives main.
    removeObservers();
}

// Runs at termination and again from tearDown. Zero marks an observer that is not registered, so
// the second pass removes nothing. Blocks already queued by an observer may still run afterwards;
// they rely on their weak reference.
void AppDelegate::removeObservers() {
    defaultsObservation_.cancel();
    if (resetObserver_ != 0 && deps_.notifications)
        deps_.notifications->removeObserver(resetObserver_);
    resetObserver_ = 0;
    if (reportABugObserver_ != 0 && deps_.notifications)
        deps_.notifications->removeObserver(reportABugObserver_);
    reportABugObserver_ = 0;
}

// Empties the members and can be called repeatedly. The order matters where raw pointers are held:
// windows_ goes before aboutPane_ and pairing_, both of which it points into. The crash prompt
// goes before the runtime it was given.
void AppDelegate::tearDown() {
    removeObservers();
    crashPrompt_.reset();
    // The callback holds the diagnostics gate. It is cleared explicitly because others may still
    // share the model after this delegate lets go of it.
    if (pairing_)
        pairing_->setOnControlSessionActiveChanged(nullptr);
    diagnostics_.reset();
    quitPresenter_.reset();
    // Stopped before the windows and the model are released, but let go only after them.
    if (restartWatch_)
        restartWatch_->stop();
    windows_.reset();
    aboutPane_.reset();
    statusItemController_.reset();
    connectionRequests_.reset();
    pairing_.reset();
    restartWatch_.reset();
    updateController_.reset();
}

}  // namespace ferrovel
