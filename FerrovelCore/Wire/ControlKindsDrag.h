#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Drag/DragGestureMessage.h"
#include "FerrovelCore/Drag/DragHandoffRecord.h"
#include "FerrovelCore/Wire/ControlKind.h"

// Payloads of the native-drag kinds: one data block holding a record of the drag model. A frame of
// either kind that fails to decode may be dropped without closing the link.
namespace ferrovel::control {

// A drag handoff record, sent in its plain form (at most 262,144 bytes).
struct DragHandoff {
    DragHandoffRecord record;
    FERROVEL_CONTROL_KIND(DragHandoff, dragHandoff);
    // "dragHandoff." and the record kind's label.
    std::string traceLabel() const;
};

// A drag gesture message (at most 266,240 bytes).
struct DragGesture {
    DragGestureMessage message;
    FERROVEL_CONTROL_KIND(DragGesture, dragGesture);
    // "dragGesture(" the message's label ")".
    std::string traceLabel() const;
};

// One piece of a drag gesture message whose payload is too long for one control frame: the sender's
// number for the message, this piece's place and the number of pieces (2 or more), and the bytes.
// The pieces of one message travel in order; joined, they are the payload a dragGesture frame holds.
struct DragGesturePiece {
    // The most payload bytes one piece carries: with its fields and the frame header it fills 4,096.
    static constexpr size_t maximumBytes = 4077;
    // Enough pieces for the longest gesture payload (266,240 bytes).
    static constexpr uint16_t maximumCount = 66;

    uint32_t messageNumber = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    Bytes bytes;
    FERROVEL_CONTROL_KIND(DragGesturePiece, dragGesturePiece);
    // "dragGesturePiece(" index "/" count ")".
    std::string traceLabel() const;
};

}  // namespace ferrovel::control
