#pragma once
// The application's one object for login-screen control: it registers the pre-login helper's
// background service, talks to its daemon, keeps the daemon's enrolment in step with the paired and
// allowed Macs, announces the login-window key to the session manager and says how ready the feature
// is. Lives on the main queue: every member is called there, and every observed field notifies only
// when it changes. Blocking work (the daemon's socket, systemctl, the pin store, the helper's probe,
// file comparisons) runs on the model's own queues; their answers come back to the main queue and
// are dropped when the model is gone.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/LoginScreen/LoginScreenReadiness.h"
#include "FerrovelApp/LoginScreen/PreLoginAutoSync.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartPromptModel.h"
#include "FerrovelApp/LoginScreen/SerialToggle.h"
#include "FerrovelPreLogin/Log/PreLoginLogger.h"
#include "FerrovelPreLogin/Paths/PreLoginPaths.h"
#include "FerrovelPreLogin/Wire/PreLoginMessages.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/ProcessRunner.h"
#include "platform/ServiceManagement/BackgroundServiceRegistry.h"

namespace ferrovel {

class QuitConfirmation;

class PreLoginModel final : public QObject, public std::enable_shared_from_this<PreLoginModel> {
    Q_OBJECT
    Q_PROPERTY(int serviceStatus READ serviceStatusRaw NOTIFY serviceStatusChanged)
    Q_PROPERTY(bool daemonAnswered READ daemonAnswered NOTIFY daemonChanged)
    Q_PROPERTY(QString message READ messageText NOTIFY messageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QVariantList pairedPeers READ pairedPeerRows NOTIFY pairedPeersChanged)
    Q_PROPERTY(QStringList refusedPeerIDs READ refusedPeerIDList NOTIFY refusedPeerIDsChanged)
    Q_PROPERTY(QVariant agentCanPostEvents READ agentCanPostEventsValue NOTIFY agentCanPostEventsChanged)
    Q_PROPERTY(bool agentAccessibilityUnanswered READ agentAccessibilityUnanswered NOTIFY
                   agentAccessibilityUnansweredChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(bool agentPointsElsewhere READ agentPointsElsewhere NOTIFY agentPointsElsewhereChanged)
    Q_PROPERTY(int loginScreenState READ loginScreenStateRaw NOTIFY loginScreenStateChanged)
    Q_PROPERTY(bool helperIsBundled READ helperIsBundled CONSTANT)

public:
    using Done = std::function<void()>;
    using ServiceStatus = platform::BackgroundServiceStatus;
    // One request to the daemon and its answer; blocks, throws the client's errors.
    using DaemonSend = std::function<PreLoginResponse(const PreLoginRequest&, double timeoutSeconds)>;
    // The helper's Accessibility probe of the program; none when it gave no answer. Blocks.
    using AccessibilityQuery = std::function<std::optional<bool>(bool prompt, const std::filesystem::path&)>;
    // A fresh view of the keychain's pin store. Called off the main queue.
    using PinStoreMaker = std::function<std::shared_ptr<PinStore>()>;
    using LoginWindowKeyChange =
        std::function<void(const std::optional<TLSFingerprint>& key, const std::set<std::string>& allowed)>;

    // Defaults keys.
    static constexpr const char* enabledKey = "app.ferrovel.loginScreen.enabled";
    static constexpr const char* refusedPeersKey = "app.ferrovel.loginScreen.refusedPeers";
    static constexpr const char* enrolledDigestKey = "app.ferrovel.loginScreen.enrolledDigest";
    static constexpr const char* legacyGrantedPeersKey = "app.ferrovel.dev.prelogin.grantedPeers";

    // How long one daemon request may take.
    static constexpr double daemonTimeoutSeconds = 10;
    // How long a refresh waits for the pin store before it keeps the list it has.
    static constexpr uint64_t pinReadLimitNanos = 3'000'000'000;
    // How often a switch or a sync looks again whether the work before it has ended, and for how long.
    static constexpr uint64_t waitPollNanos = 200'000'000;
    static constexpr uint64_t waitLimitNanos = 30'000'000'000;
    // How often the status watch reads the service's status.
    static constexpr uint64_t watchIntervalNanos = 2'000'000'000;

    static constexpr const char* stillWaitingMessage = "Still waiting for the background service; try again.";
    static constexpr const char* probeUnansweredMessage =
        "Ferrovel Pre-Login did not answer. Reinstall it, then try again.";

    // What the key callback was last given.
    struct LoginWindowKeyAnnouncement {
        std::optional<TLSFingerprint> key;
        std::set<std::string> allowed;
        bool operator==(const LoginWindowKeyAnnouncement&) const = default;
    };

    // One registration's result.
    struct RegisterOutcome {
        enum class Kind { registered, waitingForApproval, failed };
        Kind kind = Kind::failed;
        std::string text;  // failed only
        bool operator==(const RegisterOutcome&) const = default;
    };

    // The queues the model's blocking work runs on, and the main queue it answers on.
    struct Queues {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<platform::DispatchQueue> daemon;   // requests to the daemon
        std::shared_ptr<platform::DispatchQueue> service;  // the background-service registry
        std::shared_ptr<platform::DispatchQueue> pins;     // pin store reads
        std::shared_ptr<platform::DispatchQueue> utility;  // file comparisons and the helper's probe
        static Queues from(platform::DispatchQueueFactory& factory);
    };

    struct Environment {
        Queues queues;
        std::shared_ptr<platform::Clock> clock;
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::shared_ptr<platform::BackgroundServiceRegistry> service;
        DaemonSend sendToDaemon;
        AccessibilityQuery queryAccessibility;
        PinStoreMaker makePinStore;
        std::shared_ptr<const PreLoginLogger> logger;
        PreLoginPaths paths = PreLoginPaths::system();  // where the daemon installs the helper
        std::filesystem::path helperBundlePath;  // the helper beside this application
        std::string machineID;                   // this Mac's
        std::string deviceName;                  // this Mac's name, "Mac" when it has none
        // Restart for remote login: the runner of "systemctl reboot", this user's login name, the
        // restart prompt, and the alert (title, text) with the application brought forward first.
        // Empty or none: no restart is asked for, no prompt or alert shows (the prompt answers cancel).
        std::shared_ptr<platform::ProcessRunner> processes;
        std::string userName;
        RestartPromptRunner runRestartPrompt;
        std::function<void(const std::string& title, const std::string& text)> showAlert;
        std::function<void()> activate;
    };

    static constexpr double armTimeoutSeconds = 10;
    static constexpr const char* unexpectedAnswerMessage = "The background service sent an unexpected answer.";
    static constexpr const char* manualRestartMessage =
        "Ready. Restart from the Apple menu now; FileVault unlocks by itself once.";

    // Reads the stored choices; sends nothing, registers nothing, refreshes nothing. Reads the
    // service's status (a short systemctl call) only when it decides the enabled choice.
    static std::shared_ptr<PreLoginModel> make(Environment environment);
    ~PreLoginModel() override;

    // The observed state.
    ServiceStatus serviceStatus() const { return serviceStatus_; }
    const std::optional<PreLoginStatus>& daemon() const { return daemon_; }
    const std::optional<std::string>& message() const { return message_; }
    bool busy() const { return busy_; }
    bool syncInFlight() const { return syncInFlight_; }
    const PreLoginDiagnostics& diagnostics() const { return diagnostics_; }
    const std::vector<PinnedPeer>& pairedPeers() const { return pairedPeers_; }
    const std::set<std::string>& refusedPeerIDs() const { return refusedPeerIDs_; }
    std::optional<bool> agentCanPostEvents() const { return agentCanPostEvents_; }
    bool agentAccessibilityUnanswered() const { return agentAccessibilityUnanswered_; }
    bool enabled() const { return enabled_; }
    bool agentPointsElsewhere() const { return agentPointsElsewhere_; }
    const std::optional<LoginWindowKeyAnnouncement>& lastPublishedLoginWindowKey() const {
        return lastPublishedLoginWindowKey_;
    }
    // The paired Macs the user has not refused.
    std::set<std::string> allowedPeerIDs() const;
    // The first thing login-screen control still lacks.
    LoginScreenState loginScreenReadiness() const;
    // Whether this copy of the application carries the helper program.
    bool helperIsBundled() const;
    // The program to probe: the daemon's reported agent program, else the installed helper.
    std::filesystem::path agentProgramURL() const;
    // The debouncer of enrolment syncs.
    PreLoginAutoSync& autoSync() { return *autoSync_; }

    // The receiver of the login-window key announcement; installed by the central model.
    void setOnLoginWindowKeyChange(LoginWindowKeyChange callback) { onLoginWindowKeyChange_ = std::move(callback); }
    void clearLastPublishedLoginWindowKey() { lastPublishedLoginWindowKey_.reset(); }
    // Hands the current key and allowed set to the callback when they changed.
    void publishLoginWindowKey();

    // Restart for remote login. The prompt's text for the FileVault state.
    static std::string restartPromptText(bool fileVaultOn);
    // The daemon's FileVault reading; none without a status or a value in it.
    std::optional<bool> fileVaultOn() const;
    // A password is asked for unless the daemon says FileVault is off.
    bool restartNeedsPassword() const { return fileVaultOn() != false; }
    // The Lock & Login pane's and the menu-bar panel's action: the prompt, then, when it settles on
    // restart, the system is asked to restart.
    void restartForRemoteLogin();
    // Runs the restart prompt, its arming step through armAuthRestart.
    void runRestartPrompt(const RestartPromptRequest& request, std::function<void(RestartPromptOutcome)> done);
    // Arms the authenticated restart for this user: one direct request to the daemon (10 s), without
    // busy, log line or message. Answers on the main queue: none when armed, else the text to show.
    // The password is wiped once its request has been sent.
    void armAuthRestart(std::string password, std::function<void(std::optional<std::string>)> answered);
    // The fallback when the system cannot be asked to restart.
    void showManualRestartAlert();
    // The quit decisions' flags (the time of an armed restart request is noted there).
    void setQuitConfirmation(std::shared_ptr<QuitConfirmation> quitConfirmation) {
        quitConfirmation_ = std::move(quitConfirmation);
    }
    // A line of the application's pre-login log.
    void log(const char* category, const std::string& text) const;

    // Re-reads the pins, the service's status and the daemon's status and derives the rest.
    void refresh(Done done);
    // One request; none when the daemon could not be reached (the message says why). Leaves busy.
    void send(const PreLoginRequest& request, std::function<void(std::optional<PreLoginResponse>)> answered);
    // A user-visible request: busy, send, message, refresh; true only when the daemon answered ok.
    void perform(const PreLoginRequest& request, std::function<void(bool)> finished);
    // The silent check of the agent's grant to post events.
    void refreshAgentAccessibility(Done done);
    // The explicit request, which may ask the user.
    void requestAgentAccessibility(Done done);

    // The switch: stores the choice at once, then applies it through the toggle.
    void setEnabled(bool on, Done done);
    void registerDaemon(Done done);
    void unregisterDaemon(const std::string& label, Done done);
    // Has the daemon remove its agent; the service stays registered.
    void removeHelper(Done done);
    // The system's page where the background service is approved, when it has one.
    void openLoginItems();
    static std::string statusName(ServiceStatus status);
    static RegisterOutcome registerOutcome(ServiceStatus after, const std::optional<std::string>& error);

    // Watches the service's status every two seconds while the handle lives (or until cancelled).
    class StatusWatch {
    public:
        virtual ~StatusWatch() = default;
        virtual void cancel() = 0;
    };
    std::shared_ptr<StatusWatch> watchServiceStatus();

    // One enrolment sync; called by the debouncer.
    void syncEnrollment(const std::string& reason, Done done);
    std::vector<PreLoginEnrollment::Peer> enrollmentPeers() const;
    std::string enrollmentDigest(const std::vector<PreLoginEnrollment::Peer>& peers) const;
    void sendEnrollment(Done done);

    // Allows (true) or refuses (false) one Mac at the login window.
    void setAllowed(bool allowed, const std::string& machineID);
    // The central model published a list of paired Macs: a list that differs from the one last
    // reported this way asks for a "paired Macs" sync.
    void pairedMacsPublished(const std::vector<PinnedPeer>& pins);

    // Property readers for the views.
    int serviceStatusRaw() const { return static_cast<int>(serviceStatus_); }
    bool daemonAnswered() const { return daemon_.has_value(); }
    QString messageText() const;
    QVariantList pairedPeerRows() const;
    QStringList refusedPeerIDList() const;
    QVariant agentCanPostEventsValue() const;
    int loginScreenStateRaw() const { return static_cast<int>(loginScreenReadiness()); }

Q_SIGNALS:
    void serviceStatusChanged();
    void daemonChanged();
    void messageChanged();
    void busyChanged();
    void diagnosticsChanged();
    void pairedPeersChanged();
    void refusedPeerIDsChanged();
    void agentCanPostEventsChanged();
    void agentAccessibilityUnansweredChanged();
    void enabledChanged();
    void agentPointsElsewhereChanged();
    void loginScreenStateChanged();

private:
    class Watch;
    explicit PreLoginModel(Environment environment);

    // Runs work on queue, then answer with its result on the main queue while the model lives.
    template <class T>
    void offMain(platform::DispatchQueue& queue, std::function<T()> work, std::function<void(T)> answer);
    // Calls ready once condition holds, looking every waitPollNanos; gives up after waitLimitNanos
    // with the still-waiting message and calls gaveUp.
    void waitUntil(std::function<bool(const PreLoginModel&)> condition, const char* what, Done ready, Done gaveUp);
    void readServiceStatus(std::function<void(ServiceStatus)> answer);
    void loadPins(Done done);
    void checkAgent(std::function<void(bool)> answer);
    void applyEnabled(bool on, Done done);
    void disableBackgroundService(Done done);
    void finishSync(Done done);
    void requestSystemRestart();

    void setServiceStatus(ServiceStatus value);
    void setDaemon(std::optional<PreLoginStatus> value);
    void setMessage(std::optional<std::string> value);
    void setBusy(bool value);
    void setDiagnostics(const PreLoginDiagnostics& value);
    void setPairedPeers(std::vector<PinnedPeer> value);
    void setAgentCanPostEvents(std::optional<bool> value);
    void setAgentAccessibilityUnanswered(bool value);
    void setEnabledField(bool value);
    void setAgentPointsElsewhere(bool value);
    void readinessInputsChanged();

    Environment env_;
    ServiceStatus serviceStatus_ = ServiceStatus::notRegistered;
    std::optional<PreLoginStatus> daemon_;
    std::optional<std::string> message_;
    bool busy_ = false;
    bool syncInFlight_ = false;
    PreLoginDiagnostics diagnostics_;
    std::vector<PinnedPeer> pairedPeers_;
    std::set<std::string> refusedPeerIDs_;
    std::optional<bool> agentCanPostEvents_;
    bool agentAccessibilityUnanswered_ = false;
    bool enabled_ = false;
    bool agentPointsElsewhere_ = false;
    LoginScreenState readiness_ = LoginScreenState::off;
    std::unique_ptr<SerialToggle> enabledToggle_;
    std::unique_ptr<PreLoginAutoSync> autoSync_;
    LoginWindowKeyChange onLoginWindowKeyChange_;
    std::optional<LoginWindowKeyAnnouncement> lastPublishedLoginWindowKey_;
    std::optional<std::vector<PinnedPeer>> lastPreLoginNudgedPins_;
    std::shared_ptr<QuitConfirmation> quitConfirmation_;
};

template <class T>
void PreLoginModel::offMain(platform::DispatchQueue& queue, std::function<T()> work, std::function<void(T)> answer) {
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    auto main = env_.queues.main;
    queue.async([weak, main, work = std::move(work), answer = std::move(answer)]() mutable {
        T result = work();
        main->async([weak, result = std::move(result), answer = std::move(answer)]() mutable {
            if (const auto self = weak.lock()) answer(std::move(result));
        });
    });
}

}  // namespace ferrovel
