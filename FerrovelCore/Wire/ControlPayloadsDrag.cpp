// Envelopes of the native-drag kinds: the drag model encodes and decodes what is inside.
#include "FerrovelCore/Wire/ControlFields.h"
#include "FerrovelCore/Wire/ControlKindsDrag.h"

namespace ferrovel::control {

using namespace controlfields;

namespace {
constexpr uint64_t handoffLimit = 262'144;
constexpr uint64_t gestureLimit = 266'240;
}  // namespace

void DragHandoff::encodePayload(BinaryWriter& writer) const {
    writer.writeData(record.encodePayload(0));
}

DragHandoff DragHandoff::decodePayload(BinaryReader& reader) {
    const ByteView data = reader.readDataView(handoffLimit);
    DragHandoff handoff{DragHandoffRecord::decodePayload(data)};
    // A record in a later format (FE, then 2 or more) may be followed by fields this side does not
    // know; every other form must end the frame.
    const bool laterFormat = data.size() >= 2 && data[0] == 0xFE && data[1] >= 2;
    if (!laterFormat)
        requireNoTrailing(reader, "dragHandoff trailing bytes ");
    return handoff;
}

std::string DragHandoff::traceLabel() const {
    return std::string(caseName) + "." + ferrovel::traceLabel(record.kind());
}

void DragGesture::encodePayload(BinaryWriter& writer) const {
    writer.writeData(message.encodePayload());
}

DragGesture DragGesture::decodePayload(BinaryReader& reader) {
    const ByteView data = reader.readDataView(gestureLimit);
    // Checked before the gesture decoder runs: the envelope is malformed whatever it holds.
    if (!reader.atEnd())
        throw WireError::invalidValue("drag gesture envelope trailing bytes");
    return {DragGestureMessage::decodePayload(data)};
}

std::string DragGesture::traceLabel() const {
    return std::string(caseName) + "(" + message.traceLabel() + ")";
}

void DragGesturePiece::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt32(messageNumber);
    writer.writeUInt16(index);
    writer.writeUInt16(count);
    writer.writeData(bytes);
}

DragGesturePiece DragGesturePiece::decodePayload(BinaryReader& reader) {
    DragGesturePiece piece;
    piece.messageNumber = reader.readUInt32();
    piece.index = reader.readUInt16();
    piece.count = reader.readUInt16();
    if (piece.count < 2 || piece.count > maximumCount)
        throw WireError::invalidValue("drag gesture piece count " + std::to_string(piece.count));
    if (piece.index >= piece.count)
        throw WireError::invalidValue("drag gesture piece index " + std::to_string(piece.index));
    piece.bytes = reader.readData(maximumBytes, "drag gesture piece");
    if (piece.bytes.empty())
        throw WireError::invalidValue("drag gesture piece is empty");
    if (!reader.atEnd())
        throw WireError::invalidValue("drag gesture piece trailing bytes");
    return piece;
}

std::string DragGesturePiece::traceLabel() const {
    return std::string(caseName) + "(" + std::to_string(index) + "/" + std::to_string(count) + ")";
}

}  // namespace ferrovel::control
