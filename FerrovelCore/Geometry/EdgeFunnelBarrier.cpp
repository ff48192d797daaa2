#include "FerrovelCore/Geometry/EdgeFunnelBarrier.h"

namespace ferrovel {

std::string_view EdgeFunnelBarrier::rawValue(Edge edge) {
    switch (edge) {
        case Edge::left:
            return "left";
        case Edge::right:
            return "right";
        case Edge::top:
            return "top";
        case Edge::bottom:
            return "bottom";
    }
    return "left";
}

std::optional<EdgeFunnelBarrier::Edge> EdgeFunnelBarrier::edgeFromRaw(std::string_view raw) {
    for (const Edge edge : {Edge::left, Edge::right, Edge::top, Edge::bottom}) {
        if (raw == rawValue(edge))
            return edge;
    }
    return std::nullopt;
}

}  // namespace ferrovel
