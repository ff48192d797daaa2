// The program's composition root: everything live is made here, in order, handed down, and let go in
// the reverse order before main returns.
#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QLocale>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Ferrovel/AppRelauncher.h"
#include "Ferrovel/DisplayLossTrap.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "Ferrovel/FerrovelApplication.h"
#include "Ferrovel/GuiPlatformChoice.h"
#include "Ferrovel/ProcessThreads.h"
#include "Ferrovel/ReopenRequests.h"
#include "Ferrovel/SingleInstanceGuard.h"
#include "Ferrovel/TerminationSignals.h"
#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/ClipboardPullStore.h"
#include "FerrovelApp/Design/ApplicationIcon.h"
#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/ConfirmationWindowPresenter.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Diagnostics/CrashLastWords.h"
#include "FerrovelApp/Diagnostics/LastSentReportStore.h"
#include "FerrovelApp/DragDetection/SharedDragObjects.h"
#include "FerrovelApp/DropRouter/DropMaterializer.h"
#include "FerrovelApp/LoginScreen/LiveLoginScreen.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartPromptModel.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartWatch.h"
#include "FerrovelApp/Model/BundleVersion.h"
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Notch/LiveNotchDropDesktop.h"
#include "FerrovelApp/NotchHUD/NotchHUD.h"
#include "FerrovelApp/Transfers/DesktopTransferNotifier.h"
#include "FerrovelDrive/Serving/DriveHandleBudget.h"
#include "platform/Foundation/DescriptorLimit.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelDriveLegacySpike/Mount/FerrovelMountSweepLock.h"
#include "FerrovelApp/SettingsWindow/AboutPaneModel.h"
#include "FerrovelApp/Shell/FerrovelStatusItemController.h"
#include "FerrovelApp/Shell/TrayGlyphColour.h"
#include "platform/AppKit/DesktopColorScheme.h"
#include "platform/AppKit/StatusNotifierItem.h"
#include "FerrovelApp/EdgeOverlays/OverlayScreens.h"
#include "FerrovelApp/Model/LocalIdentity.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Design/PlatformWords.h"
#include "FerrovelApp/Settings/InterfaceLanguage.h"
#include "FerrovelDiagnostics/Log/UnifiedLogHarvester.h"
#include "FerrovelDiagnostics/Sources/DiagnosticReportsSource.h"
#include "FerrovelDiagnostics/Transport/HttpsReportTransport.h"
#include "FerrovelNet/Power/WakePacketSender.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/QtPasteboard.h"
#include "platform/AppKit/Workspace.h"
#include "platform/Network/DnsSd.h"
#include "platform/Network/WiFiRadio.h"
#include "platform/Network/WirelessInfo.h"
#include "platform/CoreGraphics/X11/FreedesktopFileViewer.h"
#include "platform/CoreGraphics/X11/FreedesktopNotificationCenter.h"
#include "platform/CoreGraphics/X11/LogindSession.h"
#include "platform/CoreGraphics/X11/LogindShutdown.h"
#include "platform/CoreGraphics/X11/LogindWakeWatcher.h"
#include "platform/CoreGraphics/X11/X11Compositing.h"
#include "platform/CoreGraphics/X11/X11DisplayProbe.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/X11DragSelection.h"
#include "platform/CoreGraphics/X11/X11PanelBackground.h"
#include "platform/CoreGraphics/X11/X11ScreenPresses.h"
#include "platform/CoreGraphics/X11/X11WindowActivation.h"
#include "platform/CoreGraphics/X11/X11FocusedProcess.h"
#include "platform/Foundation/Process.h"
#include "platform/Foundation/SystemTools.h"
#include "platform/CoreGraphics/X11/AtspiAccessibilityTree.h"
#include "platform/CoreGraphics/X11/X11SelectionSource.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ThreadReaper.h"
#include "platform/Environment/Environment.h"
#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/HostName.h"
#include "platform/Foundation/PrivateFolder.h"
#include "FerrovelApp/Model/DragStackProduction.h"
#include "platform/Network/HttpsClient.h"
#include "platform/IOKit/SystemPowerControl.h"
#include "platform/Security/Keychain.h"

using namespace ferrovel;

namespace {

// The display's presses, read on the GUI thread as they come, while the object lives.
class X11ScreenPressWatch final : public ScreenPressWatch {
public:
    X11ScreenPressWatch(std::unique_ptr<platform::X11ScreenPresses> presses,
                     std::function<void(ScreenPress)> press)
        : presses_(std::move(presses)),
          notifier_(presses_->descriptor(), QSocketNotifier::Read),
          press_(std::move(press)) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, this, [this] {
            presses_->drain([this](int x, int y, bool onDock) { press_({QPoint(x, y), onDock}); });
        });
        // Whatever came before the notifier was made.
        presses_->drain([this](int x, int y, bool onDock) { press_({QPoint(x, y), onDock}); });
    }

    bool pointerOnDesktopPanel() override { return presses_->pointerOnDock(); }

private:
    std::unique_ptr<platform::X11ScreenPresses> presses_;
    QSocketNotifier notifier_;
    std::function<void(ScreenPress)> press_;
};

// The display server's time of this start, for the running copy to take the focus at: the one a
// launcher's startup notification names, else the X server's time now; none without a display.
std::optional<uint32_t> startTimeOfThisStart() {
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id) {
        const std::string text(id);
        const size_t at = text.rfind("_TIME");
        if (at != std::string::npos && at + 5 < text.size()) {
            uint64_t value = 0;
            size_t i = at + 5;
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= UINT32_MAX; ++i)
                value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            if (i == text.size() && value <= UINT32_MAX)
                return static_cast<uint32_t>(value);
        }
    }
    if (const char* display = std::getenv("DISPLAY"); display && *display)
        return platform::x11ServerTime(display);
    return std::nullopt;
}

// How long the threads started on the way may take to end once everything is let go.
constexpr uint64_t threadsEndTimeoutNanos = 5'000'000'000;

// The exit status of a start that this user's folders do not allow.
constexpr int unusableFoldersExitCode = 1;
// The exit status of a start on a display that cannot be opened.
constexpr int unusableDisplayExitCode = 1;
// The exit status of a run whose display went away (the X server ended, as at a log-out): the program
// quit as on SIGTERM.
constexpr int displayLostExitCode = 3;
// How long a quit without a display may wait for the answer to its request: the drive's unmount takes
// at most 5 s, and a confirmation asked for meanwhile has no screen to be answered on.
constexpr uint64_t displayLostQuitTimeoutNanos = 10'000'000'000;

// Settles the folders this user's settings, keys and data are kept in, made where missing; the first
// that cannot be used, as the sentence that ends the program.
std::optional<std::string> settleUserFolders(platform::LiveEnvironmentOptions& options) {
    struct Folder {
        const char* role;
        std::filesystem::path path;
        bool privateToUser;
    };
    std::vector<Folder> folders;
    try {
        options.defaultsFolder = platform::FileDefaultsStore::defaultFolder();
        options.keychainFolder = platform::FileKeychain::defaultFolder();
        folders = {{"settings", options.defaultsFolder, false},
                   {"data", platform::xdgBaseFolder("XDG_DATA_HOME", ".local/share") / "ferrovel", true},
                   {"keychain", options.keychainFolder, true}};
    } catch (const platform::PrivateFolderError& error) {
        return std::string(error.what());
    }
    for (const auto& folder : folders)
        if (const auto problem = platform::unusableFolderProblem(folder.path, folder.privateToUser))
            return "the " + std::string(folder.role) + " folder " + folder.path.string() + " cannot be used: " +
                   *problem;
    return std::nullopt;
}

// Ends a start the folders do not allow with one line on standard error.
int refuseStart(const std::string& why) {
    std::fprintf(stderr,
                 "ferrovel: cannot start: %s (set HOME, or XDG_CONFIG_HOME and XDG_DATA_HOME, to folders "
                 "of this user's own that it can write)\n",
                 why.c_str());
    return unusableFoldersExitCode;
}

// The program's symbolic icons sit beside it (the build copies them there).
std::filesystem::path programIconsFolder() {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "icons";
}

// The icon transfer notifications carry: the tray's connected icon, as a file address the
// notification service reads; none when the icons are not beside the program.
std::string notificationIcon() {
    const std::filesystem::path icon =
        programIconsFolder() / "hicolor" / "scalable" / "status" / "ferrovel-connected-symbolic.svg";
    std::error_code error;
    if (!std::filesystem::is_regular_file(icon, error))
        return {};
    return QUrl::fromLocalFile(QString::fromStdString(icon.string())).toString(QUrl::FullyEncoded).toStdString();
}

// The desktop's tray: where a StatusNotifierItem host runs, the program's own item, which learns where
// each click lands and hands the host the icon's theme name; else Qt's tray icon (the X11 system tray,
// which tells where the icon is).
std::shared_ptr<platform::StatusBar> desktopStatusBar() {
    if (!platform::StatusNotifierStatusBar::hostRegistered(QDBusConnection::sessionBus()))
        return std::make_shared<platform::QtStatusBar>();
    platform::StatusNotifierStatusBar::Options options;
    options.id = "ferrovel";
    options.title = "Ferrovel";
    const std::filesystem::path icons = programIconsFolder();
    std::error_code error;
    if (std::filesystem::is_directory(icons / "hicolor", error))
        options.iconThemePath = icons.string();
    return std::make_shared<platform::StatusNotifierStatusBar>(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
    const platform::Logger log("app.ferrovel.app", "lifecycle");
    // First of all: a copy started while an older one runs leaves before it opens a display or starts
    // a thread.
    const platform::Logger instanceLog("app.ferrovel.app", "instance");
    const auto instanceLock = SingleInstanceGuard::standDownIfDuplicate(instanceLog, &startTimeOfThisStart);
    // The copy that holds the lock listens at once for later starts, which wait for it meanwhile.
    auto reopenListener = instanceLock ? SingleInstanceGuard::listenForReopen(instanceLog) : std::nullopt;
    // Then the display: none named runs offscreen; one named that cannot be opened ends the program with
    // one line, where Qt would abort.
    const auto guiPlatform = GuiPlatformChoice::choose(GuiPlatformChoice::fromProcess(), &platform::x11DisplayProblem);
    if (guiPlatform.kind == GuiPlatformChoice::Kind::refused) {
        std::fprintf(stderr, "ferrovel: cannot start: %s\n", guiPlatform.problem.c_str());
        return unusableDisplayExitCode;
    }
    if (!guiPlatform.qtPlatform.empty())
        qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(guiPlatform.qtPlatform));
    if (guiPlatform.kind == GuiPlatformChoice::Kind::offscreen)
        log.notice("no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running offscreen, where there is "
                   "no tray and no window shows");
    if (guiPlatform.kind == GuiPlatformChoice::Kind::wayland)
        log.notice("only a Wayland display is named: on Qt's Wayland platform where it is installed, else offscreen");
    // A session's soft descriptor limit (often 1,024) is soon reached by a program serving files,
    // sockets and a display at once: the hard limit is what it may use.
    const auto descriptors = platform::raiseDescriptorLimitToHard();
    if (descriptors)
        log.info("descriptor limit {} (hard {})", descriptors->soft, descriptors->hard);
    else
        log.error("descriptor limit unreadable: drive handles are held to their per-peer caps alone");
    // Then the folders this user's files live in: one that cannot be used ends the program here, before
    // anything is written anywhere else in its place.
    platform::LiveEnvironmentOptions options;
    if (const auto problem = settleUserFolders(options))
        return refuseStart(*problem);
    // A copy of the log in a private store, for the log slice a report carries; stderr keeps its lines.
    try {
        const auto storeFile = UnifiedLogHarvester::defaultStoreFile();
        const auto storeFolder = platform::PrivateFolder::openOrCreate(storeFile.parent_path(), true);
        platform::Logger::setStoreFile((storeFolder.path() / storeFile.filename()).string(),
                                       UnifiedLogHarvester::storeRotationBytes);
    } catch (const std::exception& error) {
        log.error("log store unavailable: {}", error.what());
    }

    // At the debug level the log also carries the trace channel's short events (the drag's answers,
    // its promises), each under "trace.<category>"; off, as it is at every other level, they cost a
    // lock round trip.
    if (platform::Logger::isEnabled(platform::LogLevel::debug))
        DebugTrace::configure(true, [](const std::string& category, const std::string& message) {
            platform::Logger("app.ferrovel", "trace." + category).write(platform::LogLevel::debug, message);
        });

    // Let go before the thread check at the end: its X connection has a reader thread of its own.
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName("ferrovel");
    // No display name: Qt would add " — Ferrovel" to every window's title ("Settings" stands alone).
    // A menu-bar agent: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Every window carries the program's icon (the task list and title bars show it), and names the
    // desktop entry it belongs to (ferrovel.desktop, whose StartupWMClass is the windows' class).
    QGuiApplication::setWindowIcon(ApplicationIcon::icon());
    QGuiApplication::setDesktopFileName(QStringLiteral("ferrovel"));

    // The main queue runs on Qt's loop: a post from any thread asks the loop to drain it.
    auto drain = std::make_shared<std::function<void()>>();
    options.mainQueueWakeup = [target = app.get(), drain] {
        QMetaObject::invokeMethod(
            target,
            [drain] {
                if (*drain)
                    (*drain)();
            },
            Qt::QueuedConnection);
    };
    // Whether input is the X server's: the permission rows say what is missing when it is not.
    bool desktopInput = false;
    options.desktopEvents = [&log, &desktopInput](std::function<uint64_t()> nowNanos) {
        auto events = platform::makeDesktopEventSystem(platform::DesktopEnvironment::fromProcess(),
                                                       std::move(nowNanos));
        if (!events)
            log.notice("no X11 desktop with XInput 2.2 and XTEST: input runs on the simulated event system");
        desktopInput = events != nullptr;
        return events;
    };
    // Copy on select reads the desktop's PRIMARY selection on connections of its own.
    options.desktopSelection = [&log]() -> std::shared_ptr<platform::SelectionSource> {
        const platform::DesktopEnvironment desktop = platform::DesktopEnvironment::fromProcess();
        auto source = desktop.display.empty() ? nullptr : platform::X11SelectionSource::open(desktop.display);
        if (!source)
            log.notice("no X11 display with XFixes: copy on select has no selection to read");
        return source;
    };
    // Copy on select finds and presses other programs' Copy items on the desktop's accessibility bus.
    options.desktopAccessibility = []() -> std::shared_ptr<platform::AccessibilityTree> {
        const auto variable = [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        };
        return std::make_shared<platform::AtspiAccessibilityTree>(platform::AtspiAccessibilityTree::Options{
            variable("AT_SPI_BUS_ADDRESS"), variable("DBUS_SESSION_BUS_ADDRESS")});
    };
    // Drag detection watches the desktop's drag selection on a connection of its own.
    options.desktopDragSelection = [&log]() -> std::shared_ptr<platform::DragSelection> {
        const platform::DesktopEnvironment desktop = platform::DesktopEnvironment::fromProcess();
        auto selection = desktop.display.empty() ? nullptr : platform::X11DragSelection::open(desktop.display);
        if (!selection)
            log.notice("no X11 display with XFixes: no local drag is seen");
        return selection;
    };
    // FERROVEL_MOUNT_TOOL, for testing only: the program run in place of the NFS mount tool, on a
    // machine whose kernel has no NFS client (the tests' stand-in holds the mount call open). It must
    // name a program by its absolute path; anything else is refused and the system's tool runs.
    if (const char* mountTool = std::getenv("FERROVEL_MOUNT_TOOL"); mountTool && *mountTool) {
        const std::filesystem::path tool(mountTool);
        if (tool.is_absolute()) {
            options.systemTools.mountTool = tool;
            log.notice("FERROVEL_MOUNT_TOOL: mounts run {} in place of the NFS mount tool", tool.string());
        } else {
            log.error("FERROVEL_MOUNT_TOOL is not an absolute path; the NFS mount tool runs as it is");
        }
    }
    // The drive mounts with the kernel's NFS client where this process is root and the kernel has
    // one; anywhere else through the FUSE client installed beside this program.
    options.systemTools.driveMountProgram = platform::currentExecutablePath().parent_path() / "ferrovel-drive-mount";
    options.systemTools.kernelNFSMount = platform::kernelNFSMountUsable();
    log.notice("the drive mounts through {}", options.systemTools.kernelNFSMount
                                                   ? std::string("the kernel's NFS client (mount.nfs4)")
                                                   : options.systemTools.driveMountProgram->string());
    // Made here rather than by the environment: the permission rows also ask it whether the daemon runs.
    // Let go with the environment below, before the check that every thread has ended.
    auto serviceDirectory = platform::AvahiServiceDirectory::make();
    options.directory = serviceDirectory;
    platform::Environment environment;
    try {
        environment = platform::makeLiveEnvironment(options);
    } catch (const platform::FileError& error) {
        // A folder that changed since it was checked.
        return refuseStart(error.what());
    }
    const auto pool = std::dynamic_pointer_cast<platform::LiveDispatchQueueFactory>(environment.queues);
    // A main-queue task that turns Qt's loop itself (a seam capture waiting for its drop) would run the
    // queue inside one of its own tasks: the nested turn is skipped, and the outer drain runs once more
    // for what came meanwhile. GUI thread only.
    auto draining = std::make_shared<bool>(false);
    auto missed = std::make_shared<bool>(false);
    *drain = [pool, &log, draining, missed] {
        if (*draining) {
            *missed = true;
            return;
        }
        *draining = true;
        do {
            *missed = false;
            try {
                pool->drainMainQueue();
            } catch (const std::exception& error) {
                log.error("main queue: {}", error.what());
            }
        } while (*missed);
        *draining = false;
    };
    // This thread runs the main queue from here on.
    (*drain)();

    // The machine identity is this user's, kept with their identity key: two users of this computer
    // are two Macs to their peers. FERROVEL_MACHINE_ID, for testing only, gives two copies of one user
    // identities of their own.
    const char* machineIDOverride = std::getenv("FERROVEL_MACHINE_ID");
    std::string machineIDProblem;
    const std::string machineID = LocalIdentity::resolveUserMachineID(
        *environment.keychain, *environment.defaults, LocalIdentity::platformUUID(),
        machineIDOverride ? std::optional<std::string>(machineIDOverride) : std::nullopt,
        {PairingViewModel::identityLabel, PairingViewModel::legacyIdentityLabel}, machineIDProblem);
    if (!machineIDProblem.empty())
        log.error("machine identity: {}", machineIDProblem);
    // The interface language the General pane's override asks for, else the system's, when it ships,
    // behind this desktop's own words for the texts that name a Mac's places.
    QTranslator language;
    const bool languageShipped =
        InterfaceLanguage::load(language, *environment.defaults, InterfaceLanguage::translationsFolder);
    PlatformWords translator(languageShipped ? &language : nullptr);
    QCoreApplication::installTranslator(&translator);

    // The desktop's clipboard; it stops answering for what we wrote before the application goes.
    auto pasteboard = std::make_shared<platform::QtPasteboard>(QGuiApplication::clipboard());
    // The drive's loopback servers watch their sockets here, and one lock file lets a single copy of
    // the program sweep drive exports; both outlive the model that mounts the drive.
    auto driveSources = std::make_shared<platform::LiveDispatchSourceFactory>();
    auto mountSweepLock =
        std::make_shared<FerrovelMountSweepLock>(std::nullopt, [&log](const std::string& message) {
            log.error("drive mount sweep lock: {}", platform::priv(message));
        });
    int status = 0;
    {
        // The loop that ends is Qt's, or the main queue's own once the display is gone.
        auto application = std::make_shared<platform::Application>(
            [pool] {
                QCoreApplication::exit(0);
                if (pool)
                    pool->stopMainLoop();
            },
            [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; });
        auto notifications = std::make_shared<platform::NotificationCenter>();
        auto menuTracking = std::make_shared<platform::MenuTracking>();
        // The desktop's light or dark preference: the tray glyph and, following the system, the views.
        platform::PortalDesktopColorScheme colorScheme;
        Appearance appearance(nullptr, colorScheme);
        // The engine every view is made in; it goes after the delegate and its windows.
        QQmlEngine viewEngine;
        DesignModule::install(viewEngine, appearance);
        DesignModule::installDefaults(viewEngine, *environment.defaults);
        // Floating confirmations (the panel's Unpair among them) ask in an alert window of their own,
        // since the panel that asked closes first.
        ConfirmationWindowPresenter confirmations([application] { application->activate(); },
                                                  ConfirmationWindowPresenter::alertWindows(viewEngine));
        DesignModule::installConfirmations(viewEngine, confirmations, environment.queues->mainQueue());
        // The restart prompt of "Restart for Remote Login" and of a held restart.
        RemoteLoginRestartPrompt restartPrompt({&viewEngine, environment.queues->mainQueue(),
                                                [application] { application->activate(); }, platform::loginName()});

        // The tray glyph follows the desktop's light or dark preference; where the desktop states none,
        // it stands out against the panel as drawn on screen, looked at again every few seconds.
        const bool onX11 = QGuiApplication::platformName() == QLatin1String("xcb");
        const auto panelNow = [onX11]() -> std::optional<QColor> {
            const auto rgb = onX11 ? platform::x11PanelBackground("") : std::nullopt;
            return rgb ? std::optional<QColor>(QColor::fromRgb(static_cast<QRgb>(*rgb))) : std::nullopt;
        };
        std::optional<QColor> panelColour = panelNow();
        AppDelegate::Dependencies dependencies;
        dependencies.iconColour = [&colorScheme, &panelColour] {
            return TrayGlyphColour::forDesktop(colorScheme.colorScheme(), panelColour);
        };
        dependencies.environment = environment;
        dependencies.machineID = machineID;
        dependencies.application = application;
        dependencies.statusBar = desktopStatusBar();
        dependencies.menuTracking = menuTracking;
        dependencies.notifications = notifications;
        dependencies.loginItem = std::make_shared<LoginItem>(
            LoginItem::defaultFolder(), QCoreApplication::applicationFilePath().toStdString());
        dependencies.appearance = &appearance;
        dependencies.viewEngine = &viewEngine;
        dependencies.modelOptions.localizedHostName = [] { return platform::localizedHostName(); };
        // Drive handles, a descriptor each, take at most a quarter of the descriptors; the rest stay
        // for sessions, the NFS server, the keychain and the display.
        if (descriptors)
            dependencies.modelOptions.driveHandleBudget = std::make_shared<DriveHandleBudget>(
                DriveHandleBudget::defaultPerPeer, DriveHandleBudget::servingShare(descriptors->soft));
        dependencies.confirmations = &confirmations;
        // No restart notice on this desktop can be held (logind names no session and delays seconds).
        dependencies.restartNotices = std::make_shared<InertRestartNoticeSource>();
        dependencies.makeLoginScreen = [&environment, machineID, &restartPrompt, &confirmations, application] {
            PreLoginModel::Environment live = liveLoginScreenEnvironment(
                environment, machineID, MacNames::localDisplayName(platform::localizedHostName()));
            live.processes = environment.processes;
            live.userName = platform::loginName();
            live.runRestartPrompt = restartPrompt.runner();
            // The alert has one button: both answers only close it.
            live.showAlert = [presenter = QPointer<ConfirmationWindowPresenter>(&confirmations)](
                                 const std::string& title, const std::string& text) {
                if (presenter)
                    presenter->present({"restart-for-remote-login", title, text, "OK", false, [] {}, nullptr});
            };
            live.activate = [application] { application->activate(); };
            return PreLoginModel::make(std::move(live));
        };
        dependencies.modelOptions.notifications = notifications;
        dependencies.modelOptions.workspace = std::make_shared<platform::DesktopWorkspace>();
        dependencies.wifiRadio = std::make_shared<platform::Nl80211WiFiRadio>();
        dependencies.serviceDirectory = serviceDirectory;
        dependencies.desktopInput = desktopInput;
        dependencies.installCrashLastWords = [&environment] {
            CrashLastWords::installAtLaunch({FerrovelStorageLayout::fromEnvironment(),
                                             DiagnosticReportsSource::defaultDirectory(),
                                             environment.defaults, environment.clock, bundleShortVersion(),
                                             AboutPaneModel::compiledBuildNumber().value_or("?")});
        };
        {
            // Crash and bug reports. FERROVEL_REPORT_CA_FILE, for testing only, names the authorities
            // that vouch for a report service on loopback; the service's address is the defaults key
            // the runtime reads at each send.
            HttpsReportTransport::Options transportOptions;
            if (const char* caFile = std::getenv("FERROVEL_REPORT_CA_FILE"); caFile && caFile[0] != '\0')
                transportOptions.caFile = std::filesystem::path(caFile);
            DiagnosticsRuntime::Dependencies diagnostics;
            diagnostics.transport = std::make_shared<HttpsReportTransport>(
                std::make_shared<platform::LiveHttpsClient>(), transportOptions);
            diagnostics.reports = DiagnosticReportsSource(DiagnosticReportsSource::defaultDirectory());
            diagnostics.harvester = UnifiedLogHarvester(UnifiedLogHarvester::defaultStoreFile());
            diagnostics.diagnosticsFolder = [] { return LastSentReportStore::defaultDirectory(); };
            try {
                diagnostics.homeDirectory = platform::homeFolder().string();
            } catch (const std::exception& error) {
                log.error("diagnostics: {}", error.what());
            }
            diagnostics.userName = platform::loginName();
            diagnostics.appVersion = bundleShortVersion();
            diagnostics.appBuild = AboutPaneModel::compiledBuildNumber().value_or("0");
            diagnostics.osVersion = platform::operatingSystemName("/etc/os-release");
            diagnostics.hardwareModel = platform::hardwareModel("/sys/class/dmi/id/product_name");
            diagnostics.locale = QLocale::system().name().toStdString();
            dependencies.diagnostics = std::move(diagnostics);
        }
        dependencies.modelOptions.pasteboard = pasteboard;
        // Copy on select tells typing in a program by the window that has the keyboard.
        if (const auto display = platform::DesktopEnvironment::fromProcess().display; !display.empty())
            dependencies.modelOptions.selectionKeyTargets = platform::X11FocusedProcess::open(display);
        dependencies.clipboardPullRoot = &ClipboardPullStore::root;
        dependencies.modelOptions.makeQuickShareMountService =
            [&environment, driveSources, mountSweepLock](const std::shared_ptr<IncomingDropMount>& drops) {
                return QuickShareController::makeSystemMountService(
                    {environment.processes, environment.queues, driveSources,
                     [clock = environment.clock] { return clock->wallClockMs(); }, mountSweepLock, drops});
            };
        try {
            dependencies.modelOptions.clipboardPullStore =
                std::make_shared<platform::PrivateFolder>(ClipboardPullStore::root());
        } catch (const std::exception& error) {
            log.error("clipboard pull store unavailable: {}", error.what());
        }
        dependencies.modelOptions.clipboardSendStagingFolder = &ClipboardBridge::liveSendStagingFolder;
        dependencies.modelOptions.fileViewer = std::make_shared<platform::FreedesktopFileViewer>(
            platform::FreedesktopFileViewer::sessionBusAddress(),
            environment.queues->makeQueue("app.ferrovel.file-viewer"));
        dependencies.modelOptions.viewEngine = &viewEngine;
        // Notices at the top of the screen, a window for each owner; transfer notifications through the
        // desktop's notification service.
        dependencies.modelOptions.makeNotchHUD = NotchHUD::maker(
            viewEngine, environment.queues->mainQueue(), [&appearance] { return appearance.reduceMotion(); });
        dependencies.modelOptions.transferNotifier = DesktopTransferNotifier::make(
            {std::make_shared<platform::FreedesktopNotificationCenter>(
                 platform::FreedesktopFileViewer::sessionBusAddress(), notificationIcon(),
                 environment.queues->makeQueue("app.ferrovel.notifications")),
             DesktopTransferNotifier::notifySwitch(environment.defaults),
             [clock = environment.clock] { return static_cast<double>(clock->uptimeNanos()) / 1e9; },
             environment.queues->mainQueue()});
        dependencies.modelOptions.overlayScreens = std::make_shared<const GuiOverlayScreens>();
        // The drag objects there is one of in the process: everything that reads the drag pasteboard
        // or captures a drag at a seam is given these.
        dependencies.modelOptions.dragObjects = SharedDragObjects::make();
        // The cross-Mac drag stack stages captured drags in the user's private temporary folder.
        dependencies.modelOptions.dragStack = std::make_shared<const DragStackOptions>(
            DragStackOptions{DragStackDesktop{[] { return platform::PrivateFolder::temporaryRoot(); }, std::nullopt},
                             nullptr});
        // The notch drop zone over this desktop's drags, screens and a panel window of its own, staging
        // what is dropped in the user's private temporary folder.
        {
            LiveNotchDropDesktop::Parts notch;
            notch.queues = environment.queues;
            notch.clock = environment.clock;
            notch.events = environment.events;
            notch.dragPasteboard = environment.dragSelection;
            notch.viewEngine = &viewEngine;
            notch.reduceMotion = [&appearance] { return appearance.reduceMotion(); };
            notch.files = std::make_shared<platform::PosixFileCalls>();
            dependencies.modelOptions.makeNotchDropDesktop =
                LiveNotchDropDesktop::maker(std::move(notch), &DropMaterializer::applicationStagingRoot);
        }
        dependencies.modelOptions.reduceMotion = [&appearance] { return appearance.reduceMotion(); };
        // Keep-awake and sleep over logind and the screen saver service; the screen locks through
        // logind's Session.Lock where this process has a session to lock.
        const std::string systemBus = platform::LogindWakeWatcher::systemBusAddress();
        const auto systemPower = std::make_shared<platform::SystemPowerControl>(
            systemBus, platform::FreedesktopFileViewer::sessionBusAddress());
        dependencies.modelOptions.systemPower = systemPower;
        dependencies.modelOptions.wakeDisplay = [systemPower] { systemPower->simulateUserActivity(); };
        dependencies.modelOptions.screenLockEntry = [systemBus] { return platform::logindSessionLocker(systemBus); };
        dependencies.modelOptions.screenLockEntryName = "logind Session.Lock";
        dependencies.modelOptions.wakePacketSender = WakePacketSender::live(*environment.queues);
        // The local link monitor reads the Wi-Fi interface from sysfs and its network's name from
        // NetworkManager on the system bus.
        platform::LiveWirelessInfo::Paths wirelessPaths;
        wirelessPaths.busAddress = systemBus;
        dependencies.modelOptions.wireless = std::make_shared<platform::LiveWirelessInfo>(wirelessPaths);
        dependencies.activation = std::make_shared<platform::GuiAppActivation>(*app);
        auto relauncher = std::make_shared<AppRelauncher>(AppRelauncher::Configuration{
            "/bin/sh", QCoreApplication::applicationFilePath().toStdString(), environment.queues->mainQueue(),
            [application] {
                application->terminate();
                return application->isTerminating() || application->isTerminationPending();
            }});
        dependencies.relaunch = [relauncher] { relauncher->quitAndReopen(); };
        if (onX11)
            dependencies.bringToFront = [](QWindow& window, uint32_t startTime) {
                platform::x11ActivateWindow("", static_cast<uint32_t>(window.winId()), startTime);
            };
        if (onX11)
            dependencies.watchScreenPresses = [&log](std::function<void(ScreenPress)> press) -> std::unique_ptr<ScreenPressWatch> {
                std::string failure;
                auto presses = platform::X11ScreenPresses::open("", &failure);
                if (!presses) {
                    log.notice("presses outside the panel are not seen: {}", failure);
                    return nullptr;
                }
                return std::make_unique<X11ScreenPressWatch>(std::move(presses), std::move(press));
            };
        // Without a compositing manager a see-through margin would paint black.
        dependencies.seeThroughMargins =
            QGuiApplication::platformName() != QLatin1String("xcb") || platform::x11CompositorRunning("");

        // SIGTERM and SIGINT ask to quit as the menu's Quit does. Made before the program, so it is let
        // go after it: a second signal that arrives while the program is torn down (a supervisor
        // signals the process and then its group) still asks, rather than killing the process, and
        // once it is let go a repeated SIGTERM is ignored for the rest of the shutdown.
        // A request made while the system restarts or powers off carries that reason.
        // A lost display quits as SIGTERM does.
        const auto askToQuit = [application, systemBus](bool sessionMayEnd) {
            application->terminateFor(sessionMayEnd ? platform::systemSessionEndReason(systemBus) : std::nullopt);
        };
        TerminationSignals terminationSignals([askToQuit, &log](int signal) {
            log.notice("signal {}: quitting", signal);
            askToQuit(signal == SIGTERM);
        });
        FerrovelApplication program(std::move(dependencies));
        program.didFinishLaunching();
        // A later start of the program is the user opening it again; let go before the program.
        std::optional<ReopenRequests> reopenRequests;
        if (reopenListener)
            reopenRequests.emplace(std::move(*reopenListener),
                                   [&program](bool hasVisibleWindows, std::optional<uint32_t> startTime) {
                                       program.delegate()->applicationShouldHandleReopen(hasVisibleWindows,
                                                                                         startTime);
                                   });
        const QMetaObject::Connection schemeChanges =
            QObject::connect(&colorScheme, &platform::DesktopColorScheme::changed, [&program] {
                if (const auto& item = program.delegate()->statusItemController())
                    item->refreshAppearance();
            });
        QTimer panelWatch;
        panelWatch.setInterval(std::chrono::seconds(3));
        QObject::connect(&panelWatch, &QTimer::timeout, [&] {
            const std::optional<QColor> now = panelNow();
            const bool redraw = TrayGlyphColour::forDesktop(colorScheme.colorScheme(), now) !=
                                TrayGlyphColour::forDesktop(colorScheme.colorScheme(), panelColour);
            panelColour = now;
            if (const auto& item = program.delegate()->statusItemController(); redraw && item)
                item->refreshAppearance();
        });
        if (onX11)
            panelWatch.start();

        try {
            const DisplayLossTrap displayLoss;
            status = QApplication::exec();
        } catch (const DisplayLost&) {
            // Qt's loop cannot turn again without its display: the quit runs the main queue on this
            // thread until the application's termination ends that loop, or the bound does.
            log.notice("the display is gone: quitting");
            status = displayLostExitCode;
            if (pool) {
                pool->setMainQueueWakeup(nullptr);
                const auto bound = environment.queues->mainQueue()->makeTimer(
                    displayLostQuitTimeoutNanos, 0, 0, [application, pool, &log] {
                        log.error("the quit without a display did not end within {} s: quitting anyway",
                                  displayLostQuitTimeoutNanos / 1'000'000'000);
                        application->replyToTerminationRequest(true);
                        pool->stopMainLoop();
                    });
                environment.queues->mainQueue()->async([askToQuit] { askToQuit(true); });
                try {
                    pool->runMainLoop();
                } catch (const platform::DispatchError& error) {
                    log.error("the quit without a display cannot run the main queue: {}", error.what());
                }
                bound->cancel();
            }
        }
        panelWatch.stop();
        QObject::disconnect(schemeChanges);
        terminationSignals.ignoreTermFromReleaseOn();
        log.notice("Ferrovel quitting");
        // The delegate, the status item and the model go here, in that order, as the scope ends.
    }
    pasteboard->stop();
    pasteboard.reset();
    driveSources->shutDown();
    driveSources.reset();
    // Then the queues' threads, joined: nothing runs after this.
    *drain = nullptr;
    QCoreApplication::removeTranslator(&translator);
    if (pool)
        pool->setMainQueueWakeup(nullptr);
    environment.shutDown();
    environment = {};
    serviceDirectory.reset();
    options.directory.reset();
    app.reset();
    DebugTrace::configure(false, nullptr);

    const auto left = waitForOnlyThreads({platform::detail::ThreadReaper::threadName, "QDBusConnection"},
                                         threadsEndTimeoutNanos);
    for (const auto& thread : left)
        log.error("thread still running at exit: {} ({})", thread.name, thread.tid);
    return status;
}
