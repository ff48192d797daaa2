#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
// clang-format on

#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"
#include "FerrovelDriveLegacySpike/RPC/RPCServer.h"
#include "FerrovelDriveLegacySpike/RPC/SocketHandle.h"
#include "FerrovelDriveLegacySpike/tests/RPCServerTestSupport.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Process.h"
#include "platform/Log/Logger.h"
#include "platform/Network/LoopbackSockets.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/ThrowawayUser.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using namespace testing;
using ferrovel::testsupport::waitFor;

// A live server over the gated service, stopped at the end of the test.
struct LiveServer {
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::shared_ptr<platform::LiveDispatchSourceFactory> sources =
        std::make_shared<platform::LiveDispatchSourceFactory>();
    std::shared_ptr<GatedService> service = std::make_shared<GatedService>();
    std::shared_ptr<RPCServer> server;
    uint16_t port = 0;

    explicit LiveServer(RPCServerConfiguration configuration = testConfiguration()) {
        server = RPCServer::make({service}, configuration, queues, sources);
        port = server->start(std::nullopt);
    }
    ~LiveServer() {
        service->open();
        server->stop();
        sources->shutDown();
        queues->shutDown();
    }
};

// Runs one libnfs NULL call of the given program against the server; the callback's status and text.
std::pair<int, std::string> libnfsNull(const char* host, uint16_t port,
                                       int (*call)(rpc_context*, rpc_cb, void*)) {
    struct State {
        bool done = false;
        int status = -1;
        std::string text;
    } state;
    rpc_context* rpc = rpc_init_context();
    auto cb = [](rpc_context*, int status, void* data, void* p) {
        auto* s = static_cast<State*>(p);
        s->done = true;
        s->status = status;
        if (status != RPC_STATUS_SUCCESS && data)
            s->text = static_cast<const char*>(data);
    };
    auto pump = [&] {
        const auto deadline = std::chrono::steady_clock::now() + testsupport::defaultWaitBound;
        while (!state.done && std::chrono::steady_clock::now() < deadline) {
            pollfd p{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
            if (::poll(&p, 1, 100) < 0)
                break;
            if (rpc_service(rpc, p.revents) < 0)
                break;
        }
        return state.done;
    };
    std::pair<int, std::string> result{-1, "no answer"};
    if (rpc_connect_async(rpc, host, port, cb, &state) == 0 && pump() && state.status == RPC_STATUS_SUCCESS) {
        state = {};
        if (call(rpc, cb, &state) == 0 && pump())
            result = {state.status, state.text};
    }
    rpc_destroy_context(rpc);
    return result;
}

TEST(RPCServerLoopback, LibnfsIsAnsweredOnBothAddressesAndByProgramAndVersion) {
    LiveServer s;
    const auto endpoints = s.server->localEndpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0], platform::NetworkEndpoint::hostPort("127.0.0.1", s.port));
    EXPECT_EQ(endpoints[1], platform::NetworkEndpoint::hostPort("::1", s.port));
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(libnfsNull(host, s.port, rpc_nfs4_null_async).first, RPC_STATUS_SUCCESS);
    }
    const auto v3 = libnfsNull("127.0.0.1", s.port, rpc_nfs3_null_async);
    EXPECT_EQ(v3.first, RPC_STATUS_ERROR);
    EXPECT_NE(v3.second.find("version mismatch"), std::string::npos) << v3.second;
    const auto mount = libnfsNull("127.0.0.1", s.port, rpc_mount3_null_async);
    EXPECT_EQ(mount.first, RPC_STATUS_ERROR);
    EXPECT_NE(mount.second.find("Program not available"), std::string::npos) << mount.second;

    // The exact words: PROG_MISMATCH 4-4 and PROG_UNAVAIL.
    RawClient raw("127.0.0.1", s.port);
    raw.send(framed(callRecord(5, 100003, 3, 0)));
    EXPECT_EQ(raw.reply(), words({5, 1, 0, 0, 0, 2, 4, 4}));
    raw.send(framed(callRecord(6, 100005, 3, 0)));
    EXPECT_EQ(raw.reply(), words({6, 1, 0, 0, 0, 1}));
}

TEST(RPCServerLoopback, AnswersOrDropsWhatDoesNotDecodeAndClosesOnBrokenFraming) {
    LiveServer s;
    {
        RawClient c("127.0.0.1", s.port);
        c.send(words({0x7FFF'FFFF}));
        EXPECT_TRUE(c.closedWithoutReply());
    }
    RawClient c("127.0.0.1", s.port);
    c.send(framed(Bytes{1, 2, 3}));  // dropped: too short to answer
    Bytes v3 = callRecord(0x0A0B0C0D, 100003, 4, 0);
    storeBigEndian(uint32_t{3}, v3.data() + 8);
    c.send(framed(v3));
    EXPECT_EQ(c.reply(), words({0x0A0B0C0D, 1, 1, 0, 2, 2}));
    c.send(framed(concat({words({7, 0, 2, 100003, 4, 0, 1, 401}), Bytes(404, 0)})));
    EXPECT_EQ(c.reply(), words({7, 1, 1, 1, 1}));
    c.send(framed(words({8, 0, 2, 100003, 4})));
    EXPECT_EQ(c.reply(), words({8, 1, 0, 0, 0, 4}));
    // Fragments of 3, 0 and 5 bytes are one (truncated) call.
    c.send(concat({words({3}), Bytes{0, 0, 0}, words({0}), words({0x8000'0005}), Bytes{9, 0, 0, 0, 0}}));
    EXPECT_EQ(c.reply(), words({9, 1, 0, 0, 0, 4}));
    c.send(framed(concat({words({10, 1}), Bytes(20, 0)})));  // a reply sent to the server: no answer
    c.send(framed(callRecord(11, 100003, 4, 0)));
    EXPECT_EQ(c.reply(), words({11, 1, 0, 0, 0, 0}));
    RawClient next("127.0.0.1", s.port);
    next.send(framed(callRecord(12, 100003, 4, 0)));
    EXPECT_EQ(next.reply(), words({12, 1, 0, 0, 0, 0}));
}

// Large calls, in one fragment or several, between small ones and cut into arbitrary sends: each is
// read whole, whether its bytes went through the read buffer or straight into the record.
TEST(RPCServerLoopback, LargeAndSmallCallsOfOneStreamArriveWhole) {
    LiveServer s;
    RawClient c("127.0.0.1", s.port);
    auto body = [](size_t size, uint32_t seed) {
        Bytes b = words({2, 0});  // a barrier: the calls run, and answer, one at a time
        for (size_t i = 0; i < size; ++i)
            b.push_back(static_cast<uint8_t>((i * 2'654'435'761u + seed) >> 13));
        return b;
    };
    // The record as fragments ending at the given offsets, the last one marked.
    auto fragmented = [](const Bytes& record, std::vector<size_t> ends) {
        ends.push_back(record.size());
        Bytes out;
        size_t from = 0;
        for (size_t i = 0; i < ends.size(); ++i) {
            const bool last = i + 1 == ends.size();
            out = concat({out, words({(last ? 0x8000'0000u : 0u) | static_cast<uint32_t>(ends[i] - from)}),
                          Bytes(record.begin() + static_cast<std::ptrdiff_t>(from),
                                record.begin() + static_cast<std::ptrdiff_t>(ends[i]))});
            from = ends[i];
        }
        return out;
    };
    struct Call {
        uint32_t xid;
        Bytes body;
        std::vector<size_t> fragmentEnds;
    };
    const std::vector<Call> calls = {
        {21, body(300'000, 1), {}},
        {22, body(12, 2), {}},
        {23, body(200'000, 3), {70'000, 70'000, 150'001}},
        {24, body(40'000, 4), {}},
        {25, body(0, 5), {}},
        {26, body(1'100'000, 6), {}},
        {27, body(3, 7), {2}},
    };
    Bytes stream;
    for (const Call& call : calls)
        stream = concat({stream, fragmented(callRecord(call.xid, 100003, 4, 1, call.body), call.fragmentEnds)});
    stream = concat({stream, framed(callRecord(28, 100003, 4, 0))});
    std::thread sender([&] {
        const size_t cuts[] = {1, 3, 4'093, 65'536, 7, 300'000};
        for (size_t at = 0, i = 0; at < stream.size(); ++i) {
            const size_t n = std::min(cuts[i % std::size(cuts)], stream.size() - at);
            c.send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
        }
    });
    for (const Call& call : calls) {
        SCOPED_TRACE(call.xid);
        EXPECT_EQ(c.reply(), concat({words({call.xid, 1, 0, 0, 0, 0}), call.body}));
    }
    EXPECT_EQ(c.reply(), words({28, 1, 0, 0, 0, 0}));
    sender.join();
}

// A record in parts leaves whole and in order through a socket that takes only some of it at a time,
// and a send queued meanwhile follows it.
TEST(RPCServerLoopback, GatheredSendCrossesItsPartsWholeAndInOrder) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    auto sources = std::make_shared<platform::LiveDispatchSourceFactory>();
    const platform::LoopbackBinding listener = platform::bindLoopbackListener(false, 0, 1);
    ASSERT_GE(listener.descriptor, 0) << listener.failure;
    RawClient client("127.0.0.1", listener.port);
    ASSERT_TRUE(client.connected());
    int accepted = -1;
    ASSERT_TRUE(waitFor([&] { return (accepted = platform::acceptConnection(listener.descriptor)) >= 0; }));
    const int sendBuffer = 4'096;
    ::setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    auto socket = SocketHandle::make(accepted, queues->makeQueue("test.gathered"), sources);

    // The framing word and two header words, three MiB of data, one tail word: far more than the
    // socket takes before the client reads.
    Bytes body = words({7, 8});
    body.resize(8 + 3 * 1'048'576);
    for (size_t i = 8; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 131 + i / 4'093);
    body = concat({body, words({0xFEED})});
    const Bytes record = RPCRecordStream::frame(body);
    const ByteView whole(record);
    const std::vector<ByteView> parts{whole.first(12), whole.subspan(12, record.size() - 16), whole.last(4)};
    const Bytes next = RPCRecordStream::frame(words({9}));

    const SocketHandle::SendAttempt attempt = socket->trySend(parts);
    ASSERT_EQ(attempt.outcome, SocketHandle::SendAttempt::Outcome::partial);
    bool finished = false, followed = false;
    std::thread rest(
        [&] { finished = socket->finishSend(SocketHandle::partsAfter(parts, attempt.written)); });
    std::thread queued([&] { followed = socket->send(ByteView(next)); });
    EXPECT_EQ(client.reply(), body);
    EXPECT_EQ(client.reply(), words({9}));
    rest.join();
    queued.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(followed);
    socket->close();
    platform::closeDescriptor(listener.descriptor);
    sources->shutDown();
    queues->shutDown();
}

TEST(RPCServerLoopback, HoldsAtMostSixtyFourConnections) {
    LiveServer s;
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 64; ++i)
        held.push_back(std::make_unique<RawClient>("127.0.0.1", s.port));
    ASSERT_TRUE(waitFor([&] { return s.server->activeConnectionCount() == 64; }));
    RawClient extra("127.0.0.1", s.port);
    EXPECT_TRUE(extra.closedWithoutReply());
    held.back()->send(framed(callRecord(1, 100003, 4, 0)));
    EXPECT_EQ(held.back()->reply(), words({1, 1, 0, 0, 0, 0}));
    held.clear();
    EXPECT_TRUE(waitFor([&] { return s.server->activeConnectionCount() == 0; }));
}

// The server's established sockets on the port and the bytes still unread in them.
std::pair<int, uint64_t> serverSocketsAndUnreadBytes(uint16_t port) {
    int sockets = 0;
    uint64_t unread = 0;
    for (const auto& row : testsupport::ipv4TcpSockets())
        if (row.localPort == port && row.state == 1) {
            ++sockets;
            unread += row.receiveQueue;
        }
    return {sockets, unread};
}

// Sixty-four connections each declare a 16 MiB call, send 100 KB of it and stall: the server holds
// what arrived, not what was declared (64 x 16 MiB before).
TEST(RPCServerLoopback, StalledCallsHoldWhatArrivedNotWhatTheyDeclared) {
    LiveServer s;
    const auto before = testsupport::memorySize();
    std::vector<std::unique_ptr<RawClient>> stalled;
    const Bytes start = concat({words({0x8000'0000u | (16'777'216u - 4)}), Bytes(100'000, 0x41)});
    for (int i = 0; i < 64; ++i) {
        stalled.push_back(std::make_unique<RawClient>("127.0.0.1", s.port));
        stalled.back()->send(start);
    }
    ASSERT_TRUE(waitFor([&] {
        return serverSocketsAndUnreadBytes(s.port) == std::pair<int, uint64_t>{64, 0};
    })) << "the server read every byte sent";
    const auto after = testsupport::memorySize();
    constexpr uint64_t bound = 64ull << 20;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow of every byte the connections touch is counted in these sizes; its
    // pass runs the connections for their races, the default build measures what they hold.
    (void)before;
    (void)after;
    (void)bound;
#else
    EXPECT_LT(after.data - std::min(after.data, before.data), bound) << "data size";
    EXPECT_LT(after.resident - std::min(after.resident, before.resident), bound) << "resident size";
#endif
}

// The rest of a large call that comes in small pieces, with pauses between, is read as it comes:
// waiting for more of a large fragment never leaves what did arrive unread.
TEST(RPCServerLoopback, APausingLargeCallIsReadAsItComes) {
    LiveServer s;
    RawClient c("127.0.0.1", s.port);
    const Bytes body = concat({words({2, 0}), Bytes(600'000, 0x5C)});
    const Bytes record = framed(callRecord(31, 100003, 4, 1, body));
    const size_t pieces[] = {70'000, 5'000, 300, 200'000, 1};
    size_t at = 0;
    for (size_t piece : pieces) {
        c.send(Bytes(record.begin() + static_cast<std::ptrdiff_t>(at),
                     record.begin() + static_cast<std::ptrdiff_t>(at + piece)));
        at += piece;
        ASSERT_TRUE(waitFor([&] {
            return serverSocketsAndUnreadBytes(s.port) == std::pair<int, uint64_t>{1, 0};
        })) << "bytes left unread after " << at;
    }
    c.send(Bytes(record.begin() + static_cast<std::ptrdiff_t>(at), record.end()));
    EXPECT_EQ(c.reply(), concat({words({31, 1, 0, 0, 0, 0}), body}));
}

TEST(RPCServerLoopback, StartsTwiceOnlyAfterAStopAndReportsABusyPort) {
    LiveServer s;
    EXPECT_THROW(s.server->start(std::nullopt), RPCServerError);
    auto other = RPCServer::make({s.service}, testConfiguration(), s.queues, s.sources);
    try {
        other->start(s.port);
        ADD_FAILURE() << "bound a busy port";
    } catch (const RPCServerError& e) {
        EXPECT_EQ(e.kind(), RPCServerError::Kind::listenerFailed);
        EXPECT_EQ(e.message().rfind("bind() to loopback failed: errno ", 0), 0u) << e.message();
    }
    EXPECT_TRUE(other->localEndpoints().empty());
    s.server->stop();
    s.server->stop();
    const uint16_t again = s.server->start(std::nullopt);
    RawClient c("::1", again);
    c.send(framed(callRecord(3, 100003, 4, 0)));
    EXPECT_EQ(c.reply(), words({3, 1, 0, 0, 0, 0}));
}

// Once stop returns the port is free: anyone, a restart of the same server among them, may bind it at
// once (no listening socket of the stopped server is still closing on its queue).
TEST(RPCServerLoopback, AStopFreesItsPortBeforeItReturns) {
    LiveServer s;
    for (int round = 0; round < 20; ++round) {
        s.server->stop();
        for (const bool ipv6 : {false, true}) {
            const platform::LoopbackBinding bound = platform::bindLoopbackListener(ipv6, s.port, 4);
            EXPECT_GE(bound.descriptor, 0) << "round " << round << (ipv6 ? " ::1" : " 127.0.0.1") << ": "
                                           << bound.failure;
            if (bound.descriptor >= 0)
                platform::closeDescriptor(bound.descriptor);
        }
        if (::testing::Test::HasFailure())
            break;
        ASSERT_EQ(s.server->start(s.port), s.port) << "round " << round;
    }
}

// A slow call of the gated service: class 0 concurrent, 1 exclusive under key, 2 barrier.
Bytes slowCall(uint32_t xid, uint32_t kind, uint32_t key = 0) {
    return framed(callRecord(xid, 100003, 4, 1, words({kind, key})));
}

TEST(RPCServerScheduling, NinthCallOfAConnectionWaitsAndNothingMoreIsRead) {
    LiveServer s;
    s.service->close();
    RawClient c("127.0.0.1", s.port);
    // The nine calls and a NULL behind them in one write: the NULL is read in the same chunk.
    Bytes calls;
    for (uint32_t i = 1; i <= 9; ++i)
        calls = concat({calls, slowCall(i, 0)});
    c.send(concat({calls, framed(callRecord(100, 100003, 4, 0))}));
    ASSERT_TRUE(waitFor([&] { return s.service->running() == 8 && s.service->classified() == 9; }));
    // Unread while the 9th waits: the NULL behind it is neither read nor answered.
    EXPECT_EQ(s.service->classified(), 9);
    EXPECT_TRUE(c.quietFor(std::chrono::milliseconds(0)));
    EXPECT_EQ(s.service->started(), 8);
    s.service->open();
    std::set<uint32_t> xids;
    for (int i = 0; i < 10; ++i) {
        auto r = c.reply();
        ASSERT_TRUE(r);
        xids.insert(loadUInt32BE(r->data()));
    }
    EXPECT_EQ(xids.size(), 10u);
    EXPECT_FALSE(s.service->quickClassifiedWhileClosed()) << "the NULL was read while the ninth call waited";
}

TEST(RPCServerScheduling, ACallAnsweredAtOnceWaitsBehindABarrierAndAnswersBetweenSlowCalls) {
    LiveServer s;
    RawClient c("127.0.0.1", s.port);
    s.service->close();
    c.send(slowCall(1, 2));
    ASSERT_TRUE(waitFor([&] { return s.service->running() == 1; }));
    c.send(framed(callRecord(2, 100003, 4, 0)));
    // Read (the step before any answer), then held behind the barrier.
    ASSERT_TRUE(waitFor([&] { return s.service->classified() == 2; }));
    EXPECT_TRUE(c.quietFor(std::chrono::milliseconds(0)));
    s.service->open();
    auto first = c.reply(), second = c.reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(loadUInt32BE(first->data()), 1u);
    EXPECT_EQ(loadUInt32BE(second->data()), 2u);
    EXPECT_FALSE(s.service->quickAnsweredBesideBarrier());
    // Beside a concurrent call still running, a NULL is answered at once, many times over.
    s.service->close();
    c.send(slowCall(3, 0));
    ASSERT_TRUE(waitFor([&] { return s.service->running() == 1; }));
    for (uint32_t xid = 10; xid < 40; ++xid) {
        c.send(framed(callRecord(xid, 100003, 4, 0)));
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(loadUInt32BE(r->data()), xid);
    }
    s.service->open();
    auto last = c.reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(loadUInt32BE(last->data()), 3u);
}

TEST(RPCServerScheduling, ExclusiveKeysBarriersAndTheServerWideLimit) {
    {
        LiveServer s;
        RawClient c("127.0.0.1", s.port);
        s.service->close();
        c.send(concat({slowCall(1, 1, 7), slowCall(2, 1, 7), slowCall(3, 1, 8)}));
        ASSERT_TRUE(waitFor([&] { return s.service->running() == 1 && s.service->started() == 1; }));
        s.service->open();
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(c.reply());
        EXPECT_FALSE(s.service->keyOverlap());
    }
    {
        LiveServer s;
        RawClient c("127.0.0.1", s.port);
        s.service->close();
        c.send(concat({slowCall(1, 1, 7), slowCall(2, 1, 8)}));
        ASSERT_TRUE(waitFor([&] { return s.service->running() == 2; }));  // different keys run together
        EXPECT_TRUE(s.service->differentKeysOverlapped());
        c.send(concat({slowCall(3, 2), slowCall(4, 0)}));
        s.service->open();
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(c.reply());
        EXPECT_FALSE(s.service->barrierShared());
    }
    {
        LiveServer s;
        s.service->close();
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<RawClient>("127.0.0.1", s.port));
            for (uint32_t x = 0; x < 8; ++x)
                clients.back()->send(slowCall(x, 0));
        }
        ASSERT_TRUE(waitFor([&] { return s.service->running() == 16; }));
        EXPECT_EQ(s.server->inFlightRequestCount(), 16);
        s.service->open();
        for (auto& c : clients) {
            for (int x = 0; x < 8; ++x)
                ASSERT_TRUE(c->reply());
        }
        EXPECT_EQ(s.server->peakInFlightRequestCount(), 16);
        EXPECT_EQ(s.service->peak(), 16);
    }
}

// The server's queue and timers in virtual time; the sockets and workers are real.
struct ManualServer {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<platform::LiveDispatchSourceFactory> sources =
        std::make_shared<platform::LiveDispatchSourceFactory>();
    std::shared_ptr<GatedService> service = std::make_shared<GatedService>();
    std::shared_ptr<RPCServer> server;
    uint16_t port = 0;
    explicit ManualServer(RPCServerConfiguration c) {
        server = RPCServer::make({service}, c, queues, sources);
        port = server->start(std::nullopt);
    }
    ~ManualServer() {
        service->open();
        server->stop();
        sources->shutDown();
    }
    bool until(const std::function<bool()>& condition) {
        return waitFor([&] {
            queues->runUntilIdle();
            return condition();
        });
    }
};

using ferrovel::nanoseconds::second;

TEST(RPCConnectionTimers, EachInactivityLimitClosesTheConnection) {
    ManualServer s(testConfiguration(30 * second, 600 * second, 120 * second));
    // Silent from the start: closed after the idle limit.
    RawClient silent("127.0.0.1", s.port);
    ASSERT_TRUE(s.until([&] { return s.server->activeConnectionCount() == 1; }));
    s.queues->advance(30 * second - 1);
    EXPECT_EQ(s.server->activeConnectionCount(), 1);
    s.queues->advance(1);
    EXPECT_TRUE(silent.closedWithoutReply());

    // Answered and then quiet: closed after the keep-alive limit.
    RawClient quiet("127.0.0.1", s.port);
    ASSERT_TRUE(s.until([&] { return s.server->activeConnectionCount() == 1; }));
    quiet.send(framed(callRecord(1, 100003, 4, 0)));
    std::optional<Bytes> reply;
    ASSERT_TRUE(s.until([&] { return (reply = quiet.reply(std::chrono::milliseconds(1))).has_value(); }));
    // The reply can arrive before its worker hands the finished call back to the queue.
    ASSERT_TRUE(s.until([&] { return s.server->inFlightRequestCount() == 0; }));
    ASSERT_TRUE(s.until([&] { return s.queues->pendingTaskCount() == 0; }));
    s.queues->advance(599 * second);
    EXPECT_EQ(s.server->activeConnectionCount(), 1);
    s.queues->advance(second);
    EXPECT_TRUE(quiet.closedWithoutReply());

    // Half a record: closed the idle limit after it began.
    RawClient half("127.0.0.1", s.port);
    ASSERT_TRUE(s.until([&] { return s.server->activeConnectionCount() == 1; }));
    s.queues->advance(20 * second);
    // A call and the start of the next in one send: the reply shows the partial record was read, which
    // moves the idle limit past the first one.
    half.send(concat({framed(callRecord(3, 100003, 4, 0)), words({0x8000'0010})}));
    ASSERT_TRUE(s.until([&] { return (reply = half.reply(std::chrono::milliseconds(1))).has_value(); }));
    ASSERT_TRUE(s.until([&] { return s.server->inFlightRequestCount() == 0; }));
    ASSERT_TRUE(s.until([&] { return s.queues->pendingTaskCount() == 0; }));
    s.queues->advance(30 * second - 1);
    EXPECT_EQ(s.server->activeConnectionCount(), 1);
    s.queues->advance(1);
    EXPECT_TRUE(half.closedWithoutReply());

    // A call running past the dispatch limit: closed, and its reply is never sent.
    s.service->close();
    RawClient slow("127.0.0.1", s.port);
    slow.send(slowCall(2, 0));
    ASSERT_TRUE(s.until([&] { return s.service->running() == 1; }));
    s.queues->advance(120 * second);
    s.service->open();
    EXPECT_TRUE(slow.closedWithoutReply());
    EXPECT_TRUE(s.until([&] { return s.server->activeConnectionCount() == 0; }));
}

TEST(RPCServerPeerCheck, RefusesAnotherUsersClientThatClaimsRoot) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    LiveServer s;
    platform::LogCapture log;
    // The client claims uid 0 in AUTH_SYS and prints what came back: "closed" or the reply's size.
    const std::string script =
        "import socket,struct,sys\n"
        "s=socket.create_connection(('127.0.0.1'," +
        std::to_string(s.port) +
        "))\n"
        "auth=struct.pack('>II',0,1)+b't\\0\\0\\0'+struct.pack('>III',0,0,0)\n"
        "call=struct.pack('>IIIIIII',1,0,2,100003,4,0,1)+struct.pack('>I',len(auth))+auth+struct.pack('>II',"
        "0,0)\n"
        "s.sendall(struct.pack('>I',0x80000000|len(call))+call)\n"
        "s.settimeout(5)\n"
        "try:\n"
        "    d=s.recv(4)\n"
        "except ConnectionResetError:\n"
        "    d=b''\n"
        "print('closed' if not d else 'reply')\n";
    auto run = [&](std::vector<std::string> prefix) {
        prefix.insert(prefix.end(), {"/usr/bin/python3", "-c", script});
        return platform::runProcess(prefix);
    };
    const auto other = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(other.standardOutput, "closed\n") << other.standardError;
    const auto own = run({});
    EXPECT_EQ(own.standardOutput, "reply\n") << own.standardError;
    int refusals = 0;
    for (const auto& line : log.lines()) {
        if (line.find("uid 65534 is neither root nor this user") != std::string::npos)
            ++refusals;
    }
    EXPECT_EQ(refusals, 1);
}

// A client that sends its call and closes before the server accepts leaves only an ownerless entry
// (uid 0, no inode) in the kernel's table: the server, held back by its manual queue, must not take
// that for root's and serve the call.
TEST(RPCServerPeerCheck, AClientThatClosedBeforeTheAcceptIsNotServed) {
    std::string whyNot;
    const auto other = testsupport::ThrowawayUser::make(whyNot);
    if (!other) {
        std::printf("skipped: %s\n", whyNot.c_str());
        GTEST_SKIP() << whyNot;
    }
    ManualServer s(testConfiguration());
    platform::LogCapture log;
    // Procedure 1 is counted by the service when it runs; the claimed AUTH_SYS uid is this user's.
    const std::string script =
        "import socket,struct\n"
        "s=socket.create_connection(('127.0.0.1'," +
        std::to_string(s.port) +
        "))\n"
        "auth=struct.pack('>II',0,1)+b't\\0\\0\\0'+struct.pack('>III'," +
        std::to_string(::getuid()) +
        ",0,0)\n"
        "call=struct.pack('>IIIIIII',1,0,2,100003,4,1,1)+struct.pack('>I',len(auth))+auth+struct.pack('>II',"
        "0,0)+struct.pack('>II',0,0)\n"
        "s.sendall(struct.pack('>I',0x80000000|len(call))+call)\n"
        "port=s.getsockname()[1]\n"
        "s.close()\n"
        // The kernel turns the closed socket into an ownerless entry once the server's side has
        // taken its FIN (/proc/net/tcp then shows uid 0 and inode 0 for it).
        "import time\n"
        "end=time.time()+20\n"
        "def ownerless():\n"
        "    for line in open('/proc/net/tcp').read().splitlines()[1:]:\n"
        "        f=line.split()\n"
        "        if int(f[1].split(':')[1],16)==port:\n"
        "            return f[7]=='0' and f[9]=='0'\n"
        "    return False\n"
        "while not ownerless() and time.time()<end:\n"
        "    time.sleep(0.01)\n"
        "print('sent' if ownerless() else 'still owned')\n";
    const auto run = platform::runProcess({"setpriv", "--reuid=" + std::to_string(other->uid()),
                                           "--regid=" + std::to_string(other->gid()), "--clear-groups",
                                           "/usr/bin/python3", "-c", script});
    ASSERT_EQ(run.standardOutput, "sent\n") << run.standardError;
    // Only now does the server's queue run its accept.
    const std::string refusal = "its owner cannot be told";
    EXPECT_TRUE(s.until([&] { return log.contains(refusal) || s.service->started() > 0; }));
    EXPECT_TRUE(s.until([&] { return s.server->activeConnectionCount() == 0; }));
    EXPECT_EQ(s.service->started(), 0);
    EXPECT_TRUE(log.contains(refusal));
}

// An owner admitted at accept is confirmed again before the first record: one that has gone by then
// is closed without being served.
TEST(RPCServerPeerCheck, AnOwnerGoneBeforeTheFirstRecordIsNotServed) {
    ManualServer s(testConfiguration());
    platform::LogCapture log;
    auto client = std::make_unique<RawClient>("127.0.0.1", s.port);
    ASSERT_TRUE(s.until([&] { return s.server->activeConnectionCount() == 1; }));
    const Bytes body = words({0, 0});
    client->send(framed(callRecord(1, 100003, 4, 1, body, ::getuid())));
    client.reset();
    EXPECT_TRUE(s.until([&] { return s.server->activeConnectionCount() == 0; }));
    EXPECT_EQ(s.service->started(), 0);
    EXPECT_TRUE(log.contains("before serving it: its owner cannot be told any more"));
}

}  // namespace
}  // namespace ferrovel
