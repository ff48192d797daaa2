/*
 * Drives a handshake channel over real loopback TLS from a raw peer that writes and reads frame
 * bytes, and checks the messages delivered, the bytes sent, the violation lines logged and the
 * closing of the connection. Most tests build both ends with one fixture and run once with the
 * channel accepting and once with it dialing. Delivery and teardown happen on the channel's queue,
 * so tests first wait, bounded, for a message or a log line and only then look at the channel's
 * state.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "FerrovelSecurityTransport/tests/SecurityHandshakeLoopback.h"

namespace ferrovel {
namespace {
using namespace ferrovel::testing;
using Msg = SecurityHandshakeMessage;

// The wire form of one message, a four-byte length and then the payload. Complete takes 9 bytes,
// the SAS confirmation 10 and negotiate 11, the counts the reads below ask for.
Bytes framed(const Msg& m) {
    return SecurityFrameCodec::frame(m.encode());
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A channel on one side of a real TLS connection, and the raw other side facing it: the channel is
// on the accepted connection (this Mac is the TLS server) or on the dialed one (the TLS client).
struct ChannelOverLoopback {
    // Member order matters: the log capture comes first so it sees lines from the whole setup and
    // is destroyed last, and the loopback listener needs the TLS options and identities declared
    // above it.
    HandshakeLogCapture log;
    PairingTls tls;
    TestIdentity listenerIdentity = makeTestIdentity("listener");
    TestIdentity dialerIdentity = makeTestIdentity("dialer");
    Loopback loopback{tls.listener(listenerIdentity), tls.queues};
    Inbox inbox;
    std::shared_ptr<platform::DispatchQueue> queue;
    std::shared_ptr<SecurityHandshakeChannel> channel;
    RawPeer peer;

    explicit ChannelOverLoopback(bool channelDials = false) {
        auto dialed = loopback.dial(tls.dialer(dialerIdentity));
        if (channelDials) {
            // The dialing side has to start before nextAccepted, since an unstarted connection
            // gives the listener nothing to accept. Here starting the channel starts the dial; in
            // the other role the raw peer dials first.
            channel = SecurityHandshakeChannel::make(dialed, tls.queues);
            channel->start(inbox.handler());
            peer.connection = loopback.nextAccepted();
        } else {
            peer.connection = dialed;
            peer.connection->start(tls.queues.makeQueue("raw peer"));
            channel = SecurityHandshakeChannel::make(loopback.nextAccepted(), tls.queues);
            channel->start(inbox.handler());
        }
        queue = channel->queue();
        if (channelDials)
            peer.connection->start(tls.queues.makeQueue("raw peer"));
        // An empty error code means ready, so the false case is the success. Tests therefore begin
        // with the TLS handshake finished on the raw side.
        EXPECT_FALSE(waitUntilReady(peer.connection));
    }
};

// Runs `body` with the channel on the accepted side and again on the dialed side.
template <typename Body>
void inBothRoles(Body body) {
    // Each role gets a fresh connection, log and inbox. A failed ASSERT inside the body returns
    // only from the body, so the second role still runs.
    for (bool channelDials : {false, true}) {
        SCOPED_TRACE(channelDials ? "channel on the dialed connection" : "channel on the accepted connection");
        ChannelOverLoopback f(channelDials);
        body(f);
    }
}

TEST(SecurityHandshakeChannel, OwnsAQueueNamedForTheHandshake) {
    inBothRoles([](ChannelOverLoopback& f) {
        EXPECT_EQ(f.queue->label(), "app.ferrovel.security-handshake");
        EXPECT_FALSE(f.channel->isClosed());
    });
}

TEST(SecurityHandshakeChannel, DeliversMessagesInStreamOrderHoweverTheyAreCut) {
    inBothRoles([](ChannelOverLoopback& f) {
        // Two whole frames in one write, 11 + 9 = 20 bytes, must come out as two messages.
        ASSERT_FALSE(f.peer.write(framed(Msg::negotiate(1)) + framed(Msg::complete())));
        ASSERT_TRUE(f.inbox.waitForCount(2));

        const auto reveal = Msg::pairReveal(Bytes(32, 1), Bytes(16, 2), Bytes(32, 3), "machine", "Desk");
        Bytes frame = framed(reveal);
        // The first cut falls inside the four-byte length, the second inside the payload, and the
        // last write carries the rest of this frame together with a whole further one.
        ASSERT_FALSE(f.peer.write(Bytes(frame.begin(), frame.begin() + 3)));
        ASSERT_FALSE(f.peer.write(Bytes(frame.begin() + 3, frame.begin() + 50)));
        ASSERT_FALSE(f.peer.write(Bytes(frame.begin() + 50, frame.end()) + framed(Msg::pairSasConfirm(true))));
        // The inbox is not cleared between steps, so the count includes the first two messages.
        ASSERT_TRUE(f.inbox.waitForCount(4));
        EXPECT_EQ(f.inbox.snapshot(),
                  (std::vector<Msg>{Msg::negotiate(1), Msg::complete(), reveal, Msg::pairSasConfirm(true)}));
        EXPECT_FALSE(f.channel->isClosed());
    });
}

TEST(SecurityHandshakeChannel, SendsEachMessageAsOneFrameAndReportsTheHandoff) {
    inBothRoles([](ChannelOverLoopback& f) {
        std::atomic<bool> handedOver{false}, onQueue{false};
        f.channel->send(Msg::negotiate(1));
        // The callback writes to locals of this test, and the wait at the end keeps them alive
        // until it has run. It stores onQueue before handedOver, so once handedOver is seen the
        // queue result is final.
        f.channel->send(Msg::pairSasConfirm(true), [&] {
            onQueue = f.queue->isCurrent();
            handedOver = true;
            f.inbox.condition.notify();
        });
        // Reads exactly the first frame and leaves the second in the stream, so an extra or
        // missing byte would shift the next comparison.
        auto first = f.peer.read(11);
        EXPECT_FALSE(first.first);
        EXPECT_EQ(first.second, framed(Msg::negotiate(1)));
        auto second = f.peer.read(10);
        EXPECT_EQ(second.second, framed(Msg::pairSasConfirm(true)));
        EXPECT_TRUE(f.inbox.condition.waitFor([&] { return handedOver.load(); }));
        EXPECT_TRUE(onQueue);
    });
}

TEST(SecurityHandshakeChannel, ALengthPrefixOverTheLimitClosesBeforeThePayload) {
    // 513 is the smallest length tried, and the last value is the largest that four bytes can
    // announce.
    for (uint32_t announced : {513u, 600u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(announced);
        ChannelOverLoopback f;
        // Only the prefix is sent: the channel must not wait for the payload.
        Bytes prefix{uint8_t(announced >> 24), uint8_t(announced >> 16), uint8_t(announced >> 8),
                     uint8_t(announced)};
        // The prefix is big-endian: 600 is 0x258 and goes out as 0, 0, 2, 0x58.
        ASSERT_FALSE(f.peer.write(prefix));
        // Four bytes are reported, the prefix alone, which shows that the channel gave up without
        // waiting for more.
        EXPECT_TRUE(f.log.waitForLine(violationLine("invalid inbound frame", 4)));
        EXPECT_TRUE(f.peer.seesClose());
        EXPECT_TRUE(f.channel->isClosed());
        EXPECT_TRUE(f.inbox.snapshot().empty());
    }
}

TEST(SecurityHandshakeChannel, AMalformedFrameClosesTheConnectionAfterEarlierMessages) {
    inBothRoles([](ChannelOverLoopback& f) {
        // The second frame's length is correct and it is the payload that does not decode, so this
        // reaches the message decoder and not the length check.
        Bytes chunk = framed(Msg::negotiate(1)) + SecurityFrameCodec::frame(Bytes{'F', 'S', 'H', 'S', 9});
        ASSERT_FALSE(f.peer.write(chunk));
        // The count covers the whole received chunk, 11 + 9 = 20 bytes, and not just the bad
        // frame.
        EXPECT_TRUE(f.log.waitForLine(violationLine("invalid inbound frame", chunk.size())));
        EXPECT_TRUE(f.peer.seesClose());
        // Messages decoded in the same chunk as the bad frame are dropped with it.
        EXPECT_TRUE(f.inbox.snapshot().empty());
    });
}

TEST(SecurityHandshakeChannel, ThePeerClosingIsAViolation) {
    inBothRoles([](ChannelOverLoopback& f) {
        f.peer.close();
        // Zero bytes, because the stream ended with nothing received.
        EXPECT_TRUE(f.log.waitForLine(violationLine("peer closed the handshake connection", 0)));
        EXPECT_TRUE(f.channel->isClosed());
    });
}

TEST(SecurityHandshakeChannel, AfterCancelNothingIsSentAndThenRunsAtOnce) {
    inBothRoles([](ChannelOverLoopback& f) {
        f.channel->cancel();
        f.channel->cancel();
        EXPECT_TRUE(f.channel->isClosed());
        // A plain bool is enough: the completion must run inside send, on this thread, before the
        // next line checks it.
        bool ran = false;
        f.channel->send(Msg::complete(), [&] { ran = true; });
        EXPECT_TRUE(ran);
        f.channel->send(Msg::negotiate(1));
        // seesClose tries to read one byte, so if either message had been sent the read would
        // succeed and this would fail.
        EXPECT_TRUE(f.peer.seesClose());  // no byte arrives before the end of the stream
    });
}

TEST(SecurityHandshakeChannel, AMessageThatCannotBeEncodedTearsTheConnectionDown) {
    inBothRoles([](ChannelOverLoopback& f) {
        bool ran = false;
        // A three-byte commitment makes the encoding fail. The completion still has to run before
        // send returns, so a caller that waits for it is not left hanging.
        f.channel->send(Msg::pairCommit(Bytes(3, 0)), [&] { ran = true; });
        EXPECT_TRUE(ran);
        EXPECT_TRUE(f.log.waitForLine(violationLine("invalid outbound message", 0)));
        EXPECT_TRUE(f.channel->isClosed());
        EXPECT_TRUE(f.peer.seesClose());
    });
}

TEST(SecurityHandshakeChannel, AnAdoptedConnectionDeliversOnTheGivenQueue) {
    // Adopted once the connection runs on the owner's queue: a dialed one and an accepted one.
    for (bool adoptDialed : {true, false}) {
        SCOPED_TRACE(adoptDialed ? "dialed" : "accepted");
        PairingTls tls;
        auto listenerIdentity = makeTestIdentity("listener");
        auto dialerIdentity = makeTestIdentity("dialer");
        Loopback loopback{tls.listener(listenerIdentity), tls.queues};
        auto dialed = loopback.dial(tls.dialer(dialerIdentity));
        dialed->start(tls.queues.makeQueue(adoptDialed ? "session queue" : "raw peer"));
        auto accepted = loopback.nextAccepted();
        ASSERT_TRUE(accepted);
        accepted->start(tls.queues.makeQueue(adoptDialed ? "raw peer" : "session queue"));
        // Both ends must be ready first, because adoption takes over a connection that is already
        // running and does not start it.
        ASSERT_FALSE(waitUntilReady(dialed));
        ASSERT_FALSE(waitUntilReady(accepted));
        auto adopted = adoptDialed ? dialed : accepted;
        RawPeer peer{adoptDialed ? accepted : dialed};

        // The queue the connection was started on; the channel is given this one and so makes none
        // of its own.
        auto queue = adopted->queue();
        std::atomic<bool> onQueue{true};
        Inbox inbox;
        auto channel = SecurityHandshakeChannel::make(adopted, queue);
        // onQueue starts true and is combined with each delivery, so a single message on another
        // queue turns it false for good.
        channel->startAdopted([&](const Msg& m) {
            onQueue = onQueue && queue->isCurrent();
            inbox.handler()(m);
        });
        ASSERT_FALSE(peer.write(framed(Msg::negotiate(1))));
        ASSERT_TRUE(inbox.waitForCount(1));
        EXPECT_TRUE(onQueue);
        channel->send(Msg::complete());
        EXPECT_EQ(peer.read(9).second, framed(Msg::complete()));
        // The handler refers to locals of this pass, so the channel is cancelled while they still
        // exist.
        channel->cancel();
    }
}

TEST(SecurityHandshakeChannel, APeerThatIsNotTrustedNeverReachesTheChannel) {
    // Strict in both roles: the handshake's refusal ends the channel like any receive failure.
    for (bool channelDials : {false, true}) {
        SCOPED_TRACE(channelDials ? "channel dials" : "channel accepts");
        HandshakeLogCapture log;
        PairingTls tls;
        auto listenerIdentity = makeTestIdentity("listener");
        auto dialerIdentity = makeTestIdentity("dialer");
        // The refusing options go to whichever side holds the channel, with that side's own
        // identity; the other side takes the peer, so the refusal comes from the channel's end.
        auto refusing = PinVerification::makeTLSOptions(
            channelDials ? dialerIdentity.self.identity : listenerIdentity.self.identity,
            [](const TLSFingerprint&) { return false; }, tls.queues);
        Loopback loopback{channelDials ? tls.listener(listenerIdentity) : refusing, tls.queues};
        auto dialed = loopback.dial(channelDials ? refusing : tls.dialer(dialerIdentity));
        Inbox inbox;
        std::shared_ptr<SecurityHandshakeChannel> channel;
        RawPeer peer;
        if (channelDials) {
            channel = SecurityHandshakeChannel::make(dialed, tls.queues);
            channel->start(inbox.handler());
            peer.connection = loopback.nextAccepted();
        } else {
            dialed->start(tls.queues.makeQueue("raw peer"));
            peer.connection = dialed;
            channel = SecurityHandshakeChannel::make(loopback.nextAccepted(), tls.queues);
            channel->start(inbox.handler());
        }
        ASSERT_TRUE(peer.connection);
        if (channelDials)
            peer.connection->start(tls.queues.makeQueue("raw peer"));
        (void)peer.write(framed(Msg::negotiate(1)));
        // Only the end of the line is matched, because the error text before it varies; the next
        // check looks for the certificate failure in that text. Zero bytes shows that nothing the
        // peer wrote was received.
        ASSERT_TRUE(log.waitForLine("), bytes=0 \u2014 tearing down connection"));
        EXPECT_NE(log.lines().front().find("receive failed (certificate verify failed"), std::string::npos)
            << log.lines().front();
        EXPECT_TRUE(channel->isClosed());
        EXPECT_TRUE(peer.seesClose());
        EXPECT_TRUE(inbox.snapshot().empty());
    }
}

TEST(SecurityHandshakeChannelDeathTest, StartingTwiceStopsTheProcess) {
    // The threadsafe style runs the test again in a new process instead of only forking, which
    // matters because the queues here have threads of their own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The setup is built inside the lambda, so its threads and listener exist only in the process
    // that is meant to die.
    auto startTwice = [](bool adoptedFirst) {
        PairingTls tls;
        auto id = makeTestIdentity("x");
        Loopback loopback{tls.listener(id), tls.queues};
        auto channel = SecurityHandshakeChannel::make(loopback.dial(tls.dialer(id)), tls.queues);
        if (adoptedFirst)
            channel->startAdopted({});
        else
            channel->start({});
        // The second start must stop the process whether the first was a plain start or an
        // adoption, so both entry points have to share one started mark.
        channel->start({});
    };
    EXPECT_DEATH(startTwice(false), "started twice");
    EXPECT_DEATH(startTwice(true), "started twice");
}

}  // namespace
}  // namespace ferrovel
