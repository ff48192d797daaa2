/*
 * Guards the set of idle thresholds a mesh activity frame may carry, so that a frame built through
 * validate holds one of four values or is not built at all.
 */
#include "FerrovelCore/Mesh/MeshActivityFrame.h"

#include <string>

#include "FerrovelCore/Codec/WireError.h"

namespace ferrovel {

const std::set<uint32_t>& MeshActivityFrame::allowedThresholds() {
    // Built once, on the first call, so the returned reference stays valid afterwards.
    static const std::set<uint32_t> thresholds = {300, 900, 1800, 3600};
    return thresholds;
}

MeshActivityFrame MeshActivityFrame::validate(uint64_t sequence, bool participating, uint32_t idleForMs,
                                              bool forceAwake, uint32_t idleThresholdSec) {
    if (!allowedThresholds().contains(idleThresholdSec)) {
        throw WireError::invalidValue("meshActivity idleThresholdSec " + std::to_string(idleThresholdSec));
    }
    return MeshActivityFrame{sequence, participating, idleForMs, forceAwake, idleThresholdSec};
}

}  // namespace ferrovel
