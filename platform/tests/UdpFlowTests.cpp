#include <gtest/gtest.h>

#include <cerrno>

#include "NetworkTestSupport.h"
#include "platform/Network/Network.h"

using namespace ferrovel::platform;
using nettest::Recorder;

namespace {

using Datagram = std::vector<uint8_t>;

Datagram bytesOf(const std::string& text) {
    return Datagram(text.begin(), text.end());
}

struct UdpLoopback : ::testing::Test {
    LiveDispatchQueueFactory queues{2};
    std::shared_ptr<LiveNetwork> network = LiveNetwork::make();
    std::shared_ptr<DispatchQueue> listenQueue = queues.makeQueue("app.ferrovel.motion.listen.peer");
    std::shared_ptr<DispatchQueue> sendQueue = queues.makeQueue("app.ferrovel.motion");
    std::shared_ptr<UdpListener> listener;
    std::shared_ptr<Recorder<std::shared_ptr<UdpFlow>>> flows =
        std::make_shared<Recorder<std::shared_ptr<UdpFlow>>>();
    // What each inbound flow received, by flow.
    std::shared_ptr<Recorder<std::pair<UdpFlow*, Datagram>>> inbound =
        std::make_shared<Recorder<std::pair<UdpFlow*, Datagram>>>();
    std::vector<std::shared_ptr<UdpFlow>> dialed;

    // Keeps a receive outstanding on an inbound flow, recording every datagram.
    static void receiveLoop(std::shared_ptr<UdpFlow> flow,
                            std::shared_ptr<Recorder<std::pair<UdpFlow*, Datagram>>> into) {
        std::weak_ptr<UdpFlow> weak = flow;
        flow->receiveMessage([weak, into](Datagram d, std::error_code e) {
            auto strong = weak.lock();
            if (e || !strong)
                return;
            into->add({strong.get(), std::move(d)});
            receiveLoop(strong, into);
        });
    }

    void SetUp() override {
        NetworkParameters parameters = NetworkParameters::udp();
        parameters.localHost = "127.0.0.1";
        parameters.serviceClass = ServiceClass::interactiveVoice;
        listener = network->makeUdpListener(parameters, 0);
        listener->setNewFlowHandler(
            [flows = flows, inbound = inbound, queue = listenQueue](std::shared_ptr<UdpFlow> f) {
                EXPECT_TRUE(queue->isCurrent());
                f->start(queue);
                receiveLoop(f, inbound);
                flows->add(f);
            });
        listener->start(listenQueue);
    }
    void TearDown() override {
        listener->cancel();
        for (auto& flow : dialed)
            flow->cancel();
    }

    std::shared_ptr<UdpFlow> dial(std::shared_ptr<Recorder<NetworkState>> states = nullptr) {
        auto flow = network->makeUdpFlow(NetworkEndpoint::hostPort("127.0.0.1", *listener->port()),
                                         NetworkParameters::udp());
        if (states)
            flow->setStateUpdateHandler([states](const NetworkState& s) { states->add(s); });
        flow->start(sendQueue);
        dialed.push_back(flow);
        return flow;
    }
};

TEST_F(UdpLoopback, EachRemoteAddressGetsItsOwnInboundFlow) {
    auto states = std::make_shared<Recorder<NetworkState>>();
    auto a = dial(states);
    auto b = dial();
    // Sent before the flow is ready: carried out once it is.
    a->send(bytesOf("a1"), nullptr);
    ASSERT_TRUE(states->waitFor(
        [](auto& all) { return !all.empty() && all.back().kind == NetworkState::Kind::ready; }));
    b->send(bytesOf("b1"), nullptr);
    a->send(bytesOf("a2"), nullptr);
    ASSERT_TRUE(inbound->waitForCount(3));
    ASSERT_EQ(flows->size(), 2u);

    std::map<UdpFlow*, std::vector<Datagram>> byFlow;
    for (auto& [flow, datagram] : inbound->values())
        byFlow[flow].push_back(datagram);
    auto flowA = flows->values()[0];
    auto flowB = flows->values()[1];
    EXPECT_EQ(byFlow[flowA.get()], (std::vector<Datagram>{bytesOf("a1"), bytesOf("a2")}));
    EXPECT_EQ(byFlow[flowB.get()], (std::vector<Datagram>{bytesOf("b1")}));
    EXPECT_EQ(flowA->remoteEndpoint(), a->localEndpoint());

    // A reply on an inbound flow reaches the flow that sent to it.
    auto replies = std::make_shared<Recorder<Datagram>>();
    b->receiveMessage([replies](Datagram d, std::error_code) { replies->add(std::move(d)); });
    auto sent = std::make_shared<Recorder<std::error_code>>();
    flowB->send(bytesOf("to-b"), [sent](std::error_code e) { sent->add(e); });
    ASSERT_TRUE(replies->waitForCount(1));
    EXPECT_EQ(replies->values()[0], bytesOf("to-b"));
    ASSERT_TRUE(sent->waitForCount(1));
    EXPECT_FALSE(sent->values()[0]);
}

TEST_F(UdpLoopback, ACancelledInboundFlowIsReplacedByTheNextDatagram) {
    auto a = dial();
    a->send(bytesOf("first"), nullptr);
    ASSERT_TRUE(flows->waitForCount(1));
    auto firstFlow = flows->values()[0];
    auto firstStates = std::make_shared<Recorder<NetworkState>>();
    firstFlow->setStateUpdateHandler([firstStates](const NetworkState& s) { firstStates->add(s); });
    firstFlow->cancel();
    firstFlow->cancel();
    ASSERT_TRUE(firstStates->waitFor(
        [](auto& all) { return !all.empty() && all.back().kind == NetworkState::Kind::cancelled; }));

    a->send(bytesOf("second"), nullptr);
    ASSERT_TRUE(flows->waitForCount(2));
    EXPECT_NE(flows->values()[1], firstFlow);
    ASSERT_TRUE(inbound->waitForCount(2));
    EXPECT_EQ(inbound->values()[1].second, bytesOf("second"));

    auto late = std::make_shared<Recorder<std::error_code>>();
    firstFlow->send(bytesOf("late"), [late](std::error_code e) { late->add(e); });
    ASSERT_TRUE(late->waitForCount(1));
    EXPECT_EQ(late->values()[0], std::errc::operation_canceled);
}

TEST_F(UdpLoopback, CancellingTheListenerEndsItsFlows) {
    auto a = dial();
    a->send(bytesOf("x"), nullptr);
    ASSERT_TRUE(flows->waitForCount(1));
    auto flow = flows->values()[0];
    auto ended = std::make_shared<Recorder<std::error_code>>();
    flow->receiveMessage([ended](Datagram, std::error_code e) { ended->add(e); });
    listener->cancel();
    listener->cancel();
    ASSERT_TRUE(ended->waitForCount(1));
    EXPECT_EQ(ended->values()[0], std::errc::operation_canceled);
}

TEST(UdpListener, ATakenPortIsRefused) {
    auto network = LiveNetwork::make();
    NetworkParameters parameters = NetworkParameters::udp();
    parameters.localHost = "127.0.0.1";
    auto first = network->makeUdpListener(parameters, 0);
    EXPECT_THROW(network->makeUdpListener(parameters, *first->port()), NetworkError);
    first->cancel();
}

TEST(UdpSendFailure, PathErrorsAreKnownByName) {
    struct Case {
        int code;
        SendFailure expected;
    };
    const Case cases[] = {
        {0, SendFailure::none},
        {EADDRNOTAVAIL, SendFailure::addressNotAvailable},
        {ENETDOWN, SendFailure::networkDown},
        {ENETUNREACH, SendFailure::networkUnreachable},
        {EHOSTUNREACH, SendFailure::hostUnreachable},
        {ECONNREFUSED, SendFailure::other},
        {ENOBUFS, SendFailure::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::error_code error = c.code ? std::error_code(c.code, std::system_category()) : std::error_code();
        EXPECT_EQ(classifySendError(error), c.expected);
        EXPECT_EQ(sendFailureRetiresPath(c.expected), c.code == EADDRNOTAVAIL || c.code == ENETDOWN ||
                                                          c.code == ENETUNREACH || c.code == EHOSTUNREACH);
    }
}

}  // namespace
