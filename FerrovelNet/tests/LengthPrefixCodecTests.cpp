#include <gtest/gtest.h>

#include <random>

#include "FerrovelNet/Channels/LengthPrefixCodec.h"

namespace ferrovel {
namespace {

Bytes framed(size_t payloadLength, uint8_t fill = 0xAB) {
    return LengthPrefixCodec::frame(Bytes(payloadLength, fill));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(LengthPrefixCodec, FramesWithABigEndianLength) {
    EXPECT_EQ(LengthPrefixCodec::frame(Bytes{0x01, 0x02, 0x03}), (Bytes{0, 0, 0, 3, 1, 2, 3}));
    EXPECT_EQ(LengthPrefixCodec::frame(Bytes{}), (Bytes{0, 0, 0, 0}));
    const Bytes big(0x010203, 7);
    const Bytes out = LengthPrefixCodec::frameData(big);
    ASSERT_EQ(out.size(), big.size() + 4);
    EXPECT_EQ((Bytes{out[0], out[1], out[2], out[3]}), (Bytes{0x00, 0x01, 0x02, 0x03}));
    EXPECT_EQ(LengthPrefixCodec::maxTLSFrame, 4096u);
}

TEST(LengthPrefixCodec, ParseLeavesIncompleteFramesUntouched) {
    struct Case {
        const char* what;
        Bytes buffer;
    };
    const Case cases[] = {
        {"empty", {}},
        {"three header bytes", {0, 0, 0}},
        {"header announcing more than present", {0, 0, 0, 5, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buffer = c.buffer;
        EXPECT_FALSE(LengthPrefixCodec::parse(buffer, 4096));
        EXPECT_EQ(buffer, c.buffer);
    }
}

TEST(LengthPrefixCodec, ParseTakesTheFirstFrameOff) {
    Bytes buffer =
        concat({LengthPrefixCodec::frame(Bytes{9, 8}), LengthPrefixCodec::frame(Bytes{}), Bytes{0, 0}});
    EXPECT_EQ(LengthPrefixCodec::parse(buffer, 15), (Bytes{9, 8}));
    EXPECT_EQ(LengthPrefixCodec::parse(buffer, 15), Bytes{});
    EXPECT_EQ(buffer, (Bytes{0, 0}));
}

TEST(LengthPrefixCodec, OversizeIsRefusedAsSoonAsTheHeaderIsThere) {
    Bytes atLimit = framed(15);
    EXPECT_EQ(LengthPrefixCodec::parse(atLimit, 15), Bytes(15, 0xAB));

    Bytes headerOnly{0, 0, 0, 16};
    EXPECT_THROW(LengthPrefixCodec::parse(headerOnly, 15), ChannelError);
    EXPECT_EQ(headerOnly.size(), 4u);

    // The top bit makes a large unsigned length, never a negative one.
    Bytes topBit{0x80, 0, 0, 0};
    try {
        LengthPrefixCodec::parse(topBit, 16'777'216);
        FAIL() << "accepted";
    } catch (const ChannelError& e) {
        EXPECT_EQ(e.kind(), ChannelError::Kind::frameTooLarge);
        EXPECT_STREQ(e.what(), "frameTooLarge");
    }
}

TEST(LengthPrefixCodec, ParseAtReadsInTheMiddleWithoutChangingTheBuffer) {
    const Bytes buffer = concat({framed(3, 1), framed(2, 2), framed(1, 3)});
    const Bytes copy = buffer;
    auto second = LengthPrefixCodec::parseAt(buffer, 7, 4096);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, (Bytes{2, 2}));
    EXPECT_EQ(second->next, 13u);
    auto third = LengthPrefixCodec::parseAt(buffer, second->next, 4096);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->next, buffer.size());
    EXPECT_FALSE(LengthPrefixCodec::parseAt(buffer, buffer.size(), 4096));
    EXPECT_FALSE(LengthPrefixCodec::parseAt(buffer, buffer.size() + 10, 4096));
    EXPECT_FALSE(LengthPrefixCodec::parseAt(buffer, buffer.size() - 2, 4096));
    EXPECT_THROW(LengthPrefixCodec::parseAt(buffer, 0, 2), ChannelError);
    EXPECT_EQ(buffer, copy);
}

struct Collector {
    std::vector<Bytes> payloads;
    FrameReceiveBuffer::PayloadHandler handler() {
        return [this](Bytes p) {
            payloads.push_back(std::move(p));
            return FrameReceiveBuffer::Verdict::keepGoing();
        };
    }
};

TEST(FrameReceiveDecoder, DeliversWholeFramesInOrderAndKeepsTheHalfFrame) {
    FrameReceiveBuffer receiver(4096);
    Collector collector;
    const Bytes third = framed(10, 3);
    Bytes read = concat({framed(2, 1), framed(0), Bytes(third.begin(), third.begin() + 7)});
    receiver.append(read);
    EXPECT_FALSE(receiver.drain(collector.handler()));
    ASSERT_EQ(collector.payloads.size(), 2u);
    EXPECT_EQ(collector.payloads[0], (Bytes{1, 1}));
    EXPECT_EQ(collector.payloads[1], Bytes{});
    EXPECT_EQ(receiver.readIndex(), 0u);
    EXPECT_EQ(receiver.buffer(), Bytes(third.begin(), third.begin() + 7));

    receiver.append(Bytes(third.begin() + 7, third.end()));
    EXPECT_FALSE(receiver.drain(collector.handler()));
    ASSERT_EQ(collector.payloads.size(), 3u);
    EXPECT_EQ(collector.payloads[2], Bytes(10, 3));
    EXPECT_TRUE(receiver.buffer().empty());
}

TEST(FrameReceiveDecoder, AFrameAtTheLimitPassesAndOneByteMoreStopsAtItsHeader) {
    FrameReceiveBuffer receiver(4096);
    Collector collector;
    receiver.append(framed(4096));
    EXPECT_FALSE(receiver.drain(collector.handler()));
    EXPECT_EQ(collector.payloads.size(), 1u);

    // One good frame, then only the 4 header bytes of an oversize one.
    receiver.append(concat({framed(1), Bytes{0, 0, 0x10, 0x01}}));
    auto violation = receiver.drain(collector.handler());
    ASSERT_TRUE(violation);
    EXPECT_EQ(violation->reason, "frameTooLarge");
    EXPECT_EQ(violation->bytes, 4u);
    EXPECT_EQ(collector.payloads.size(), 2u);
}

TEST(FrameReceiveDecoder, AFatalVerdictStopsWithThePayloadLength) {
    FrameReceiveBuffer receiver(4096);
    int calls = 0;
    receiver.append(concat({framed(5), framed(6)}));
    auto violation = receiver.drain([&](Bytes) {
        ++calls;
        return FrameReceiveBuffer::Verdict::fatal("undecodable Thing");
    });
    ASSERT_TRUE(violation);
    EXPECT_EQ(*violation, (FrameReceiveBuffer::Violation{"undecodable Thing", 5}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(receiver.readIndex(), 9u);  // moved past the frame before it was judged
}

TEST(FrameReceiveDecoder, ReleasesStorageOnlyWhenAskedAndFullyConsumed) {
    FrameReceiveBuffer releasing(1 << 20, true);
    FrameReceiveBuffer keeping(1 << 20, false);
    Collector a, b;
    releasing.append(framed(100'000));
    keeping.append(framed(100'000));
    releasing.drain(a.handler());
    keeping.drain(b.handler());
    EXPECT_EQ(releasing.buffer().capacity(), 0u);
    EXPECT_GT(keeping.buffer().capacity(), 0u);
    EXPECT_TRUE(keeping.buffer().empty());
}

TEST(FrameReceiveDecoder, AReadRunningPastAPartialFrameIsHandedOnWhole) {
    FrameReceiveBuffer receiver(4096);
    Collector collector;
    const Bytes first = framed(300, 1);
    const Bytes third = framed(50, 3);
    receiver.append(Bytes(first.begin(), first.begin() + 100));
    EXPECT_FALSE(receiver.drain(collector.handler()));
    EXPECT_TRUE(collector.payloads.empty());

    // The rest of the first frame, a whole second one and the start of a third, moved in.
    Bytes read(first.begin() + 100, first.end());
    const Bytes second = framed(20, 2);
    read.insert(read.end(), second.begin(), second.end());
    read.insert(read.end(), third.begin(), third.begin() + 10);
    receiver.append(std::move(read));
    EXPECT_EQ(receiver.bytesToCompleteFrame(), 0u);
    EXPECT_FALSE(receiver.drain(collector.handler()));
    EXPECT_EQ(collector.payloads, (std::vector<Bytes>{Bytes(300, 1), Bytes(20, 2)}));
    EXPECT_EQ(receiver.buffer(), Bytes(third.begin(), third.begin() + 10));
    EXPECT_EQ(receiver.readIndex(), 0u);
    EXPECT_EQ(receiver.bytesToCompleteFrame(), third.size() - 10);

    // A fatal verdict on the completed frame leaves every byte after it in the buffer.
    const Bytes fourth = framed(7, 4);
    Bytes next(third.begin() + 10, third.end());
    next.insert(next.end(), fourth.begin(), fourth.end());
    receiver.append(std::move(next));
    auto violation =
        receiver.drain([](Bytes) { return FrameReceiveBuffer::Verdict::fatal("undecodable Thing"); });
    ASSERT_TRUE(violation);
    EXPECT_EQ(*violation, (FrameReceiveBuffer::Violation{"undecodable Thing", 50}));
    EXPECT_EQ(Bytes(receiver.buffer().begin() + static_cast<std::ptrdiff_t>(receiver.readIndex()),
                    receiver.buffer().end()),
              fourth);
}

// Random streams cut at random points, each piece copied in or moved in, sometimes two before a
// pass: every pass hands on exactly the whole frames received so far and keeps the bytes after them.
TEST(FrameReceiveFuzz, MovedAndCopiedPiecesInAnyMix) {
    std::mt19937 rng(4321);
    for (int iteration = 0; iteration < 2000; ++iteration) {
        std::vector<Bytes> frames;
        std::vector<size_t> ends;  // where each frame ends in the stream
        Bytes stream;
        const int count = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < count; ++i) {
            Bytes payload(rng() % 300, static_cast<uint8_t>(rng()));
            frames.push_back(payload);
            auto f = LengthPrefixCodec::frame(payload);
            stream.insert(stream.end(), f.begin(), f.end());
            ends.push_back(stream.size());
        }
        FrameReceiveBuffer receiver(512, rng() % 2 == 0);
        Collector collector;
        size_t at = 0;
        while (at < stream.size()) {
            const size_t n = std::min(stream.size() - at, size_t(1 + rng() % 700));
            if (rng() % 2 == 0)
                receiver.append(ByteView(stream).subspan(at, n));
            else
                receiver.append(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
            if (rng() % 3 == 0 && at < stream.size())
                continue;
            ASSERT_FALSE(receiver.drain(collector.handler()));
            size_t whole = 0;
            while (whole < ends.size() && ends[whole] <= at)
                ++whole;
            ASSERT_EQ(collector.payloads, std::vector<Bytes>(frames.begin(), frames.begin() + whole));
            const size_t consumed = whole == 0 ? 0 : ends[whole - 1];
            ASSERT_EQ(Bytes(receiver.buffer().begin() + static_cast<std::ptrdiff_t>(receiver.readIndex()),
                            receiver.buffer().end()),
                      Bytes(stream.begin() + static_cast<std::ptrdiff_t>(consumed),
                            stream.begin() + static_cast<std::ptrdiff_t>(at)));
        }
    }
}

// Random streams of frames cut at random points, with random corruption: the receiver delivers
// exactly the frames of an intact stream and stops cleanly on a damaged one.
TEST(FrameReceiveFuzz, RandomSplitsAndCorruption) {
    std::mt19937 rng(1234);
    for (int iteration = 0; iteration < 2000; ++iteration) {
        std::vector<Bytes> frames;
        Bytes stream;
        const int count = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) {
            Bytes payload(rng() % 300, static_cast<uint8_t>(rng()));
            frames.push_back(payload);
            auto f = LengthPrefixCodec::frame(payload);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        const bool corrupt = rng() % 3 == 0;
        if (corrupt)
            stream[rng() % stream.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        FrameReceiveBuffer receiver(256);
        Collector collector;
        size_t at = 0;
        bool stopped = false;
        while (at < stream.size() && !stopped) {
            const size_t n = std::min(stream.size() - at, size_t(1 + rng() % 200));
            receiver.append(ByteView(stream).subspan(at, n));
            at += n;
            stopped = receiver.drain(collector.handler()).has_value();
        }
        ASSERT_LE(receiver.buffer().size(), stream.size());
        if (!corrupt) {
            std::vector<Bytes> expected;
            for (const auto& f : frames) {
                if (f.size() > 256)
                    break;
                expected.push_back(f);
            }
            EXPECT_EQ(collector.payloads, expected);
        }
    }
}

}  // namespace
}  // namespace ferrovel
