#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "FerrovelSecurityTransport/Trust/PinVerification.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Network.h"

namespace ferrovel {

// Another Mac running the system, as one browse result describes it.
struct DiscoveredPeer {
    // TXT "h": the hash form of its machine ID.
    std::string machineIDHash;
    // TXT "n", or empty.
    std::string name;
    // The DNS-SD service endpoint of the result.
    platform::NetworkEndpoint endpoint;
    // Host and port from TXT "a" and "p" when both are usable.
    std::optional<platform::NetworkEndpoint> directEndpoint;
    bool operator==(const DiscoveredPeer&) const = default;
};

// Makes this Mac findable on the local network and finds the others: one advertised service whose
// listener takes peers' inbound TLS connections (with a TXT record kept current), a browser that
// turns results into DiscoveredPeer values, a path monitor, and the inference that the local-network
// permission was denied (path satisfied, yet the browser - which always sees this Mac's own
// advertisement - delivered nothing in the window). Knows nothing of pairing.
//
// Every network callback and the denial timer run on the queue "app.ferrovel.peerdiscovery";
// onInbound, onChange and onPathSatisfied are called there. The public getters, updateBroadcastName
// and stop may be called from any thread.
class PeerDiscovery : public std::enable_shared_from_this<PeerDiscovery> {
public:
    static constexpr uint16_t protocolVersion = 3;
    using InfraHostProvider = std::function<std::optional<std::string>()>;
    using InboundHandler = std::function<void(std::shared_ptr<platform::Connection>, FingerprintProvider)>;
    using ChangeHandler = std::function<void(const std::vector<DiscoveredPeer>&)>;

    // localInfraHost absent: DirectHost::defaultLocalInfraHost. Starts nothing.
    static std::shared_ptr<PeerDiscovery> make(std::string machineID, std::string serviceType,
                                               std::shared_ptr<platform::Network> network,
                                               std::shared_ptr<platform::DispatchQueueFactory> queues,
                                               InfraHostProvider localInfraHost = nullptr);
    ~PeerDiscovery();

    std::string broadcastName() const;
    // Stores the name; re-advertises only when it changed.
    void updateBroadcastName(const std::string& name);
    bool localNetworkDenied() const;
    // Why browsing cannot go on right now, in the platform's words: its DNS-SD service cannot be
    // reached. None while browsing works. Each change is reported through onChange, with the list as
    // it stands, and browsing goes on by itself once the service is back.
    std::optional<std::string> browseUnavailable() const;
    std::function<void()> onPathSatisfied() const;
    void setOnPathSatisfied(std::function<void()> handler);

    // Listens on `port` (0: any) with the pairing TLS options of `identity` and advertises the
    // service. A listener that cannot be made leaves everything as it was. Reports no error.
    void startAdvertising(uint16_t port, const std::optional<platform::TlsLocalIdentity>& identity,
                          InboundHandler onInbound);
    // Browses for the service type; onChange gets the whole current list at each change.
    void startBrowsing(ChangeHandler onChange);
    // Ends advertising, browsing, path monitoring and the denial check. Safe to repeat.
    void stop();

    // For inspection only.
    std::string lastListenerState() const;
    int64_t serviceRegistrations() const;
    std::optional<uint16_t> advertisedPort() const;
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    // The first denial window (5 s); tests may shorten it before browsing.
    void setDenialTimeoutNanos(uint64_t nanos);

private:
    PeerDiscovery(std::string machineID, std::string serviceType, std::shared_ptr<platform::Network> network,
                  std::shared_ptr<platform::DispatchQueueFactory> queues, InfraHostProvider localInfraHost);

    void listenerStateChanged(const platform::ListenerState& state,
                              const std::shared_ptr<platform::Listener>& listener);
    void refreshAdvertisedService();
    void browseResultsChanged(const std::vector<platform::DnsSdBrowseResult>& results,
                              const std::string& ownHash);
    void browserStateChanged(const platform::NetworkState& state, const ChangeHandler& onChange);
    void pathChanged(const platform::NetworkPath& path);
    void armDenialTimer(std::optional<uint64_t> afterNanos);
    void denialTimerFired();
    platform::DnsSdService serviceWith(const DiscoveryTXT::Record& txt) const;

    const std::string machineID_;
    const std::string serviceType_;
    std::shared_ptr<platform::Network> network_;
    std::shared_ptr<platform::DispatchQueueFactory> queues_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    InfraHostProvider localInfraHost_;

    mutable std::mutex lock_;
    uint64_t denialTimeoutNanos_ = 5'000'000'000ull;
    bool localNetworkDenied_ = false;
    std::string broadcastName_;
    std::shared_ptr<platform::Listener> listener_;
    std::shared_ptr<platform::DnsSdBrowser> browser_;
    std::shared_ptr<platform::PathMonitor> pathMonitor_;
    std::shared_ptr<platform::DispatchTimer> denialTimer_;
    int64_t denialRearmCount_ = 0;
    bool receivedAnyBrowseResult_ = false;
    std::optional<std::string> browseUnavailable_;
    // The list last given to onChange, given again when only browseUnavailable changes.
    std::vector<DiscoveredPeer> lastPeers_;
    bool lastKnownPathSatisfied_ = false;
    std::optional<uint16_t> advertisedPort_;
    bool stopped_ = false;
    std::function<void()> onPathSatisfied_;
    std::string lastListenerState_ = "never started";
    int64_t serviceRegistrations_ = 0;
    uint64_t listenerGeneration_ = 0;
    std::optional<DiscoveryTXT::Record> lastRegisteredTXT_;
};

}  // namespace ferrovel
