#include "DiscoveryTestSupport.h"

namespace ferrovel {
namespace {

using namespace discoverytest;

// Two Macs in one process, finding each other through the in-process directory and connecting with
// real TLS on loopback.
TEST(PeerDiscoveryLoopback, AnAdvertisedMacIsFoundDialedAndIdentified) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    auto directory = std::make_shared<platform::InProcessServiceDirectory>();
    auto network =
        platform::LiveNetwork::make({directory,
                                     [] {
                                         platform::NetworkPath path;
                                         path.status = platform::NetworkPath::Status::satisfied;
                                         return std::make_shared<platform::ManualPathMonitor>(path);
                                     },
                                     1});
    auto identityA = makeTestIdentity("a");
    auto identityB = makeTestIdentity("b");
    auto a = PeerDiscovery::make("MAC-A", "_ferrovel._tcp", network, queues,
                                 [] { return std::string("10.0.0.7"); });
    auto b = PeerDiscovery::make("MAC-B", "_ferrovel._tcp", network, queues, [] { return std::nullopt; });
    a->updateBroadcastName("Studio Mac");
    Inbound inbound;
    a->startAdvertising(0, identityA.self.identity, inbound.handler(a->queue()));
    PeerLists listsB;
    b->startBrowsing(listsB.handler());

    std::string hashA = DiscoveryTXT::serviceInstanceName("MAC-A");
    auto found =
        listsB.waitFor([&](const DiscoveredPeer& p) { return p.machineIDHash == hashA && p.directEndpoint; });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Studio Mac");
    EXPECT_EQ(found->endpoint, platform::NetworkEndpoint::service(hashA, "_ferrovel._tcp", "local."));
    ASSERT_TRUE(a->advertisedPort());
    EXPECT_EQ(found->directEndpoint, platform::NetworkEndpoint::hostPort("10.0.0.7", *a->advertisedPort()));

    std::shared_ptr<platform::Connection> client;
    ASSERT_TRUE(dialPinned(*network, *queues, found->endpoint, identityB, identityA, client));
    ASSERT_TRUE(inbound.waitReady());
    {
        std::lock_guard lock(inbound.mutex);
        ASSERT_EQ(inbound.connections.size(), 1u);
        EXPECT_EQ(inbound.connections[0].second(), identityB.fingerprint);
    }
    client->cancel();
    inbound.cancelAll();
    a->stop();
    b->stop();
}

}  // namespace
}  // namespace ferrovel
