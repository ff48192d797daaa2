/*
 * Builds wire errors whose message is put together once, at construction, so that reading it later
 * needs no formatting. Each factory starts from the constructor, which sets the kind and its bare
 * name, then stores its payload and appends that payload in parentheses to the text. The typed
 * payload and the readable text are therefore filled in together and have to be kept in step.
 */
#include "FerrovelCore/Drag/DragGestureWireError.h"

namespace ferrovel {

namespace {

// Supplies the leading part of every message, so a new kind needs a case here or its text begins
// with "unknown".
const char* caseName(DragGestureWireError::Kind kind) {
    using Kind = DragGestureWireError::Kind;
    switch (kind) {
        case Kind::badFamily: return "badFamily";
        case Kind::unsupportedVersion: return "unsupportedVersion";
        case Kind::unknownKind: return "unknownKind";
        case Kind::payloadTooLarge: return "payloadTooLarge";
        case Kind::badMarker: return "badMarker";
        case Kind::invalidRecord: return "invalidRecord";
        case Kind::unknownRefusal: return "unknownRefusal";
        case Kind::unknownOperation: return "unknownOperation";
        case Kind::unknownCancelReason: return "unknownCancelReason";
        case Kind::unknownOutcome: return "unknownOutcome";
        case Kind::manifest: return "manifest";
        case Kind::trailingBytes: return "trailingBytes";
        case Kind::tooManyParticipants: return "tooManyParticipants";
        case Kind::badMachineID: return "badMachineID";
        case Kind::nonFinitePoint: return "nonFinitePoint";
    }
    return "unknown";
}

}  // namespace

DragGestureWireError::DragGestureWireError(Kind kind) : kind_(kind), text_(caseName(kind)) {}

// Shared by the factories whose payload is one byte. The byte is printed in decimal: unknownKind
// with 0x1F reads "unknownKind(31)".
DragGestureWireError DragGestureWireError::withByte(Kind kind, uint8_t byte) {
    DragGestureWireError e(kind);
    e.byte_ = byte;
    e.text_ += "(" + std::to_string(byte) + ")";
    return e;
}

DragGestureWireError DragGestureWireError::payloadTooLarge(int64_t length) {
    DragGestureWireError e(Kind::payloadTooLarge);
    e.length_ = length;
    e.text_ += "(" + std::to_string(length) + ")";
    return e;
}

// Keeps only the kind of the record error as data. Its message survives solely inside text_.
DragGestureWireError DragGestureWireError::invalidRecord(DragGestureError error) {
    DragGestureWireError e(Kind::invalidRecord);
    e.recordError_ = error.kind();
    e.text_ += std::string("(") + error.what() + ")";
    return e;
}

DragGestureWireError DragGestureWireError::manifest(std::string description) {
    DragGestureWireError e(Kind::manifest);
    // The text has to be extended before the next line moves the description away.
    e.text_ += "(" + description + ")";
    e.description_ = std::move(description);
    return e;
}

}  // namespace ferrovel
