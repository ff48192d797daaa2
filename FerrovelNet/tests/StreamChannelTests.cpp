/*
 * Drives the control, reliable-input, bulk and drive channels over a fake connection and hand-run
 * queues. A test starts a channel, delivers bytes to its outstanding read, runs the queues until
 * idle, and then looks at what the handler received, which reads and sends the connection holds,
 * how often it was cancelled and what was logged. Nothing reaches a handler until the queues run,
 * so checks made earlier would see the old state. The channels share length-prefixed framing and
 * teardown on a violation; bulk and drive channels also report their close through a second
 * callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Codec/WireError.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/BulkChannel.h"
#include "FerrovelNet/Channels/RecordStreamChannel.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/tests/FakeNetwork.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

using testing::FakeConnection;

// Joins frames into one read, so tests can put several frames, or a frame and part of the next,
// into a single delivery.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Adds the four-byte big-endian length in front without looking at the payload, so tests can also
// frame bytes that don't decode.
Bytes framed(const Bytes& payload) {
    return LengthPrefixCodec::frame(payload);
}
Bytes framedMessage(const ControlMessage& m) {
    return framed(m.encode());
}

// A clipboard update whose encoding is exactly `size` bytes.
ControlMessage messageOfSize(size_t size) {
    // Measures the encoding with an empty body and fills the rest with body bytes. The requested
    // size must be at least this overhead, because the unsigned subtraction would otherwise wrap
    // to a huge count.
    const size_t overhead =
        ControlMessage(control::ClipboardUpdate{"public.utf8-plain-text", {}, false}).encode().size();
    return ControlMessage(
        control::ClipboardUpdate{"public.utf8-plain-text", Bytes(size - overhead, 'x'), false});
}

// A frame that starts like a drag message but does not decode: the link survives it.
Bytes droppableGarbage() {
    // Writes 4 + 2 + 1 + 1 = 8 bytes. The recognisable beginning is what separates this from the
    // five junk bytes in the framing violation test, which bring the link down.
    BinaryWriter w;
    w.writeUInt32(Protocol::magic);
    w.writeUInt16(3);
    w.writeUInt8(42);
    w.writeUInt8(0xFF);
    return w.take();
}

// Built anew for each test, so counts and log lines start fresh. The queues are declared first and
// therefore outlive the connection and the log capture when the fixture is destroyed.
struct ChannelFixture : ::testing::Test {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    platform::LogCapture log;
};

using ControlChannelTest = ChannelFixture;

// Making a channel touches nothing on the connection; start is what starts it, on the channel's
// queue, and posts the first read. With a minimum of 1, even a single byte completes that read.
TEST_F(ControlChannelTest, StartStartsTheConnectionOnItsOwnQueueAndReads) {
    auto channel = ControlChannel::make(connection, queues);
    EXPECT_EQ(channel->queue()->label(), "app.ferrovel.control");
    EXPECT_EQ(connection->startCount, 0);
    channel->start([](const ControlMessage&) {});
    EXPECT_EQ(connection->startCount, 1);
    EXPECT_EQ(connection->queue(), channel->queue());
    ASSERT_EQ(connection->receives.size(), 1u);
    EXPECT_EQ(connection->receives[0].minimum, 1u);
    EXPECT_EQ(connection->receives[0].maximum, 65'536u);
}

// An accepted connection is already running, so the channel takes over the acceptor's queue and
// only posts a read. The start count staying at 1 shows that it isn't started a second time.
TEST_F(ControlChannelTest, StartAdoptedOnlyReadsOnTheAcceptorsQueue) {
    auto queue = queues.makeQueue("acceptor");
    connection->start(queue);
    auto channel = ControlChannel::make(connection, queue);
    channel->startAdopted([](const ControlMessage&) {});
    EXPECT_EQ(connection->startCount, 1);
    EXPECT_EQ(channel->queue(), queue);
    EXPECT_EQ(connection->receives.size(), 1u);
}

// The third frame is cut after three bytes, inside its four-byte length, so the channel must keep
// a partial length between reads and deliver the message once the rest arrives.
TEST_F(ControlChannelTest, DeliversEveryFrameOfAReadInOrderOnItsQueue) {
    auto channel = ControlChannel::make(connection, queues);
    std::vector<ControlMessage> received;
    channel->start([&](const ControlMessage& m) {
        EXPECT_TRUE(channel->queue()->isCurrent());
        received.push_back(m);
    });
    const ControlMessage a(control::Heartbeat{1}), b(control::Heartbeat{2}), c(control::Unpair{});
    const Bytes third = framedMessage(c);
    connection->deliver(
        concat({framedMessage(a), framedMessage(b), Bytes(third.begin(), third.begin() + 3)}));
    queues.runUntilIdle();
    EXPECT_EQ(received, (std::vector<ControlMessage>{a, b}));
    connection->deliver(Bytes(third.begin() + 3, third.end()));
    queues.runUntilIdle();
    EXPECT_EQ(received, (std::vector<ControlMessage>{a, b, c}));
    EXPECT_EQ(connection->receives.size(), 1u);  // one read outstanding, re-posted each time
}

// The heartbeat behind the bad frame in the same read still arrives, which shows that exactly one
// frame was skipped and parsing went on at the next boundary. The logged size is the payload's 8
// bytes, without the length prefix.
TEST_F(ControlChannelTest, ADroppableUndecodableFrameIsLoggedAndTheLinkStaysUp) {
    auto channel = ControlChannel::make(connection, queues);
    std::vector<ControlMessage> received;
    channel->start([&](const ControlMessage& m) { received.push_back(m); });
    const Bytes garbage = droppableGarbage();
    connection->deliver(concat({framed(garbage), framedMessage(control::Heartbeat{9})}));
    queues.runUntilIdle();
    EXPECT_EQ(received, (std::vector<ControlMessage>{control::Heartbeat{9}}));
    EXPECT_TRUE(log.contains(
        fmt::format("ControlChannel dropped a frame (undecodable feature payload), bytes={} — link left up",
                    garbage.size())));
    EXPECT_EQ(connection->cancelCount, 0);
    EXPECT_FALSE(channel->isClosed());
}

// A drag handoff whose manifest reads cleanly but fails validation (a representation whose type is
// not public): its decoder throws the manifest's own error, not a DecodeError.
Bytes handoffWithAnUnsafeType() {
    DragManifest manifest;
    manifest.sessionID = {1, 2};
    manifest.generation = 3;
    manifest.sourceMachineID = MachineID("a");
    manifest.items = {DragManifestItem{
        4, std::nullopt,
        {DragRepresentationDescriptor{DragRepresentationID{5}, "public.x", DragStorageClass::boundedValue,
                                      std::nullopt, std::nullopt, std::nullopt}}}};
    // Encodes a valid manifest first and damages the bytes afterwards. Replacing one letter with
    // another keeps every length field correct, so the record still reads cleanly and only
    // validation can reject it.
    Bytes bytes = ControlMessage(control::DragHandoff{DragHandoffRecord{DragHandoffRecord::Prepare{manifest}}})
                      .encodeChecked();
    const std::string type = "public.x";
    auto at = std::search(bytes.begin(), bytes.end(), type.begin(), type.end());
    EXPECT_NE(at, bytes.end());
    *at = 'x';
    return bytes;
}

TEST_F(ControlChannelTest, ADragManifestThatFailsValidationIsDroppedLikeOtherUndecodableDragFrames) {
    const Bytes handoff = handoffWithAnUnsafeType();
    // Pins the error type before the channel is involved. If decoding started to fail in another
    // way, the rest of this test would no longer cover the validation error.
    EXPECT_THROW((void)ControlMessage::decode(handoff), DragManifestValidationError);
    auto channel = ControlChannel::make(connection, queues);
    std::vector<ControlMessage> received;
    channel->start([&](const ControlMessage& m) { received.push_back(m); });
    connection->deliver(concat({framed(handoff), framedMessage(control::Heartbeat{4})}));
    queues.runUntilIdle();
    EXPECT_EQ(received, (std::vector<ControlMessage>{control::Heartbeat{4}}));
    EXPECT_TRUE(log.contains(
        fmt::format("ControlChannel dropped a frame (undecodable feature payload), bytes={} — link left up",
                    handoff.size())));
    EXPECT_EQ(connection->cancelCount, 0);
    EXPECT_FALSE(channel->isClosed());
}

// After a violation nothing more in that read is delivered, not even the valid heartbeat behind
// the junk, because frame boundaries are no longer relied on. The channel cancels the connection
// once, posts no read and refuses later sends.
TEST_F(ControlChannelTest, FramingViolationsTearDownTheConnection) {
    struct Case {
        const char* what;
        Bytes read;
        std::string expectedLog;
    };
    const Bytes junk{1, 2, 3, 4, 5};
    // The logged count differs by cause. An undecodable payload reports its own 5 bytes; a frame
    // that is too large reports the bytes buffered so far, here just the 4 of the header. 0x1001
    // is 4097, one over the limit, and is refused without waiting for the payload.
    const Case cases[] = {
        {"undecodable control message", concat({framed(junk), framedMessage(control::Heartbeat{1})}),
         "ControlChannel framing violation (undecodable ControlMessage), bytes=5 — tearing down connection"},
        {"a 4097-byte frame, header alone", Bytes{0, 0, 0x10, 0x01},
         "ControlChannel framing violation (frameTooLarge), bytes=4 — tearing down connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new connection for each case, since a violation ends the one it happens on.
        auto conn = std::make_shared<FakeConnection>();
        auto channel = ControlChannel::make(conn, queues);
        int delivered = 0;
        channel->start([&](const ControlMessage&) { ++delivered; });
        conn->deliver(c.read);
        queues.runUntilIdle();
        EXPECT_EQ(delivered, 0);
        EXPECT_TRUE(log.contains(c.expectedLog));
        EXPECT_EQ(conn->cancelCount, 1);
        EXPECT_TRUE(conn->receives.empty());
        EXPECT_FALSE(channel->send(control::Heartbeat{2}));
        EXPECT_TRUE(conn->sends.empty());
    }
}

// The limit counts the payload alone: 4096 bytes pass even though the prefix makes the stream 4100
// bytes long.
TEST_F(ControlChannelTest, AFrameOfExactly4096BytesIsDelivered) {
    auto channel = ControlChannel::make(connection, queues);
    std::vector<ControlMessage> received;
    channel->start([&](const ControlMessage& m) { received.push_back(m); });
    const auto message = messageOfSize(4096);
    connection->deliver(framedMessage(message));
    queues.runUntilIdle();
    EXPECT_EQ(received, (std::vector<ControlMessage>{message}));
}

// The sender applies the limit the receiving side enforces, because an oversize frame would cost
// the whole link. A refused message is logged and dropped while the channel stays open, so send's
// result is the caller's sign that nothing went out.
TEST_F(ControlChannelTest, SendsOnlyWhatThePeerWillAccept) {
    auto channel = ControlChannel::make(connection, queues);
    const auto at = messageOfSize(4096);
    const auto over = messageOfSize(4097);
    // With 513 entries the offer can't be encoded. It takes a path of its own, since an empty
    // payload must not be framed as if it were a message.
    ControlMessage unencodable(
        control::ClipboardOffer{1, std::vector<WireClipboardFileMeta>(513, {"a", "b", 1})});

    EXPECT_TRUE(ControlChannel::fits(at));
    EXPECT_FALSE(ControlChannel::fits(over));
    EXPECT_FALSE(ControlChannel::fits(unencodable));

    EXPECT_TRUE(channel->send(at));
    ASSERT_EQ(connection->sends.size(), 1u);
    EXPECT_EQ(connection->sends[0].content, framedMessage(at));

    EXPECT_FALSE(channel->send(over));
    EXPECT_TRUE(
        log.contains("drop oversize control message clipboardUpdate bytes=4097 — the peer refuses frames "
                     "over 4096 and would close "
                     "its link"));
    EXPECT_FALSE(channel->send(unencodable));
    EXPECT_TRUE(log.contains("drop unencodable control message — refusing to frame an empty payload"));
    EXPECT_EQ(connection->sends.size(), 1u);
    EXPECT_FALSE(channel->isClosed());
}

// The callback runs at once when nothing is outstanding. Otherwise it waits for the sends, so two
// heartbeats lead to one call after both complete. Cancelling releases the waiters inside the
// cancel call, with no queue run needed, so shutdown code can't wait forever.
TEST_F(ControlChannelTest, WhenSentWaitsForEveryOutstandingSendAndNotForACancelledChannel) {
    auto channel = ControlChannel::make(connection, queues);
    channel->start([](const ControlMessage&) {});
    int idle = 0;
    channel->whenSent([&] { ++idle; });
    EXPECT_EQ(idle, 1);  // nothing outstanding

    channel->send(control::Heartbeat{1});
    channel->send(control::Heartbeat{2});
    int drained = 0;
    channel->whenSent([&] { ++drained; });
    EXPECT_EQ(drained, 0);
    connection->completeSends();
    queues.runUntilIdle();
    EXPECT_EQ(drained, 1);

    channel->send(control::Heartbeat{3});
    int cancelled = 0;
    channel->whenSent([&] { ++cancelled; });
    channel->cancel();
    EXPECT_EQ(cancelled, 1);  // nothing more will go out: no wait on a dead link
    channel->whenSent([&] { ++cancelled; });
    EXPECT_EQ(cancelled, 2);
}

TEST_F(ControlChannelTest, CompletionsRunOnceSentOrAtOnceWhenNotSent) {
    auto channel = ControlChannel::make(connection, queues);
    channel->start([](const ControlMessage&) {});
    int done = 0;
    EXPECT_TRUE(channel->send(control::Heartbeat{1}, [&] { ++done; }));
    EXPECT_EQ(done, 0);
    // A failed send completes its callback just as a successful one does. Callers may use it to
    // release resources, but not as proof of delivery.
    connection->completeSends(std::make_error_code(std::errc::connection_reset));
    queues.runUntilIdle();
    EXPECT_EQ(done, 1);  // whatever the outcome

    // At 5000 bytes the message is refused, and the completion runs before send returns. Code that
    // passes a completion must be ready for it to run inside the call, here and after a cancel.
    EXPECT_FALSE(channel->send(messageOfSize(5000), [&] { ++done; }));
    EXPECT_EQ(done, 2);
    channel->cancel();
    channel->cancel();
    EXPECT_FALSE(channel->send(control::Heartbeat{2}, [&] { ++done; }));
    EXPECT_EQ(done, 3);
    EXPECT_EQ(connection->sends.size(), 1u);
}

// The purpose header can be written before start and uses the same length framing as messages.
// After a cancel it is silently not written.
TEST_F(ControlChannelTest, CancelBeforeStartAndThePurposeHeader) {
    auto channel = ControlChannel::make(connection, queues);
    channel->sendPurpose(SessionPurpose::control, 0x1122334455667788);
    ASSERT_EQ(connection->sends.size(), 1u);
    const Bytes& header = connection->sends[0].content;
    ASSERT_EQ(header.size(), size_t(SessionPurposeHeader::framedSize));
    // A copy, because parse takes what it reads out of the buffer it is given.
    Bytes parsed = header;
    auto payload = LengthPrefixCodec::parse(parsed, SessionPurposeHeader::payloadSize);
    ASSERT_TRUE(payload);
    EXPECT_EQ(SessionPurposeHeader::decode(*payload),
              (SessionPurposeHeader{SessionPurpose::control, 0x1122334455667788}));

    channel->cancel();
    EXPECT_EQ(connection->cancelCount, 1);
    channel->sendPurpose(SessionPurpose::control, 1);
    EXPECT_EQ(connection->sends.size(), 1u);
}

// Releasing the test's reference must be enough to end reading: the delivery uses up the posted
// read, reaches no handler and is not followed by another read.
TEST_F(ControlChannelTest, ADroppedChannelStopsReading) {
    auto channel = ControlChannel::make(connection, queues);
    int delivered = 0;
    channel->start([&](const ControlMessage&) { ++delivered; });
    channel.reset();
    connection->deliver(framedMessage(control::Heartbeat{1}));
    queues.runUntilIdle();
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(connection->receives.empty());
}

// The true argument marks the end of the stream. A message that comes with it is still delivered,
// and then reading stops. The channel neither cancels nor calls itself closed, because isClosed
// speaks of its own teardown and not of the peer's.
TEST_F(ControlChannelTest, ReadingStopsQuietlyAtTheEndOfTheStream) {
    auto channel = ControlChannel::make(connection, queues);
    std::vector<ControlMessage> received;
    channel->start([&](const ControlMessage& m) { received.push_back(m); });
    connection->deliver(framedMessage(control::Heartbeat{4}), true);
    queues.runUntilIdle();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_TRUE(connection->receives.empty());
    EXPECT_FALSE(channel->isClosed());  // the owner decides
    EXPECT_EQ(connection->cancelCount, 0);
}

// The exception is caught and treated as a lost link. The second heartbeat in the same read is not
// handed over, so a handler that broke halfway isn't called again.
TEST_F(ControlChannelTest, AMessageHandlerThatThrowsLosesTheLinkInsteadOfStallingIt) {
    auto channel = ControlChannel::make(connection, queues);
    std::vector<ControlMessage> received;
    channel->start([&](const ControlMessage& m) {
        received.push_back(m);
        if (m == ControlMessage(control::Heartbeat{1}))
            throw std::runtime_error("handler broke");
    });
    connection->deliver(concat({framedMessage(control::Heartbeat{1}), framedMessage(control::Heartbeat{2})}));
    queues.runUntilIdle();
    EXPECT_EQ(received, (std::vector<ControlMessage>{control::Heartbeat{1}}));
    EXPECT_TRUE(log.contains("ControlChannel message handler threw: handler broke — tearing down connection"));
    EXPECT_EQ(connection->cancelCount, 1) << "the owner sees the connection go";
    EXPECT_TRUE(connection->receives.empty());
    EXPECT_TRUE(channel->isClosed());
    EXPECT_FALSE(channel->send(control::Heartbeat{3}));
    EXPECT_TRUE(connection->sends.empty());
}

TEST(ControlChannelDeathTest, ASecondStartIsAProgrammingError) {
    platform::ManualDispatchQueueFactory queues;
    auto channel = ControlChannel::make(std::make_shared<FakeConnection>(), queues);
    channel->start({});
    // The statement runs in a child process, so the abort doesn't end the test program. The empty
    // handlers are never called, since nothing is delivered.
    EXPECT_DEATH(channel->startAdopted({}), "started twice");
}

// Dialling only sets up a connection: its parameters are in place, but the start count is 0 until
// the channel is started. Control and reliable input share the low-latency settings, unlike the
// bulk and drive channels checked further down.
TEST(ControlChannelDial, DialsLatencySensitiveAndOffPeerToPeer) {
    platform::ManualDispatchQueueFactory queues;
    testing::FakeNetwork network;
    auto endpoint = platform::NetworkEndpoint::hostPort("10.0.0.9", 4242);
    auto control = ControlChannel::make(network, endpoint, nullptr, queues);
    auto input = ReliableInputChannel::make(network, endpoint, nullptr, queues);
    for (const auto& c : network.connections) {
        EXPECT_EQ(c->endpoint(), endpoint);
        EXPECT_TRUE(c->parameters.noDelay);
        EXPECT_EQ(c->parameters.serviceClass, platform::ServiceClass::interactiveVoice);
        EXPECT_FALSE(c->parameters.includePeerToPeer);
        EXPECT_EQ(c->parameters.prohibitedInterfaceTypes, std::vector{platform::InterfaceType::other});
        EXPECT_EQ(c->startCount, 0);
    }
    EXPECT_EQ(input->queue()->label(), "app.ferrovel.reliableinput");
}

using ReliableInputChannelTest = ChannelFixture;

// Reliable input has no droppable frames. The good frame ahead of the bad one is delivered, then
// the three undecodable bytes tear the link down, where a control channel may skip a frame.
TEST_F(ReliableInputChannelTest, CarriesFramesAndEndsOnAnythingItCannotDecode) {
    auto channel = ReliableInputChannel::make(connection, queues);
    std::vector<ReliableInputFrame> received;
    channel->start([&](const ReliableInputFrame& f) { received.push_back(f); });
    const ReliableInputFrame frame{5, 6, 7, -8, 9, Bytes{1, 2}};
    connection->deliver(concat({framed(frame.encode()), framed(Bytes{1, 2, 3})}));
    queues.runUntilIdle();
    EXPECT_EQ(received, std::vector{frame});
    EXPECT_TRUE(
        log.contains("ReliableInputChannel framing violation (undecodable ReliableInputFrame), bytes=3 — "
                     "tearing down connection"));
    EXPECT_EQ(connection->cancelCount, 1);

    // A send after teardown writes nothing yet still runs its completion at once, so a caller
    // counting completions doesn't hang.
    int done = 0;
    channel->send(frame, [&] { ++done; });
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(connection->sends.empty());
}

TEST_F(ReliableInputChannelTest, A5000ByteFrameIsTooLarge) {
    auto channel = ReliableInputChannel::make(connection, queues);
    channel->start([](const ReliableInputFrame&) {});
    // Subtracting the fixed part makes the encoded payload exactly 5000 bytes. The first 100 bytes
    // of the stream are enough for the refusal, as the length comes first.
    ReliableInputFrame big{1, 2, 3, 4, 5, Bytes(5000 - ReliableInputFrame::fixedSize, 0)};
    const Bytes bytes = framed(big.encode());
    connection->deliver(Bytes(bytes.begin(), bytes.begin() + 100));
    queues.runUntilIdle();
    EXPECT_TRUE(log.contains("ReliableInputChannel framing violation (frameTooLarge), bytes=100"));
    EXPECT_EQ(connection->cancelCount, 1);
    channel->send(big);
    EXPECT_TRUE(connection->sends.empty());
}

// Unlike the control channel, this one frames whatever it gets, even an event longer than the
// 5000-byte frame that a receiving channel refuses. Keeping frames within the limit is up to the
// caller.
TEST_F(ReliableInputChannelTest, SendsWithoutASizeTest) {
    auto channel = ReliableInputChannel::make(connection, queues);
    ReliableInputFrame big{1, 2, 3, 4, 5, Bytes(6000, 1)};
    channel->send(big);
    ASSERT_EQ(connection->sends.size(), 1u);
    EXPECT_EQ(connection->sends[0].content, framed(big.encode()));
}

// A record with a recognisable encoding, standing in for the bulk and drive records.
struct TestRecord {
    Bytes body;
    bool operator==(const TestRecord&) const = default;
    // One tag byte goes before the body, so a body of {1} encodes as 42 01 and is framed as 00 00
    // 00 02 42 01.
    Bytes encode() const {
        Bytes out{0x42};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    // Rejects empty input and a wrong first byte, which gives the tests a simple way to make an
    // undecodable record. The tag alone is valid and gives an empty body.
    static TestRecord decode(ByteView bytes) {
        if (bytes.empty() || bytes[0] != 0x42)
            throw WireError::invalidValue("not a test record");
        return TestRecord{Bytes(bytes.begin() + 1, bytes.end())};
    }
};
using TestBulkChannel = BasicBulkChannel<TestRecord>;
using TestDriveChannel = BasicDriveChannel<TestRecord>;

// The size counts the tag, so the body is one byte shorter and the framed result four bytes
// longer. It must be at least 1, or the subtraction wraps.
Bytes framedRecordOfPayload(size_t payloadSize) {
    return framed(TestRecord{Bytes(payloadSize - 1, 7)}.encode());
}

// The channel is made while the fixture is constructed, which works because the base fixture's
// connection and queues exist by then. Starting is a separate step, so tests can install handlers
// of their own; a channel may be started only once.
struct BulkChannelTest : ChannelFixture {
    std::shared_ptr<TestBulkChannel> channel = TestBulkChannel::make(connection, queues);
    std::vector<TestRecord> received;
    int closed = 0;
    void start() {
        channel->start([this](const TestRecord& r) { received.push_back(r); }, [this] { ++closed; });
    }
};

TEST_F(BulkChannelTest, LabelsLimitsAndReadSizes) {
    start();
    EXPECT_EQ(channel->queue()->label(), "app.ferrovel.bulk");
    ASSERT_EQ(connection->receives.size(), 1u);
    // Four times the largest payload of 327,680 bytes, so one read can bring several large
    // records.
    EXPECT_EQ(connection->receives[0].maximum, 1'310'720u);
    connection->deliver(framedRecordOfPayload(327'680));
    queues.runUntilIdle();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body.size(), 327'679u);
    // One byte over the limit: no record is delivered, and the channel closes once and cancels the
    // connection.
    connection->deliver(framedRecordOfPayload(327'681));
    queues.runUntilIdle();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(log.contains("BulkChannel framing violation (frameTooLarge)"));
    EXPECT_EQ(connection->cancelCount, 1);
}

// Inside a frame a read asks for the rest of it (at most one read's worth), so a large record comes
// to the queue in one hand-off; before a frame's length is readable any byte will do.
TEST_F(BulkChannelTest, AReadInsideAFrameWaitsForTheRestOfIt) {
    start();
    const Bytes first = framedRecordOfPayload(100);
    const Bytes second = framedRecordOfPayload(327'680);
    const Bytes stream = concat({first, second});
    struct Step {
        const char* what;
        size_t deliver;          // bytes handed over in this read
        size_t expectedMinimum;  // of the read asked next
    };
    // The stream is a 104-byte frame followed by one of 327,684. After 2 + 12 bytes, 10 of the
    // first 100 payload bytes are in, so 90 remain. The third step completes that frame and leaves
    // three length bytes, which don't yet tell a size, so the minimum falls back to 1. The fourth
    // makes the length readable and asks for the full payload.
    const Step steps[] = {
        {"two bytes of the first length", 2, 1},
        {"the rest of the length and 10 payload bytes", 12, 90},
        {"the first frame's rest and three bytes of the next length", 93, 1},
        {"the next length", 1, 327'680},
        {"all but one byte of the next frame", 327'679, 1},
    };
    size_t at = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(connection->receives.size(), 1u);
        connection->deliver(Bytes(stream.begin() + at, stream.begin() + at + step.deliver));
        at += step.deliver;
        queues.runUntilIdle();
        ASSERT_EQ(connection->receives.size(), 1u);
        EXPECT_EQ(connection->receives[0].minimum, step.expectedMinimum);
        EXPECT_EQ(connection->receives[0].maximum, 1'310'720u);
    }
    EXPECT_EQ(received.size(), 1u);
    connection->deliver(Bytes(stream.begin() + at, stream.end()));
    queues.runUntilIdle();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].body.size(), 327'679u);
    EXPECT_EQ(connection->receives[0].minimum, 1u);

    // A drive frame larger than one read asks for one read's worth.
    auto drive = TestDriveChannel::make(std::make_shared<FakeConnection>(), queues);
    auto driveConnection = std::static_pointer_cast<FakeConnection>(drive->connection());
    drive->start([](const TestRecord&) {}, [] {});
    // The length is 0x00FF0000, or 16,711,680 bytes. With one payload byte present, 16,711,679 are
    // still needed, more than one read can hold, so the minimum is capped at the read size.
    driveConnection->deliver(Bytes{0x00, 0xFF, 0x00, 0x00, 0x42});
    queues.runUntilIdle();
    ASSERT_EQ(driveConnection->receives.size(), 1u);
    EXPECT_EQ(driveConnection->receives[0].minimum, 1'114'112u);
}

// The bulk channel asks for its next read before it hands on what the last one decoded, so the
// connection reads on while the receiver works; what that read brings after a teardown is dropped.
TEST_F(BulkChannelTest, TheNextReadIsAskedForBeforeTheRecordsAreHandedOn) {
    std::vector<size_t> readsOutstanding;
    channel->start(
        [&](const TestRecord& r) {
            // Sampled inside the handler: a value of 1 means the next read was already posted.
            // Both records of the first delivery see the same single read, not one read each.
            readsOutstanding.push_back(connection->receives.size());
            received.push_back(r);
            if (r.body == Bytes{2}) {
                // The read asked for ahead brings a record before the teardown below is seen.
                connection->deliver(framed(TestRecord{{4}}.encode()));
                // Thrown after the extra delivery, so record 4 is already on its way when the
                // teardown happens. It must be dropped, which leaves 1, 3 and 2 as the records
                // received.
                throw std::logic_error("stop here");
            }
        },
        [&] { ++closed; });
    connection->deliver(concat({framed(TestRecord{{1}}.encode()), framed(TestRecord{{3}}.encode())}));
    queues.runUntilIdle();
    EXPECT_EQ(readsOutstanding, (std::vector<size_t>{1, 1}));
    connection->deliver(framed(TestRecord{{2}}.encode()));
    queues.runUntilIdle();
    EXPECT_EQ(received.size(), 3u) << "nothing is handed on after the teardown";
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(connection->cancelCount, 1);
    EXPECT_TRUE(connection->receives.empty());
}

// A handler that pauses reading still gets the rest of that read's records; the read asked for ahead
// keeps what it brings and nothing more is asked of the connection until the resume, which hands the
// kept read on in order and reads on. The end of the stream is told at once, paused or not.
TEST_F(BulkChannelTest, APausedChannelAsksForNoReadUntilItResumes) {
    std::function<void()> resume;
    channel->start(
        [&](const TestRecord& r) {
            received.push_back(r);
            // Records 1 and 4 each pause the channel from inside the handler. The returned
            // function is the only way these tests resume it, so it has to be kept.
            if (r.body == Bytes{1} || r.body == Bytes{4})
                resume = channel->pauseReading();
        },
        [&] { ++closed; });
    connection->deliver(concat({framed(TestRecord{{1}}.encode()), framed(TestRecord{{2}}.encode())}));
    queues.runUntilIdle();
    EXPECT_EQ(received.size(), 2u);
    ASSERT_EQ(connection->receives.size(), 1u) << "the read asked for ahead";
    // Fills the read that was already outstanding when the pause began. Its record is held back,
    // and no read replaces it, which bounds what a paused channel can pile up to one read.
    connection->deliver(framed(TestRecord{{3}}.encode()));
    queues.runUntilIdle();
    EXPECT_EQ(received.size(), 2u) << "kept while paused";
    EXPECT_TRUE(connection->receives.empty()) << "no read is asked for while paused";
    ASSERT_TRUE(resume);
    resume();
    // The second call has no effect: record 3 arrives once and a single read is posted, not two.
    resume();
    queues.runUntilIdle();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].body, Bytes{3});
    ASSERT_EQ(connection->receives.size(), 1u);

    connection->deliver(framed(TestRecord{{4}}.encode()));
    queues.runUntilIdle();
    ASSERT_EQ(connection->receives.size(), 1u);
    // Ends the stream while record 4 has the channel paused. The held record 5 is handed on and
    // the close is reported without waiting for a resume.
    connection->deliver(framed(TestRecord{{5}}.encode()), true);
    queues.runUntilIdle();
    EXPECT_EQ(received.size(), 5u);
    EXPECT_EQ(closed, 1) << "the end is not held";
    // Resuming after the end must neither post a read nor report the close again.
    resume();
    queues.runUntilIdle();
    EXPECT_TRUE(connection->receives.empty());
    EXPECT_EQ(closed, 1);
}

// The final bytes and the end of the stream come in one delivery. The record has to be handed on
// first, because a receiver may treat the close as the end of its transfer.
TEST_F(BulkChannelTest, TheLastRecordArrivesBeforeTheClose) {
    std::vector<std::string> events;
    channel->start([&](const TestRecord&) { events.push_back("record"); },
                   [&] { events.push_back("closed"); });
    connection->deliver(framed(TestRecord{{1}}.encode()), true);
    queues.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"record", "closed"}));
    EXPECT_TRUE(connection->receives.empty());
}

// One delivery carries three reasons to close: an undecodable record, the end of the stream and an
// error. The close callback must still run just once.
TEST_F(BulkChannelTest, AViolationInTheFinalReadClosesOnce) {
    start();
    connection->deliver(framed(Bytes{9, 9}), true, std::make_error_code(std::errc::connection_reset));
    queues.runUntilIdle();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(log.contains("BulkChannel framing violation (undecodable BulkRecord), bytes=2"));
}

// A throwing handler is treated like a violation: record 2 from the same read is skipped, the
// connection is cancelled and the close is reported once.
TEST_F(BulkChannelTest, ARecordHandlerThatThrowsClosesOnce) {
    channel->start(
        [this](const TestRecord& r) {
            received.push_back(r);
            throw std::logic_error("no room");
        },
        [this] { ++closed; });
    connection->deliver(concat({framed(TestRecord{{1}}.encode()), framed(TestRecord{{2}}.encode())}));
    queues.runUntilIdle();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(connection->cancelCount, 1);
    EXPECT_TRUE(log.contains("BulkChannel message handler threw: no room — tearing down connection"));
}

// The owner's own cancel is reported through the close callback as well, so cleanup can live in
// one place. Cancelling again reports nothing more.
TEST_F(BulkChannelTest, TheOwnersCancelIsFollowedByOneClose) {
    start();
    channel->cancel();
    queues.runUntilIdle();
    EXPECT_EQ(closed, 1);
    channel->cancel();
    queues.runUntilIdle();
    EXPECT_EQ(closed, 1);
    int done = 0;
    channel->send(TestRecord{{1}});
    // After the cancel, the completion runs at once although nothing is written; the send without
    // a completion above is simply dropped.
    channel->send(TestRecord{{1}}, [&] { ++done; });
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(connection->sends.empty());
}

TEST_F(BulkChannelTest, ReadErrorsCloseAndDialsUseResponsiveData) {
    start();
    connection->deliver({}, false, std::make_error_code(std::errc::connection_reset));
    queues.runUntilIdle();
    EXPECT_EQ(closed, 1);
    // A read error reports the close but doesn't cancel, so isClosed stays false. The close
    // callback and isClosed therefore answer different questions, and an owner that wants the
    // connection gone still has to cancel.
    EXPECT_FALSE(channel->isClosed());

    testing::FakeNetwork network;
    TestBulkChannel::make(network, platform::NetworkEndpoint::hostPort("10.0.0.3", 1), nullptr, queues);
    TestDriveChannel::make(network, platform::NetworkEndpoint::hostPort("10.0.0.3", 1), nullptr, queues);
    // Bulk and drive connections leave noDelay off and use a lower-urgency service class than the
    // control channel.
    for (const auto& c : network.connections) {
        EXPECT_FALSE(c->parameters.noDelay);
        EXPECT_EQ(c->parameters.serviceClass, platform::ServiceClass::responsiveData);
        EXPECT_EQ(c->parameters.prohibitedInterfaceTypes, std::vector{platform::InterfaceType::other});
    }
}

TEST_F(ChannelFixture, DriveFrameOf16MiBSplitAcrossReadsIsDeliveredOnceAndItsStorageReleased) {
    auto channel = TestDriveChannel::make(connection, queues);
    std::vector<size_t> sizes;
    int closed = 0;
    channel->start([&](const TestRecord& r) { sizes.push_back(r.body.size()); }, [&] { ++closed; });
    EXPECT_EQ(channel->queue()->label(), "app.ferrovel.drive");
    EXPECT_EQ(connection->receives.front().maximum, 1'114'112u);
    const Bytes bytes = framedRecordOfPayload(16'777'216);
    size_t at = 0;
    while (at < bytes.size()) {
        // The stream is 16,777,220 bytes with its prefix, so it takes fifteen full reads and a
        // last one of 65,540 bytes. No record may appear before that last piece.
        const size_t n = std::min<size_t>(1'114'112, bytes.size() - at);
        connection->deliver(Bytes(bytes.begin() + at, bytes.begin() + at + n));
        at += n;
        queues.runUntilIdle();
        if (at < bytes.size()) {
            EXPECT_TRUE(sizes.empty());
        }
    }
    EXPECT_EQ(sizes, std::vector<size_t>{16'777'215});
    // The buffer grew to hold a 16 MiB frame. Keeping that capacity would tie up the memory for as
    // long as the channel lives, so it must be given back once the frame is consumed.
    EXPECT_EQ(channel->receiveBuffer().buffer().capacity(), 0u);
    EXPECT_EQ(closed, 0);

    // 0x01000001 is 16,777,217, one byte above the largest drive payload, and the header alone is
    // enough to refuse it.
    connection->deliver(Bytes{0x01, 0x00, 0x00, 0x01});
    queues.runUntilIdle();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(log.contains("DriveChannel framing violation (frameTooLarge), bytes=4"));
}

// Random and mutated streams into every channel kind: no crash, no sanitizer report, and a channel
// either keeps reading or has torn its connection down.
TEST(StreamChannelFuzz, RandomStreamsIntoTheChannels) {
    // The fixed seed makes a failing iteration repeatable. The seeds are valid or nearly valid
    // payloads, so mutated ones get further into the decoders than pure noise would.
    std::mt19937 rng(2024);
    const std::vector<Bytes> seeds = {
        ControlMessage(control::Heartbeat{3}).encode(),
        ControlMessage(control::ClipboardUpdate{"public.utf8-plain-text", Bytes(40, 'a'), false}).encode(),
        droppableGarbage(),
        ReliableInputFrame{1, 2, 3, 4, 5, Bytes(12, 9)}.encode(),
    };
    platform::ManualDispatchQueueFactory queues;
    for (int iteration = 0; iteration < 1500; ++iteration) {
        Bytes stream;
        const int frames = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < frames; ++i) {
            Bytes payload = seeds[rng() % seeds.size()];
            const int mutations = static_cast<int>(rng() % 4);
            for (int m = 0; m < mutations && !payload.empty(); ++m)
                payload[rng() % payload.size()] = static_cast<uint8_t>(rng());
            // About one payload in five is cut short, possibly to nothing. This happens before
            // framing, so the length still matches and the payload decoder is tested rather than
            // the framing.
            if (rng() % 5 == 0)
                payload.resize(rng() % (payload.size() + 1));
            auto f = framed(payload);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        // Here the damage comes after framing and may hit a length. The stream holds at least one
        // frame with its four-byte prefix, so the modulus is never zero.
        if (rng() % 6 == 0)
            stream[rng() % stream.size()] = static_cast<uint8_t>(rng());
        auto connection = std::make_shared<FakeConnection>();
        std::shared_ptr<ControlChannel> control;
        std::shared_ptr<ReliableInputChannel> input;
        if (iteration % 2 == 0) {
            control = ControlChannel::make(connection, queues);
            // Reads something from the decoded message, so that a badly decoded value is touched
            // and not just passed by.
            control->start([](const ControlMessage& m) { (void)m.traceLabel(); });
        } else {
            input = ReliableInputChannel::make(connection, queues);
            input->start([](const ReliableInputFrame& f) { (void)f.event.size(); });
        }
        size_t at = 0;
        // Delivers 1 to 64 bytes at a time, which splits lengths and payloads at arbitrary places.
        // The loop stops once no read is outstanding, since a channel that was torn down takes no
        // more bytes.
        while (at < stream.size() && !connection->receives.empty()) {
            const size_t n = std::min(stream.size() - at, size_t(1 + rng() % 64));
            connection->deliver(Bytes(stream.begin() + at, stream.begin() + at + n));
            at += n;
            queues.runUntilIdle();
        }
        const bool closed = control ? control->isClosed() : input->isClosed();
        // The three signs must agree: a closed channel has cancelled once and has no read posted,
        // and an open one has not cancelled and is still reading.
        ASSERT_EQ(closed, connection->cancelCount == 1);
        ASSERT_EQ(closed, connection->receives.empty());
    }
}

using RealBulkChannelTest = ChannelFixture;

TEST_F(RealBulkChannelTest, BulkChannelCarriesBulkRecordsAndClosesOnAnUnknownTag) {
    auto channel = BulkChannel::make(connection, queues);
    std::vector<BulkRecord> received;
    int closed = 0;
    channel->start([&](const BulkRecord& r) { received.push_back(r); }, [&] { ++closed; });
    const BulkRecord chunk(BulkChunk{7, 2, Bytes(1000, 0x5A)});
    channel->send(chunk);
    ASSERT_EQ(connection->sends.size(), 1u);
    // Feeds the channel the bytes it has just written, so a single channel checks both its
    // encoding and its decoding of a real bulk record.
    connection->deliver(connection->sends[0].content);
    queues.runUntilIdle();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], chunk);
    // The frame itself is well formed, but its first byte is no known record tag, so the failure
    // comes from the record decoder and closes the channel.
    connection->deliver(framed(Bytes{0xEE, 0, 0}));
    queues.runUntilIdle();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace ferrovel
