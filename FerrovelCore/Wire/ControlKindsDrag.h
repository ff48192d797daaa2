#pragma once
#include <string>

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

}  // namespace ferrovel::control
