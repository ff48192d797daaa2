#pragma once
#include <cstdint>
#include <set>

namespace ferrovel {

// One Mac's report for the mesh idle-sleep consensus: how long its user has been idle, the threshold
// it uses and whether its user forces the mesh awake. Carried by the `meshActivity` control message.
struct MeshActivityFrame {
    uint64_t sequence = 0;            // per-sender counter; receivers drop frames not newer than the last
    bool participating = false;       // the sender takes part in mesh sleep sync
    uint32_t idleForMs = 0;           // since the sender's last local human input, saturating
    bool forceAwake = false;          // the sender's user asks that the mesh be kept awake
    uint32_t idleThresholdSec = 300;  // always one of allowedThresholds
    bool operator==(const MeshActivityFrame&) const = default;

    // The idle thresholds, in seconds, a frame may carry: 300, 900, 1800 and 3600.
    static const std::set<uint32_t>& allowedThresholds();

    // The frame with the five values unchanged, or WireError::invalidValue
    // "meshActivity idleThresholdSec <value>" when the threshold is not allowed. Every received
    // frame is built through this.
    static MeshActivityFrame validate(uint64_t sequence, bool participating, uint32_t idleForMs,
                                      bool forceAwake, uint32_t idleThresholdSec);
};

}  // namespace ferrovel
