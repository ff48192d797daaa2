#include <gtest/gtest.h>

#include "FerrovelCore/Wire/InputFrames.h"
#include "FerrovelCore/Codec/WireError.h"

using namespace ferrovel;

TEST(InputFrameCodec, MotionFrameHasTheKnownBytes) {
    const MotionFrame frame{1, 2, 3, -256, 512, 4, {}};
    const Bytes expected = {0,    0,    0,    1,                             // epoch
                            0,    0,    0,    0,    0,    0,    0,    2,     // sequence
                            0,    0,    0,    0,    0,    0,    0,    3,     // lastReliableSeq
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,  // -256
                            0,    0,    0,    0,    0,    0,    0x02, 0x00,  // 512
                            0,    0,    0,    0,    0,    0,    0,    4,     // sendTimeNanos
                            0,    0,    0,    0};                            // empty event
    EXPECT_EQ(frame.encode(), expected);
    EXPECT_EQ(MotionFrame::decode(expected), frame);

    const MotionFrame withEvent{0xFFFFFFFF, ~0ull, 9, INT64_MIN, INT64_MAX, 7, Bytes{1, 2, 3}};
    EXPECT_EQ(withEvent.encode().size(), 51u);
    EXPECT_EQ(MotionFrame::decode(withEvent.encode()), withEvent);
}

TEST(InputFrameCodec, ReliableInputFrameHasItsEpochAfterTheCounters) {
    const ReliableInputFrame frame{1, 2, 3, 0, 0, {}};
    const Bytes bytes = frame.encode();
    ASSERT_EQ(bytes.size(), 40u);
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 20), (Bytes{0, 0, 0, 3}));
    EXPECT_EQ(ReliableInputFrame::decode(bytes), frame);

    const ReliableInputFrame withEvent{5, 6, 7, -1, 1, Bytes(300, 0xEE)};
    Bytes extended = withEvent.encode();
    extended.push_back(0x99);  // bytes after the event are ignored
    EXPECT_EQ(ReliableInputFrame::decode(extended), withEvent);
}

TEST(InputFrameDecoder, RefusesShortFrames) {
    const Bytes motion = MotionFrame{1, 2, 3, 4, 5, 6, {}}.encode();
    try {
        (void)MotionFrame::decode(ByteView(motion).first(47));
        FAIL();
    } catch (const WireError& e) {
        EXPECT_EQ(e, WireError::truncated(4, 3));
    }
    Bytes overlong = motion;
    overlong[47] = 10;  // event length 10
    overlong.insert(overlong.end(), 9, 0);
    try {
        (void)MotionFrame::decode(overlong);
        FAIL();
    } catch (const WireError& e) {
        EXPECT_EQ(e, WireError::lengthOverflow(10, 9));
    }
    const Bytes reliable = ReliableInputFrame{1, 2, 3, 4, 5, {}}.encode();
    for (size_t cut = 0; cut < reliable.size(); ++cut) {
        EXPECT_THROW((void)ReliableInputFrame::decode(ByteView(reliable).first(cut)), WireError) << cut;
    }
}
