/*
 * Turns path changes, a repeating timer and location notices into two reports for the owner: the
 * link context of each sample and the changes of the local link state. Each trigger ends in
 * sample(), which hands the latest path to the sample queue; there evaluate() adds the wireless
 * reading, applies the two static rules and posts the results to the main queue. The reported
 * state and the pending-check flag are touched only on the sample queue and need no lock. Queued
 * work holds the monitor weakly and tests the stop flag first.
 */
#include "FerrovelApp/Network/WiFiNetworkMonitor.h"

#include <algorithm>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

using platform::InterfaceType;
using platform::NetworkPath;
using platform::WirelessReading;

namespace {

const char* caseName(LocalLinkState state) {
    switch (state) {
        case LocalLinkState::attached:
            return "attached";
        case LocalLinkState::wifiOff:
            return "wifiOff";
        case LocalLinkState::wifiNotJoined:
            return "wifiNotJoined";
    }
    return "attached";
}

// A cable that carries a link: an up, physical wired interface with a carrier. Virtual wired links
// (veth, bridges) say nothing about the LAN.
bool hasWiredLink(const std::optional<NetworkPath>& path) {
    if (!path)
        return false;
    return std::any_of(path->interfaces.begin(), path->interfaces.end(), [](const platform::NetworkInterface& i) {
        return i.type == InterfaceType::wiredEthernet && i.isUp && i.isPhysical && i.hasCarrier;
    });
}

}  // namespace

// The monitor must be owned by a shared_ptr: weak_from_this() would otherwise be empty and the
// callbacks would do nothing. std::make_shared cannot reach the private constructor, hence the
// plain new.
std::shared_ptr<WiFiNetworkMonitor> WiFiNetworkMonitor::make(Dependencies dependencies) {
    return std::shared_ptr<WiFiNetworkMonitor>(new WiFiNetworkMonitor(std::move(dependencies)));
}

// Both queues come from the dependencies_ member, not from the moved-from parameter. That relies
// on dependencies_ being declared before them in the class, since members are initialised in
// declaration order.
WiFiNetworkMonitor::WiFiNetworkMonitor(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      sampleQueue_(dependencies_.queues->makeQueue(queueLabel)),
      mainQueue_(dependencies_.queues->mainQueue()) {}

WiFiNetworkMonitor::~WiFiNetworkMonitor() {
    stop();
}

void WiFiNetworkMonitor::setOnUpdate(std::function<void(const NetworkLinkContext&)> callback) {
    onUpdate_ = std::move(callback);
}

void WiFiNetworkMonitor::setOnLinkStateChange(std::function<void(LocalLinkState)> callback) {
    onLinkStateChange_ = std::move(callback);
}

bool WiFiNetworkMonitor::isStarted() const {
    return started_;
}

void WiFiNetworkMonitor::start() {
    if (started_ || stopped_)
        return;
    started_ = true;
    // The callbacks capture a weak pointer because the monitor holds the timer and the path
    // monitor: a strong capture would close a cycle and keep the destructor, with its stop(), from
    // running.
    const std::weak_ptr<WiFiNetworkMonitor> weak = weak_from_this();
    if (dependencies_.notifications)
        authorizationObserver_ = dependencies_.notifications->addObserver(
            WiFiLocationPermissionController::authorizationDidChange, [weak](const std::string&) {
                if (const auto self = weak.lock())
                    self->sample();
            });
    if (dependencies_.pathMonitor) {
        dependencies_.pathMonitor->setUpdateHandler([weak](const NetworkPath& path) {
            const auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard guard(self->pathLock_);
                self->latestPath_ = path;
            }
            // Runs after the guard's scope has closed, because sample() locks pathLock_ again
            // through pathNow() and std::mutex is not recursive. The path is stored first so that
            // this sample already sees it.
            self->sample();
        });
        dependencies_.pathMonitor->start(sampleQueue_);
    }
    // The wireless reading is only pulled with current(), so a change in it that brings no path
    // update is noticed by this poll.
    pollTimer_ = mainQueue_->makeTimer(pollIntervalNanos, pollIntervalNanos, pollLeewayNanos, [weak] {
        if (const auto self = weak.lock())
            self->sample();
    });
    sample();
}

void WiFiNetworkMonitor::stop() {
    if (stopped_.exchange(true))
        return;
    if (pollTimer_)
        pollTimer_->cancel();
    pollTimer_.reset();
    if (authorizationObserver_ && dependencies_.notifications)
        dependencies_.notifications->removeObserver(*authorizationObserver_);
    authorizationObserver_.reset();
    if (started_ && dependencies_.pathMonitor)
        dependencies_.pathMonitor->cancel();
}

std::optional<NetworkPath> WiFiNetworkMonitor::pathNow() const {
    {
        // The handler's last path wins; until one has arrived, the path monitor is asked directly,
        // with the lock already released.
        std::lock_guard guard(pathLock_);
        if (latestPath_)
            return latestPath_;
    }
    return dependencies_.pathMonitor ? dependencies_.pathMonitor->currentPath() : std::nullopt;
}

void WiFiNetworkMonitor::sample() {
    if (stopped_)
        return;
    std::optional<NetworkPath> path = pathNow();
    const std::weak_ptr<WiFiNetworkMonitor> weak = weak_from_this();
    sampleQueue_->async([weak, path = std::move(path)] {
        if (const auto self = weak.lock(); self && !self->stopped_)
            self->evaluate(path);
    });
}

NetworkLinkContext WiFiNetworkMonitor::linkContext(const std::optional<NetworkPath>& path,
                                                   const std::optional<WirelessReading>& wireless) {
    if (!path || !path->isSatisfied())
        return NetworkLinkContext::unknown();
    // Wi-Fi first: a path over both reports Wi-Fi.
    if (path->usesInterfaceType(InterfaceType::wifi)) {
        NetworkLinkContext context{NetworkLinkKind::wifi, std::nullopt};
        // The name arrives as bytes; what is not UTF-8 is shown as replacement characters.
        if (wireless && wireless->ssid && !wireless->ssid->empty())
            context.ssid = UnicodeText::repairingUTF8(*wireless->ssid);
        return context;
    }
    if (path->usesInterfaceType(InterfaceType::wiredEthernet))
        return {NetworkLinkKind::ethernet, std::nullopt};
    return {NetworkLinkKind::other, std::nullopt};
}

LocalLinkState WiFiNetworkMonitor::linkState(const std::optional<NetworkPath>& path,
                                             const std::optional<WirelessReading>& wireless) {
    // A machine without Wi-Fi is never off the LAN by this rule.
    if (!wireless)
        return LocalLinkState::attached;
    // The cable is tested before the radio, so a cabled Mac with Wi-Fi switched off is attached.
    // Without a cable, powerOn is tested first and associated counts only while the radio is on.
    if (hasWiredLink(path))
        return LocalLinkState::attached;
    if (!wireless->powerOn)
        return LocalLinkState::wifiOff;
    if (!wireless->associated)
        return LocalLinkState::wifiNotJoined;
    return LocalLinkState::attached;
}

std::string WiFiNetworkMonitor::traceMessage(LocalLinkState state) {
    return std::string("local link ") + caseName(state) + " — this Mac " +
           (state == LocalLinkState::attached ? "is back on the LAN" : "is OFF the LAN");
}

void WiFiNetworkMonitor::evaluate(const std::optional<NetworkPath>& path) {
    // One reading feeds both rules, so a sample's context and link state agree. Without a wireless
    // dependency there is no reading, which linkState() takes as attached.
    const std::optional<WirelessReading> wireless =
        dependencies_.wireless ? dependencies_.wireless->current() : std::nullopt;
    const NetworkLinkContext context = linkContext(path, wireless);
    const std::weak_ptr<WiFiNetworkMonitor> weak = weak_from_this();
    mainQueue_->async([weak, context] {
        const auto self = weak.lock();
        if (self && !self->stopped_ && self->onUpdate_)
            self->onUpdate_(context);
    });
    applyLinkState(linkState(path, wireless));
}

void WiFiNetworkMonitor::applyLinkState(LocalLinkState state) {
    // Coming back, and moving between the two off states, are reported at once; leaving only once it
    // still holds after the confirmation delay.
    if (state == LocalLinkState::attached || reportedLinkState_ != LocalLinkState::attached) {
        report(state);
        return;
    }
    // One check at a time: more off samples during the delay neither add a check nor push it back,
    // and a return to attached does not cancel it. With the link off at 0 s and back at 2 s, the
    // check at 4 s reads attached and report() drops it as unchanged.
    if (linkConfirmPending_)
        return;
    linkConfirmPending_ = true;
    const std::weak_ptr<WiFiNetworkMonitor> weak = weak_from_this();
    sampleQueue_->asyncAfter(offLANConfirmNanos, [weak] {
        if (const auto self = weak.lock(); self && !self->stopped_)
            self->confirmOffLAN();
    });
}

void WiFiNetworkMonitor::confirmOffLAN() {
    // Cleared first so that a later loss can schedule its own check. The state is worked out
    // afresh, so the one reported may be the other off state than the one that began the wait.
    linkConfirmPending_ = false;
    const std::optional<WirelessReading> wireless =
        dependencies_.wireless ? dependencies_.wireless->current() : std::nullopt;
    report(linkState(pathNow(), wireless));
}

void WiFiNetworkMonitor::report(LocalLinkState state) {
    // The member starts as attached, so a first sample that finds the Mac attached brings no
    // callback.
    if (state == reportedLinkState_)
        return;
    reportedLinkState_ = state;
    DebugTrace::log("net", [state] { return traceMessage(state); });
    const std::weak_ptr<WiFiNetworkMonitor> weak = weak_from_this();
    mainQueue_->async([weak, state] {
        const auto self = weak.lock();
        if (self && !self->stopped_ && self->onLinkStateChange_)
            self->onLinkStateChange_(state);
    });
}

}  // namespace ferrovel
