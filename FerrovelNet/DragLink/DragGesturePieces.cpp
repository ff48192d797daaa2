/*
 * Cuts a large gesture payload into numbered pieces and joins them again on the other side. Pieces
 * of one message must arrive in index order, though different messages may interleave.
 */
#include "FerrovelNet/DragLink/DragGesturePieces.h"

#include <algorithm>

namespace ferrovel {

std::vector<control::DragGesturePiece> splitDragGesturePayload(ByteView payload, uint32_t messageNumber) {
    constexpr size_t size = control::DragGesturePiece::maximumBytes;
    // Rounds up, so one byte over a full piece gives two pieces. Empty, single-piece and oversized
    // payloads all return no pieces.
    const size_t count = (payload.size() + size - 1) / size;
    if (count < 2 || count > control::DragGesturePiece::maximumCount)
        return {};
    std::vector<control::DragGesturePiece> pieces;
    pieces.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t begin = i * size;
        const size_t end = std::min(payload.size(), begin + size);
        pieces.push_back({messageNumber, static_cast<uint16_t>(i), static_cast<uint16_t>(count),
                          Bytes(payload.begin() + begin, payload.begin() + end)});
    }
    return pieces;
}

DragGesturePieceAssembler::Outcome DragGesturePieceAssembler::add(const control::DragGesturePiece& piece) {
    auto open = std::find_if(open_.begin(), open_.end(),
                             [&](const Open& o) { return o.messageNumber == piece.messageNumber; });
    const auto number = std::to_string(piece.messageNumber);
    if (open == open_.end()) {
        if (piece.index != 0)
            return {std::nullopt, "message " + number + " has no first piece"};
        // Evicts the message opened longest ago; its remaining pieces are then refused for having
        // no first piece.
        if (open_.size() == maximumOpenMessages)
            open_.pop_front();
        open_.push_back({piece.messageNumber, piece.count, 0, {}});
        open = std::prev(open_.end());
    }
    std::string fault;
    if (piece.count != open->count)
        fault = "message " + number + " changed its piece count";
    else if (piece.index != open->next)
        fault = "message " + number + " expected piece " + std::to_string(open->next);
    else if (open->bytes.size() + piece.bytes.size() > maximumPayloadBytes)
        fault = "message " + number + " is longer than a gesture payload may be";
    // A fault discards the whole message. A repeated piece 0 does this too, since piece 1 is
    // expected by then.
    if (!fault.empty()) {
        open_.erase(open);
        return {std::nullopt, fault};
    }
    open->bytes.insert(open->bytes.end(), piece.bytes.begin(), piece.bytes.end());
    // An empty outcome means more pieces are due. With three pieces, next reaches 1, 2, then 3,
    // and the third returns the payload.
    if (++open->next < open->count)
        return {};
    Outcome whole{std::move(open->bytes), {}};
    open_.erase(open);
    return whole;
}

}  // namespace ferrovel
