#include "FerrovelNet/Motion/MotionDatagramChannel.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "FerrovelNet/Support/NetLog.h"

namespace ferrovel {

MotionDatagramChannel::MotionDatagramChannel(std::shared_ptr<platform::UdpFlow> flow,
                                             std::shared_ptr<platform::DispatchQueue> queue,
                                             std::string label)
    : flow_(std::move(flow)), queue_(std::move(queue)), label_(std::move(label)) {}

platform::NetworkParameters MotionDatagramChannel::parameters(bool peerToPeer) {
    auto parameters = platform::NetworkParameters::udp();
    parameters.serviceClass = platform::ServiceClass::interactiveVoice;
    if (peerToPeer) {
        parameters.includePeerToPeer = true;
    } else {
        NetworkPathPreference::applyForSession(parameters);
    }
    return parameters;
}

std::shared_ptr<MotionDatagramChannel> MotionDatagramChannel::make(platform::Network& network,
                                                                   const platform::NetworkEndpoint& endpoint,
                                                                   bool peerToPeer, std::string label,
                                                                   platform::DispatchQueueFactory& queues) {
    auto flow = network.makeUdpFlow(endpoint, parameters(peerToPeer));
    return std::shared_ptr<MotionDatagramChannel>(
        new MotionDatagramChannel(std::move(flow), queues.makeQueue(queueLabel), std::move(label)));
}

bool MotionDatagramChannel::isReady() const {
    std::lock_guard lock(readyLock_);
    return ready_;
}

void MotionDatagramChannel::start(DatagramHandler onDatagram) {
    {
        std::lock_guard lock(stateLock_);
        if (started_)
            netPreconditionFailure("MotionDatagramChannel started twice");
        started_ = true;
    }
    onDatagram_ = std::move(onDatagram);
    std::weak_ptr<MotionDatagramChannel> weak = weak_from_this();
    flow_->setStateUpdateHandler([weak](const platform::NetworkState& state) {
        auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard lock(self->readyLock_);
            self->ready_ = state.kind == platform::NetworkState::Kind::ready;
        }
        netLog().notice("motion channel [{}] state={}", self->label_, state.description());
    });
    flow_->start(queue_);
    postRead();
}

void MotionDatagramChannel::postRead() {
    std::weak_ptr<MotionDatagramChannel> weak = weak_from_this();
    flow_->receiveMessage([weak](std::vector<uint8_t> datagram, std::error_code error) {
        auto self = weak.lock();
        if (!self)
            return;
        if (!datagram.empty() && self->onDatagram_)
            self->onDatagram_(datagram);
        if (error)
            return;
        self->postRead();
    });
}

void MotionDatagramChannel::send(const Bytes& sealed) {
    std::weak_ptr<MotionDatagramChannel> weak = weak_from_this();
    flow_->sendReportingFailure(sealed, [weak](std::error_code error) {
        if (auto self = weak.lock())
            self->handleSendError(error);
    });
}

void MotionDatagramChannel::handleSendError(const std::error_code& error) {
    if (!platform::sendFailureRetiresPath(platform::classifySendError(error)))
        return;
    bool wasReady = false;
    {
        std::lock_guard lock(readyLock_);
        wasReady = ready_;
        ready_ = false;
    }
    if (wasReady)
        netLog().notice(
            "motion channel [{}] retiring path — send failed with {}; the connection never left .ready, "
            "so this is the only notice we get",
            label_, error.message());
}

void MotionDatagramChannel::cancel() {
    flow_->cancel();
}

namespace NetworkPathPreference {

namespace {
std::atomic<bool>& dualPathBox() {
    static std::atomic<bool> box{true};
    return box;
}
}  // namespace

void setDualPathMotion(bool enabled) {
    dualPathBox().store(enabled);
}
bool dualPathMotion() {
    return dualPathBox().load();
}
bool awdlSecondaryEnabled() {
    return dualPathMotion();
}

void applyForDiscovery(platform::NetworkParameters& parameters) {
    parameters.includePeerToPeer = true;
}

void applyForSession(platform::NetworkParameters& parameters) {
    parameters.includePeerToPeer = false;
    auto& prohibited = parameters.prohibitedInterfaceTypes;
    if (std::find(prohibited.begin(), prohibited.end(), platform::InterfaceType::other) == prohibited.end())
        prohibited.push_back(platform::InterfaceType::other);
}

void apply(platform::NetworkParameters& parameters) {
    applyForSession(parameters);
}

}  // namespace NetworkPathPreference

std::optional<std::string> awdlLinkLocalAddress(const std::vector<platform::InterfaceAddress>& addresses) {
    for (const auto& entry : addresses) {
        if (entry.family != AF_INET6)
            continue;
        if (entry.interfaceName != "awdl0")
            continue;
        if (entry.bytes[0] != 0xFE || entry.bytes[1] < 0x80 || entry.bytes[1] > 0xBF)
            continue;
        auto bytes = entry.bytes;
        // Some stacks keep the interface index in bytes 2 and 3 of a link-local address.
        bytes[2] = 0;
        bytes[3] = 0;
        char text[INET6_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET6, bytes.data(), text, sizeof text))
            continue;
        return std::string(text);
    }
    return std::nullopt;
}

bool isLinkLocalIPv6Literal(std::string_view host) {
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.rfind("fe80:", 0) != 0)
        return false;
    return std::all_of(lower.begin(), lower.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':'; });
}

}  // namespace ferrovel
