#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "FerrovelCore/Mesh/MeshArrangement.h"

namespace ferrovel {

// The rule by which the copies of the arrangement document converge: for one incoming copy and the local
// one, what the receiving Mac does. Every Mac applies the same stamp order, so copies move towards the
// greatest stamp. Pure.
struct MeshConvergence {
    MeshConvergence() = delete;

    enum class Decision : uint8_t {
        rejectCorrupt,            // hash does not match the content, or revision above the ceiling
        applyAndRelay,            // becomes the local copy and is passed on
        holdUnvalidatedAndRelay,  // newer but invalid here: kept aside and passed on
        replyToSender,            // the local copy is newer: send it back to the sender only
        ignore,                   // same stamp as the local copy
    };

    // Only a copy that passed the integrity test may raise the highest revision seen.
    static bool mayRaiseHighestSeen(Decision decision) { return decision != Decision::rejectCorrupt; }
    static bool relays(Decision decision) {
        return decision == Decision::applyAndRelay || decision == Decision::holdUnvalidatedAndRelay;
    }

    // Integrity first (whatever the local copy), then the stamp order against the local copy, then
    // validity against `sizes` with MeshArrangement::maxDimension.
    static Decision decide(const MeshArrangement& incoming, const std::optional<MeshArrangement>& local,
                           const ScreenSizeMap& sizes);

    // Gives held copies another chance: sorted by stamp (stable), each decided against a running local
    // copy that only an applied one advances; one pair per held document, in sorted order.
    static std::vector<std::pair<MeshArrangement, Decision>> reconsider(
        const std::vector<MeshArrangement>& held, const std::optional<MeshArrangement>& local,
        const ScreenSizeMap& sizes);
};

// The case name, for traces and test output.
const char* meshDecisionName(MeshConvergence::Decision decision);

}  // namespace ferrovel
