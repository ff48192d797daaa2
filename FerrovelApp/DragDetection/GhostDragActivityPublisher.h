#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "FerrovelApp/DragDetection/DragActivityEvent.h"
#include "FerrovelCore/Support/UUID.h"

namespace ferrovel {

// Names one ghost drag: the drag that shows, on this Mac, items dragged over from another Mac.
struct GhostDragActivityToken {
    UUID identity;
    bool operator==(const GhostDragActivityToken&) const = default;
};

// Turns the life of ghost drags into drag activity of their own, numbered from 2^32 so they never
// meet the local monitor's generations, which count up from 1. One ghost drag is live at a time; a
// new live token replaces the one before. A value owned and changed on the main queue by its owner.
struct GhostDragActivityPublisher {
    static constexpr uint64_t firstGeneration = uint64_t{1} << 32;

    std::optional<GhostDragActivityToken> liveToken;
    std::optional<uint64_t> liveGeneration;
    uint64_t nextGeneration = firstGeneration;

    // The report for a ghost drag becoming live or not: `dragging` of a new generation when a token
    // not already live becomes live, `ended` of its generation when the live token stops; none
    // otherwise. Ghost reports carry the location (0, 0).
    std::optional<DragActivityReport> transition(const GhostDragActivityToken& token, bool isLive);
    // `dragging` of the token's generation while it is the live one; none otherwise.
    std::optional<DragActivityReport> liveGenerationFor(const GhostDragActivityToken& token) const;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::GhostDragActivityToken> {
    size_t operator()(const ferrovel::GhostDragActivityToken& token) const noexcept {
        return std::hash<ferrovel::UUID>()(token.identity);
    }
};
