/*
 * Checks control frames of kinds 42, 61 and 66 in both directions: the encoder's output is
 * compared with bytes assembled here, and those bytes must decode to an equal message. Malformed
 * frames come from small builders that write header and payload directly, so sizes and counts
 * outside the rules still reach the decoder. The tests then match the error raised and, for
 * several failures, check that the frame counts as droppable.
 */
#include <gtest/gtest.h>

#include <functional>

#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Wire/ControlMessage.h"

using namespace ferrovel;
using namespace ferrovel::control;

namespace {

const DragSessionID kDragGesture{1, 2};

// Writes the seven bytes that start a frame (four, two, then one for the kind) and lets the
// callback append the rest. No value is checked on the way.
Bytes dragFrame(uint8_t kind, const std::function<void(BinaryWriter&)>& payload) {
    BinaryWriter w;
    w.writeUInt32(0x4652564C);
    w.writeUInt16(3);
    w.writeUInt8(kind);
    payload(w);
    return w.take();
}

// The block is a four-byte length followed by its bytes; the extra zeros come after it and are not
// counted in that length. With extra = 1 the decoder finds one byte left over once the block is
// read.
Bytes envelope(uint8_t kind, const Bytes& data, size_t extra = 0) {
    return dragFrame(kind, [&](BinaryWriter& w) {
        w.writeData(data);
        w.writeRawBytes(Bytes(extra, 0x00));
    });
}

// Returns nullopt when the frame decodes, so comparing with an expected text also fails on input
// that was wrongly accepted. Only WireError is caught; another exception type leaves the helper
// and fails the calling test.
std::optional<std::string> dragWireError(const Bytes& bytes) {
    try {
        (void)ControlMessage::decode(bytes);
    } catch (const WireError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Built from kDragGesture, so it has to stay below it: namespace-scope objects of one source file
// are initialised in order of definition. The generation must not be 0, which the handoff encoder
// refuses.
const DragHandoffRecord readyRecord{DragHandoffRecord::Ready{kDragGesture, 5}};

}  // namespace

TEST(ControlMessageDragCodec, CarriesAGestureKeepaliveInOneDataBlock) {
    const ControlMessage keepalive =
        DragGesture{DragGestureMessage{DragGestureMessage::Keepalive{kDragGesture}}};
    // The length 19 covers three leading bytes plus 16 for the gesture's ID, whose halves 1 and 2
    // are written as big-endian 64-bit numbers.
    const Bytes expected = {0x46, 0x52, 0x56, 0x4C, 0x00, 0x03, 61, 0, 0, 0, 19, 0xFD, 0x01, 0x0E, 0,
                            0,    0,    0,    0,    0,    0,    1,  0, 0, 0, 0,  0,    0,    0,    2};
    EXPECT_EQ(keepalive.encodeChecked(), expected);
    EXPECT_EQ(ControlMessage::decode(expected), keepalive);
    EXPECT_EQ(keepalive.traceLabel(), "dragGesture(keepalive)");
}

TEST(ControlMessageDragCodec, CarriesAHandoffRecordInItsPlainForm) {
    const ControlMessage message = DragHandoff{readyRecord};
    const Bytes frameBytes = message.encodeChecked();
    EXPECT_EQ(frameBytes, envelope(42, readyRecord.encodePayload(0)));
    EXPECT_EQ(ControlMessage::decode(frameBytes), message);
    EXPECT_EQ(message.traceLabel(), "dragHandoff." + traceLabel(DragHandoffRecordKind::ready));
    EXPECT_EQ(message.traceLabel(), "dragHandoff.ready");
}

TEST(ControlMessageDragDecoder, AppliesTheTrailingByteRules) {
    // A record of a later format may be followed by fields this side does not know.
    const Bytes laterFormat = readyRecord.encodePayload(2);
    ASSERT_EQ(laterFormat[0], 0xFE);
    EXPECT_EQ(ControlMessage::decode(envelope(42, laterFormat, 3)), ControlMessage(DragHandoff{readyRecord}));
    // Format 1 gets no such allowance: the same three extra bytes that pass after format 2 are an
    // error here, and the text carries their count.
    EXPECT_EQ(dragWireError(envelope(42, readyRecord.encodePayload(1), 3)), "dragHandoff trailing bytes 3");
    EXPECT_EQ(dragWireError(envelope(42, readyRecord.encodePayload(0), 1)), "dragHandoff trailing bytes 1");

    // The envelope check comes first: these bytes would be refused by the gesture decoder otherwise.
    EXPECT_EQ(dragWireError(envelope(61, Bytes{0x00, 0x09}, 1)), "drag gesture envelope trailing bytes");
    const Bytes keepalive = DragGestureMessage{DragGestureMessage::Keepalive{kDragGesture}}.encodePayload();
    // A well-formed keepalive is refused in the same way, so the result does not depend on what
    // the block holds.
    EXPECT_EQ(dragWireError(envelope(61, keepalive, 1)), "drag gesture envelope trailing bytes");
}

TEST(ControlMessageDragDecoder, PassesOnTheDragDecodersErrorsAndMarksThemDroppable) {
    // The block is there with length 0, so the envelope itself is complete and the failure arises
    // when the record inside is read.
    const Bytes emptyHandoff = envelope(42, {});
    try {
        (void)ControlMessage::decode(emptyHandoff);
        FAIL();
    } catch (const WireError& e) {
        EXPECT_EQ(e, WireError::truncated(1, 0));
    }
    EXPECT_TRUE(ControlMessage::payloadFailureIsDroppable(emptyHandoff));

    // Differs from the start of the valid keepalive only in its first byte, 0x00 in place of 0xFD.
    const Bytes badFamily = envelope(61, Bytes{0x00, 0x01, 0x0E});
    EXPECT_THROW((void)ControlMessage::decode(badFamily), DragGestureWireError);
    EXPECT_TRUE(ControlMessage::payloadFailureIsDroppable(badFamily));

    // Both blocks are one byte over the limit of their kind, and the error names the length, not
    // the content.
    EXPECT_EQ(dragWireError(envelope(42, Bytes(262'145, 0))), "data length 262145 exceeds limit 262144");
    EXPECT_EQ(dragWireError(envelope(61, Bytes(266'241, 0))), "data length 266241 exceeds limit 266240");
}

TEST(ControlMessageDragCodec, EncodingAnInvalidRecordGivesAnEmptyFrame) {
    // Generation 0 is refused by the handoff encoder; the control encoder passes that on.
    const ControlMessage zeroGeneration =
        DragHandoff{DragHandoffRecord{DragHandoffRecord::Ready{kDragGesture, 0}}};
    EXPECT_THROW((void)zeroGeneration.encodeChecked(), WireError);
    // encode() reports failure only by an empty result, so a caller that needs the reason has to
    // use encodeChecked().
    EXPECT_TRUE(zeroGeneration.encode().empty());
}

TEST(ControlMessageDragCodec, CarriesAGesturePieceAndRefusesOneOutOfItsBounds) {
    const ControlMessage piece = DragGesturePiece{0x01020304, 1, 3, Bytes{9, 8, 7}};
    const Bytes expected = {0x46, 0x52, 0x56, 0x4C, 0x00, 0x03, 66, 1, 2, 3, 4, 0, 1, 0, 3, 0, 0, 0, 3, 9, 8, 7};
    EXPECT_EQ(piece.encodeChecked(), expected);
    EXPECT_EQ(ControlMessage::decode(expected), piece);
    EXPECT_EQ(piece.traceLabel(), "dragGesturePiece(1/3)");
    // A full piece makes a full frame.
    const ControlMessage full = DragGesturePiece{1, 0, 2, Bytes(DragGesturePiece::maximumBytes, 1)};
    // 7 header bytes, 4 + 2 + 2 for the numbers, 4 for the length and 4077 of data add up to 4096.
    EXPECT_EQ(full.encodeChecked().size(), 4096u);

    auto frame = [](uint16_t index, uint16_t count, const Bytes& bytes, size_t extra = 0) {
        return dragFrame(66, [&](BinaryWriter& w) {
            w.writeUInt32(5);
            w.writeUInt16(index);
            w.writeUInt16(count);
            w.writeData(bytes);
            w.writeRawBytes(Bytes(extra, 0));
        });
    };
    struct Case {
        Bytes bytes;
        const char* error;
    };
    // Apart from the field under test, a case keeps to valid values. Indexes count from 0, so with
    // a count of 3 the last is 2 and index 3 is refused; 4078 is one byte over the limit.
    const Case cases[] = {
        {frame(0, 1, Bytes{1}), "drag gesture piece count 1"},
        {frame(0, 67, Bytes{1}), "drag gesture piece count 67"},
        {frame(3, 3, Bytes{1}), "drag gesture piece index 3"},
        {frame(0, 2, {}), "drag gesture piece is empty"},
        {frame(0, 2, Bytes(4078, 1)), "drag gesture piece length 4078 exceeds limit 4077"},
        {frame(0, 2, Bytes{1}, 1), "drag gesture piece trailing bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto error = dragWireError(c.bytes);
        // Stops before the dereference below if the frame was accepted.
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        EXPECT_TRUE(ControlMessage::payloadFailureIsDroppable(c.bytes));
    }
}
