#include "FerrovelCore/Input/GestureGate.h"

namespace ferrovel {

GestureGate::Decision GestureGate::decide(EventCodec::GesturePhase phase, uint32_t gestureID, uint32_t ordinal) {
    using Phase = EventCodec::GesturePhase;
    const bool olderThanActive = activeGestureID && gestureID < *activeGestureID;
    switch (phase) {
        case Phase::none:
            return Decision::inject;
        case Phase::began:
            if (olderThanActive) return Decision::drop;
            activeGestureID = gestureID;
            ordinalWatermark = ordinal;
            return Decision::inject;
        case Phase::changed:
            if (!activeGestureID || gestureID != *activeGestureID || ordinal <= ordinalWatermark) {
                return Decision::drop;
            }
            ordinalWatermark = ordinal;
            return Decision::inject;
        case Phase::ended:
        case Phase::cancelled:
            if (olderThanActive) return Decision::drop;
            activeGestureID.reset();
            return Decision::inject;
    }
    return Decision::drop;
}

}  // namespace ferrovel
