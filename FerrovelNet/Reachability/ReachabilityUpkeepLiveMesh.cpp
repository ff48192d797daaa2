// Which paired Macs are present, which take part in the live mesh, and the plane they make.
#include <algorithm>

#include "FerrovelCore/Mesh/MeshComposition.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

namespace {

// Returns the status by value, so callers may pass a map that lasts only for the call.
std::optional<PeerStatus> lookup(const std::map<std::string, PeerStatus>& statuses, const std::string& id) {
    const auto found = statuses.find(id);
    return found == statuses.end() ? std::nullopt : std::optional(found->second);
}

// A Mac that did not answer a wake stays in the mesh only while its own session has not come up again
// in the manager's eyes: a session it reports connected or better is the stale one that went quiet.
bool quietMacStillMember(std::optional<PeerStatus> local) {
    // With no status at all the three comparisons are false, so such a quiet Mac is not a member.
    return local == PeerStatus::discovered || local == PeerStatus::pairing || local == PeerStatus::paired;
}

}  // namespace

// Searches the host's list, not the discoveredPeers_ that reconcileDiscovery publishes, and gives
// none when the host is gone.
std::optional<DiscoveredPeer> ReachabilityUpkeep::discoveredPeer(const std::string& machineID) const {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    if (!host)
        return std::nullopt;
    return PeerPresence::discoveredPeerForMachineID(machineID, host->discoveredPeers());
}

bool ReachabilityUpkeep::isConnected(const std::string& peerMachineID) const {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    return host && PeerPresence::isConnectedOrBetter(lookup(host->peerStatuses(), peerMachineID));
}

// A paired Mac counts as reachable if discovery lists it or its published status is connected or
// better. Either is enough, so a live session survives a gap in discovery. The order of the paired
// list is kept.
std::vector<PinnedPeer> ReachabilityUpkeep::reachablePairedPeers() const {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    if (!host)
        return {};
    const std::vector<DiscoveredPeer> discovered = host->discoveredPeers();
    const std::map<std::string, PeerStatus> statuses = host->peerStatuses();
    std::vector<PinnedPeer> reachable;
    for (PinnedPeer& peer : host->pairedPeers())
        if (PeerPresence::discoveredPeerForMachineID(peer.machineID, discovered) ||
            PeerPresence::isConnectedOrBetter(lookup(statuses, peer.machineID)))
            reachable.push_back(std::move(peer));
    return reachable;
}

// Gives one entry per paired Mac with its placement and whether it is a member of the live mesh.
// The methods below build on this one rule, so that they agree on who belongs to the mesh.
std::vector<ReachabilityUpkeep::PlacedPeer> ReachabilityUpkeep::placedPairedPeers(
    const ReachabilityHost& host, ReachabilitySessionManager* manager) const {
    const std::map<std::string, PeerStatus> statuses = host.peerStatuses();
    std::vector<PlacedPeer> placed;
    for (PinnedPeer& peer : host.pairedPeers()) {
        PlacedPeer entry{std::move(peer), std::nullopt, false};
        if (manager)
            entry.placement = manager->currentPlacement(entry.peer.machineID);
        // Refers to the ID inside entry, because peer has been moved from by now. It must not be
        // used after entry is moved into the list.
        const std::string& id = entry.peer.machineID;
        // The order of the tests matters: a placement exists only if there is a manager, so the
        // manager is not touched at the end when it is null. A ready Mac that has gone quiet stays
        // a member only if quietMacStillMember allows it.
        entry.member =
            entry.placement && PeerPresence::isReady(lookup(statuses, id)) &&
            (!wakeUnresponsivePeers_.contains(id) || quietMacStillMember(manager->localStatus(id)));
        placed.push_back(std::move(entry));
    }
    return placed;
}

// The members of the mesh that are also reachable, in the order of the paired list. Without a host
// or a manager there is no live mesh.
std::vector<PinnedPeer> ReachabilityUpkeep::liveMeshPeers() const {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    if (!host || !manager)
        return {};
    std::set<std::string> members;
    for (const PlacedPeer& entry : placedPairedPeers(*host, manager.get()))
        if (entry.member)
            members.insert(entry.peer.machineID);
    std::vector<PinnedPeer> live = reachablePairedPeers();
    std::erase_if(live, [&](const PinnedPeer& peer) { return !members.contains(peer.machineID); });
    return live;
}

// Macs whose place is known but which are not members now. If A is placed and ready, B is placed
// but offline and C has no placement, A is a member, B is returned here and C is in neither group.
std::vector<PinnedPeer> ReachabilityUpkeep::geometryOnlyPeers() const {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    if (!host || !manager)
        return {};
    std::vector<PinnedPeer> geometryOnly;
    for (PlacedPeer& entry : placedPairedPeers(*host, manager.get()))
        if (entry.placement && !entry.member)
            geometryOnly.push_back(std::move(entry.peer));
    return geometryOnly;
}

// Composes this Mac with the members of the live mesh. Unlike liveMeshPeers it does not ask for
// reachability as well.
std::optional<LayoutPlacement> ReachabilityUpkeep::composeLiveMeshPlacement() const {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    if (!host || !manager)
        return std::nullopt;
    std::vector<PeerPlacement> members;
    for (PlacedPeer& entry : placedPairedPeers(*host, manager.get()))
        if (entry.member)
            members.push_back(PeerPlacement{MachineID(entry.peer.machineID), std::move(*entry.placement)});
    // This Mac alone does not make a mesh, so callers get none instead of a plane with one
    // machine.
    if (members.empty())
        return std::nullopt;
    return MeshComposition::compose(MachineID(config_.machineID), host->localMachine(), members);
}

// Like composeLiveMeshPlacement, but also hands over the places of Macs that are not members, in a
// separate list, so that the composition can tell the two apart.
std::optional<LayoutPlacement> ReachabilityUpkeep::composeDegradedMeshPlacement() const {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    if (!host || !manager)
        return std::nullopt;
    std::vector<PeerPlacement> connected;
    std::vector<PeerPlacement> geometry;
    for (PlacedPeer& entry : placedPairedPeers(*host, manager.get())) {
        // A Mac without a placement has no geometry to add, and the dereference below needs one.
        if (!entry.placement)
            continue;
        PeerPlacement placement{MachineID(entry.peer.machineID), std::move(*entry.placement)};
        (entry.member ? connected : geometry).push_back(std::move(placement));
    }
    // Known places alone are not enough: at least one member must be live.
    if (connected.empty())
        return std::nullopt;
    return MeshComposition::composeDegraded(MachineID(config_.machineID), host->localMachine(), connected,
                                            geometry);
}

// None means that the Mac is not paired or the host is gone. Otherwise the host chooses the name,
// given the one stored with the pairing.
std::optional<std::string> ReachabilityUpkeep::pairedPeerName(const std::string& machineID) const {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    if (!host)
        return std::nullopt;
    const std::vector<PinnedPeer> paired = host->pairedPeers();
    const auto found = std::find_if(paired.begin(), paired.end(),
                                    [&](const PinnedPeer& peer) { return peer.machineID == machineID; });
    if (found == paired.end())
        return std::nullopt;
    return host->macName(found->machineID, found->deviceName);
}

}  // namespace ferrovel
