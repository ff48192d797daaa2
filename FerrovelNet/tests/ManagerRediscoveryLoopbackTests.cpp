// A paired Mac that quits and comes back, between real managers on loopback. On a new port: the
// reachability upkeep of the Mac that dials hears the return through discovery on the in-process
// directory and the link is back at the new address at once, not after the old address failed again.
// On its old port: the dial left waiting for it gets through by itself.
#include <gtest/gtest.h>

#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "FerrovelNet/tests/ReachabilityUpkeepTestSupport.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

using managertest::ManagedMac;
using managertest::ManagerHarness;
using reachability_test::RecordingHost;

// The address the Macs advertise for direct dials; Mac A's dials to it go to loopback.
constexpr const char* kLanHost = "10.77.0.2";

// Mac A (the designated dialer of the pair) with its upkeep fed by its own discovery's browser.
class ManagerRediscoveryLoopback : public ::testing::Test {
protected:
    ManagerHarness harness{false};
    std::shared_ptr<testsupport::RecordingDefaultsStore> defaults =
        std::make_shared<testsupport::RecordingDefaultsStore>();
    std::shared_ptr<RecordingHost> host =
        std::make_shared<RecordingHost>(std::make_shared<std::vector<std::string>>());
    std::shared_ptr<ReachabilityUpkeep> upkeep;

    void SetUp() override {
        ManagedMac& a = harness.a();
        const auto toLoopback = [](const platform::NetworkEndpoint& to, size_t) {
            return to.isHostPort() && to.host == kLanHost
                       ? std::optional(platform::NetworkEndpoint::hostPort("127.0.0.1", to.port))
                       : std::nullopt;
        };
        a.network->routeTcp(toLoopback);
        a.network->routeUdp(toLoopback);
        host->paired.push_back(PinnedPeer{"machine-b", harness.b().identity.fingerprint, "Mac B"});
        upkeep = ReachabilityUpkeep::make(
            ReachabilityUpkeep::Config{a.machineID, harness.manual->mainQueue(), harness.manual->clock(),
                                       std::make_shared<LastKnownPeerEndpointStore>(defaults),
                                       std::make_shared<LastAdvertisedPeerNameStore>(defaults)},
            host, a.manager);
        host->upkeep = upkeep;
        // As the model does: the list and the manager's statuses are published, then reconciled.
        std::weak_ptr<PeerSessionManager> manager = a.manager;
        a.discovery->startBrowsing([this, manager](const std::vector<DiscoveredPeer>& peers) {
            host->discovered = peers;
            if (auto owner = manager.lock())
                host->setStatus("machine-b", owner->localStatus("machine-b"));
            upkeep->discoveryChanged(peers);
        });
    }
    void TearDown() override {
        upkeep->stop();
        harness.shutDown();
    }

    std::optional<DiscoveredPeer> seenB() const {
        return PeerPresence::discoveredPeerForMachineID("machine-b", upkeep->discoveredPeers());
    }
    bool linked(ManagedMac& b) {
        return harness.a().statusOf(b) == PeerStatus::inputReady &&
               b.statusOf(harness.a()) == PeerStatus::inputReady;
    }
    // Moves the manual clock on in quarter seconds, each followed by whatever became due.
    void elapse(uint64_t nanos) {
        for (uint64_t done = 0; done < nanos; done += second / 4) {
            harness.manual->advance(second / 4);
            harness.pump();
        }
    }
    // Whether both Macs hold the link input-ready before the manual clock has moved on by `nanos`;
    // the sockets get a while of real time at each quarter second.
    bool linkedWithin(ManagedMac& b, uint64_t nanos) {
        for (uint64_t done = 0;; done += second / 4) {
            if (harness.pumpUntil([&] { return linked(b); }, std::chrono::milliseconds(1'000)))
                return true;
            if (done >= nanos)
                return false;
            elapse(second / 4);
        }
    }

    // Replaces the harness's B by one advertising its LAN address, links A to it there and hands it back,
    // with the sighting A dialed and the port B listened on; then B quits: A's redial finds no address
    // under B's name and waits.
    ManagedMac* linkToLanBThenLoseIt(DiscoveredPeer& sighting, uint16_t& port) {
        harness.b().shutDown([&] { harness.pump(); });
        ManagedMac* b = &harness.macs.emplace_back("machine-b", harness.b().identity, harness.queues,
                                                   harness.network, kLanHost);
        ManagerHarness::pin(*b, harness.a());
        EXPECT_TRUE(harness.pumpUntil([&] { return b->listening() && seenB() && seenB()->directEndpoint; }));
        if (!seenB())
            return nullptr;
        sighting = *seenB();
        harness.a().manager->connect("machine-b", sighting.endpoint, sighting.directEndpoint);
        if (!linkedWithin(*b, 5 * second)) {
            ADD_FAILURE() << "A never linked to B";
            return nullptr;
        }
        port = b->port();
        b->shutDown([&] { harness.pump(); });
        EXPECT_TRUE(harness.pumpUntil([&] { return !seenB() && !linked(*b); }));
        elapse(second / 2);
        return b;
    }
};

TEST_F(ManagerRediscoveryLoopback, AMacBackOnANewPortIsRedialedThereAtOnce) {
    DiscoveredPeer first;
    uint16_t port = 0;
    ManagedMac* b = linkToLanBThenLoseIt(first, port);
    ASSERT_TRUE(b);

    // B starts again within a second, same identity and pins, on a new port.
    b = &harness.macs.emplace_back("machine-b", b->identity, harness.queues, harness.network, kLanHost);
    ManagerHarness::pin(*b, harness.a());
    ASSERT_TRUE(harness.pumpUntil([&] { return b->listening(); }));
    const auto fresh = platform::NetworkEndpoint::hostPort(kLanHost, b->port());
    ASSERT_NE(fresh, first.directEndpoint);
    ASSERT_TRUE(harness.pumpUntil([&] { return seenB() && seenB()->directEndpoint == fresh; }));

    // From the new sighting on, far less than the 8 s that a dial stuck at the old address waits.
    EXPECT_TRUE(linkedWithin(*b, 2 * second));
}

TEST_F(ManagerRediscoveryLoopback, AMacBackOnItsOldPortIsLinkedByTheDialThatWaitedForIt) {
    DiscoveredPeer first;
    uint16_t port = 0;
    ManagedMac* b = linkToLanBThenLoseIt(first, port);
    ASSERT_TRUE(b);

    // B starts again on the same port: nothing new for the upkeep to redial to.
    b = &harness.macs.emplace_back("machine-b", b->identity, harness.queues, harness.network, kLanHost, port);
    ManagerHarness::pin(*b, harness.a());
    ASSERT_TRUE(harness.pumpUntil([&] { return b->listening() && seenB() && seenB()->directEndpoint; }));
    ASSERT_EQ(b->port(), port);
    ASSERT_EQ(seenB()->directEndpoint, first.directEndpoint);

    // Well before the 8 s after which A's session would give up on the dial and start another.
    EXPECT_TRUE(linkedWithin(*b, 2 * second));
}

}  // namespace
}  // namespace ferrovel
