/*
 * Runs UDP flows and listeners over the loopback interface: dialed flows, the inbound flow a
 * listener makes for each remote address, cancelling, direct reads, sends that report just their
 * failures, and the listener's bounds on flows and waiting bytes. Callbacks come on dispatch
 * queues or on the network's thread, so they write into shared recorders, and the tests wait for a
 * count or a state before they look at the values. Listeners are made on port 0 and asked for
 * their real port, which flows and plain sockets then send to. Handlers are normally set before
 * the start, so that no early event is missed.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <span>

#include "NetworkTestSupport.h"
#include "platform/Network/Network.h"
#include "testsupport/LoopbackSocket.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using nettest::Recorder;

namespace {

using Datagram = std::vector<uint8_t>;

Datagram datagramOf(const std::string& text) {
    return Datagram(text.begin(), text.end());
}

// A datagram of `size` bytes that carries `n` in its first four.
Datagram numbered(uint32_t n, size_t size) {
    // The size must be at least 4, as the first four bytes are written without a check. The number
    // goes in with its highest byte first: 258 gives 00 00 01 02, followed by filler.
    Datagram d(size, 0xAB);
    d[0] = uint8_t(n >> 24), d[1] = uint8_t(n >> 16), d[2] = uint8_t(n >> 8), d[3] = uint8_t(n);
    return d;
}
// A datagram too short to hold a number, such as the empty one that comes with an error, gives
// UINT32_MAX, which no test sends.
uint32_t numberOf(const Datagram& d) {
    return d.size() < 4 ? UINT32_MAX : (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
}

struct UdpLoopback : ::testing::Test {
    // Being the first member, the factory is destroyed last, after the network and the queues made
    // from it.
    LiveDispatchQueueFactory queues{2};
    std::shared_ptr<LiveNetwork> network = LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 1});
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
        // The callback waiting in the flow holds the flow weakly; a strong pointer would make the
        // flow and its own callback keep each other alive. The flows recorder is what keeps an
        // inbound flow in being.
        std::weak_ptr<UdpFlow> weak = flow;
        flow->receiveMessage([weak, into](Datagram d, std::error_code e) {
            auto strong = weak.lock();
            // An ended flow completes its receive with an error. Asking again then would bring
            // just another error, so the loop stops here.
            if (e || !strong)
                return;
            // Recorded before the next receive is placed, so the recorder keeps the order in which
            // the flow delivered.
            into->add({strong.get(), std::move(d)});
            receiveLoop(strong, into);
        });
    }

    void SetUp() override {
        NetworkParameters parameters = NetworkParameters::udp();
        parameters.localHost = "127.0.0.1";
        parameters.serviceClass = ServiceClass::interactiveVoice;
        listener = network->makeUdpListener(parameters, 0);
        // The handler captures copies of the shared pointers rather than the fixture, so a late
        // call touches no member of a test that is over.
        listener->setNewFlowHandler(
            [flows = flows, inbound = inbound, queue = listenQueue](std::shared_ptr<UdpFlow> f) {
                EXPECT_TRUE(queue->isCurrent());
                f->start(queue);
                // The receive is placed before the flow is recorded: once a test sees a flow in
                // flows, its reading has already begun.
                receiveLoop(f, inbound);
                flows->add(f);
            });
        listener->start(listenQueue);
    }
    // The dialed flows are cancelled here for all tests, including those a test has cancelled
    // already; a second cancel must do no harm.
    void TearDown() override {
        listener->cancel();
        for (auto& flow : dialed)
            flow->cancel();
    }

    // Starts a flow to the listener and keeps it until the teardown. The state handler is set
    // before the start, so the recorder sees the states from the first one on.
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
    a->send(datagramOf("a1"), nullptr);
    ASSERT_TRUE(states->waitFor(
        [](auto& all) { return !all.empty() && all.back().kind == NetworkState::Kind::ready; }));
    b->send(datagramOf("b1"), nullptr);
    a->send(datagramOf("a2"), nullptr);
    // The three are a1, a2 and b1. Their order across the two flows is open, so they are sorted by
    // flow before they are compared.
    ASSERT_TRUE(inbound->waitForCount(3));
    // Exactly two: a's second datagram must reach the flow its first one opened, not a third.
    ASSERT_EQ(flows->size(), 2u);

    std::map<UdpFlow*, std::vector<Datagram>> byFlow;
    for (auto& [flow, datagram] : inbound->values())
        byFlow[flow].push_back(datagram);
    // Which flow the listener made first is not given: a's first datagram leaves once a is ready, and
    // may arrive after b's.
    auto flowA = flows->values()[0];
    auto flowB = flows->values()[1];
    if (flowA->remoteEndpoint() != a->localEndpoint())
        std::swap(flowA, flowB);
    EXPECT_EQ(flowA->remoteEndpoint(), a->localEndpoint());
    EXPECT_EQ(flowB->remoteEndpoint(), b->localEndpoint());
    EXPECT_EQ(byFlow[flowA.get()], (std::vector<Datagram>{datagramOf("a1"), datagramOf("a2")}));
    EXPECT_EQ(byFlow[flowB.get()], (std::vector<Datagram>{datagramOf("b1")}));

    // A reply on an inbound flow reaches the flow that sent to it.
    auto replies = std::make_shared<Recorder<Datagram>>();
    // Nothing else reads from b, so this one receive gets the reply.
    b->receiveMessage([replies](Datagram d, std::error_code) { replies->add(std::move(d)); });
    auto sent = std::make_shared<Recorder<std::error_code>>();
    flowB->send(datagramOf("to-b"), [sent](std::error_code e) { sent->add(e); });
    ASSERT_TRUE(replies->waitForCount(1));
    EXPECT_EQ(replies->values()[0], datagramOf("to-b"));
    ASSERT_TRUE(sent->waitForCount(1));
    // An error code that converts to false means the send went out.
    EXPECT_FALSE(sent->values()[0]);
}

TEST_F(UdpLoopback, ACancelledInboundFlowIsReplacedByTheNextDatagram) {
    auto a = dial();
    a->send(datagramOf("first"), nullptr);
    ASSERT_TRUE(flows->waitForCount(1));
    auto firstFlow = flows->values()[0];
    auto firstStates = std::make_shared<Recorder<NetworkState>>();
    firstFlow->setStateUpdateHandler([firstStates](const NetworkState& s) { firstStates->add(s); });
    firstFlow->cancel();
    // The second cancel checks that cancelling twice is harmless.
    firstFlow->cancel();
    // The next datagram is sent only after the cancelled state is reported, so it does not race
    // the end of the old flow.
    ASSERT_TRUE(firstStates->waitFor(
        [](auto& all) { return !all.empty() && all.back().kind == NetworkState::Kind::cancelled; }));

    a->send(datagramOf("second"), nullptr);
    ASSERT_TRUE(flows->waitForCount(2));
    // The same sender address gets a new flow object, not the cancelled one revived.
    EXPECT_NE(flows->values()[1], firstFlow);
    ASSERT_TRUE(inbound->waitForCount(2));
    EXPECT_EQ(inbound->values()[1].second, datagramOf("second"));

    auto late = std::make_shared<Recorder<std::error_code>>();
    // A send on a cancelled flow must still call its completion, with an error, rather than drop
    // it silently.
    firstFlow->send(datagramOf("late"), [late](std::error_code e) { late->add(e); });
    ASSERT_TRUE(late->waitForCount(1));
    EXPECT_EQ(late->values()[0], std::errc::operation_canceled);
}

TEST_F(UdpLoopback, CancellingTheListenerEndsItsFlows) {
    auto a = dial();
    a->send(datagramOf("x"), nullptr);
    ASSERT_TRUE(flows->waitForCount(1));
    auto flow = flows->values()[0];
    auto ended = std::make_shared<Recorder<std::error_code>>();
    // The one datagram sent is for the recording loop's receive, which was placed earlier. This
    // receive is left waiting, so what completes it is the end of the flow.
    flow->receiveMessage([ended](Datagram, std::error_code e) { ended->add(e); });
    listener->cancel();
    listener->cancel();
    ASSERT_TRUE(ended->waitForCount(1));
    EXPECT_EQ(ended->values()[0], std::errc::operation_canceled);
}

// Datagrams read through receiveEachDatagram, as the handler saw them: the bytes, and whether the
// handler ran on the flow's queue (it must not).
struct DirectReads {
    std::shared_ptr<Recorder<Datagram>> datagrams = std::make_shared<Recorder<Datagram>>();
    // A count rather than a flag: each call adds 1 if it ran on the queue and 0 if not, so zero at
    // the end covers all calls.
    std::shared_ptr<std::atomic<int>> onQueue = std::make_shared<std::atomic<int>>(0);

    UdpFlow::DatagramHandler handler(std::shared_ptr<DispatchQueue> queue) const {
        // The lambda holds its own shared pointers, so it may outlive this object. The span is
        // just a view, so its bytes are copied into a datagram of their own before they are
        // recorded.
        return [datagrams = datagrams, onQueue = onQueue, queue](std::span<const uint8_t> d) {
            *onQueue += queue->isCurrent();
            datagrams->add(Datagram(d.begin(), d.end()));
        };
    }
};

TEST_F(UdpLoopback, AnInboundFlowHandsEachDatagramOnAsItIsReadWaitingOnesFirst) {
    // This test reads its flows itself.
    auto started = std::make_shared<Recorder<std::shared_ptr<UdpFlow>>>();
    // Replaces the handler from SetUp before anything is dialed. With the fixture's own handler,
    // its receive loop would take the datagrams this test wants to find waiting.
    listener->setNewFlowHandler([started, queue = listenQueue](std::shared_ptr<UdpFlow> f) {
        f->start(queue);
        started->add(f);
    });
    auto a = dial();
    for (int i = 1; i <= 3; ++i)
        a->send(numbered(i, 90), nullptr);
    ASSERT_TRUE(started->waitForCount(1));
    auto flow = started->values()[0];
    // The first datagrams waited in the flow; those read later come after them, in order.
    DirectReads reads;
    auto token = std::make_shared<int>(0);
    auto handler = reads.handler(listenQueue);
    // The token is captured for its lifetime alone: it lives as long as some copy of this handler
    // does.
    flow->receiveEachDatagram([handler, token](std::span<const uint8_t> d) { handler(d); });
    for (int i = 4; i <= 6; ++i)
        a->send(numbered(i, 90), nullptr);
    ASSERT_TRUE(reads.datagrams->waitForCount(6));
    std::vector<uint32_t> order;
    for (auto& d : reads.datagrams->values())
        order.push_back(numberOf(d));
    // One sequence across both batches: a later datagram must not overtake those that were waiting
    // when the handler was set.
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(reads.datagrams->values()[0].size(), 90u);
    EXPECT_EQ(*reads.onQueue, 0);

    // Ending the flow lets go of the handler.
    std::weak_ptr<int> held = token;
    // The test gives up its own reference first, so from here on just the handler inside the flow
    // keeps the token alive. If the flow kept its handler after the end, the weak pointer would
    // never expire.
    token.reset();
    flow->cancel();
    EXPECT_TRUE(ferrovel::testsupport::waitFor([&] { return held.expired(); }));
}

TEST_F(UdpLoopback, ADialedFlowReadsEachDatagramAndHearsOnlyTheSendsThatFailed) {
    auto a = dial();
    DirectReads reads;
    a->receiveEachDatagram(reads.handler(sendQueue));
    auto failures = std::make_shared<Recorder<std::error_code>>();
    // Shared by the sends in both directions, so a failure on either flow shows up in the one
    // recorder.
    auto report = [failures](std::error_code e) { failures->add(e); };
    // This first datagram also makes the listener create the inbound flow that answers below.
    a->sendReportingFailure(datagramOf("hello"), report);
    ASSERT_TRUE(flows->waitForCount(1));
    auto back = flows->values()[0];
    for (int i = 1; i <= 3; ++i)
        back->sendReportingFailure(numbered(i, 40), report);
    ASSERT_TRUE(reads.datagrams->waitForCount(3));
    std::vector<uint32_t> order;
    for (auto& d : reads.datagrams->values())
        order.push_back(numberOf(d));
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(*reads.onQueue, 0);

    // A send that goes out reports nothing: a plain send after them on each flow completes on that
    // flow's queue after any report of theirs would have.
    auto sent = std::make_shared<Recorder<std::error_code>>();
    // These completions act as a marker: once both have come, an empty failure list means that
    // nothing failed, not that a report is still on its way.
    a->send(datagramOf("after"), [sent](std::error_code e) { sent->add(e); });
    back->send(datagramOf("after"), [sent](std::error_code e) { sent->add(e); });
    ASSERT_TRUE(sent->waitForCount(2));
    EXPECT_EQ(failures->size(), 0u);
    // One that fails does.
    a->cancel();
    a->sendReportingFailure(datagramOf("late"), report);
    // The recorder was empty until now, so the first entry must belong to the send after the
    // cancel.
    ASSERT_TRUE(failures->waitForCount(1));
    EXPECT_EQ(failures->values()[0], std::errc::operation_canceled);
}

// A ready dialed flow sends on the calling thread: a datagram goes out while the network's only
// thread is held up elsewhere (here in another flow's read handler).
TEST_F(UdpLoopback, ADialedFlowSendsOnTheCallingThreadWhileTheNetworkThreadIsBusy) {
    // The receiving end is a plain socket read by the test itself. A flow would need the network's
    // thread to read, which is the very thread held up here.
    const auto bound = ferrovel::testsupport::bindLoopbackSocket(SOCK_DGRAM);
    const int raw = bound.descriptor;
    ASSERT_GE(raw, 0);
    // Limits the wait in recv to five seconds. If the datagram never leaves, recv returns -1 and
    // the test fails instead of hanging.
    const timeval patience{5, 0};
    ::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    auto states = std::make_shared<Recorder<NetworkState>>();
    auto toRaw = network->makeUdpFlow(NetworkEndpoint::hostPort("127.0.0.1", bound.port),
                                      NetworkParameters::udp());
    toRaw->setStateUpdateHandler([states](const NetworkState& s) { states->add(s); });
    toRaw->start(sendQueue);
    dialed.push_back(toRaw);
    // The flow has to be ready before the network's thread is blocked, as the direct send is
    // promised for a ready flow alone.
    ASSERT_TRUE(states->waitFor([](const std::vector<NetworkState>& all) {
        return !all.empty() && all.back().kind == NetworkState::Kind::ready;
    }));

    // The network's thread stays in this handler until the test lets it go.
    auto started = std::make_shared<Recorder<std::shared_ptr<UdpFlow>>>();
    listener->setNewFlowHandler([started, queue = listenQueue](std::shared_ptr<UdpFlow> f) {
        f->start(queue);
        started->add(f);
    });
    auto held = std::make_shared<Recorder<int>>();
    // Let go on every way out of the test, so the network's thread can be joined.
    struct Release {
        std::promise<void> promise;
        bool done = false;
        void now() {
            // A promise may be set just once, and a second set_value would throw. The flag lets
            // the explicit call and the destructor both run, whichever comes first.
            if (!std::exchange(done, true))
                promise.set_value();
        }
        ~Release() { now(); }
    } release;
    // A shared future can be copied, which the handler needs as it captures it, and can be waited
    // on again if the handler is called for a further datagram.
    auto released = release.promise.get_future().share();
    auto a = dial();
    // Opens the inbound flow and waits in it; it is the datagram that draws the network's thread
    // into the blocking handler below.
    a->send(numbered(1, 40), nullptr);
    ASSERT_TRUE(started->waitForCount(1));
    started->values()[0]->receiveEachDatagram([held, released](std::span<const uint8_t>) {
        held->add(1);
        released.wait();
    });
    // From here on the handler is known to be running, so the send that follows really meets a
    // busy thread.
    ASSERT_TRUE(held->waitForCount(1));

    auto failures = std::make_shared<Recorder<std::error_code>>();
    toRaw->sendReportingFailure(datagramOf("while busy"),
                                [failures](std::error_code e) { failures->add(e); });
    std::vector<uint8_t> into(100);
    const ssize_t got = ::recv(raw, into.data(), into.size(), 0);
    // Released before the checks, so the network's thread is free again whether they pass or not.
    release.now();
    // "while busy" is 10 bytes; a receive that timed out gives -1 instead.
    ASSERT_EQ(got, 10) << "the datagram waited for the network's thread";
    EXPECT_EQ(Datagram(into.begin(), into.begin() + got), datagramOf("while busy"));
    EXPECT_EQ(failures->size(), 0u);
    ::close(raw);
}

TEST(UdpListener, ATakenPortIsRefused) {
    auto network = LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 1});
    NetworkParameters parameters = NetworkParameters::udp();
    parameters.localHost = "127.0.0.1";
    auto first = network->makeUdpListener(parameters, 0);
    // The first listener has its port as soon as it is made, before any start. The second one is
    // refused while it is being made, not through a later state.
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
        // The codes are errno values, so they belong to the system category. Zero becomes a
        // default error code, meaning no error.
        std::error_code error = c.code ? std::error_code(c.code, std::system_category()) : std::error_code();
        EXPECT_EQ(classifySendError(error), c.expected);
        // The expected answer is worked out from the errno value, apart from the classification:
        // the four address and network errors retire the path, while a refused connection or a
        // full buffer does not.
        EXPECT_EQ(sendFailureRetiresPath(c.expected), c.code == EADDRNOTAVAIL || c.code == ENETDOWN ||
                                                          c.code == ENETUNREACH || c.code == EHOSTUNREACH);
    }
}

}  // namespace

namespace {

// A plain socket on its own loopback port: one more sender address as far as a listener can tell.
struct Sender {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    Sender() {
        // The port stays zero, so the system picks a free one for each socket, which makes each
        // sender a separate remote address.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~Sender() { ::close(fd); }
    // A copy would close the same descriptor a second time. This also rules out moving, so the
    // test that keeps many senders in a vector holds them by pointer.
    Sender(const Sender&) = delete;
    void send(uint16_t port, const Datagram& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
    }
};


// A listener whose flows are started but never read by the test unless it asks: what senders send
// waits in the listener.
struct UdpListenerBounds : ::testing::Test {
    LiveDispatchQueueFactory queues{2};
    std::shared_ptr<LiveNetwork> network = LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 1});
    std::shared_ptr<DispatchQueue> queue = queues.makeQueue("listener");
    std::shared_ptr<UdpListener> listener;
    std::shared_ptr<Recorder<std::shared_ptr<UdpFlow>>> flows = std::make_shared<Recorder<std::shared_ptr<UdpFlow>>>();
    // The flow index and the error of every flow that failed.
    std::shared_ptr<Recorder<std::pair<size_t, std::error_code>>> failed =
        std::make_shared<Recorder<std::pair<size_t, std::error_code>>>();

    void SetUp() override {
        NetworkParameters parameters = NetworkParameters::udp();
        parameters.localHost = "127.0.0.1";
        listener = network->makeUdpListener(parameters, 0);
        listener->setNewFlowHandler([flows = flows, failed = failed, queue = queue](std::shared_ptr<UdpFlow> flow) {
            // Read before the flow is added, so the index is the flow's place in flows: the first
            // sender's flow gets 0.
            size_t index = flows->size();
            flow->setStateUpdateHandler([failed = failed, index](const NetworkState& s) {
                if (s.kind == NetworkState::Kind::failed)
                    failed->add({index, s.error});
            });
            // No receive is placed here, unlike in the fixture above, so datagrams pile up until a
            // test asks for them.
            flow->start(queue);
            flows->add(flow);
        });
        listener->start(queue);
    }
    void TearDown() override { listener->cancel(); }
    uint16_t port() const { return *listener->port(); }

    // The next datagram of a flow, or the error it ended with.
    std::pair<Datagram, std::error_code> next(const std::shared_ptr<UdpFlow>& flow) {
        auto got = std::make_shared<Recorder<std::pair<Datagram, std::error_code>>>();
        flow->receiveMessage([got](Datagram d, std::error_code e) { got->add({std::move(d), e}); });
        EXPECT_TRUE(got->waitForCount(1));
        return got->size() ? got->values()[0] : std::pair<Datagram, std::error_code>{};
    }
};

TEST_F(UdpListenerBounds, ANewSenderBeyondTheFlowLimitEndsTheOldestUnprovenFlow) {
    Sender proven;
    proven.send(port(), datagramOf("proven"));
    ASSERT_TRUE(flows->waitForCount(1));
    // Marked before the strangers arrive. As the oldest flow it would otherwise be the first to
    // go.
    flows->values()[0]->markProven();
    // 64 more senders: one flow too many, and the proven one is the oldest.
    std::vector<std::unique_ptr<Sender>> strangers;
    for (int i = 0; i < 64; ++i) {
        strangers.push_back(std::make_unique<Sender>());
        strangers.back()->send(port(), datagramOf("stranger " + std::to_string(i)));
    }
    ASSERT_TRUE(flows->waitForCount(65));
    ASSERT_TRUE(failed->waitForCount(1));
    // Stranger 0 has index 1, right after the proven flow. It is the oldest flow not marked as
    // proven, so it makes room for the 65th.
    EXPECT_EQ(failed->values()[0], std::make_pair(size_t{1}, std::make_error_code(std::errc::no_buffer_space)));
    auto all = flows->values();
    // The ended flow gives its error instead of the datagram that had been waiting in it.
    EXPECT_EQ(next(all[1]).second, std::errc::no_buffer_space);
    EXPECT_EQ(next(all[0]).first, datagramOf("proven"));
    // Stranger i sits at index i + 1, so the last one, stranger 63, is at index 64.
    EXPECT_EQ(next(all[2]).first, datagramOf("stranger 1"));
    EXPECT_EQ(next(all[64]).first, datagramOf("stranger 63"));
    // One flow over the limit costs exactly one flow.
    EXPECT_EQ(failed->size(), 1u);
}

TEST_F(UdpListenerBounds, WaitingBytesAreBoundedAndUnprovenSendersLoseTheirOldestFirst) {
    // The pacer's flow is read as it goes: each of its datagrams shows that everything sent before it
    // has reached the listener, so nothing is lost to the socket buffer.
    Sender pacer, provenSender, stranger;
    pacer.send(port(), numbered(0, 4));
    ASSERT_TRUE(flows->waitForCount(1));
    auto pacerFlow = flows->values()[0];
    uint32_t paced = 0;
    ASSERT_EQ(numberOf(next(pacerFlow).first), paced);
    // Sends the next number and waits until it is read back. A failed ASSERT in here leaves the
    // lambda alone, not the whole test.
    auto pace = [&] {
        pacer.send(port(), numbered(++paced, 4));
        ASSERT_EQ(numberOf(next(pacerFlow).first), paced);
    };
    // Close to the largest UDP payload, so few datagrams fill the limit: 4 MiB is 4194304 bytes,
    // which holds 69 of these (4140000) but not 70 (4200000).
    constexpr size_t size = 60000;
    provenSender.send(port(), numbered(0, size));
    // The new flow itself shows that the first large datagram has arrived, so it needs no pacing.
    ASSERT_TRUE(flows->waitForCount(2));
    auto provenFlow = flows->values()[1];
    provenFlow->markProven();
    for (uint32_t i = 1; i < 10; ++i) {
        provenSender.send(port(), numbered(i, size));
        pace();
    }
    for (uint32_t i = 0; i < 80; ++i) {
        stranger.send(port(), numbered(i, size));
        pace();
    }
    ASSERT_EQ(flows->size(), 3u);
    auto strangerFlow = flows->values()[2];
    // 4 MiB in all: the proven sender's 10 stay, the stranger keeps its newest 59.
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(numberOf(next(provenFlow).first), i);
    // Of the 69 that fit, 10 belong to the proven sender, which leaves 59 for the stranger. Of its
    // 80 the oldest 21, numbers 0 to 20, are gone, and 21 to 79 remain.
    for (uint32_t i = 21; i < 80; ++i)
        EXPECT_EQ(numberOf(next(strangerFlow).first), i);
    // Going over the byte limit costs datagrams, while the flows themselves live on.
    EXPECT_EQ(failed->size(), 0u);
}

}  // namespace
