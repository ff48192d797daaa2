#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "platform/Network/Interfaces.h"
#include "platform/Network/Network.h"

namespace ferrovel {

// Where the session sends sealed motion datagrams.
class MotionSendPath {
public:
    virtual ~MotionSendPath() = default;
    virtual bool isReady() const = 0;
    virtual void send(const Bytes& sealed) = 0;
};

// One outbound UDP flow to one endpoint of a peer ("primary" over the local network, "secondary"
// over peer-to-peer Wi-Fi). Ready while its flow is ready and no send has shown the path is gone.
class MotionDatagramChannel final : public MotionSendPath,
                                    public std::enable_shared_from_this<MotionDatagramChannel> {
public:
    static constexpr const char* queueLabel = "app.ferrovel.motion";

    // Plain UDP with the interactive-voice class; peerToPeer includes peer-to-peer interfaces,
    // otherwise they and interfaces of type "other" are excluded. The flow is not started.
    static std::shared_ptr<MotionDatagramChannel> make(platform::Network& network,
                                                       const platform::NetworkEndpoint& endpoint,
                                                       bool peerToPeer, std::string label,
                                                       platform::DispatchQueueFactory& queues);
    static platform::NetworkParameters parameters(bool peerToPeer);

    bool isReady() const override;
    using DatagramHandler = std::function<void(const Bytes&)>;
    // Once per channel: installs the readiness handler, starts the flow on the queue and reads.
    void start(DatagramHandler onDatagram);
    // Hands the datagram to the flow whether or not it is ready; never blocks. A send failing because
    // the address, network or host is gone clears readiness (logged once while it was set).
    void send(const Bytes& sealed) override;
    // Cancels the flow; later sends reach the cancelled flow, which drops them.
    void cancel();

    const std::string& label() const { return label_; }
    const std::shared_ptr<platform::UdpFlow>& flow() const { return flow_; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

private:
    MotionDatagramChannel(std::shared_ptr<platform::UdpFlow> flow,
                          std::shared_ptr<platform::DispatchQueue> queue, std::string label);
    void postRead();
    void handleSendError(const std::error_code& error);

    std::shared_ptr<platform::UdpFlow> flow_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::string label_;
    DatagramHandler onDatagram_;  // on queue_ once started
    mutable std::mutex stateLock_;
    bool started_ = false;
    mutable std::mutex readyLock_;
    bool ready_ = false;
};

// The process-wide switch that allows the second, peer-to-peer motion path, and the interface
// policies of discovery and session connections. Any thread.
namespace NetworkPathPreference {
void setDualPathMotion(bool enabled);
bool dualPathMotion();  // true until something sets it
bool awdlSecondaryEnabled();
void applyForDiscovery(platform::NetworkParameters& parameters);
void applyForSession(platform::NetworkParameters& parameters);
void apply(platform::NetworkParameters& parameters);
}  // namespace NetworkPathPreference

// This Mac's awdl0 link-local IPv6 address in text form (no scope suffix), from the given list or
// the live one; nothing when there is none.
std::optional<std::string> awdlLinkLocalAddress(const std::vector<platform::InterfaceAddress>& addresses);
std::optional<std::string> awdlLinkLocalAddress();
// A bare link-local IPv6 literal: "fe80:" first, then only hex digits and colons (no scope, no dot).
bool isLinkLocalIPv6Literal(std::string_view host);

}  // namespace ferrovel
