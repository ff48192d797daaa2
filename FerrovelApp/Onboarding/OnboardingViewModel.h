#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "FerrovelApp/Onboarding/OnboardingGate.h"
#include "FerrovelApp/Onboarding/OnboardingStep.h"
#include "FerrovelApp/Onboarding/PermissionModel.h"
#include "FerrovelApp/Onboarding/WifiNameCheck.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/Workspace.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/DnsSd.h"

namespace ferrovel {

// The state behind the first-run window: the step it shows and an up-to-date permission state,
// refreshed every poll interval and whenever the application becomes active while a view polls.
// The Privacy pane of the Settings window makes one of its own for the permission state alone.
// Lives on the GUI thread, whose work the main queue runs.
class OnboardingViewModel final : public QObject {
    Q_OBJECT
    // The step's raw value, 0 (welcome) to 3 (done).
    Q_PROPERTY(int step READ stepValue NOTIFY stepChanged)
    // Each permission's status by its kind's raw text ("inputMonitoring": "needsRelaunch"), and
    // "canAdvancePermissions", "needsRelaunch" and "nothingToGrant".
    Q_PROPERTY(QVariantMap permission READ permissionValues NOTIFY permissionChanged)
    // Whether this system has a Local Network page among its privacy settings.
    Q_PROPERTY(bool supportsLocalNetworkPane READ supportsLocalNetworkPaneValue CONSTANT)

public:
    // The facts every refresh reads again; the five Boolean checks are required.
    struct Checks {
        std::function<bool()> accessibilityGranted;
        std::function<bool()> inputMonitoringGranted;
        // Whether an event tap can be opened now.
        std::function<bool()> tapStartSucceeds;
        // Whether discovery has found local-network access refused.
        std::function<bool()> localNetworkDenied;
        std::function<bool()> supportsLocalNetworkPane;
        // None: Location reads granted, since nothing on this platform needs to ask for it.
        std::function<LocationPermissionStatus()> locationPermissionStatus;
        // None: nothing is asked.
        std::function<void()> requestLocationPermission;
        // Whether the mDNS daemon answers; none: not checked.
        std::function<bool()> mdnsDaemonRunning;
        // Whether the Wi-Fi network's name can be read, read again at every refresh; when given, it
        // stands for locationPermissionStatus.
        std::shared_ptr<WifiNameCheck> wifiName;
    };
    // All but the workspace, the relaunch and the panel opener are required.
    struct Services {
        // Runs the poll timer and the refreshes an activation asks for.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        std::shared_ptr<platform::AppActivation> activation;
        // Opens the System Settings pages; none: nothing is opened.
        std::shared_ptr<platform::Workspace> workspace;
        // Shows the system's Accessibility and Input Monitoring prompts.
        std::shared_ptr<platform::EventSystem> eventSystem;
        // Quits the application and opens it again once this process has exited.
        std::function<void()> relaunch;
        // Opens the menu-bar panel, once onboarding has ended with "Open Menu-Bar App"; none: nothing.
        std::function<void()> openMenuBarApp;
    };

    // What the model was made with.
    const Services& services() const { return services_; }

    // Refreshes once, so the first permission state is already the evaluated one.
    OnboardingViewModel(OnboardingStep initialStep, OnboardingGate gate, Checks checks, Services services,
                        QObject* parent = nullptr);
    ~OnboardingViewModel() override;
    OnboardingViewModel(const OnboardingViewModel&) = delete;
    OnboardingViewModel& operator=(const OnboardingViewModel&) = delete;

    // The checks of this system: XTEST and XInput 2 from the event system, the tap probe (inert under
    // a unit-test host), the given local-network refusal, no Local Network page, the mDNS daemon of
    // the directory and the Wi-Fi name check.
    static Checks systemChecks(std::shared_ptr<platform::EventSystem> system,
                               std::function<bool()> localNetworkDenied,
                               std::shared_ptr<platform::ServiceDirectory> directory,
                               std::shared_ptr<WifiNameCheck> wifiName);
    // Whether a listen-only tap opens now; true without touching the system under a unit-test host.
    static bool probeTapStart(const std::shared_ptr<platform::EventSystem>& system, bool isUnitTestHost);
    // This system has no Local Network page among its privacy settings.
    static bool osSupportsLocalNetworkPane() { return false; }

    OnboardingStep step() const { return step_; }
    const PermissionState& permission() const { return permission_; }
    const OnboardingGate& gate() const { return gate_; }
    int stepValue() const { return static_cast<int>(step_); }
    QVariantMap permissionValues() const;
    bool supportsLocalNetworkPaneValue() const { return checks_.supportsLocalNetworkPane(); }

    // Re-reads every check and publishes the permission state, changed or not; the Wi-Fi name, read
    // off the main queue, publishes again once its answer differs.
    Q_INVOKABLE void refresh();
    // To the next step (none after done); arriving at the permissions step refreshes at once. With
    // nothing to grant, welcome leads straight to pairing: that step would ask for nothing.
    Q_INVOKABLE void goNext();
    // To the previous step; none before welcome, and pairing goes back past a permissions step it
    // was reached without.
    Q_INVOKABLE void goBack();
    // Opens the menu-bar panel (the done step's last button, after the window closed).
    void openMenuBarApp() const;
    // From the pair step straight to done; nothing on any other step.
    Q_INVOKABLE void skipPairing();
    // Refreshes now and then every interval (seconds) and on each activation, until stopPolling. A
    // second start replaces the timer and keeps the one activation observer.
    Q_INVOKABLE void startPolling(double intervalSeconds);
    // Safe when not polling and safe to repeat.
    Q_INVOKABLE void stopPolling();
    // Opens the kind's System Settings page, when it has one that the workspace can open.
    void openSystemSettings(PermissionKind kind);
    Q_INVOKABLE void openSystemSettings(const QString& kind);
    // Whether opening the kind's page can work: a row offers the button only then.
    bool canOpenSystemSettings(PermissionKind kind) const;
    Q_INVOKABLE bool canOpenSystemSettings(const QString& kind) const;
    // Shows the system's prompt for the kind; Local Network has none.
    void requestPrompt(PermissionKind kind);
    Q_INVOKABLE void requestPrompt(const QString& kind);
    Q_INVOKABLE void requestAccessibilityPrompt() { requestPrompt(PermissionKind::accessibility); }
    Q_INVOKABLE void requestInputMonitoringPrompt() { requestPrompt(PermissionKind::inputMonitoring); }
    // Marks onboarding completed.
    Q_INVOKABLE void complete();
    Q_INVOKABLE void relaunch();

signals:
    void stepChanged();
    // Fires on every refresh, also when the state stays the same.
    void permissionChanged();

private:
    void setStep(OnboardingStep step);
    // Reads the checks but the Wi-Fi name's, and publishes.
    void evaluate();

    OnboardingStep step_;
    PermissionState permission_;
    OnboardingGate gate_;
    Checks checks_;
    Services services_;
    std::shared_ptr<platform::DispatchTimer> pollTimer_;
    std::optional<uint64_t> activationObserver_;
    // Latched once a tap has opened: from then on a granted Input Monitoring needs no probe.
    bool tapConfirmedActive_ = false;
    // Held weakly by the timer and the activation observer, so a late tick finds the model gone.
    std::shared_ptr<OnboardingViewModel*> alive_;
};

}  // namespace ferrovel
