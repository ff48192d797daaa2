#include <gtest/gtest.h>

#include <atomic>

#include "FerrovelSecurityTransport/tests/SecurityHandshakeLoopback.h"

namespace ferrovel {
namespace {
using namespace ferrovel::testing;
using Msg = SecurityHandshakeMessage;

Bytes framed(const Msg& m) {
    return SecurityFrameCodec::frame(m.encode());
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A channel on the accepting side of a real TLS connection, and the raw dialing side facing it.
struct AcceptedChannel {
    IoThread& io = sharedIo();
    HandshakeLogCapture log;
    PairingTls tls;
    TestIdentity listenerIdentity = makeTestIdentity("listener");
    TestIdentity dialerIdentity = makeTestIdentity("dialer");
    Loopback loopback{io};
    Inbox inbox;
    std::shared_ptr<platform::DispatchQueue> queue;
    std::shared_ptr<SecurityHandshakeChannel> channel;
    RawPeer peer;

    AcceptedChannel() {
        auto [dialer, accepted] = loopback.connect();
        channel = SecurityHandshakeChannel::make(
            platform::TlsConnection::make(std::move(accepted), tls.listener(listenerIdentity)), tls.queues);
        queue = channel->queue();
        channel->start(inbox.handler());
        peer.connection = platform::TlsConnection::make(std::move(dialer), tls.dialer(dialerIdentity));
        EXPECT_FALSE(handshake(peer.connection, platform::TlsRole::client));
    }
};

TEST(SecurityHandshakeChannel, OwnsAQueueNamedForTheHandshake) {
    AcceptedChannel f;
    EXPECT_EQ(f.queue->label(), "app.ferrovel.security-handshake");
    EXPECT_FALSE(f.channel->isClosed());
}

TEST(SecurityHandshakeChannel, DeliversMessagesInStreamOrderHoweverTheyAreCut) {
    AcceptedChannel f;
    ASSERT_FALSE(f.peer.write(framed(Msg::negotiate(1)) + framed(Msg::complete())));
    ASSERT_TRUE(f.inbox.waitForCount(2));

    const auto reveal = Msg::pairReveal(Bytes(32, 1), Bytes(16, 2), Bytes(32, 3), "machine", "Desk");
    Bytes frame = framed(reveal);
    ASSERT_FALSE(f.peer.write(Bytes(frame.begin(), frame.begin() + 3)));
    ASSERT_FALSE(f.peer.write(Bytes(frame.begin() + 3, frame.begin() + 50)));
    ASSERT_FALSE(f.peer.write(Bytes(frame.begin() + 50, frame.end()) + framed(Msg::pairSasConfirm(true))));
    ASSERT_TRUE(f.inbox.waitForCount(4));
    EXPECT_EQ(f.inbox.snapshot(),
              (std::vector<Msg>{Msg::negotiate(1), Msg::complete(), reveal, Msg::pairSasConfirm(true)}));
    EXPECT_FALSE(f.channel->isClosed());
}

TEST(SecurityHandshakeChannel, SendsEachMessageAsOneFrameAndReportsTheHandoff) {
    AcceptedChannel f;
    std::atomic<bool> handedOver{false}, onQueue{false};
    f.channel->send(Msg::negotiate(1));
    f.channel->send(Msg::pairSasConfirm(true), [&] {
        onQueue = f.queue->isCurrent();
        handedOver = true;
        f.inbox.condition.notify();
    });
    auto first = f.peer.read(11);
    EXPECT_FALSE(first.first);
    EXPECT_EQ(first.second, framed(Msg::negotiate(1)));
    auto second = f.peer.read(10);
    EXPECT_EQ(second.second, framed(Msg::pairSasConfirm(true)));
    EXPECT_TRUE(f.inbox.condition.waitFor([&] { return handedOver.load(); }));
    EXPECT_TRUE(onQueue);
}

TEST(SecurityHandshakeChannel, ALengthPrefixOverTheLimitClosesBeforeThePayload) {
    for (uint32_t announced : {513u, 600u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(announced);
        AcceptedChannel f;
        // Only the prefix is sent: the channel must not wait for the payload.
        Bytes prefix{uint8_t(announced >> 24), uint8_t(announced >> 16), uint8_t(announced >> 8),
                     uint8_t(announced)};
        ASSERT_FALSE(f.peer.write(prefix));
        EXPECT_TRUE(f.log.waitForLine(violationLine("invalid inbound frame", 4)));
        EXPECT_TRUE(f.peer.seesClose());
        EXPECT_TRUE(f.channel->isClosed());
        EXPECT_TRUE(f.inbox.snapshot().empty());
    }
}

TEST(SecurityHandshakeChannel, AMalformedFrameClosesTheConnectionAfterEarlierMessages) {
    AcceptedChannel f;
    Bytes chunk = framed(Msg::negotiate(1)) + SecurityFrameCodec::frame(Bytes{'F', 'S', 'H', 'S', 9});
    ASSERT_FALSE(f.peer.write(chunk));
    EXPECT_TRUE(f.log.waitForLine(violationLine("invalid inbound frame", chunk.size())));
    EXPECT_TRUE(f.peer.seesClose());
    // Messages decoded in the same chunk as the bad frame are dropped with it.
    EXPECT_TRUE(f.inbox.snapshot().empty());
}

TEST(SecurityHandshakeChannel, ThePeerClosingIsAViolation) {
    AcceptedChannel f;
    f.peer.close();
    EXPECT_TRUE(f.log.waitForLine(violationLine("peer closed the handshake connection", 0)));
    EXPECT_TRUE(f.channel->isClosed());
}

TEST(SecurityHandshakeChannel, AfterCancelNothingIsSentAndThenRunsAtOnce) {
    AcceptedChannel f;
    f.channel->cancel();
    f.channel->cancel();
    EXPECT_TRUE(f.channel->isClosed());
    bool ran = false;
    f.channel->send(Msg::complete(), [&] { ran = true; });
    EXPECT_TRUE(ran);
    f.channel->send(Msg::negotiate(1));
    EXPECT_TRUE(f.peer.seesClose());  // no byte arrives before the end of the stream
}

TEST(SecurityHandshakeChannel, AMessageThatCannotBeEncodedTearsTheConnectionDown) {
    AcceptedChannel f;
    bool ran = false;
    f.channel->send(Msg::pairCommit(Bytes(3, 0)), [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(f.log.waitForLine(violationLine("invalid outbound message", 0)));
    EXPECT_TRUE(f.channel->isClosed());
    EXPECT_TRUE(f.peer.seesClose());
}

TEST(SecurityHandshakeChannel, AnAdoptedConnectionDeliversOnTheGivenQueue) {
    IoThread& io = sharedIo();
    PairingTls tls;
    auto listenerIdentity = makeTestIdentity("listener");
    auto dialerIdentity = makeTestIdentity("dialer");
    Loopback loopback{io};
    auto [dialer, accepted] = loopback.connect();
    RawPeer peer{platform::TlsConnection::make(std::move(accepted), tls.listener(listenerIdentity))};
    auto dialed = platform::TlsConnection::make(std::move(dialer), tls.dialer(dialerIdentity));
    auto serverDone =
        std::async(std::launch::async, [&] { return handshake(peer.connection, platform::TlsRole::server); });
    ASSERT_FALSE(handshake(dialed, platform::TlsRole::client));
    ASSERT_FALSE(serverDone.get());

    auto queue = tls.queues.makeQueue("session queue");
    std::atomic<bool> onQueue{true};
    Inbox inbox;
    auto channel = SecurityHandshakeChannel::make(dialed, queue);
    channel->startAdopted([&](const Msg& m) {
        onQueue = onQueue && queue->isCurrent();
        inbox.handler()(m);
    });
    ASSERT_FALSE(peer.write(framed(Msg::negotiate(1))));
    ASSERT_TRUE(inbox.waitForCount(1));
    EXPECT_TRUE(onQueue);
    channel->send(Msg::complete());
    EXPECT_EQ(peer.read(9).second, framed(Msg::complete()));
    channel->cancel();
}

TEST(SecurityHandshakeChannelDeathTest, StartingTwiceStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto startTwice = [](bool adoptedFirst) {
        asio::io_context io;
        PairingTls tls;
        auto id = makeTestIdentity("x");
        auto channel = SecurityHandshakeChannel::make(
            platform::TlsConnection::make(asio::ip::tcp::socket(io), tls.listener(id)), tls.queues);
        if (adoptedFirst)
            channel->startAdopted({});
        else
            channel->start({});
        channel->start({});
    };
    EXPECT_DEATH(startTwice(false), "started twice");
    EXPECT_DEATH(startTwice(true), "started twice");
}

}  // namespace
}  // namespace ferrovel
