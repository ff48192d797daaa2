#include "FerrovelApp/DragDetection/GhostDragActivityPublisher.h"

namespace ferrovel {

std::optional<DragActivityReport> GhostDragActivityPublisher::transition(const GhostDragActivityToken& token,
                                                                         bool isLive) {
    if (isLive) {
        if (liveToken == token)
            return std::nullopt;
        const uint64_t generation = nextGeneration++;
        liveToken = token;
        liveGeneration = generation;
        return DragActivityReport::dragging(generation, {0, 0});
    }
    if (liveToken != token || !liveGeneration)
        return std::nullopt;
    const uint64_t generation = *liveGeneration;
    liveToken.reset();
    liveGeneration.reset();
    return DragActivityReport::ended(generation, {0, 0});
}

std::optional<DragActivityReport> GhostDragActivityPublisher::liveGenerationFor(
    const GhostDragActivityToken& token) const {
    if (liveToken == token && liveGeneration)
        return DragActivityReport::dragging(*liveGeneration, {0, 0});
    return std::nullopt;
}

}  // namespace ferrovel
