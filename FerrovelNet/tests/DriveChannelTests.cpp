/*
 * Sends drive messages through one channel and checks that another decodes them to equal values,
 * and that a record it cannot decode closes the receiving channel alone. The sender's frames pile
 * up in its fake connection until carry() cuts them into reads and delivers them to the receiver's
 * connection. Both channels take their queues from one manual factory, so handlers run when the
 * test drains it. After a direct deliver() the test must therefore run the queues before it looks
 * at any result.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/Channels/DriveChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/tests/FakeNetwork.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

using testing::FakeConnection;

const UUID share = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Two drive channels, each over its own fake connection; what one sends the test hands to the other
// in reads no larger than the receiver asks for.
struct DriveChannelPair : ::testing::Test {
    // Members are initialized in declaration order, and the channels are made from queues and the
    // connections, so those must stay declared above them.
    platform::ManualDispatchQueueFactory queues;
    platform::LogCapture log;
    std::shared_ptr<FakeConnection> senderConnection = std::make_shared<FakeConnection>();
    std::shared_ptr<FakeConnection> receiverConnection = std::make_shared<FakeConnection>();
    std::shared_ptr<DriveChannel> sender = DriveChannel::make(senderConnection, queues);
    std::shared_ptr<DriveChannel> receiver = DriveChannel::make(receiverConnection, queues);
    std::vector<DriveMessage> received;
    int receiverClosed = 0;

    void SetUp() override {
        sender->start([](const DriveMessage&) {}, [] {});
        receiver->start([this](const DriveMessage& m) { received.push_back(m); },
                        [this] { ++receiverClosed; });
    }

    // Moves every frame the sender has sent so far across, in reads of the size the receiver asks for.
    void carry() {
        for (auto& send : senderConnection->sends) {
            const Bytes& bytes = send.content;
            size_t at = 0;
            // Also stops when the receiver has no read outstanding; the rest of that frame is then
            // dropped by the clear below.
            while (at < bytes.size() && !receiverConnection->receives.empty()) {
                const size_t n = std::min(receiverConnection->receives.front().maximum, bytes.size() - at);
                receiverConnection->deliver(Bytes(bytes.begin() + at, bytes.begin() + at + n));
                at += n;
                // Lets the receiver handle this read and ask for its next one before the loop
                // looks at receives again.
                queues.runUntilIdle();
            }
        }
        senderConnection->sends.clear();
    }
};

TEST_F(DriveChannelPair, CarriesAMebibyteReadResultAndAFullDirectoryPageIntact) {
    // The i >> 11 term changes the pattern every 2048 bytes, so blocks swapped on the way would
    // not compare equal.
    Bytes data(1'048'576);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    const DriveMessage read(DriveReadResult{DriveOperationID{41}, data});
    DriveEnumerateResult page{DriveOperationID{42}, share, 77, {}};
    for (uint64_t i = 0; i < 512; ++i) {
        page.entries.push_back({i + 100,
                                "entry " + std::to_string(i) + " caf\xC3\xA9",
                                {i % 2 ? uint8_t{1} : uint8_t{2}, i * 1000, 1.5 * i, -0.25 * i, 0x8000, 1}});
    }
    const DriveMessage listing(page);

    sender->send(read);
    sender->send(listing);
    carry();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], read);
    EXPECT_EQ(received[1], listing);
    EXPECT_EQ(receiverClosed, 0);
    EXPECT_FALSE(receiver->isClosed());
    // The receive buffer gives a megabyte back once it is consumed.
    EXPECT_EQ(receiver->receiveBuffer().buffer().capacity(), 0u);
}

TEST_F(DriveChannelPair, ARecordWithABadMagicClosesThatConnectionOnly) {
    sender->send(DriveMessage(DriveCloseResult{DriveOperationID{1}}));
    carry();
    ASSERT_EQ(received.size(), 1u);

    // The record is encoded properly, damaged in its first byte and then framed, so its length
    // prefix is right and the failure comes from decoding the message.
    Bytes bad = DriveMessage(DriveCloseResult{DriveOperationID{2}}).encode();
    bad[0] = 'X';
    receiverConnection->deliver(LengthPrefixCodec::frame(bad));
    queues.runUntilIdle();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(receiverClosed, 1);
    EXPECT_EQ(receiverConnection->cancelCount, 1);
    EXPECT_TRUE(log.contains("DriveChannel framing violation (undecodable DriveMessage)"));
    // The sending side's own connection is untouched.
    EXPECT_EQ(senderConnection->cancelCount, 0);
    EXPECT_FALSE(sender->isClosed());
}

}  // namespace
}  // namespace ferrovel
