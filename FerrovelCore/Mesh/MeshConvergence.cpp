#include "FerrovelCore/Mesh/MeshConvergence.h"

#include <algorithm>

namespace ferrovel {

MeshConvergence::Decision MeshConvergence::decide(const MeshArrangement& incoming,
                                                  const std::optional<MeshArrangement>& local,
                                                  const ScreenSizeMap& sizes) {
    if (incoming.stamp.revision > MeshStamp::revisionCeiling || !incoming.contentHashMatches())
        return Decision::rejectCorrupt;
    if (local) {
        if (incoming.stamp < local->stamp)
            return Decision::replyToSender;
        if (incoming.stamp == local->stamp)
            return Decision::ignore;
    }
    return incoming.validated(sizes, MeshArrangement::maxDimension) ? Decision::applyAndRelay
                                                                    : Decision::holdUnvalidatedAndRelay;
}

std::vector<std::pair<MeshArrangement, MeshConvergence::Decision>> MeshConvergence::reconsider(
    const std::vector<MeshArrangement>& held, const std::optional<MeshArrangement>& local,
    const ScreenSizeMap& sizes) {
    std::vector<const MeshArrangement*> ordered;
    ordered.reserve(held.size());
    for (const MeshArrangement& document : held)
        ordered.push_back(&document);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const MeshArrangement* a, const MeshArrangement* b) { return a->stamp < b->stamp; });

    std::vector<std::pair<MeshArrangement, Decision>> result;
    result.reserve(ordered.size());
    std::optional<MeshArrangement> running = local;
    for (const MeshArrangement* document : ordered) {
        const Decision decision = decide(*document, running, sizes);
        if (decision == Decision::applyAndRelay)
            running = *document;
        result.emplace_back(*document, decision);
    }
    return result;
}

const char* meshDecisionName(MeshConvergence::Decision decision) {
    switch (decision) {
        case MeshConvergence::Decision::rejectCorrupt:
            return "rejectCorrupt";
        case MeshConvergence::Decision::applyAndRelay:
            return "applyAndRelay";
        case MeshConvergence::Decision::holdUnvalidatedAndRelay:
            return "holdUnvalidatedAndRelay";
        case MeshConvergence::Decision::replyToSender:
            return "replyToSender";
        case MeshConvergence::Decision::ignore:
            return "ignore";
    }
    return "?";
}

}  // namespace ferrovel
