#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "FerrovelCore/Geometry/DisplayID.h"
#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

// A stretch of one of this Mac's display edges that the owner assigns to a peer (typically a seam
// towards a peer that is offline): a push into it reports the peer as blocked instead of crossing.
struct EdgeFunnelBarrier {
    enum class Edge : uint8_t { left, right, top, bottom };

    MachineID peer;
    DisplayID sourceDisplay;  // a display of this Mac
    Edge edge = Edge::left;
    // The stretch along the edge in the source display's local coordinates: y for the left and right
    // edges, x for the top and bottom edges.
    double crossAxisMin = 0;
    double crossAxisMax = 0;

    bool operator==(const EdgeFunnelBarrier&) const = default;

    // "left", "right", "top", "bottom".
    static std::string_view rawValue(Edge edge);
    // The edge named by exactly one of those strings; nothing for any other.
    static std::optional<Edge> edgeFromRaw(std::string_view raw);
};

}  // namespace ferrovel
