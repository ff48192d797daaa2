#pragma once
// A drag gesture message too long for one control frame travels as numbered pieces: the sender
// splits its payload, the receiving link joins the pieces of each message in order and hands the
// whole payload on when the last one arrives. A plain value kept under its session's lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Wire/ControlKindsDrag.h"

namespace ferrovel {

// The pieces of one payload under one message number, each as full as a piece may be. A payload
// that would need more than the most pieces a message may have gives none.
std::vector<control::DragGesturePiece> splitDragGesturePayload(ByteView payload, uint32_t messageNumber);

class DragGesturePieceAssembler {
public:
    // Messages whose pieces may be arriving at once; a new one beyond this forgets the oldest.
    static constexpr size_t maximumOpenMessages = 4;
    // The longest payload joined, as a dragGesture frame bounds it.
    static constexpr size_t maximumPayloadBytes = 266'240;

    struct Outcome {
        std::optional<Bytes> payload;  // the whole payload, when this piece completed it
        std::string fault;             // why the piece was refused (its message is forgotten)
    };

    Outcome add(const control::DragGesturePiece& piece);

    bool operator==(const DragGesturePieceAssembler&) const = default;

private:
    struct Open {
        uint32_t messageNumber = 0;
        uint16_t count = 0;
        uint16_t next = 0;
        Bytes bytes;
        bool operator==(const Open&) const = default;
    };
    std::deque<Open> open_;
};

}  // namespace ferrovel
