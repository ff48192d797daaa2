#include "FerrovelCore/Geometry/EdgeCrossingGate.h"

namespace ferrovel {

EdgeCrossingGate::Output EdgeCrossingGate::sample(const std::optional<MachineID>& peer, uint64_t now) {
    if (!peer) {
        reset();
        return Output::idle();
    }
    if (!pinnedPeer || *pinnedPeer != *peer) {
        pinnedPeer = *peer;
        pinnedSinceNanos = now;
    }
    // Unsigned subtraction wraps: a reading earlier than the pin gives a huge elapsed time and crosses.
    const uint64_t elapsed = now - *pinnedSinceNanos;
    if (config.dwellNanos != 0 && elapsed < config.dwellNanos)
        return Output::approaching(*peer);
    reset();
    return Output::cross(*peer);
}

}  // namespace ferrovel
