#pragma once
#include <cstdint>
#include <optional>

#include "FerrovelCore/Input/EventCodec.h"

namespace ferrovel {

// Lets through only the trackpad gesture frames that belong to the newest gesture and move it
// forward, so a late frame can neither revive an ended gesture nor step one back.
struct GestureGate {
    enum class Decision : uint8_t { inject, drop };

    std::optional<uint32_t> activeGestureID;  // the gesture in progress; none when idle
    uint32_t ordinalWatermark = 0;            // the highest ordinal let through for it
    bool operator==(const GestureGate&) const = default;

    // Judges one frame by the phase, gesture number and ordinal stamped into its encoding.
    Decision decide(EventCodec::GesturePhase phase, uint32_t gestureID, uint32_t ordinal);
};

}  // namespace ferrovel
