// Two managers on manual queues whose link comes up with the listener late to take the reliable-input
// connection: its heartbeats say "not ready" while the dialer already holds it input-ready.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "FerrovelNet/tests/ManagerHarness.h"
#include "testsupport/TcpRelay.h"

namespace ferrovel {
namespace {

constexpr uint64_t tickNanos = 250'000'000;
constexpr uint64_t idleHeartbeatNanos = 2'000'000'000;

std::optional<LinkReadiness> readinessOf(PeerSessionManager& manager, const std::string& peer) {
    for (const PeerLinkSummary& summary : manager.peerLinkSummaries().peers)
        if (summary.machineID == peer)
            return summary.readiness;
    return std::nullopt;
}

// A's reliable-input connection (its second dial) passes its client hello and everything B sends back,
// then nothing more of A's until released: A's end is up, B has not taken it in.
TEST(ManagerHeartbeatReadiness, APeerStillTakingItsReliableInputLowersNothingAndSaysSoAtOnceWhenItHas) {
    // Declared before the harness, which may still report while it shuts down.
    std::mutex mutex;
    std::vector<PeerStatus> published;
    std::unique_ptr<testsupport::TcpRelay> relay;
    managertest::ManagerHarness h(false);
    auto& a = h.a();
    auto& b = h.b();
    relay = std::make_unique<testsupport::TcpRelay>(b.port());
    relay->holdUpstreamOfNextAfter(1);
    a.network->routeTcp(sessiontest::RoutedNetwork::onlyDial(1, relay->port()));
    a.manager->callbacks().onStatusChange.set([&](const std::string& peer, PeerStatus status) {
        std::lock_guard lock(mutex);
        if (peer == b.machineID)
            published.push_back(status);
    });

    a.manager->connect(b.machineID, b.endpoint(), std::nullopt);
    ASSERT_TRUE(h.pumpUntil([&] {
        auto dialer = a.manager->session(b.machineID);
        return dialer &&
               dialer->withLock([](PeerSession::Core& core) { return core.reliableChannelReady(); });
    }));
    ASSERT_EQ(relay->acceptedCount(), 1u);
    h.manual->advance(PeerSession::udpWaitNanos);
    ASSERT_TRUE(h.pumpUntil([&] { return a.statusOf(b) == PeerStatus::inputReady; }));
    // B's first heartbeat of the idle cadence leaves on a tick past 2 s of the clock, after A's
    // declaration, and says what B has: not ready, as it has not taken the connection.
    ASSERT_FALSE(readinessOf(*a.manager, b.machineID));
    h.manual->advance(idleHeartbeatNanos - h.manual->clock()->uptimeNanos() + tickNanos);
    ASSERT_TRUE(h.pumpUntil([&] { return readinessOf(*a.manager, b.machineID).has_value(); }));
    EXPECT_EQ(b.statusOf(a), PeerStatus::connected);
    EXPECT_EQ(a.manager->status(b.machineID), PeerStatus::inputReady);
    EXPECT_EQ(a.manager->linkHealthSnapshot()[b.machineID].drops, 0u);

    // Once B takes it in, its heartbeat says so before the cadence would: no virtual time passes here.
    relay->releaseHeld();
    EXPECT_TRUE(h.pumpUntil([&] { return readinessOf(*a.manager, b.machineID) == LinkReadiness::ready; }));
    EXPECT_EQ(a.manager->status(b.machineID), PeerStatus::inputReady);
    std::lock_guard lock(mutex);
    auto ready = std::find(published.begin(), published.end(), PeerStatus::inputReady);
    ASSERT_NE(ready, published.end());
    EXPECT_TRUE(std::all_of(ready, published.end(), [](PeerStatus s) { return s == PeerStatus::inputReady; }))
        << "nothing lower published after input-ready";
}

}  // namespace
}  // namespace ferrovel
