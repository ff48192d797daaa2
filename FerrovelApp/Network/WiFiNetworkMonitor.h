#pragma once
// Follows this Mac's own network attachment: the kind of link it uses (with the Wi-Fi network's
// name) and whether it is on the local network at all.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelNet/Reachability/NetworkPeerReadings.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/NotificationCenter.h"
#include "platform/Network/Interfaces.h"
#include "platform/Network/WirelessInfo.h"

namespace ferrovel {

// The location authorisation that lets a platform reveal the Wi-Fi network's name. This system needs
// none: it is always authorised and never posts its notice, which the monitor still observes so a
// platform that does can make it sample again.
struct WiFiLocationPermissionController {
    static constexpr const char* authorizationDidChange = "FerrovelWiFiLocationAuthorizationDidChange";
    static bool isAuthorized() { return true; }
};

class WiFiNetworkMonitor final : public std::enable_shared_from_this<WiFiNetworkMonitor> {
public:
    static constexpr const char* queueLabel = "app.ferrovel.wifi-network";
    static constexpr uint64_t pollIntervalNanos = 30'000'000'000ull;
    static constexpr uint64_t pollLeewayNanos = 10'000'000'000ull;
    // How long an off-the-LAN state must hold before it is reported.
    static constexpr uint64_t offLANConfirmNanos = 4'000'000'000ull;

    struct Dependencies {
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        std::shared_ptr<platform::PathMonitor> pathMonitor;
        std::shared_ptr<platform::WirelessInfo> wireless;
        // Where the location notice is posted; none: not observed.
        std::shared_ptr<platform::NotificationCenter> notifications;
    };

    static std::shared_ptr<WiFiNetworkMonitor> make(Dependencies dependencies);
    ~WiFiNetworkMonitor();
    WiFiNetworkMonitor(const WiFiNetworkMonitor&) = delete;
    WiFiNetworkMonitor& operator=(const WiFiNetworkMonitor&) = delete;

    // Set by the owner before start(); both are called on the main queue. onUpdate hears every
    // sample's context, onLinkStateChange each change of the link state.
    void setOnUpdate(std::function<void(const NetworkLinkContext&)> callback);
    void setOnLinkStateChange(std::function<void(LocalLinkState)> callback);

    // On the main queue: samples on every path change, every 30 s and every location notice, and
    // once now. A second call does nothing.
    void start();
    // Stops every trigger; work already queued finds the monitor stopped and does nothing. Safe to
    // repeat; the monitor is not started again.
    void stop();
    bool isStarted() const;

    // The rules, on their own.
    static NetworkLinkContext linkContext(const std::optional<platform::NetworkPath>& path,
                                          const std::optional<platform::WirelessReading>& wireless);
    static LocalLinkState linkState(const std::optional<platform::NetworkPath>& path,
                                    const std::optional<platform::WirelessReading>& wireless);
    static std::string traceMessage(LocalLinkState state);

private:
    explicit WiFiNetworkMonitor(Dependencies dependencies);
    void sample();
    std::optional<platform::NetworkPath> pathNow() const;
    // On the sample queue.
    void evaluate(const std::optional<platform::NetworkPath>& path);
    void applyLinkState(LocalLinkState state);
    void confirmOffLAN();
    void report(LocalLinkState state);

    Dependencies dependencies_;
    std::shared_ptr<platform::DispatchQueue> sampleQueue_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    // Main queue only.
    std::shared_ptr<platform::DispatchTimer> pollTimer_;
    std::optional<uint64_t> authorizationObserver_;
    std::function<void(const NetworkLinkContext&)> onUpdate_;
    std::function<void(LocalLinkState)> onLinkStateChange_;
    bool started_ = false;
    std::atomic<bool> stopped_{false};
    // Written by the path handler, read by every sample.
    mutable std::mutex pathLock_;
    std::optional<platform::NetworkPath> latestPath_;
    // Sample queue only.
    LocalLinkState reportedLinkState_ = LocalLinkState::attached;
    bool linkConfirmPending_ = false;
};

}  // namespace ferrovel
