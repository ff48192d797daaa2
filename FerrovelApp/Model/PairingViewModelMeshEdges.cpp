// The live mesh as the rest of the application sees it: which paired Macs take part in the shared
// screen plane. The session manager hears it first, so that its layout memory follows the live Macs;
// the edge-crossing driver is then rebuilt from the live and the geometry-only Macs, only when what it
// was built from changed.
#include <set>

#include "FerrovelApp/Model/OfflineWakeWiring.h"
#include "FerrovelApp/Model/PairingViewModelPointerSharing.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelCore/Mesh/MeshComposition.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

namespace {

bool readyOrRemote(std::optional<PeerStatus> status) {
    return status == PeerStatus::inputReady || status == PeerStatus::remote;
}

}  // namespace

bool PairingViewModel::isOfflineForWake(const std::string& peerMachineID) const {
    const std::optional<PeerStatus> published = statusOf(peerMachineID);
    if (!PeerPresence::isConnectedOrBetter(published))
        return true;
    // The manager's own view of the session, when it has one, says whether it is ready.
    bool ready = readyOrRemote(published);
    bool sessionConnected = false;
    if (sessionManager_)
        if (const std::optional<PeerStatus> local = sessionManager_->localStatus(peerMachineID)) {
            ready = readyOrRemote(*local);
            sessionConnected = *local == PeerStatus::connected;
        }
    const bool unresponsive = reachability_ && reachability_->wakeUnresponsivePeers().contains(peerMachineID);
    return unresponsive && (ready || sessionConnected);
}

void PairingViewModel::applyPeersNotAcceptingControl() {
    const std::shared_ptr<EdgeCrossingDriver>& driver = pointer_->edgeDriver;
    if (!driver)
        return;
    std::set<MachineID> peers;
    if (sessionManager_)
        for (const std::string& id : sessionManager_->pausedPeerMachineIDs())
            peers.insert(MachineID(id));
    for (const std::string& id : pointer_->geometryOnlyPeerMachineIDs)
        peers.insert(MachineID(id));
    driver->withState([&](EdgeCrossingDriver::State& state) { state.setPeersNotAcceptingControl(peers); });
}

void PairingViewModel::reconcileMeshEdges() {
    if (sessionManager_ && reachability_) {
        std::set<std::string> live;
        for (const PinnedPeer& peer : reachability_->liveMeshPeers())
            live.insert(peer.machineID);
        sessionManager_->updateMeshLiveMachines(live);
    }
    if (published_.inputSharingPaused)
        return;
    reconfigureEdgeDriver();
    applyPeersNotAcceptingControl();
}

void PairingViewModel::reconfigureEdgeDriver() {
    PointerSharing& pointer = *pointer_;
    const auto countsAsLive = [&](const std::string& id) {
        return readyOrRemote(statusOf(id)) && !isOfflineForWake(id);
    };
    MeshSignature signature;
    std::map<MachineID, std::string> names;
    std::vector<PeerPlacement> connected;
    std::vector<PeerPlacement> geometry;
    if (sessionManager_ && reachability_) {
        for (const PinnedPeer& peer : reachability_->reachablePairedPeers()) {
            if (!countsAsLive(peer.machineID))
                continue;
            std::optional<LayoutPlacement> placement = sessionManager_->currentPlacement(peer.machineID);
            if (!placement)
                continue;
            const std::string name = macName(peer.machineID, peer.deviceName);
            names[MachineID(peer.machineID)] = name;
            signature.names[peer.machineID] = name;
            signature.placements[peer.machineID] = *placement;
            connected.push_back({MachineID(peer.machineID), std::move(*placement)});
        }
        for (const PinnedPeer& peer : published_.pairedPeers) {
            if (countsAsLive(peer.machineID))
                continue;
            std::optional<LayoutPlacement> placement = sessionManager_->currentPlacement(peer.machineID);
            if (!placement)
                continue;
            signature.placements[peer.machineID] = *placement;
            geometry.push_back({MachineID(peer.machineID), std::move(*placement)});
        }
    }
    pointer.geometryOnlyPeerMachineIDs.clear();
    for (const PeerPlacement& entry : geometry)
        pointer.geometryOnlyPeerMachineIDs.insert(entry.peerID.raw);
    // The stored seams towards Macs offline for a wake push back instead of crossing.
    if (offlineWake_)
        signature.funnelBarriers = offlineWake_->barriers();

    const std::shared_ptr<EdgeCrossingDriver>& driver = pointer.edgeDriver;
    if (connected.empty()) {
        pointer.geometryOnlyPeerMachineIDs.clear();
        if (!pointer.configuredMeshSignature)
            return;
        // No live Mac is left to drag to.
        teardownDragStack();
        pointer.configuredMeshSignature.reset();
        if (remoteSink_)
            remoteSink_->forceRecoupleHome();
        if (driver)
            driver->reset();
        return;
    }
    // Native drag handoff follows its setting while some paired Mac is live.
    applyNativeDragHandoffSetting();
    if (pointer.configuredMeshSignature == signature)
        return;
    pointer.configuredMeshSignature = signature;
    bool engineBuilt = false;
    if (driver) {
        driver->refreshPointerCurve();
        const Machine selfMachine =
            arrangementTopology_ ? arrangementTopology_->current() : Machine{MachineID(machineID_), {}};
        const std::optional<LayoutPlacement> composed = MeshComposition::composeDegraded(
            MachineID(driver->selfMachineID()), selfMachine, connected, geometry);
        EdgeCrossingDriver::RebuildOutcome outcome;
        if (composed) {
            outcome = driver->withState([&](EdgeCrossingDriver::State& state) {
                return state.applyMesh(*composed, names, signature.funnelBarriers);
            });
        } else {
            outcome =
                driver->withState([](EdgeCrossingDriver::State& state) { return state.dropActivePeer(); });
            driver->reset();
        }
        driver->applyRebuildOutcome(outcome);
        engineBuilt =
            driver->withState([](EdgeCrossingDriver::State& state) { return state.engine.has_value(); });
    }
    // Views that read the driver's plane learn of the rebuild, unless an engine now routes the pointer.
    if (engineBuilt)
        return;
    Q_EMIT aboutToChange();
    ++revision_;
    Q_EMIT publishedStateChanged();
}

}  // namespace ferrovel
