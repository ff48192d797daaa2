#include "FerrovelNet/Power/WakePacketSender.h"

#include <mutex>
#include <set>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"
#include "platform/Network/IPv4Broadcast.h"

namespace ferrovel {

namespace {

constexpr uint32_t limitedBroadcast = 0xFFFFFFFFu;  // the same in either byte order

struct WakeSendTarget {
    uint32_t interfaceIndex;
    uint32_t destination;
};

// The counters one send's three bursts share; the completion and the trace run outside the lock.
class BurstCompletion {
public:
    BurstCompletion(int total, WakePacketSender::Completion completion)
        : total_(total), remaining_(total), completion_(std::move(completion)) {}

    void record(const std::optional<WakeSocketError>& error) {
        std::optional<WakeBurstOutcome> outcome;
        {
            std::lock_guard guard(lock_);
            if (fired_)
                return;
            if (error) {
                ++failed_;
                if (!firstError_)
                    firstError_ = error;
            }
            if (--remaining_ == 0) {
                fired_ = true;
                outcome = WakeBurstOutcome{total_, failed_, firstError_};
            }
        }
        if (!outcome)
            return;
        DebugTrace::log("wake", [&] {
            const std::string cause = outcome->firstError ? outcome->firstError->call + " errno " +
                                                                std::to_string(outcome->firstError->code)
                                                          : "none";
            return "burst-done attempted=" + std::to_string(outcome->attempted) +
                   " failed=" + std::to_string(outcome->failed) +
                   " reachedWire=" + (outcome->reachedWire() ? "true" : "false") + " cause=" + cause;
        });
        if (completion_)
            completion_(*outcome);
    }

private:
    const int total_;
    std::mutex lock_;
    int remaining_;
    int failed_ = 0;
    std::optional<WakeSocketError> firstError_;
    bool fired_ = false;
    WakePacketSender::Completion completion_;
};

}  // namespace

std::optional<WakeSocketError> POSIXWakeDatagramTransport::send(ByteView bytes, uint32_t destination,
                                                                uint16_t port, uint32_t interfaceIndex) {
    auto error = platform::sendIPv4DatagramOutOfInterface(bytes, destination, port, interfaceIndex);
    if (!error)
        return std::nullopt;
    return WakeSocketError{error->call, error->code};
}

WakePacketSender::WakePacketSender(std::shared_ptr<WakeDatagramTransport> transport, RouteSource routes,
                                   Scheduler schedule)
    : transport_(std::move(transport)), routes_(std::move(routes)), schedule_(std::move(schedule)) {}

std::vector<WakeIPv4Route> WakePacketSender::systemRoutes() {
    std::vector<WakeIPv4Route> routes;
    for (const auto& route : platform::readIPv4BroadcastRoutes()) {
        routes.push_back({route.interfaceIndex, route.directedBroadcast});
    }
    return routes;
}

WakePacketSender::Scheduler WakePacketSender::parallelScheduler(platform::DispatchQueueFactory& queues) {
    // Each block on a queue of its own, so that one stalled in a send holds up none of the others. The
    // block keeps its queue until it has run.
    return [&queues](uint64_t delayMs, std::function<void()> block) {
        std::shared_ptr<platform::DispatchQueue> queue = queues.makeQueue("app.ferrovel.wake.burst");
        queue->asyncAfter(delayMs * 1'000'000ULL, [queue, block = std::move(block)]() mutable {
            block();
            block = nullptr;
        });
    };
}

std::shared_ptr<WakePacketSender> WakePacketSender::live(platform::DispatchQueueFactory& queues) {
    return std::make_shared<WakePacketSender>(
        std::make_shared<POSIXWakeDatagramTransport>(), [] { return systemRoutes(); },
        parallelScheduler(queues));
}

Bytes WakePacketSender::magicPacket(const WireWakeEndpoint& endpoint) {
    Bytes packet(6, 0xFF);
    packet.reserve(magicPacketSize);
    for (int i = 0; i < 16; ++i)
        packet.insert(packet.end(), endpoint.mac().begin(), endpoint.mac().end());
    return packet;
}

void WakePacketSender::send(const std::vector<WireWakeEndpoint>& endpoints, Completion completion) const {
    auto packets = std::make_shared<std::vector<Bytes>>();
    for (const auto& endpoint : endpoints)
        packets->push_back(magicPacket(endpoint));

    // Each interface gets the limited broadcast once and each of its subnets its directed broadcast.
    auto targets = std::make_shared<std::vector<WakeSendTarget>>();
    std::set<std::pair<uint32_t, uint32_t>> seen;
    const auto add = [&](uint32_t interfaceIndex, uint32_t destination) {
        if (seen.insert({interfaceIndex, destination}).second)
            targets->push_back({interfaceIndex, destination});
    };
    if (!packets->empty() && routes_) {
        for (const WakeIPv4Route& route : routes_()) {
            add(route.interfaceIndex, route.directedBroadcast);
            add(route.interfaceIndex, limitedBroadcast);
        }
    }
    const int total =
        static_cast<int>(targets->size() * packets->size() * std::size(ports) * std::size(burstDelaysMs));
    if (total == 0) {
        if (completion)
            completion(WakeBurstOutcome{});
        return;
    }
    auto done = std::make_shared<BurstCompletion>(total, std::move(completion));
    auto transport = transport_;
    const auto burst = [transport, packets, targets, done] {
        for (const WakeSendTarget& target : *targets) {
            for (const Bytes& packet : *packets) {
                for (uint16_t port : ports) {
                    done->record(transport->send(packet, target.destination, port, target.interfaceIndex));
                }
            }
        }
    };
    for (uint64_t delay : burstDelaysMs)
        schedule_(delay, burst);
}

}  // namespace ferrovel
