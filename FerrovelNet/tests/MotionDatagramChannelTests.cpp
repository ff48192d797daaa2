/*
 * Drives a motion datagram channel over a fake network and hand-run queues, then checks the path
 * preferences and link-local address helpers that go with it. Making a channel creates its flow at
 * once; start then begins reading, and state changes, deliveries and send errors set on the fake
 * flow take effect once runUntilIdle has drained the queues. Readiness is the state most tests
 * watch: a ready flow raises it, while waiting or a path error lowers it. The dual-path switch is
 * static and outlives a test, unlike the fixture's objects.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelNet/tests/FakeNetwork.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

struct MotionDatagramChannelTest : ::testing::Test {
    platform::ManualDispatchQueueFactory queues;
    testing::FakeNetwork network;
    platform::LogCapture log;
    // The initializer uses network and queues, so both must be declared above it. Reverse
    // destruction order also releases this pointer before them.
    std::shared_ptr<MotionDatagramChannel> channel = MotionDatagramChannel::make(
        network, platform::NetworkEndpoint::hostPort("10.0.0.4", 50000), false, "primary", queues);
    // Index 0 is the fixture's own flow; channels made later inside a test append theirs, which is
    // why those tests use flows.back().
    std::shared_ptr<testing::FakeUdpFlow> flow() { return network.flows.at(0); }
    int retiringLines() const {
        int n = 0;
        // Each matching line adds 1, because the comparison's bool converts to an integer.
        for (const auto& line : log.lines())
            n += line.find("motion channel [primary] retiring path") != std::string::npos;
        return n;
    }
};

TEST_F(MotionDatagramChannelTest, ReadinessFollowsTheFlowState) {
    std::vector<Bytes> received;
    EXPECT_FALSE(channel->isReady());
    channel->start([&](const Bytes& d) { received.push_back(d); });
    EXPECT_EQ(flow()->startCount, 1);
    EXPECT_EQ(flow()->queue()->label(), "app.ferrovel.motion");
    queues.runUntilIdle();
    EXPECT_FALSE(channel->isReady());
    flow()->setState(platform::NetworkState::preparing());
    queues.runUntilIdle();
    EXPECT_FALSE(channel->isReady());
    flow()->setState(platform::NetworkState::ready());
    queues.runUntilIdle();
    EXPECT_TRUE(channel->isReady());
    EXPECT_TRUE(log.contains("motion channel [primary] state=ready"));
    // Readiness is not latched: leaving the ready state for waiting must take it away again.
    flow()->setState(platform::NetworkState::waiting(std::make_error_code(std::errc::network_down)));
    queues.runUntilIdle();
    EXPECT_FALSE(channel->isReady());

    // Data is delivered while the flow is waiting and must still reach the handler, so receiving
    // does not depend on isReady().
    flow()->deliver({1, 2, 3});
    queues.runUntilIdle();
    // An empty datagram without an error is not passed to the handler, but it must not end reading
    // either; the {4} that follows proves that.
    flow()->deliver({});
    queues.runUntilIdle();
    flow()->deliver({4});
    queues.runUntilIdle();
    EXPECT_EQ(received, (std::vector<Bytes>{{1, 2, 3}, {4}}));
    flow()->deliver({}, std::make_error_code(std::errc::operation_canceled));
    queues.runUntilIdle();
    EXPECT_TRUE(flow()->receives.empty());  // reading ended with the error
}

TEST_F(MotionDatagramChannelTest, APathGoneErrorRetiresTheFlowOnce) {
    channel->start({});
    flow()->setState(platform::NetworkState::ready());
    queues.runUntilIdle();

    // A refused connection is not a path error, so the channel stays ready after this send.
    flow()->nextSendError = std::make_error_code(std::errc::connection_refused);
    channel->send(Bytes{1});
    queues.runUntilIdle();
    EXPECT_TRUE(channel->isReady());

    flow()->nextSendError = std::make_error_code(std::errc::network_unreachable);
    // Three sends follow one another with no queue run in between, yet the path may be logged as
    // retired just once.
    for (int i = 0; i < 3; ++i)
        channel->send(Bytes{2});
    queues.runUntilIdle();
    EXPECT_FALSE(channel->isReady());
    EXPECT_EQ(retiringLines(), 1);
    // The count is the one refused send plus these three; failed sends are included.
    EXPECT_EQ(flow()->sent.size(), 4u);  // sent whether or not ready

    // Only a later ready state brings it back.
    flow()->setState(platform::NetworkState::ready());
    queues.runUntilIdle();
    EXPECT_TRUE(channel->isReady());
}

TEST_F(MotionDatagramChannelTest, EachOfTheFourPathErrorsRetires) {
    const std::errc errors[] = {std::errc::address_not_available, std::errc::network_down,
                                std::errc::network_unreachable, std::errc::host_unreachable};
    for (auto e : errors) {
        // A new channel for each error keeps a path retired in one round from deciding the next.
        auto c = MotionDatagramChannel::make(network, platform::NetworkEndpoint::hostPort("10.0.0.5", 1),
                                             false, "primary", queues);
        auto f = network.flows.back();
        c->start({});
        f->setState(platform::NetworkState::ready());
        f->nextSendError = std::make_error_code(e);
        c->send(Bytes{1});
        // One run handles the ready state together with the failed send, and the error must have
        // the last word.
        queues.runUntilIdle();
        EXPECT_FALSE(c->isReady()) << std::make_error_code(e).message();
    }
}

TEST_F(MotionDatagramChannelTest, ParametersAndCancel) {
    EXPECT_EQ(flow()->parameters.serviceClass, platform::ServiceClass::interactiveVoice);
    EXPECT_FALSE(flow()->parameters.includePeerToPeer);
    EXPECT_EQ(flow()->parameters.prohibitedInterfaceTypes, std::vector{platform::InterfaceType::other});
    // The true flag reverses both settings checked above: peer-to-peer is included and no
    // interface type is prohibited.
    auto secondary = MotionDatagramChannel::make(
        network, platform::NetworkEndpoint::hostPort("fe80::1%awdl0", 2), true, "secondary", queues);
    EXPECT_TRUE(network.flows.back()->parameters.includePeerToPeer);
    EXPECT_TRUE(network.flows.back()->parameters.prohibitedInterfaceTypes.empty());
    EXPECT_EQ(secondary->label(), "secondary");
    channel->start({});
    channel->cancel();
    channel->cancel();
    // Each cancel is passed on to the flow, so a repeated call is counted again and not swallowed.
    EXPECT_EQ(flow()->cancelCount, 2);
}

TEST(MotionDatagramChannelDeathTest, ASecondStartIsAProgrammingError) {
    platform::ManualDispatchQueueFactory queues;
    testing::FakeNetwork network;
    auto channel = MotionDatagramChannel::make(network, platform::NetworkEndpoint::hostPort("10.0.0.4", 1),
                                               false, "primary", queues);
    channel->start({});
    // EXPECT_DEATH runs its statement in a child process and matches the text against that
    // process's stderr, so the test program itself survives the abort.
    EXPECT_DEATH(channel->start({}), "started twice");
}

TEST(NetworkPathPreference, DualPathSwitchAndInterfacePolicies) {
    // This holds only if nothing in the process has changed the static switch earlier. The test
    // sets it back to true below, so later tests find the value checked here.
    EXPECT_TRUE(NetworkPathPreference::dualPathMotion());  // before anything sets it
    NetworkPathPreference::setDualPathMotion(false);
    EXPECT_FALSE(NetworkPathPreference::dualPathMotion());
    EXPECT_FALSE(NetworkPathPreference::awdlSecondaryEnabled());
    NetworkPathPreference::setDualPathMotion(true);
    EXPECT_TRUE(NetworkPathPreference::awdlSecondaryEnabled());

    platform::NetworkParameters p;
    NetworkPathPreference::applyForDiscovery(p);
    EXPECT_TRUE(p.includePeerToPeer);
    // The same parameters object is reused, so these calls must actively undo the peer-to-peer
    // setting left by discovery.
    NetworkPathPreference::applyForSession(p);
    NetworkPathPreference::apply(p);
    EXPECT_FALSE(p.includePeerToPeer);
    EXPECT_EQ(p.prohibitedInterfaceTypes, std::vector{platform::InterfaceType::other});
}

TEST(LinkLocalAddress, LiteralsThatMayBeDialed) {
    // Upper case is accepted, and so is the bare prefix "fe80:". The rejected list shows that a
    // zone suffix, a dot, a space or a non-hex letter rules a host out.
    for (const char* host : {"FE80::1", "fe80:", "fe80::a:b:c:d", "fe80::1:2"})
        EXPECT_TRUE(isLinkLocalIPv6Literal(host)) << host;
    for (const char* host :
         {"fe80::1%awdl0", "fe80::1.2", "10.0.0.1", "", "fe8::1", "fe80 ::1", "fd00::1", "fe80::g"})
        EXPECT_FALSE(isLinkLocalIPv6Literal(host)) << host;
}

platform::InterfaceAddress v6(const char* name, std::array<uint8_t, 16> bytes) {
    platform::InterfaceAddress a;
    a.interfaceName = name;
    a.family = AF_INET6;
    a.bytes = bytes;
    a.isUp = true;
    return a;
}

TEST(LinkLocalAddress, FindsOnlyTheAwdlLinkLocalAddress) {
    const std::array<uint8_t, 16> linkLocal{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 1};
    // Bytes 2 and 3 hold an embedded interface index, here 0x000B. It must be cleared before
    // formatting, or the text would begin fe80:b: instead of the expected fe80::1234:0:0:1.
    const std::array<uint8_t, 16> withIndex{0xFE, 0x80, 0, 0x0B, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 1};
    const std::array<uint8_t, 16> global{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The link-local range fe80::/10 fixes the top ten bits, so the second byte may run from 0x80
    // to 0xBF. FE BF is the last prefix inside and FE C0 the first one past it.
    const std::array<uint8_t, 16> top{0xFE, 0xBF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const std::array<uint8_t, 16> outside{0xFE, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_EQ(awdlLinkLocalAddress({v6("en0", linkLocal)}), std::nullopt);
    EXPECT_EQ(awdlLinkLocalAddress({v6("awdl0", global), v6("awdl0", outside)}), std::nullopt);
    EXPECT_EQ(awdlLinkLocalAddress({v6("en0", linkLocal), v6("awdl0", global), v6("awdl0", withIndex)}),
              "fe80::1234:0:0:1");
    // Both entries qualify, so the first in list order is returned.
    EXPECT_EQ(awdlLinkLocalAddress({v6("awdl0", top), v6("awdl0", linkLocal)}), "febf::2");
    platform::InterfaceAddress v4;
    v4.interfaceName = "awdl0";
    v4.family = AF_INET;
    v4.bytes = linkLocal;
    EXPECT_EQ(awdlLinkLocalAddress({v4}), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
