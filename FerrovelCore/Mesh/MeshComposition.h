#pragma once
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/LayoutPlacement.h"

namespace ferrovel {

// The pair arrangement this Mac holds with one peer.
struct PeerPlacement {
    MachineID peerID;
    LayoutPlacement placement;  // holds the peer's Machine and both Macs' offsets
    bool operator==(const PeerPlacement&) const = default;
};

// Builds one plane of the whole mesh, as seen from this Mac, from its pair arrangements: this Mac at the
// origin and every peer at the offset its pair arrangement authors. Contradictions are resolved in
// ascending machine-ID order, the same on every Mac, so every Mac drops the same peers; each drop is
// traced ("arrange"). Pure apart from the trace, and the same with tracing on or off.
struct MeshComposition {
    MeshComposition() = delete;

    // The composed plane (validated with 64 displays, 100000 points and a crossable seam), or absent when
    // this Mac collides with a lower-ID Mac or the plane does not validate.
    static std::optional<LayoutPlacement> compose(const MachineID& selfID, const Machine& selfMachine,
                                                  const std::vector<PeerPlacement>& peers);

    // The connected peers' plane when there is one; otherwise, when geometry peers exist and both lists
    // together hold at least two entries, the plane of both lists.
    static std::optional<LayoutPlacement> composeDegraded(const MachineID& selfID, const Machine& selfMachine,
                                                          const std::vector<PeerPlacement>& connectedPeers,
                                                          const std::vector<PeerPlacement>& geometryPeers);

    // "(x,y wxh)" with each number's fraction dropped toward zero; a number with no integer form is written
    // as {fmt} writes it ("nan", "inf").
    static std::string traceRect(const Rect& rect);
};

}  // namespace ferrovel
