/*
 * Gathers the permission facts through replaceable checks, turns them into one permission state,
 * and moves the first-run window between its steps by that state. Polling ticks, application
 * activation and arrival at the permissions step all end in refresh, which evaluates at once and
 * again when a Wi-Fi name read calls back. Those callbacks hold the model weakly and do nothing
 * once it is gone. The main queue, activation and event system are used without a null test, so
 * they must be present.
 */
#include "FerrovelApp/Onboarding/OnboardingViewModel.h"

#include <cmath>

#include "FerrovelCore/Support/TestRuntime.h"
#include "FerrovelInput/InputConstants.h"
#include "FerrovelInput/Permissions.h"
#include "FerrovelInput/Tap/CGTapEventTap.h"

namespace ferrovel {

namespace {

GrantStatus grantStatus(LocationPermissionStatus status) {
    switch (status) {
        case LocationPermissionStatus::notDetermined:
            return GrantStatus::notDetermined;
        case LocationPermissionStatus::granted:
            return GrantStatus::granted;
        case LocationPermissionStatus::denied:
            return GrantStatus::denied;
        case LocationPermissionStatus::notApplicable:
            return GrantStatus::notApplicable;
    }
    // Reached only by a value outside the enumeration; denied keeps it from counting as settled.
    return GrantStatus::denied;
}

// A repeating timer's period: a non-positive or unreadable interval would fire without pause, so it
// becomes a tenth of a millisecond, and one too long to count in nanoseconds is capped.
uint64_t pollIntervalNanos(double seconds) {
    constexpr double shortest = 0.0001;
    constexpr double longest = 1e9;  // some 31 years
    // The negated test also catches NaN, for which each ordering comparison is false. 0 and -5
    // both become 0.0001 s, or 100000 ns, while 2.0 passes through as 2000000000 ns.
    if (!(seconds >= shortest))
        seconds = shortest;
    // The cap comes before the multiplication: at most 1e9 * 1e9 = 1e18, which fits the signed
    // 64-bit result of llround (about 9.2e18).
    return static_cast<uint64_t>(std::llround(std::min(seconds, longest) * 1e9));
}

}  // namespace

OnboardingViewModel::OnboardingViewModel(OnboardingStep initialStep, OnboardingGate gate, Checks checks,
                                         Services services, QObject* parent)
    : QObject(parent),
      step_(initialStep),
      gate_(std::move(gate)),
      checks_(std::move(checks)),
      services_(std::move(services)),
      alive_(std::make_shared<OnboardingViewModel*>(this)) {
    // A Wi-Fi name check wins over a location check passed beside it. Whichever branch runs,
    // locationPermissionStatus is callable afterwards, so evaluate uses it without a test.
    if (checks_.wifiName)
        checks_.locationPermissionStatus = [wifi = checks_.wifiName] { return wifi->status(); };
    else if (!checks_.locationPermissionStatus)
        checks_.locationPermissionStatus = [] { return LocationPermissionStatus::granted; };
    // Calling an empty std::function throws; the no-op lets requestPrompt call this one untested.
    if (!checks_.requestLocationPermission)
        checks_.requestLocationPermission = [] {};
    // These values are provisional: refresh, called last, replaces permission_ as a whole.
    permission_.accessibility = GrantStatus::notDetermined;
    permission_.inputMonitoring = GrantStatus::notDetermined;
    permission_.localNetwork =
        checks_.supportsLocalNetworkPane() ? GrantStatus::granted : GrantStatus::notApplicable;
    permission_.location = grantStatus(checks_.locationPermissionStatus());
    refresh();
}

// If a Wi-Fi name read answers after this, its callback finds the same weak handle expired and
// does nothing.
OnboardingViewModel::~OnboardingViewModel() {
    stopPolling();
    alive_.reset();
}

// The checks capture the event system and the directory by shared pointer, so the returned set
// keeps both alive. Without a directory mdnsDaemonRunning stays empty, and Local Network is then
// judged by the settings page and the refusal alone.
OnboardingViewModel::Checks OnboardingViewModel::systemChecks(
    std::shared_ptr<platform::EventSystem> system, std::function<bool()> localNetworkDenied,
    std::shared_ptr<platform::ServiceDirectory> directory, std::shared_ptr<WifiNameCheck> wifiName) {
    Checks checks;
    checks.accessibilityGranted = [system] { return Permissions::accessibilityGranted(*system); };
    checks.inputMonitoringGranted = [system] { return Permissions::inputMonitoringGranted(*system); };
    checks.tapStartSucceeds = [system] { return probeTapStart(system, TestRuntime::isUnitTest()); };
    // A missing refusal source counts as not refused, which keeps this required check callable.
    checks.localNetworkDenied = [denied = std::move(localNetworkDenied)] { return denied && denied(); };
    checks.supportsLocalNetworkPane = [] { return osSupportsLocalNetworkPane(); };
    if (directory)
        checks.mdnsDaemonRunning = [directory = std::move(directory)] { return directory->daemonRunning(); };
    checks.wifiName = std::move(wifiName);
    return checks;
}

// The tap lives for this call only: it is stopped on both paths, also after a start that threw,
// and just the answer is kept.
bool OnboardingViewModel::probeTapStart(const std::shared_ptr<platform::EventSystem>& system,
                                        bool isUnitTestHost) {
    if (isUnitTestHost)
        return true;
    auto tap = CGTapEventTap::make(false, system);
    try {
        tap->start();
    } catch (const std::exception&) {
        // A refused tap is an answer, not a failure: the next refresh probes again.
        tap->stop();
        return false;
    }
    tap->stop();
    return true;
}

QVariantMap OnboardingViewModel::permissionValues() const {
    QVariantMap values;
    for (PermissionKind kind : allPermissionKinds) {
        const auto name = rawValue(kind);
        values.insert(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())),
                      QString::fromLatin1(traceLabel(permission_.statusFor(kind)).data()));
    }
    // With Accessibility granted, and Input Monitoring granted but no tap opened yet, these read
    // false, true and false.
    values.insert(QStringLiteral("canAdvancePermissions"), permission_.canAdvancePermissions());
    values.insert(QStringLiteral("needsRelaunch"), permission_.needsRelaunch());
    values.insert(QStringLiteral("nothingToGrant"), permission_.nothingToGrant());
    return values;
}

void OnboardingViewModel::refresh() {
    if (checks_.wifiName) {
        std::weak_ptr<OnboardingViewModel*> weak = alive_;
        checks_.wifiName->read([weak] {
            if (auto model = weak.lock())
                (*model)->evaluate();
        });
    }
    // Does not wait for the name: this pass uses the location status as it stands now, and the
    // callback above evaluates again.
    evaluate();
}

void OnboardingViewModel::evaluate() {
    PermissionInputs inputs;
    inputs.accessibilityGranted = checks_.accessibilityGranted();
    inputs.inputMonitoringGranted = checks_.inputMonitoringGranted();
    // Probing opens and closes a real tap: only while Input Monitoring is granted and until one has
    // opened once.
    if (checks_.inputMonitoringGranted()) {
        // The latch is tested first, so once a tap has opened no further probe runs. A failed
        // probe leaves it unset, and the next evaluation tries again.
        if (!tapConfirmedActive_ && checks_.tapStartSucceeds())
            tapConfirmedActive_ = true;
        inputs.inputMonitoringTapActive = tapConfirmedActive_;
    }
    inputs.localNetworkDenied = checks_.localNetworkDenied();
    inputs.supportsLocalNetworkPane = checks_.supportsLocalNetworkPane();
    inputs.locationPermission = checks_.locationPermissionStatus();
    // Left unset when there is no check, which PermissionState::evaluate tells apart from a daemon
    // that was asked and is not running.
    if (checks_.mdnsDaemonRunning)
        inputs.mdnsDaemonRunning = checks_.mdnsDaemonRunning();
    permission_ = PermissionState::evaluate(inputs);
    Q_EMIT permissionChanged();
}

// After construction step_ changes only here, so each real move emits stepChanged once and a move
// to the current step emits nothing.
void OnboardingViewModel::setStep(OnboardingStep step) {
    if (step == step_)
        return;
    step_ = step;
    Q_EMIT stepChanged();
}

void OnboardingViewModel::goNext() {
    auto next = OnboardingSteps::next(step_);
    if (!next)
        return;
    // The refresh must precede the test, or the skip would be decided on an old state. With
    // everything settled, welcome (0) goes past permissions (1) to pair (2), and setStep announces
    // a single change. The permissions step has a successor, so the second lookup still yields a
    // value for the dereference below.
    if (*next == OnboardingStep::permissions) {
        refresh();
        if (permission_.nothingToGrant())
            next = OnboardingSteps::next(*next);
    }
    setStep(*next);
}

void OnboardingViewModel::goBack() {
    auto previous = OnboardingSteps::previous(step_);
    // Judged on the last evaluated state, with no refresh of its own. On welcome previous is
    // empty, which compares unequal to any step, so it is not dereferenced here.
    if (previous == OnboardingStep::permissions && permission_.nothingToGrant())
        previous = OnboardingSteps::previous(*previous);
    if (previous)
        setStep(*previous);
}

void OnboardingViewModel::openMenuBarApp() const {
    if (services_.openMenuBarApp)
        services_.openMenuBarApp();
}

void OnboardingViewModel::skipPairing() {
    if (step_ == OnboardingStep::pair)
        setStep(OnboardingStep::done);
}

// Refreshing first gives the view a current state without waiting for a tick. The old timer is
// cancelled before it is replaced, so two timers never poll side by side.
void OnboardingViewModel::startPolling(double intervalSeconds) {
    refresh();
    if (pollTimer_)
        pollTimer_->cancel();
    const uint64_t interval = pollIntervalNanos(intervalSeconds);
    std::weak_ptr<OnboardingViewModel*> weak = alive_;
    pollTimer_ = services_.mainQueue->makeTimer(interval, interval, 0, [weak] {
        if (auto model = weak.lock())
            (*model)->refresh();
    });
    if (!activationObserver_) {
        // The observer only queues the refresh on the main queue, and the weak handle is locked
        // when that work runs, not when the activation arrives. It captures the queue itself, so
        // it needs nothing from the model before then.
        activationObserver_ = services_.activation->addObserver([weak, queue = services_.mainQueue] {
            queue->async([weak] {
                if (auto model = weak.lock())
                    (*model)->refresh();
            });
        });
    }
}

// Clearing both members makes a repeated stop harmless and lets a later startPolling register a
// new observer.
void OnboardingViewModel::stopPolling() {
    if (pollTimer_) {
        pollTimer_->cancel();
        pollTimer_.reset();
    }
    if (activationObserver_) {
        services_.activation->removeObserver(*activationObserver_);
        activationObserver_.reset();
    }
}

void OnboardingViewModel::openSystemSettings(PermissionKind kind) {
    const auto url = PermissionDeepLink::url(kind, checks_.supportsLocalNetworkPane());
    if (url && services_.workspace)
        services_.workspace->open(*url);
}

// Builds the address as openSystemSettings does, so the two agree on which kinds have a page. The
// order of the tests matters: the workspace is asked only once both it and the address are known
// to exist.
bool OnboardingViewModel::canOpenSystemSettings(PermissionKind kind) const {
    const auto url = PermissionDeepLink::url(kind, checks_.supportsLocalNetworkPane());
    return url && services_.workspace && services_.workspace->canOpen(*url);
}

// Only asks: permission_ is not touched here, so the user's answer shows after a later refresh.
void OnboardingViewModel::requestPrompt(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::accessibility:
            Permissions::requestAccessibility(*services_.eventSystem);
            break;
        case PermissionKind::inputMonitoring:
            Permissions::requestInputMonitoring(*services_.eventSystem);
            break;
        case PermissionKind::localNetwork:
            break;
        case PermissionKind::location:
            checks_.requestLocationPermission();
            break;
    }
}

// Text that names no kind is ignored, here and in requestPrompt; canOpenSystemSettings answers
// false for it.
void OnboardingViewModel::openSystemSettings(const QString& kind) {
    if (const auto parsed = PermissionKindFromRaw(kind.toStdString()))
        openSystemSettings(*parsed);
}

bool OnboardingViewModel::canOpenSystemSettings(const QString& kind) const {
    const auto parsed = PermissionKindFromRaw(kind.toStdString());
    return parsed && canOpenSystemSettings(*parsed);
}

void OnboardingViewModel::requestPrompt(const QString& kind) {
    if (const auto parsed = PermissionKindFromRaw(kind.toStdString()))
        requestPrompt(*parsed);
}

// Writes the flag alone; the step and the window stay as they are.
void OnboardingViewModel::complete() {
    gate_.markCompleted();
}

void OnboardingViewModel::relaunch() {
    if (services_.relaunch)
        services_.relaunch();
}

}  // namespace ferrovel
