// Splitting a long gesture payload into pieces and joining them again on the receiving link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FerrovelNet/DragLink/DragGesturePieces.h"

namespace ferrovel {
namespace {

using Piece = control::DragGesturePiece;

// Multiplying by 31 alone would repeat every 256 bytes, so the i / 251 term shifts the pattern:
// byte 0 is 0 and byte 256 is 1. A join that puts bytes in the wrong place therefore compares
// unequal.
Bytes payloadOf(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + i / 251);
    return bytes;
}

TEST(DragGesturePieces, SplitsOnlyWhatOneFrameCannotHoldAndJoinsInterleavedMessagesWhole) {
    // An empty result has two meanings here: the payload fits in one piece, or it is one byte more
    // than maximumCount pieces can hold.
    EXPECT_TRUE(splitDragGesturePayload(payloadOf(Piece::maximumBytes), 1).empty());
    EXPECT_TRUE(splitDragGesturePayload(payloadOf(Piece::maximumBytes * Piece::maximumCount + 1), 1).empty());
    const auto longest = splitDragGesturePayload(payloadOf(DragGesturePieceAssembler::maximumPayloadBytes), 1);
    EXPECT_EQ(longest.size(), 66u);
    // Sixty-six full pieces are more than a gesture payload may be: the last one is refused.
    DragGesturePieceAssembler bounded;
    const auto tooLong = splitDragGesturePayload(payloadOf(Piece::maximumBytes * Piece::maximumCount), 2);
    ASSERT_EQ(tooLong.size(), 66u);
    // The first 65 full pieces pass, so the length limit is checked against the bytes gathered so
    // far and not against the announced count.
    for (size_t i = 0; i + 1 < tooLong.size(); ++i)
        ASSERT_EQ(bounded.add(tooLong[i]).fault, "");
    EXPECT_EQ(bounded.add(tooLong.back()).fault, "message 2 is longer than a gesture payload may be");

    const Bytes first = payloadOf(Piece::maximumBytes * 2 + 5);
    const Bytes second = payloadOf(Piece::maximumBytes + 1);
    auto a = splitDragGesturePayload(first, 7);
    auto b = splitDragGesturePayload(second, 8);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0].bytes.size(), Piece::maximumBytes);
    EXPECT_EQ(a[2].bytes.size(), 5u);

    DragGesturePieceAssembler joiner;
    std::vector<Bytes> joined;
    // Message 8 completes on the fourth piece and message 7 on the fifth, which is why second
    // comes before first in joined.
    for (const auto* piece : {&a[0], &b[0], &a[1], &b[1], &a[2]}) {
        auto outcome = joiner.add(*piece);
        EXPECT_EQ(outcome.fault, "");
        if (outcome.payload)
            joined.push_back(*outcome.payload);
    }
    EXPECT_EQ(joined, (std::vector<Bytes>{second, first}));
    EXPECT_EQ(joiner, DragGesturePieceAssembler{});  // nothing kept once joined
}

TEST(DragGesturePieces, APieceOutOfPlaceForgetsItsMessageAndLeavesTheOthers) {
    const auto pieces = splitDragGesturePayload(payloadOf(Piece::maximumBytes * 3), 4);
    const auto other = splitDragGesturePayload(payloadOf(Piece::maximumBytes * 2), 9);
    // Takes the piece by value, so the shared pieces vector stays intact for the other cases.
    auto withCount = [](Piece piece, uint16_t count) {
        piece.count = count;
        return piece;
    };
    struct Case {
        const char* name;
        std::vector<Piece> sent;
        std::string fault;  // of the last piece
    };
    const std::vector<Case> cases = {
        {"no first piece", {pieces[1]}, "message 4 has no first piece"},
        {"a piece skipped", {pieces[0], pieces[2]}, "message 4 expected piece 1"},
        {"a piece twice", {pieces[0], pieces[0]}, "message 4 expected piece 1"},
        {"the count changed", {pieces[0], withCount(pieces[1], 4)}, "message 4 changed its piece count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DragGesturePieceAssembler joiner;
        // Message 9 is opened before message 4 goes wrong, so the end of the loop can show that
        // forgetting one message leaves another's pieces in place.
        ASSERT_EQ(joiner.add(other[0]).fault, "");
        for (size_t i = 0; i + 1 < c.sent.size(); ++i)
            ASSERT_EQ(joiner.add(c.sent[i]).fault, "");
        auto last = joiner.add(c.sent.back());
        EXPECT_EQ(last.fault, c.fault);
        EXPECT_FALSE(last.payload);
        // The refused message is gone: its next piece has no first piece to follow.
        EXPECT_EQ(joiner.add(pieces[2]).fault, "message 4 has no first piece");
        // The other message still joins.
        auto rest = joiner.add(other[1]);
        EXPECT_EQ(rest.fault, "");
        EXPECT_TRUE(rest.payload);
    }
}

TEST(DragGesturePieces, KeepsAtMostFourOpenMessagesForgettingTheOldest) {
    DragGesturePieceAssembler joiner;
    std::vector<std::vector<Piece>> messages;
    // Runs one message past the limit, so the first piece of the last message pushes out message
    // 1. A payload of maximumBytes + n needs two pieces, which keeps each message open after its
    // first.
    for (uint32_t n = 1; n <= DragGesturePieceAssembler::maximumOpenMessages + 1; ++n) {
        messages.push_back(splitDragGesturePayload(payloadOf(Piece::maximumBytes + n), n));
        ASSERT_EQ(joiner.add(messages.back()[0]).fault, "");
    }
    EXPECT_EQ(joiner.add(messages[0][1]).fault, "message 1 has no first piece");
    for (size_t n = 1; n < messages.size(); ++n) {
        auto outcome = joiner.add(messages[n][1]);
        ASSERT_TRUE(outcome.payload) << "message " << n + 1;
        // The index starts at 0 but message numbers start at 1: messages[1] is message 2 and was
        // built with maximumBytes + 2 bytes. The distinct sizes show that no two messages were
        // mixed up.
        EXPECT_EQ(outcome.payload->size(), Piece::maximumBytes + n + 1);
    }
}

}  // namespace
}  // namespace ferrovel
