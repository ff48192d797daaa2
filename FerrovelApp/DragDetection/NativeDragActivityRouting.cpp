#include "FerrovelApp/DragDetection/NativeDragActivityRouting.h"

namespace ferrovel {

std::optional<NativeDragActivityRouting::TransferableDragNotice> NativeDragActivityRouting::Publisher::notice(
    const std::optional<std::string>& peer, const DragActivityReport& event) {
    if (!peer || peer->empty()) {
        lastSent.reset();
        return std::nullopt;
    }
    TransferableDragNotice next{*peer, event.kind == DragActivityEvent::dragging, event.generation};
    if (lastSent == next)
        return std::nullopt;
    lastSent = next;
    return next;
}

}  // namespace ferrovel
