/*
 * Gathers into one value what the arrangement editor reads of the pairing model. Its own facts
 * come first; when the model has a session manager, gatherManager adds the shared document, the
 * screen sizes and a state for each other Mac. The split sentence comes last, since it needs the
 * name lookup set earlier. That lookup goes back to the model at each call, long after the
 * gathering is done.
 */
#include "FerrovelApp/Arrangement/ArrangementEditorInputsGathering.h"

#include <set>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/PointerSharing/CoreGraphicsScreenHardware.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"

namespace ferrovel {
namespace {

ArrangementEditorInputs::Manager gatherManager(PeerSessionManager& manager,
                                               const std::vector<PinnedPeer>& paired) {
    ArrangementEditorInputs::Manager out;
    out.document = manager.meshArrangementDocument();
    out.meshScreenSizes = manager.meshScreenSizes();
    out.meshScreenIDs = manager.meshScreenIDs();
    out.reachabilityVerdict = manager.meshReachabilityVerdict();
    out.seededThisLaunch = manager.meshArrangementSeededThisLaunch();
    out.seedEditor = manager.meshArrangementSeedEditor();
    out.seedTookInOtherMacs = manager.meshArrangementSeedTookInOtherMacs();

    // Every paired Mac and every Mac with a seat.
    std::set<std::string> machines;
    for (const PinnedPeer& peer : paired)
        machines.insert(peer.machineID);
    // A Mac may hold a seat without being paired, and the set keeps one entry per ID: paired A and
    // B with seats of B, C and C give A, B and C.
    if (out.document) {
        for (const MeshSeat& seat : out.document->seats())
            machines.insert(seat.screen.machine.raw);
    }
    const std::set<std::string> paused = manager.pausedPeerMachineIDs();
    for (const std::string& machine : machines) {
        // The document can seat this Mac as well; peers describes only the others.
        if (machine == manager.selfMachineIDValue())
            continue;
        ArrangementEditorInputs::PeerState state;
        state.placement = manager.currentPlacement(machine);
        state.isDisplayAsleep = manager.displayState(machine) == PeerDisplayState::asleep;
        state.isPaused = paused.contains(machine);
        out.peers.emplace(machine, std::move(state));
    }
    return out;
}

}  // namespace

ArrangementEditorModelInputs gatherArrangementEditorInputs(const PairingViewModel& model) {
    ArrangementEditorModelInputs gathered;
    ArrangementEditorInputs& in = gathered.editor;
    in.thisMachineID = model.machineID();
    in.thisMacName = localized("ArrangementEditor", "This Mac").toStdString();
    in.localDisplays = model.localDisplays();
    // Without screen hardware the facts keep their default value.
    if (model.screenHardware())
        in.screenFacts = model.screenHardware()->facts();
    for (const PinnedPeer& peer : model.pairedPeers())
        in.pairedMacs.push_back({peer.machineID, model.discoveredPeer(peer.machineID).has_value(),
                                 model.isConnected(peer.machineID)});
    for (const PinnedPeer& peer : model.reachablePairedPeers())
        in.reachablePeers.push_back(peer.machineID);
    const std::weak_ptr<const PairingViewModel> weak = model.weak_from_this();
    // Holding the model weakly lets these inputs outlive it; once it is gone, the machine ID
    // itself stands in for the name.
    in.displayName = [weak](const std::string& machineID) {
        const auto strong = weak.lock();
        return strong ? strong->displayName(machineID) : machineID;
    };
    in.livePlacement = model.composeLiveMeshPlacement();
    in.arrangementSeatRefused = model.arrangementSeatRefused();
    in.reachabilityHint = model.meshReachabilityHint();
    gathered.meshFixLayoutTrouble = model.meshFixLayoutTrouble();

    // Without a manager, both the manager part and the split sentence stay as they were
    // constructed.
    if (const auto& manager = model.sessionManager()) {
        in.manager = gatherManager(*manager, model.pairedPeers());
        std::set<std::string> unreachable;
        for (const MachineID& machine : manager->meshConnectivityVerdict().unreachable())
            unreachable.insert(machine.raw);
        in.splitSentence = MacNames::meshSplitMessage(unreachable, in.displayName);
    }
    return gathered;
}

}  // namespace ferrovel
