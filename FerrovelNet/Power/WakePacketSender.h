#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Arrangement/WireDisplay.h"
#include "FerrovelCore/Bytes.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// One IPv4 address of an interface that can broadcast.
struct WakeIPv4Route {
    uint32_t interfaceIndex = 0;
    uint32_t directedBroadcast = 0;  // the subnet's broadcast address, network byte order
    bool operator==(const WakeIPv4Route&) const = default;
};

// A failed system call: which one, and its errno.
struct WakeSocketError {
    std::string call;
    int32_t code = 0;
    bool operator==(const WakeSocketError&) const = default;
};

// What one wake send achieved over its three bursts.
struct WakeBurstOutcome {
    int attempted = 0;
    int failed = 0;
    std::optional<WakeSocketError> firstError;
    bool operator==(const WakeBurstOutcome&) const = default;
    // At least one datagram went out.
    bool reachedWire() const { return attempted > 0 && failed < attempted; }
};

// Sends one UDP datagram out of one interface with broadcast allowed.
class WakeDatagramTransport {
public:
    virtual ~WakeDatagramTransport() = default;
    // None when the whole datagram was handed to the system. `destination` in network byte order.
    virtual std::optional<WakeSocketError> send(ByteView bytes, uint32_t destination, uint16_t port,
                                                uint32_t interfaceIndex) = 0;
};

// A fresh socket per datagram, bound to the interface, always closed.
class POSIXWakeDatagramTransport final : public WakeDatagramTransport {
public:
    std::optional<WakeSocketError> send(ByteView bytes, uint32_t destination, uint16_t port,
                                        uint32_t interfaceIndex) override;
};

// Wakes a sleeping peer: a Wake-on-LAN magic packet for each of its endpoints, to the directed and
// the limited broadcast of every broadcast-capable IPv4 interface, ports 9 and 7, in three bursts
// 200 ms apart; one completion with the totals.
class WakePacketSender {
public:
    using RouteSource = std::function<std::vector<WakeIPv4Route>()>;
    // Runs the block after the delay in milliseconds; callable from any thread.
    using Scheduler = std::function<void(uint64_t delayMs, std::function<void()> block)>;
    using Completion = std::function<void(const WakeBurstOutcome&)>;

    static constexpr uint16_t ports[2] = {9, 7};
    static constexpr uint64_t burstDelaysMs[3] = {0, 200, 400};
    static constexpr size_t magicPacketSize = 102;

    WakePacketSender(std::shared_ptr<WakeDatagramTransport> transport, RouteSource routes,
                     Scheduler schedule);
    // The POSIX transport, this machine's broadcast routes, and the parallel scheduler below.
    static std::shared_ptr<WakePacketSender> live(platform::DispatchQueueFactory& queues);
    // Runs every block on a new queue "app.ferrovel.wake.burst" from the factory, so blocks may run in
    // parallel. The factory must outlive the scheduler.
    static Scheduler parallelScheduler(platform::DispatchQueueFactory& queues);
    // This machine's broadcast routes.
    static std::vector<WakeIPv4Route> systemRoutes();

    // Returns at once. The completion runs exactly once: on this thread when there is nothing to
    // send, otherwise wherever the last datagram of the last burst was tried.
    void send(const std::vector<WireWakeEndpoint>& endpoints, Completion completion) const;

    // Six 0xFF bytes, then the address 16 times.
    static Bytes magicPacket(const WireWakeEndpoint& endpoint);

private:
    std::shared_ptr<WakeDatagramTransport> transport_;
    RouteSource routes_;
    Scheduler schedule_;
};

}  // namespace ferrovel
