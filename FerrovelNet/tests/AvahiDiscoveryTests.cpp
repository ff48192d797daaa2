/*
 * Runs peer discovery against a real mDNS daemon: one PeerDiscovery advertises a Mac, a second one
 * browses for it, and the endpoint it finds is dialed over pinned TLS. The first test also reads
 * the advertisement with avahi-browse and follows a rename, while the second has the instance name
 * occupied beforehand. Both skip when the daemon cannot be reached. The machine names carry the
 * process ID, so test processes sharing a daemon do not take each other's Macs for their own.
 */
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>

#include "DiscoveryTestSupport.h"
#include "FerrovelNet/tests/MdnsDaemon.h"
#include "platform/Log/Logger.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using namespace discoverytest;

// Returns what the command wrote to standard output, or an empty string when the pipe cannot be
// opened. The exit status is dropped, so the caller has to judge by the text.
std::string run(const char* command) {
    std::string output;
    FILE* pipe = ::popen(command, "r");
    if (!pipe)
        return output;
    std::array<char, 4096> chunk{};
    // fgets stops at a newline or after 4095 characters; a longer line comes in pieces that the
    // appending joins again.
    while (fgets(chunk.data(), chunk.size(), pipe))
        output += chunk.data();
    ::pclose(pipe);
    return output;
}

// Through the system's mDNS daemon (scripts/start-avahi starts one on the loopback interface).
TEST(AvahiDiscovery, AMacAdvertisedThroughTheDaemonIsFoundByItsPeerAndByAvahiBrowse) {
    auto directory = platform::AvahiServiceDirectory::make();
    if (!awaitMdnsDaemon(*directory))
        GTEST_SKIP() << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";

    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    auto network = platform::LiveNetwork::make({directory, nullptr, 1});
    std::string machineA = "AVAHI-A-" + std::to_string(::getpid());
    std::string machineB = "AVAHI-B-" + std::to_string(::getpid());
    auto identityA = makeTestIdentity("a");
    auto identityB = makeTestIdentity("b");
    // The address this closure returns is expected back twice: as the host of the direct endpoint
    // and as the "a" entry of the TXT record.
    auto a = PeerDiscovery::make(machineA, "_ferrovel._tcp", network, queues,
                                 [] { return std::string("10.0.0.7"); });
    auto b = PeerDiscovery::make(machineB, "_ferrovel._tcp", network, queues, [] { return std::nullopt; });
    // Set before advertising starts, so the peer's first sighting is expected to carry this name
    // already.
    a->updateBroadcastName("Studio Mac");
    Inbound inbound;
    // Port 0 leaves the choice of port to the listener; the real one is read from advertisedPort()
    // once the peer has been found.
    a->startAdvertising(0, identityA.self.identity, inbound.handler(a->queue()));
    PeerLists listsB;
    b->startBrowsing(listsB.handler());

    std::string hashA = DiscoveryTXT::serviceInstanceName(machineA);
    // Waits for the direct endpoint too, since a sighting without one could not be compared below.
    auto found =
        listsB.waitFor([&](const DiscoveredPeer& p) { return p.machineIDHash == hashA && p.directEndpoint; });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Studio Mac");
    ASSERT_TRUE(a->advertisedPort());
    uint16_t port = *a->advertisedPort();
    EXPECT_EQ(found->directEndpoint, platform::NetworkEndpoint::hostPort("10.0.0.7", port));

    // The daemon's own tool sees the instance with its port and TXT record.
    std::string output = run("timeout 15 avahi-browse -rpt _ferrovel._tcp 2>/dev/null");
    bool seen = false;
    size_t start = 0;
    // Splits the output by hand. When the last line has no newline, find gives npos, substr takes
    // the rest and the loop ends.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // avahi-browse starts a resolved entry with "=", and only such lines carry port and TXT
        // record. The semicolons and quotes around each value rule out partial matches: port 5014
        // does not match ";50140;". Each TXT entry is looked up on its own, so their order does
        // not matter.
        if (line.rfind("=;", 0) == 0 && line.find(";" + hashA + ";") != std::string::npos &&
            line.find(";" + std::to_string(port) + ";") != std::string::npos &&
            line.find("\"h=" + hashA + "\"") != std::string::npos &&
            line.find("\"v=3\"") != std::string::npos && line.find("\"n=Studio Mac\"") != std::string::npos &&
            line.find("\"a=10.0.0.7\"") != std::string::npos)
            seen = true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    EXPECT_TRUE(seen) << output;

    // A rename reaches the peer as a TXT update.
    a->updateBroadcastName("Office Mac");
    // The hash comes from the machine name and stays the same; only the displayed name tells the
    // update from the first sighting.
    ASSERT_TRUE(listsB.waitFor(
        [&](const DiscoveredPeer& p) { return p.machineIDHash == hashA && p.name == "Office Mac"; }));

    // The service endpoint resolves through the daemon and the pinned TLS connection comes up.
    std::shared_ptr<platform::Connection> client;
    // This endpoint was captured before the rename. It still has to resolve, because the instance
    // name is built from the machine name and not from the broadcast name.
    ASSERT_TRUE(dialPinned(*network, *queues, found->endpoint, identityB, identityA, client));
    ASSERT_TRUE(inbound.waitReady());
    client->cancel();
    inbound.cancelAll();
    a->stop();
    b->stop();
}

// Another program on this host already holds the Mac's instance name: the Mac is still advertised,
// under the next alternative name, with its whole TXT record, and its peer finds it and dials it.
TEST(AvahiDiscovery, AMacWhoseNameAnotherProgramHoldsIsStillFoundAndDialed) {
    auto directory = platform::AvahiServiceDirectory::make();
    // A directory of its own, so the two claims to the name meet in the daemon and not inside one
    // object.
    auto otherProgram = platform::AvahiServiceDirectory::make();
    if (!awaitMdnsDaemon(*directory) || !awaitMdnsDaemon(*otherProgram))
        GTEST_SKIP() << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";

    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    auto network = platform::LiveNetwork::make({directory, nullptr, 1});
    std::string machineA = "AVAHI-TAKEN-A-" + std::to_string(::getpid());
    std::string machineB = "AVAHI-TAKEN-B-" + std::to_string(::getpid());
    std::string hashA = DiscoveryTXT::serviceInstanceName(machineA);
    // No "h" or "v": browsers of ours pass over it.
    auto squatter = otherProgram->advertise(platform::DnsSdService{hashA, "_ferrovel._tcp", "local.", {}}, 50140,
                                            queues->makeQueue("squatter"));
    // The squatter must hold the name before the Mac starts advertising. Otherwise the Mac could
    // win the plain name, and the " #2" expected below would not appear.
    ASSERT_TRUE(testsupport::waitFor([&] { return squatter->state() == platform::NetworkState::ready(); }));

    // Starts capturing before either discovery exists, so messages from the whole name change are
    // included.
    platform::LogCapture logged;
    auto identityA = makeTestIdentity("a");
    auto identityB = makeTestIdentity("b");
    auto a = PeerDiscovery::make(machineA, "_ferrovel._tcp", network, queues,
                                 [] { return std::string("10.0.0.9"); });
    auto b = PeerDiscovery::make(machineB, "_ferrovel._tcp", network, queues, [] { return std::nullopt; });
    a->updateBroadcastName("Den Mac");
    Inbound inbound;
    a->startAdvertising(0, identityA.self.identity, inbound.handler(a->queue()));
    PeerLists listsB;
    b->startBrowsing(listsB.handler());

    auto found = listsB.waitFor(
        [&](const DiscoveredPeer& p) { return p.machineIDHash == hashA && p.directEndpoint; }, 15000ms);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Den Mac");
    // The instance name gains " #2", yet the search above matched machineIDHash against the bare
    // hash: a peer is recognized by its hash even when its instance name differs.
    EXPECT_EQ(found->endpoint, platform::NetworkEndpoint::service(hashA + " #2", "_ferrovel._tcp", "local."));
    std::shared_ptr<platform::Connection> client;
    ASSERT_TRUE(dialPinned(*network, *queues, found->endpoint, identityB, identityA, client));
    ASSERT_TRUE(inbound.waitReady());
    EXPECT_FALSE(logged.contains("cannot update the TXT record"));
    EXPECT_FALSE(logged.contains("stays taken"));
    client->cancel();
    inbound.cancelAll();
    squatter->cancel();
    a->stop();
    b->stop();
}

}  // namespace
}  // namespace ferrovel
