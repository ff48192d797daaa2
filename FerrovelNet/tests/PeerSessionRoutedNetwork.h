#pragma once
// A network that hands everything to another one but lets a test send some dials elsewhere, as a
// path through a relay would: each TCP or UDP dial is offered to the test's route with its endpoint
// and its index among this network's dials of that kind, and goes where the route says (nothing: where
// it was meant to go). The sessions of one Mac take it as their network; everything else is shared.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Network/Network.h"
#include "testsupport/LossyUdpRelay.h"

namespace ferrovel::sessiontest {

class RoutedNetwork final : public platform::Network {
public:
    using Route = std::function<std::optional<platform::NetworkEndpoint>(const platform::NetworkEndpoint&,
                                                                         size_t index)>;

    explicit RoutedNetwork(std::shared_ptr<platform::Network> inner) : inner_(std::move(inner)) {}

    // The route that sends only the index-th dial to a port on this host (a relay's), the rest as meant.
    static Route onlyDial(size_t which, uint16_t port) {
        return [which, port](const platform::NetworkEndpoint&,
                             size_t index) -> std::optional<platform::NetworkEndpoint> {
            if (index != which)
                return std::nullopt;
            return platform::NetworkEndpoint::hostPort("127.0.0.1", port);
        };
    }

    void routeTcp(Route route) {
        std::lock_guard lock(mutex_);
        tcpRoute_ = std::move(route);
    }
    void routeUdp(Route route) {
        std::lock_guard lock(mutex_);
        udpRoute_ = std::move(route);
    }

    std::shared_ptr<platform::Connection> makeConnection(
        const platform::NetworkEndpoint& endpoint, const platform::NetworkParameters& parameters) override {
        return inner_->makeConnection(routed(endpoint, tcpRoute_, tcpDials_), parameters);
    }
    std::shared_ptr<platform::Listener> makeListener(const platform::NetworkParameters& parameters,
                                                     uint16_t port) override {
        return inner_->makeListener(parameters, port);
    }
    std::shared_ptr<platform::UdpFlow> makeUdpFlow(const platform::NetworkEndpoint& endpoint,
                                                   const platform::NetworkParameters& parameters) override {
        return inner_->makeUdpFlow(routed(endpoint, udpRoute_, udpDials_), parameters);
    }
    std::shared_ptr<platform::UdpListener> makeUdpListener(const platform::NetworkParameters& parameters,
                                                           uint16_t port) override {
        return inner_->makeUdpListener(parameters, port);
    }
    std::shared_ptr<platform::DnsSdBrowser> makeBrowser(
        const std::string& type, const std::string& domain,
        const platform::NetworkParameters& parameters) override {
        return inner_->makeBrowser(type, domain, parameters);
    }
    std::shared_ptr<platform::PathMonitor> makePathMonitor() override { return inner_->makePathMonitor(); }

private:
    // The route is called outside the lock: it may start a relay.
    platform::NetworkEndpoint routed(const platform::NetworkEndpoint& endpoint, const Route& which,
                                     size_t& count) {
        Route route;
        size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            route = which;
            index = count++;
        }
        if (route)
            if (auto to = route(endpoint, index))
                return *to;
        return endpoint;
    }

    std::shared_ptr<platform::Network> inner_;
    std::mutex mutex_;
    Route tcpRoute_;
    Route udpRoute_;
    size_t tcpDials_ = 0;
    size_t udpDials_ = 0;
};

// A route for UDP dials into relays that follow one schedule (each relay counting its own datagrams),
// one relay per dial, kept until this is destroyed. Declare it before the sessions that use it, so it
// outlives them.
class ScheduledUdp {
public:
    explicit ScheduledUdp(testsupport::LossyUdpRelay::Schedule schedule) : schedule_(std::move(schedule)) {}

    RoutedNetwork::Route route() {
        return [this](const platform::NetworkEndpoint& endpoint, size_t) {
            auto relay = std::make_unique<testsupport::LossyUdpRelay>(endpoint.port, schedule_);
            auto to = platform::NetworkEndpoint::hostPort("127.0.0.1", relay->port());
            std::lock_guard lock(mutex_);
            relays_.push_back(std::move(relay));
            return std::optional(to);
        };
    }

private:
    testsupport::LossyUdpRelay::Schedule schedule_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<testsupport::LossyUdpRelay>> relays_;
};

// Relays that drop every datagram: UDP is then never proven, however the real sockets are timed.
class DroppedUdp : public ScheduledUdp {
public:
    DroppedUdp() : ScheduledUdp([](size_t) { return testsupport::LossyUdpRelay::Action::drop; }) {}
};

}  // namespace ferrovel::sessiontest
