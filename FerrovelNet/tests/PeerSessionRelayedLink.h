#pragma once
// Two Macs on loopback with the manual clock whose link runs through relays a test controls: Mac A
// dials Mac B through a TCP relay that can go silent or cut every connection, and both Macs' UDP flows
// go through relays that forward or drop every datagram.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"
#include "platform/Log/Logger.h"
#include "testsupport/LossyUdpRelay.h"
#include "testsupport/TcpRelay.h"

namespace ferrovel::sessiontest {

inline size_t linesWith(const platform::LogCapture& log, std::string_view text) {
    auto lines = log.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// The real network, except that every UDP flow toward a loopback port goes through a relay of its
// own; while `lost` is set the relays drop every datagram.
class RelayedUdpNetwork final : public platform::Network {
public:
    explicit RelayedUdpNetwork(std::shared_ptr<platform::Network> inner) : inner_(std::move(inner)) {}

    std::atomic<bool> lost{false};

    std::shared_ptr<platform::Connection> makeConnection(
        const platform::NetworkEndpoint& endpoint, const platform::NetworkParameters& parameters) override {
        return inner_->makeConnection(endpoint, parameters);
    }
    std::shared_ptr<platform::Listener> makeListener(const platform::NetworkParameters& parameters,
                                                     uint16_t port) override {
        return inner_->makeListener(parameters, port);
    }
    std::shared_ptr<platform::UdpFlow> makeUdpFlow(const platform::NetworkEndpoint& endpoint,
                                                   const platform::NetworkParameters& parameters) override {
        if (!endpoint.isHostPort() || endpoint.host != "127.0.0.1")
            return inner_->makeUdpFlow(endpoint, parameters);
        auto relay = std::make_unique<testsupport::LossyUdpRelay>(endpoint.port, [this](size_t) {
            return lost.load() ? testsupport::LossyUdpRelay::Action::drop
                               : testsupport::LossyUdpRelay::Action::forward;
        });
        auto port = relay->port();
        {
            std::lock_guard lock(mutex_);
            relays_.push_back(std::move(relay));
        }
        return inner_->makeUdpFlow(platform::NetworkEndpoint::hostPort("127.0.0.1", port), parameters);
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
    std::shared_ptr<platform::Network> inner_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<testsupport::LossyUdpRelay>> relays_;
};

// Mac A dials Mac B through a TCP relay that can go silent; both Macs' UDP flows go through relays
// of one network. Mac A waits no jitter before a redial and resumes a held role at (5, 6).
struct RelayedLink {
    static constexpr uint64_t ms = 1'000'000;
    static constexpr uint64_t second = 1000 * ms;
    static constexpr uint64_t tick = PeerSession::tickIntervalNanos;

    platform::LogCapture log;
    std::shared_ptr<RelayedUdpNetwork> udp;
    std::unique_ptr<testsupport::TcpRelay> tcp;
    TwoMacHarness harness;
    std::shared_ptr<RecordingSink> sinkA = std::make_shared<RecordingSink>();
    std::shared_ptr<PeerSession> dialer;
    std::shared_ptr<PeerSession> inbound;
    uint64_t markers = 0;

    explicit RelayedLink(bool udpLost) {
        udp = std::make_shared<RelayedUdpNetwork>(harness.network);
        udp->lost = udpLost;
        for (auto* mac : {&harness.a, &harness.b})
            mac->owner->editConfig([&](SessionConfig& config) { config.network = udp; });
        harness.a.owner->setJitter(0);
        harness.a.owner->setSink(sinkA);
        sinkA->setResumeEntry(Point{5, 6});
    }
    ~RelayedLink() { harness.shutDown(); }

    uint64_t now() const { return harness.queues->clock()->uptimeNanos(); }
    static PeerSession::Core core(const std::shared_ptr<PeerSession>& session) {
        return TwoMacHarness::snapshot(session);
    }

    // Both sessions up, input ready, on one session ID.
    bool establish() {
        harness.listen(harness.b);
        tcp = std::make_unique<testsupport::TcpRelay>(harness.b.port());
        dialer = PeerSession::make(
            harness.b.machineID,
            PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", tcp->port())),
            DeviceRole::host, nullptr, harness.a.owner);
        harness.a.owner->registerSession(dialer);
        dialer->start();
        if (!harness.pumpUntil(
                [&] { return (inbound = harness.b.owner->session(harness.a.machineID)) != nullptr; }))
            return false;
        return bothReady();
    }

    // Both sides on one session ID, each having taken in the other's capabilities, and input ready
    // (after the wait for UDP where a side waits for it). Mac A dials its reliable-input connection as
    // soon as its own end of the control connection is up, so it may reach Mac B first; Mac B holds it
    // until the control connection it belongs to is adopted.
    bool bothReady() {
        auto settled = [](const PeerSession::Core& c) {
            return c.capabilitiesReconciledThisEstablishment &&
                   (c.inputReady() || c.inputReadyUdpWaitPending());
        };
        bool up = harness.pumpUntil([&] {
            auto a = core(dialer);
            auto b = core(inbound);
            return settled(a) && settled(b) && a.sessionID != 0 && a.sessionID == b.sessionID;
        });
        if (!up) {
            ADD_FAILURE() << "not established: " << describe(core(dialer)) << " | " << describe(core(inbound))
                          << " | relay forwarded " << tcp->forwardedBytes() << " bytes on "
                          << tcp->acceptedCount() << " connections";
            return false;
        }
        EXPECT_EQ(linesWith(log, "attachAdopted: purpose 2 sessionID"), 0u);
        if (!core(dialer).inputReady() || !core(inbound).inputReady())
            harness.manual->advance(PeerSession::udpWaitNanos);
        return harness.pumpUntil([&] { return core(dialer).inputReady() && core(inbound).inputReady(); });
    }

    // Moves the clock until Mac A's reconnect has dialled (its back-off depends on earlier attempts).
    // `since` is Mac A's dial count before the loss, for a caller whose clock already moved past the
    // loss: the reconnect may have dialled within that move (the session's ticks need not fall at the
    // end of the test's steps once an earlier redial moved the clock in smaller steps).
    bool redial(std::optional<int> since = std::nullopt) {
        auto dials = since.value_or(harness.a.owner->dialsStarted());
        for (int i = 0; i < 200 && harness.a.owner->dialsStarted() == dials; ++i)
            harness.manual->advance(10 * ms);
        return harness.a.owner->dialsStarted() == dials + 1;
    }

    static std::string describe(const PeerSession::Core& c) {
        return fmt::format(
            "capabilities {} ready {} waiting {} control {} reliable {} established {} session {:x}",
            c.capabilitiesReconciledThisEstablishment, c.inputReady(), c.inputReadyUdpWaitPending(),
            c.controlChannelReady(), c.reliableChannelReady(), c.sessionControlEstablished(), c.sessionID);
    }

    // The latest tick of both sessions at or before now (their timers started together at 1 s).
    uint64_t lastTick() const { return 1 * second + ((now() - 1 * second) / tick) * tick; }

    // Each side sends a marker on its control channel and the peer has handled it, so everything either
    // sent on control before has been handled too. Markers count as traffic from the peer.
    bool sync() {
        auto id = ++markers;
        auto a = core(dialer).control;
        auto b = core(inbound).control;
        if (!a || !b)
            return false;
        a->send(ControlMessage(control::ClipboardOffer{id, {}}));
        b->send(ControlMessage(control::ClipboardOffer{id, {}}));
        auto suffix = " " + std::to_string(id);
        return harness.pumpUntil([&] {
            return harness.b.owner->countEvent("clipboardOffer " + harness.a.machineID + suffix) == 1 &&
                   harness.a.owner->countEvent("clipboardOffer " + harness.b.machineID + suffix) == 1;
        });
    }

    // Moves the clock to the next tick of both sessions (their timers started together at 1 s) and
    // syncs there; returns that time, when both last heard from each other.
    uint64_t syncOnTick() {
        uint64_t next = lastTick() == now() ? now() : lastTick() + tick;
        harness.manual->advance(next - now());
        EXPECT_TRUE(sync());
        return now();
    }

    void advanceTo(uint64_t at) {
        if (at > now())
            harness.manual->advance(at - now());
        harness.manual->runUntilIdle();
    }

    // Mac A crosses into Mac B; B takes A as its controller.
    bool drive() {
        dialer->applyControlInput(ControlInput::edgeCross({3, 4}), false, ControlFeedOrigin::ordinary());
        return harness.pumpUntil([&] {
            return core(inbound).controlledBy == harness.a.machineID &&
                   core(dialer).controlOwnership.isRemote();
        });
    }
};

}  // namespace ferrovel::sessiontest
