// The mesh layout actions the user takes from the panel and the arrangement editor, and whom the
// reachability hint names.
#include <algorithm>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

namespace {

using Fix = MeshArrangementCoordinator::ReachabilityFix;

// What the stranded notice shows after the coordinator's answer; none for an answer that leaves
// nothing for the user to do.
std::optional<MeshFixLayoutTrouble> troubleOf(const Fix& fix) {
    if (std::holds_alternative<Fix::StillStranded>(fix.value))
        return MeshFixLayoutTrouble::stillStranded;
    if (std::holds_alternative<Fix::NothingToDock>(fix.value))
        return MeshFixLayoutTrouble::nothingToDock;
    if (std::holds_alternative<Fix::RefusedInvalid>(fix.value))
        return MeshFixLayoutTrouble::refused;
    return std::nullopt;
}

}  // namespace

// Asks the manager to repair the layout and shows its answer. An answer that troubleOf maps to
// none clears a notice left by an earlier try.
void ReachabilityUpkeep::fixMeshLayoutForReachability() {
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    if (!manager) {
        DebugTrace::log("arrange", "fix-layout DROPPED \u2014 no session manager");
        // The user still gets an answer to the action when there is no manager to carry it out.
        announce(meshFixLayoutTrouble_, std::optional(MeshFixLayoutTrouble::nothingToDock));
        return;
    }
    const Fix fix = manager->fixMeshLayoutForReachability();
    announce(meshFixLayoutTrouble_, troubleOf(fix));
    // Runs after the fix and whatever its answer, so that the edges are worked out from the layout
    // as it stands now.
    if (const auto host = host_.lock())
        host->reconcileMeshEdges();
}

void ReachabilityUpkeep::commitMeshSeat(const ScreenID& screenID, Point point) {
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    if (!manager) {
        DebugTrace::log("arrange", "canvas commit DROPPED \u2014 no session manager");
        // Nobody refused the seat here, so an older refusal is cleared and the drop appears only
        // in the trace.
        announce(arrangementSeatRefused_, false);
        return;
    }
    // The manager returns whether it took the seat. The flag is the opposite, and a success clears
    // an earlier refusal.
    announce(arrangementSeatRefused_, !manager->commitMeshSeat(screenID, point));
}

// Picks the first name that is not blank after trimming: the one advertised now, the last one
// recorded, then the name stored with the pairing. If discovery lists "  " and the record says
// "Studio", the result is "Studio". The fallback label and finally the machine ID cover a Mac with
// no usable name.
std::string ReachabilityUpkeep::hintName(const ReachabilityHost& host, const PinnedPeer& peer,
                                         const std::vector<DiscoveredPeer>& discovered) const {
    std::vector<std::string> candidates;
    if (const auto entry = PeerPresence::discoveredPeerForMachineID(peer.machineID, discovered))
        candidates.push_back(entry->name);
    if (const auto advertised = config_.lastAdvertisedNames->name(peer.machineID))
        candidates.push_back(*advertised);
    candidates.push_back(peer.deviceName);
    for (const std::string& candidate : candidates)
        if (std::string trimmed = UnicodeText::trimmingWhiteSpace(candidate); !trimmed.empty())
            return trimmed;
    std::string label = host.fallbackMacLabel(peer.machineID);
    return label.empty() ? peer.machineID : label;
}

// None means that no hint applies. An empty list is a different answer: the conditions hold, but
// no placed Mac is outside the live mesh.
std::optional<std::vector<std::string>> ReachabilityUpkeep::meshReachabilityHintNames() const {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    if (!host || host->inputSharingPaused() || !manager)
        return std::nullopt;
    if (liveMeshPeers().empty() || host->crossingEngineActive())
        return std::nullopt;
    // At least one live Mac is known here, so no placement means that the composition itself
    // failed. A plane that can be composed needs no hint.
    if (composeDegradedMeshPlacement() ||
        manager->meshReachabilityVerdict() != MeshReachability::Verdict::reachable)
        return std::nullopt;
    const std::vector<DiscoveredPeer> discovered = host->discoveredPeers();
    std::vector<std::string> names;
    for (const PinnedPeer& peer : geometryOnlyPeers())
        names.push_back(hintName(*host, peer, discovered));
    // Plain byte order, the same whatever the locale.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ferrovel
