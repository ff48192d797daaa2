#pragma once
// The manager's side of the shared mesh arrangement: carrying out what the coordinator decides (the
// document to mesh-capable peers, the two-Mac form to the others), recomputing the mesh after a screen
// change, seeding the first document, repairing this Mac's own seats and projecting the document onto
// every pair session.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Mesh/MeshReachability.h"
#include "FerrovelNet/Manager/ManagerLayoutMemory.h"
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/ArrangementRole.h"
#include "FerrovelNet/Session/Roles/MeshRole.h"

namespace ferrovel {

class PeerSession;

class ManagerMeshArrangement : public virtual ArrangementRole,
                               public virtual MeshRole,
                               public virtual LayoutMemoryScheduling,
                               protected virtual ManagerPart {
public:
    std::unordered_map<ScreenID, uint32_t> meshDisplayRefsByScreenID() override;
    void performMeshEffect(const MeshArrangementCoordinator::Effect& effect) override;
    void repairOwnMeshSeats() override;
    void refreshMeshConfiguration() override;

    // This Mac's displays or screen identities changed: stored, handed to every session, the
    // identities sent to peers that take them, the mesh recomputed.
    void updateLocalDisplays(const std::vector<Display>& displays);
    void updateLocalScreenIdentities(const std::vector<WireScreenIdentity>& identities);
    // While read-only nothing is seeded and no own seat is repaired; received documents still apply.
    void setArrangementReadOnly(bool readOnly);
    bool isArrangementReadOnly();
    // The frame of each of this Mac's displays that has a screen identity, under that identity.
    ScreenFrameMap localFramesByScreenID();
    // The sessions that take the mesh document, in registry order, then this Mac.
    std::vector<std::string> meshCapableMachineIDs();
    // Applies the current document's pair form to every session; forced ones apply even unchanged.
    void projectMeshArrangement(bool force);
    // One session's pair form: an empty one only marks the session as waiting for its peer's whole
    // screen report (unless that report is already whole).
    void applyMeshProjection(const std::vector<WireDisplayVirtualOrigin>& origins, bool force,
                             PeerSession& session);

    // ---- The arrangement editor's requests

    // Places one screen: found exactly, else as the same screen, it takes the point and the Mac's other
    // screens move with it; a screen not in the document is added. The commit's broadcast (none when
    // refused) is carried out either way; true when committed.
    bool commitMeshSeat(const ScreenID& screenID, Point point);
    // The current document's verdicts against the paired Macs; undecidable without a document.
    MeshReachability::Verdict meshReachabilityVerdict();
    MeshReachability::Connectivity meshConnectivityVerdict();
    // Docks this Mac's screens against a reachable neighbour; nothingToDock while this Mac has no
    // identified screen.
    MeshArrangementCoordinator::ReachabilityFix fixMeshLayoutForReachability();
    ScreenSizeMap meshScreenSizes();
    std::map<DisplayRef, ScreenID> meshScreenIDs();
    std::optional<MeshArrangement> meshArrangementDocument();
    bool meshArrangementSeededThisLaunch();
    std::optional<std::string> meshArrangementSeedEditor();
    bool meshArrangementSeedTookInOtherMacs();

private:
    void seedMeshArrangementIfNeeded();
    // The document to a mesh-capable session, else (when allowed) the pair form with any origin.
    void sendMeshDocument(PeerSession& session, const MeshArrangement& document, bool pairFormToOthers,
                          const std::unordered_map<ScreenID, uint32_t>& displayIDs);
    // The paired Macs as machine IDs, invalid ones dropped.
    std::set<MachineID> pairedMachines();
};

}  // namespace ferrovel
