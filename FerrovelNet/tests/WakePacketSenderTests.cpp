/*
 * Checks how magic packets are built and sent to wake a sleeping machine. The sender turns IPv4
 * routes into broadcast targets, sends each endpoint's packet to ports 9 and 7 of each target, and
 * repeats this in three bursts that it hands to a scheduler; a single outcome then reports the
 * totals. Most tests replace the transport, the routes and the scheduler, so the order and number
 * of datagrams are known exactly. The live test instead builds network namespaces and captures
 * what arrives at the far ends of the links.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Power/WakePacketSender.h"
#include "FerrovelNet/tests/RecordingWakeTransport.h"
#include "NetworkNamespaces.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

// The result is in network byte order, the same form in which the captured frames hold their
// destination.
uint32_t ipv4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// The two addresses differ in the last byte, so their packets differ and a test can tell which
// endpoint a datagram was for.
const WireWakeEndpoint peerMac(Bytes{0x02, 0x00, 0x5e, 0x00, 0x53, 0x01}, WakeInterfaceKind::ethernet);
const WireWakeEndpoint otherMac(Bytes{0x02, 0x00, 0x5e, 0x00, 0x53, 0x02}, WakeInterfaceKind::wifi);

using Sent = SentWakeDatagram;
using RecordingTransport = RecordingWakeTransport;

// Runs each block inside the scheduling call and ignores the delay. The bursts therefore come in
// order, and by the time send() returns they are done and locals can be read.
const WakePacketSender::Scheduler immediately = [](uint64_t, std::function<void()> block) { block(); };

TEST(WakePacketSender, MagicPacketsToEveryTargetPortAndBurst) {
    const Bytes packet = WakePacketSender::magicPacket(peerMac);
    // Six bytes of 0xFF plus sixteen copies of a six-byte address make 6 + 16 * 6 = 102. The test
    // stops here on another size, because the slices below would run past the end.
    ASSERT_EQ(packet.size(), 102u);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 6), Bytes(6, 0xFF));
    // Copy i takes the bytes from 6 + 6i up to 12 + 6i, so the last one, i = 15, covers 96 to 101
    // and ends the packet.
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(Bytes(packet.begin() + 6 + 6 * i, packet.begin() + 12 + 6 * i),
                  Bytes(peerMac.mac().begin(), peerMac.mac().end()));
    }

    testsupport::TraceCapture trace;
    auto transport = std::make_shared<RecordingTransport>();
    const WakeIPv4Route route{3, ipv4("192.0.2.255")};
    // A list and not a single value, so a completion called twice would be seen.
    std::vector<WakeBurstOutcome> outcomes;
    WakePacketSender(
        transport, [&] { return std::vector<WakeIPv4Route>{route}; }, immediately)
        .send({peerMac}, [&](const WakeBurstOutcome& o) { outcomes.push_back(o); });
    std::vector<Sent> oneBurst;
    for (uint32_t destination : {ipv4("192.0.2.255"), ipv4("255.255.255.255")}) {
        for (uint16_t port : {9, 7})
            oneBurst.push_back({packet, destination, port, 3});
    }
    std::vector<Sent> expected;
    for (int burst = 0; burst < 3; ++burst)
        expected.insert(expected.end(), oneBurst.begin(), oneBurst.end());
    EXPECT_EQ(transport->sent(), expected);
    // Three bursts of four datagrams make the 12 attempts; none failed, so there is no cause.
    EXPECT_EQ(outcomes, (std::vector<WakeBurstOutcome>{{12, 0, std::nullopt}}));
    EXPECT_TRUE(outcomes[0].reachedWire());
    EXPECT_EQ(
        trace.lines(),
        (std::vector<std::string>{"wake: burst-done attempted=12 failed=0 reachedWire=true cause=none"}));
}

TEST(WakePacketSender, TargetsPerInterfaceAndSubnet) {
    auto transport = std::make_shared<RecordingTransport>();
    // Interface 3 has two subnets, and its first route is listed again at the end. The repeated
    // route must add no target, which leaves five.
    const std::vector<WakeIPv4Route> routes = {{3, ipv4("192.0.2.255")},
                                               {3, ipv4("198.51.100.255")},
                                               {4, ipv4("203.0.113.255")},
                                               {3, ipv4("192.0.2.255")}};
    std::optional<WakeBurstOutcome> outcome;
    WakePacketSender(
        transport, [&] { return routes; }, immediately)
        .send({peerMac, otherMac}, [&](const WakeBurstOutcome& o) { outcome = o; });
    // Merges only neighbouring datagrams with the same target, so the four sent to each one (two
    // endpoints, two ports) become a single entry. A burst ends on interface 4 and the next begins
    // on interface 3, so the bursts stay apart.
    std::vector<std::pair<uint32_t, uint32_t>> targets;
    for (const Sent& s : transport->sent()) {
        if (targets.empty() || targets.back() != std::make_pair(s.interfaceIndex, s.destination)) {
            targets.emplace_back(s.interfaceIndex, s.destination);
        }
    }
    const std::vector<std::pair<uint32_t, uint32_t>> burst = {{3, ipv4("192.0.2.255")},
                                                              {3, ipv4("255.255.255.255")},
                                                              {3, ipv4("198.51.100.255")},
                                                              {4, ipv4("203.0.113.255")},
                                                              {4, ipv4("255.255.255.255")}};
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), burst.begin(), burst.end());
    EXPECT_EQ(targets, expected);
    // Per target: the first endpoint on 9 and 7, then the second.
    const auto sent = transport->sent();
    EXPECT_EQ(sent[1].port, 7);
    EXPECT_EQ(sent[2].bytes, WakePacketSender::magicPacket(otherMac));
    // 5 targets, 2 endpoints, 2 ports and 3 bursts give 60 attempts.
    EXPECT_EQ(outcome, (WakeBurstOutcome{5 * 2 * 2 * 3, 0, std::nullopt}));
}

TEST(WakePacketSender, NothingToSendCompletesAtOnceWithoutATrace) {
    testsupport::TraceCapture trace;
    auto transport = std::make_shared<RecordingTransport>();
    // Takes the place of the scheduler and fails the test if it is called at all, so the
    // completion has to come straight from send().
    const auto never = [](uint64_t, std::function<void()>) { ADD_FAILURE() << "scheduled"; };
    struct Case {
        const char* what;
        std::vector<WireWakeEndpoint> endpoints;
        std::vector<WakeIPv4Route> routes;
    };
    const Case cases[] = {{"no endpoints", {}, {{3, ipv4("192.0.2.255")}}}, {"no routes", {peerMac}, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<WakeBurstOutcome> outcomes;
        WakePacketSender(
            transport, [&] { return c.routes; }, never)
            .send(c.endpoints, [&](const WakeBurstOutcome& o) { outcomes.push_back(o); });
        // The completion still comes exactly once, so a caller waiting for it is not left hanging.
        // The test stops here on another count, because the next line reads the first element.
        ASSERT_EQ(outcomes, (std::vector<WakeBurstOutcome>{{0, 0, std::nullopt}}));
        // No failure among no attempts does not count as having reached the wire.
        EXPECT_FALSE(outcomes[0].reachedWire());
    }
    EXPECT_TRUE(transport->sent().empty());
    EXPECT_TRUE(trace.lines().empty());
}

TEST(WakePacketSender, FailuresAreCountedAndBurstsOnDifferentThreadsCompleteOnce) {
    testsupport::TraceCapture trace;
    auto transport = std::make_shared<RecordingTransport>();
    transport->failWith = WakeSocketError{"sendto", ENETUNREACH};
    std::mutex lock;
    std::vector<std::thread> threads;
    // Gives each burst a thread of its own, so the totals are added up and the last burst is
    // determined across threads. The lock covers additions to the list.
    const WakePacketSender::Scheduler onThreads = [&](uint64_t, std::function<void()> block) {
        std::lock_guard guard(lock);
        threads.emplace_back(std::move(block));
    };
    std::atomic<int> completions{0};
    std::optional<WakeBurstOutcome> outcome;
    // The sender is a temporary that is gone at the end of this statement, while its bursts may
    // still be running. They therefore cannot depend on the sender object itself.
    WakePacketSender(
        transport,
        [] {
            return std::vector<WakeIPv4Route>{{3, ipv4("192.0.2.255")}, {4, ipv4("203.0.113.255")}};
        },
        onThreads)
        .send({peerMac}, [&](const WakeBurstOutcome& o) {
            // Counted atomically, because a second completion could come from another thread at
            // the same moment.
            ++completions;
            outcome = o;
        });
    // After the joins the bursts have ended and what they wrote is visible here, so the plain
    // outcome can be read without a lock.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(completions.load(), 1);
    // 2 interfaces with 2 targets each, 2 ports and 3 bursts make 24 attempts. All of them fail,
    // and the cause is the transport's error.
    EXPECT_EQ(outcome, (WakeBurstOutcome{24, 24, WakeSocketError{"sendto", ENETUNREACH}}));
    EXPECT_FALSE(outcome->reachedWire());
    EXPECT_EQ(trace.lines(),
              (std::vector<std::string>{
                  "wake: burst-done attempted=24 failed=24 reachedWire=false cause=sendto errno " +
                  std::to_string(ENETUNREACH)}));
}

// ---- Live, in network namespaces ----

// A capture of IPv4 frames arriving on one interface, opened inside the interface's namespace.
class PacketCapture {
public:
    PacketCapture(testing::NetworkNamespaces& namespaces, const std::string& ns,
                  const std::string& interface) {
        namespaces.runIn(ns, [&] {
            // A socket stays in the network namespace it was created in, so it keeps reading there
            // after runIn returns. SOCK_DGRAM strips the link header, so each frame starts at its
            // IPv4 header.
            fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
            sockaddr_ll address{};
            address.sll_family = AF_PACKET;
            address.sll_protocol = htons(ETH_P_IP);
            // Interface numbers belong to a namespace, so the name has to be looked up inside it.
            // Binding to the number limits the capture to this link.
            address.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
            if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ADD_FAILURE() << "cannot capture on " << interface;
            }
        });
    }
    ~PacketCapture() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // The destination keeps its network byte order, to match ipv4(), while the port is turned into
    // an ordinary number.
    struct Datagram {
        uint32_t destination;
        uint16_t port;
        Bytes payload;
    };
    // UDP datagrams read until `count` arrived or the deadline passed, then whatever else is already
    // waiting.
    std::vector<Datagram> collect(size_t count, std::chrono::milliseconds timeout) {
        std::vector<Datagram> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Until enough datagrams have come, the wait is the time left, held at 0 because poll
            // would wait without limit on a negative value. Afterwards each wait is 50 ms, so
            // surplus datagrams are collected too and can fail the test.
            const int wait = out.size() >= count ? 50 : static_cast<int>(std::max<int64_t>(left.count(), 0));
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0)
                break;
            uint8_t frame[2048];
            const ssize_t n = ::recv(fd_, frame, sizeof frame, 0);
            // 28 is the shortest useful frame: 20 bytes of IPv4 header and 8 of UDP header. Below
            // that the fields read next would not all be there.
            if (n < 28)
                continue;
            // The low four bits of the first byte count the header in 32-bit words. The usual 0x45
            // gives 5 * 4 = 20 bytes; a header with options is longer and moves the UDP part back.
            const size_t headerLength = static_cast<size_t>(frame[0] & 0x0F) * 4;
            // Byte 9 names the protocol. The length is checked again because a header longer than
            // 20 bytes can leave too little room for the UDP header.
            if (frame[9] != IPPROTO_UDP || static_cast<size_t>(n) < headerLength + 8)
                continue;
            Datagram d;
            std::memcpy(&d.destination, frame + 16, 4);
            // The destination port is the second pair of bytes in the UDP header, high byte first:
            // 0x00 and 0x09 give 9.
            d.port = static_cast<uint16_t>(frame[headerLength + 2] << 8 | frame[headerLength + 3]);
            d.payload.assign(frame + headerLength + 8, frame + n);
            out.push_back(std::move(d));
        }
        return out;
    }

private:
    int fd_ = -1;
};

// The bursts of a send may run in parallel: one stalled in a send holds up none of the later ones.
TEST(WakePacketSender, TheLiveSchedulerLetsAStalledBurstHoldUpNoOther) {
    platform::LiveDispatchQueueFactory queues(2);
    const WakePacketSender::Scheduler schedule = WakePacketSender::parallelScheduler(queues);
    std::atomic<bool> release{false}, stalledDone{false}, laterRan{false};
    // Occupies its thread until the flag is set. A scheduler that ran its blocks one after another
    // would keep the second block waiting behind this one.
    schedule(0, [&] {
        testsupport::waitFor([&] { return release.load(); });
        stalledDone = true;
    });
    schedule(0, [&] { laterRan = true; });
    EXPECT_TRUE(testsupport::waitFor([&] { return laterRan.load(); }));
    // The first block must still be stalled at this point; otherwise the second could simply have
    // run after it.
    EXPECT_FALSE(stalledDone.load());
    // Both blocks use locals of this test by reference, so the stalled one is let go and waited
    // for before the test ends.
    release = true;
    EXPECT_TRUE(testsupport::waitFor([&] { return stalledDone.load(); }));
    queues.shutDown();
}

// The sending namespace gets two usable links, each ending in a namespace of its own, so what
// arrives there shows which interface a datagram left by.
TEST(WakePacketSenderLive, BroadcastsLeaveByEveryUsableInterfaceOnly) {
    if (!testing::NetworkNamespaces::available())
        GTEST_SKIP() << "needs root and ip netns";
    testing::NetworkNamespaces namespaces;
    const std::string sender = namespaces.add("snd");
    const std::string peer1 = namespaces.add("p1");
    const std::string peer2 = namespaces.add("p2");
    ASSERT_TRUE(namespaces.in(
        sender, {"link", "add", "fvs1", "type", "veth", "peer", "name", "fvp1", "netns", peer1}));
    ASSERT_TRUE(namespaces.in(
        sender, {"link", "add", "fvs2", "type", "veth", "peer", "name", "fvp2", "netns", peer2}));
    // Never used: one down with an address, one with IPv6 only.
    ASSERT_TRUE(namespaces.in(sender, {"link", "add", "fvdn", "type", "veth", "peer", "name", "fvdnp"}));
    ASSERT_TRUE(namespaces.in(sender, {"link", "add", "fvv6", "type", "veth", "peer", "name", "fvv6p"}));
    ASSERT_TRUE(namespaces.in(sender, {"addr", "add", "192.0.2.1/24", "broadcast", "+", "dev", "fvs1"}));
    ASSERT_TRUE(namespaces.in(sender, {"addr", "add", "198.51.100.1/24", "broadcast", "+", "dev", "fvs1"}));
    ASSERT_TRUE(namespaces.in(sender, {"addr", "add", "203.0.113.1/24", "broadcast", "+", "dev", "fvs2"}));
    ASSERT_TRUE(namespaces.in(sender, {"addr", "add", "203.0.113.129/25", "dev", "fvdn"}));
    // "nodad" skips duplicate address detection, so the address is usable at once.
    ASSERT_TRUE(namespaces.in(sender, {"addr", "add", "2001:db8::1/64", "nodad", "dev", "fvv6"}));
    // fvdn is missing from this list on purpose: it has an address but must stay down.
    for (const char* link : {"fvs1", "fvs2", "fvv6", "fvv6p", "fvdnp"})
        ASSERT_TRUE(namespaces.in(sender, {"link", "set", link, "up"}));
    ASSERT_TRUE(namespaces.in(peer1, {"link", "set", "fvp1", "up"}));
    ASSERT_TRUE(namespaces.in(peer2, {"link", "set", "fvp2", "up"}));

    // Both captures are open before anything is sent, since a packet socket does not receive
    // frames that passed before it was bound.
    PacketCapture link1(namespaces, peer1, "fvp1");
    PacketCapture link2(namespaces, peer2, "fvp2");
    std::vector<WakeIPv4Route> routes;
    std::optional<WakeBurstOutcome> outcome;
    uint32_t index1 = 0, index2 = 0;
    // Interfaces and routes are those of the calling thread's namespace, so lookups and sending
    // both happen in here. The immediate scheduler keeps the bursts on this thread; a thread from
    // outside could be in another namespace.
    namespaces.runIn(sender, [&] {
        index1 = ::if_nametoindex("fvs1");
        index2 = ::if_nametoindex("fvs2");
        routes = WakePacketSender::systemRoutes();
        WakePacketSender(
            std::make_shared<POSIXWakeDatagramTransport>(), [] { return WakePacketSender::systemRoutes(); },
            immediately)
            .send({peerMac}, [&](const WakeBurstOutcome& o) { outcome = o; });
    });
    EXPECT_EQ(routes, (std::vector<WakeIPv4Route>{{index1, ipv4("192.0.2.255")},
                                                  {index1, ipv4("198.51.100.255")},
                                                  {index2, ipv4("203.0.113.255")}}));
    ASSERT_TRUE(outcome.has_value());
    // Three targets on the first link and two on the second, times 2 ports and 3 bursts, make 30.
    EXPECT_EQ(*outcome, (WakeBurstOutcome{30, 0, std::nullopt}));

    const Bytes magic = WakePacketSender::magicPacket(peerMac);
    struct Link {
        const char* name;
        PacketCapture& capture;
        // A multiset, because each pair of address and port has to arrive three times, once per
        // burst, while the order of arrival is left open.
        std::multiset<std::pair<uint32_t, uint16_t>> expected;
    };
    // The first link expects 3 * 2 * 3 = 18 datagrams and the second 2 * 2 * 3 = 12, which
    // together are the 30 attempts reported.
    std::multiset<std::pair<uint32_t, uint16_t>> onLink1, onLink2;
    for (int burst = 0; burst < 3; ++burst) {
        for (uint16_t port : {9, 7}) {
            for (const char* d : {"192.0.2.255", "198.51.100.255", "255.255.255.255"})
                onLink1.insert({ipv4(d), port});
            for (const char* d : {"203.0.113.255", "255.255.255.255"})
                onLink2.insert({ipv4(d), port});
        }
    }
    Link links[] = {{"first link", link1, onLink1}, {"second link", link2, onLink2}};
    for (auto& link : links) {
        SCOPED_TRACE(link.name);
        std::multiset<std::pair<uint32_t, uint16_t>> seen;
        // The expected number only tells collect when to stop waiting long. A datagram too many,
        // or one that belongs on the other link, still lands in `seen` and breaks the comparison.
        for (const auto& d : link.capture.collect(link.expected.size(), std::chrono::seconds(5))) {
            EXPECT_EQ(d.payload, magic);
            seen.insert({d.destination, d.port});
        }
        EXPECT_EQ(seen, link.expected);
    }
}

}  // namespace
}  // namespace ferrovel
