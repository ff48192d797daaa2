#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QObject>

#include "Ferrovel/LivePermissions.h"
#include "FerrovelApp/Diagnostics/DiagnosticsRuntime.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Onboarding/OnboardingGate.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/Shell/AppWindows.h"
#include "FerrovelApp/Shell/FerrovelStatusItemController.h"
#include "FerrovelApp/Shell/LoginItem.h"
#include "platform/AppKit/Application.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/MenuTracking.h"
#include "platform/AppKit/StatusBar.h"
#include "platform/Environment/Environment.h"
#include "platform/Foundation/NotificationCenter.h"
#include "platform/Foundation/PrivateFolder.h"
#include "platform/Log/Logger.h"

class QQmlEngine;

namespace ferrovel {

class Appearance;
class ConfirmationWindowPresenter;
class ConnectionRequestPresenter;
class QuitConfirmation;
class QuitConfirmationPresenter;
class RemoteLoginRestartWatch;
class RestartNoticeSource;
class OnboardingViewModel;
class UpdateController;
class AboutPaneModel;
class CrashReportPromptWindow;
namespace platform {
class WiFiRadio;
}

// The application's delegate: runs the launch in its fixed order, holds the central model and the
// status item for the life of the process, answers the quit request and does the termination work.
// Lives on the GUI thread; closures it hands out hold it weakly.
class AppDelegate final : public std::enable_shared_from_this<AppDelegate> {
public:
    struct Dependencies {
        platform::Environment environment;
        std::string machineID;
        std::shared_ptr<platform::Application> application;
        std::shared_ptr<platform::StatusBar> statusBar;
        std::shared_ptr<platform::MenuTracking> menuTracking;
        // The application's default notification centre.
        std::shared_ptr<platform::NotificationCenter> notifications;
        std::shared_ptr<LoginItem> loginItem;
        // The look the views share; none where no view is shown.
        Appearance* appearance = nullptr;
        PairingViewModel::Options modelOptions;
        // Makes the login-screen model, which the central model and the panes share; empty: none.
        std::function<std::shared_ptr<PreLoginModel>()> makeLoginScreen;
        // The private folder files pulled from peers' clipboards land in (ClipboardPullStore::root in
        // the program), swept of partial files at launch; it throws when the folder is not private to
        // this user. Empty: nothing is swept.
        std::function<platform::PrivateFolder()> clipboardPullRoot;
        // The crash capture's launch step (the process-wide handlers and the previous run's crash
        // record), run first; empty: none (a test's delegate leaves the process's signals alone).
        std::function<void()> installCrashLastWords;
        // Told the name of each launch step as it runs (tests follow the order with it); may be empty.
        std::function<void(std::string_view step)> trace;
        // The colour of the status item's icons; none: the palette's window text.
        std::function<QColor()> iconColour;
        // Tells when the application loses the focus (the menu-bar panel closes then); may be null.
        std::shared_ptr<platform::AppActivation> activation;
        // Whether windows can have see-through margins (a compositing manager runs).
        bool seeThroughMargins = true;
        // Watches presses anywhere on the screen while the menu-bar panel shows, so that one on
        // another program or the bare desktop closes it; empty: only the application's own are seen.
        std::function<std::unique_ptr<ScreenPressWatch>(std::function<void(ScreenPress)>)> watchScreenPresses;
        // Raises a window and gives it the focus through the window manager for a start made at that
        // time; empty: a reopen only shows and raises as the toolkit does.
        std::function<void(QWindow&, uint32_t startTime)> bringToFront;
        // The engine the views are made in (the shared look installed on it); none: no view is shown.
        QQmlEngine* viewEngine = nullptr;
        // The onboarding and Settings windows' content views as QML text; empty: the application's own.
        QByteArray onboardingContent;
        QByteArray settingsContent;
        // The application's one alert presenter (the quit confirmation asks through it); none: a quit
        // while driven goes ahead unasked.
        ConfirmationWindowPresenter* confirmations = nullptr;
        // Tells of confirmed and cancelled system restarts, for the restart watch; none: never told.
        std::shared_ptr<RestartNoticeSource> restartNotices;
        // Quits and opens the program again (a permission granted that needs a restart); empty: nothing.
        std::function<void()> relaunch;
        // This Mac's Wi-Fi radio, which the Network pane reads; none: the pane shows no radio.
        std::shared_ptr<platform::WiFiRadio> wifiRadio;
        // The directory discovery advertises and browses in, whose mDNS daemon the permission rows
        // check; none: not checked.
        std::shared_ptr<platform::ServiceDirectory> serviceDirectory;
        // Whether the event system is the X server's; false: it is a stand-in, and the permission rows
        // read XTEST and XInput 2 as missing.
        bool desktopInput = true;
        // The live pieces of crash and bug reporting (transport, report spool, log, the facts of this
        // machine and the diagnostics folder); the delegate adds its queues, defaults, notifications,
        // machine and pin store. None: no diagnostics.
        std::optional<DiagnosticsRuntime::Dependencies> diagnostics;
    };

    static std::shared_ptr<AppDelegate> make(Dependencies dependencies);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch, on the GUI thread, before the event loop runs.
    void applicationDidFinishLaunching();
    // The quit decision.
    platform::TerminationReply applicationShouldTerminate();
    // The work done once the application has decided to quit.
    void applicationWillTerminate();
    static constexpr bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    // Builds the status item when its setting is on and it does not exist yet.
    void installStatusItemIfNeeded();
    // One main-queue turn later, makes sure the item is really shown (after the activation policy changed).
    void scheduleStatusItemReassert();

    // The onboarding and Settings windows: focus the open one or make it (nothing opens while its
    // view is not available). Closing the last ordinary window returns the application to the menu bar.
    void showOnboardingWindow();
    void showSettingsWindow();
    // The user opened the running application again.
    // `startTime`: the display server's time of the start that asked, when it named one.
    bool applicationShouldHandleReopen(bool hasVisibleWindows, std::optional<uint32_t> startTime);
    AppWindows* windows() const { return windows_.get(); }

    // Lets go of what the launch built, in reverse order: the status item, then the model. The
    // environment's owner shuts it down afterwards.
    void tearDown();

    const std::shared_ptr<PairingViewModel>& pairing() const { return pairing_; }
    // The login-screen model; none until makePairing, or without one.
    const std::shared_ptr<PreLoginModel>& loginScreen() const { return deps_.modelOptions.preLogin; }
    // Made with the model; puts another Mac's request to pair on screen.
    const std::shared_ptr<ConnectionRequestPresenter>& connectionRequests() const {
        return connectionRequests_;
    }
    const std::shared_ptr<FerrovelStatusItemController>& statusItemController() const {
        return statusItemController_;
    }
    const std::shared_ptr<UpdateController>& updateController() const { return updateController_; }
    // The quit decisions' flags, made with the delegate and handed to what reads them.
    const std::shared_ptr<QuitConfirmation>& quitConfirmation() const { return quitConfirmation_; }
    // Made with the model; none before.
    const std::shared_ptr<RemoteLoginRestartWatch>& restartWatch() const { return restartWatch_; }
    // The diagnostics runtime, made on first use; none without diagnostics.
    DiagnosticsRuntime* diagnostics();
    // Shows the crash report prompt: gathering (none) or for the envelope.
    void presentCrashPrompt(std::optional<ReportEnvelope> envelope);
    CrashReportPromptWindow* crashPrompt() const { return crashPrompt_.get(); }
    // What asks before a quit that would end control or a held restart; made on first use.
    QuitConfirmationPresenter& quitConfirmationPresenter();
    std::optional<bool> lastAppliedShowMenuBarIcon() const { return lastAppliedShowMenuBarIcon_; }
    bool isObservingNotifications() const {
        return defaultsObservation_.isActive() || resetObserver_ != 0 || reportABugObserver_ != 0;
    }

private:
    explicit AppDelegate(Dependencies dependencies);
    // What the onboarding window's view model is made with; empty without an activation monitor or
    // an event system.
    std::function<std::unique_ptr<OnboardingViewModel>(std::function<bool()>)> onboardingModelMaker();
    // What the permission models read: the event system, the mDNS daemon and the Wi-Fi.
    LivePermissionServices permissionServices();
    AboutPaneModel* aboutPaneModel();
    void step(std::string_view name);
    // Removes the partial files of clipboard pulls an earlier run left unfinished.
    void reclaimAbandonedClipboardPulls();
    bool showMenuBarIcon() const;
    // Whether the desktop has a tray for the status item; logs a line when it has none.
    bool hasTray() const;
    void handleDefaultsChanged();
    void handleResetMenuBarIcon();
    void removeObservers();
    AppWindows& appWindows();
    // The chooser services of the Quick Share views (the Settings section and the panel's card), once.
    void installQuickShareViewServices();
    // The application's open user windows (visible, ordinary, titled, able to take the focus).
    static int userWindowCount();
    // What the Settings window's General pane reaches: the login item, the host name, the translations.
    GeneralPaneServices generalPaneServices() const;

    Dependencies deps_;
    platform::Logger log_{"app.ferrovel.app", "windows"};
    platform::Logger instanceLog_{"app.ferrovel.app", "instance"};
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    // Where the permission models read the Wi-Fi network's name, off the main queue.
    std::shared_ptr<platform::DispatchQueue> permissionWifiQueue_;
    std::shared_ptr<QuitConfirmation> quitConfirmation_;
    std::shared_ptr<UpdateController> updateController_;
    std::shared_ptr<RemoteLoginRestartWatch> restartWatch_;
    std::shared_ptr<QuitConfirmationPresenter> quitPresenter_;
    std::shared_ptr<PairingViewModel> pairing_;
    bool quickShareViewServicesInstalled_ = false;
    std::shared_ptr<ConnectionRequestPresenter> connectionRequests_;
    std::shared_ptr<FerrovelStatusItemController> statusItemController_;
    // The About pane's rules, made with the windows and let go after them.
    std::unique_ptr<AboutPaneModel> aboutPane_;
    std::unique_ptr<AppWindows> windows_;
    std::optional<bool> lastAppliedShowMenuBarIcon_;
    platform::DefaultsObservation defaultsObservation_;
    uint64_t resetObserver_ = 0;
    uint64_t reportABugObserver_ = 0;
    std::shared_ptr<DiagnosticsRuntime> diagnostics_;
    std::unique_ptr<CrashReportPromptWindow> crashPrompt_;
};

}  // namespace ferrovel
