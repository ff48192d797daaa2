#pragma once
// Clipboard and drag admission on one link: the inbound bundle sequence, the drag gesture tables
// and the pieces of long gesture messages still arriving.
// The session's lock guards it.
#include <cstdint>

#include "FerrovelNet/DragLink/DragAdmissionState.h"
#include "FerrovelNet/DragLink/DragGestureLinkAdmission.h"
#include "FerrovelNet/DragLink/DragGesturePieces.h"

namespace ferrovel {

struct ClipboardDragState {
    // Bundle sequences move forward only, by at most 2^32, and only from a peer with rich clipboard text.
    static constexpr uint64_t maxClipboardSequenceStep = 4'294'967'296ull;

    uint64_t latestInboundClipboardSequence = 0;
    DragGestureLinkAdmission dragGestures;
    DragAdmissionState dragAdmission;
    DragGesturePieceAssembler dragGesturePieces;
};

}  // namespace ferrovel
