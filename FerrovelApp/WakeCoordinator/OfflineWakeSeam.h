#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Geometry/DisplayID.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

// The edge of a local display that a paired Mac's display touches: the left or right side, the top
// (smallest y) or the bottom (largest y).
enum class OfflineWakeEdge : uint8_t { left, right, top, bottom };

// "left", "right", "top", "bottom".
const char* offlineWakeEdgeRawValue(OfflineWakeEdge edge);
// The edge of one of those four texts; none for anything else.
std::optional<OfflineWakeEdge> OfflineWakeEdgeFromRaw(std::string_view raw);

// Where a paired Mac's displays touched one of this Mac's displays when it was last seen online: the
// edge of the local display and the touching stretch along it, in that display's own coordinates (its
// frame in this Mac's display space, y growing downward): y values for left and right, x values for top
// and bottom. Remembered so that a push against the edge can wake the Mac while it sleeps.
struct OfflineWakeSeam {
    std::string peerMachineID;
    Bytes peerFingerprint;  // the peer's pinned fingerprint; empty when the caller has none
    DisplayID localDisplayID;
    OfflineWakeEdge edge = OfflineWakeEdge::left;
    double crossAxisMin = 0;
    double crossAxisMax = 0;

    bool operator==(const OfflineWakeSeam&) const = default;

    // The seams between this Mac's displays and the peer's in a placement, sorted by local display,
    // then by the edge's raw value as text, then by the span's start. Facing edges count within one
    // point; displays that meet only at a corner give nothing.
    static std::vector<OfflineWakeSeam> derive(const LayoutPlacement& placement,
                                               const MachineID& localMachineID,
                                               const MachineID& peerMachineID, const Bytes& peerFingerprint);
};

// JSON form: an object with exactly the keys "peerMachineID", "peerFingerprint" (numbers 0-255),
// "localDisplayID", "edge" (its raw value), "crossAxisMin" and "crossAxisMax"; decoding requires all
// six and refuses a value of the wrong kind with a json exception.
void to_json(nlohmann::json& j, const OfflineWakeEdge& edge);
void from_json(const nlohmann::json& j, OfflineWakeEdge& edge);
void to_json(nlohmann::json& j, const OfflineWakeSeam& seam);
void from_json(const nlohmann::json& j, OfflineWakeSeam& seam);

}  // namespace ferrovel
