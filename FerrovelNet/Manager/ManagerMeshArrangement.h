#pragma once
// The manager's side of the shared mesh arrangement: carrying out what the coordinator decides (the
// document to mesh-capable peers, the two-Mac form to the others), recomputing the mesh after a screen
// change, seeding the first document, repairing this Mac's own seats and projecting the document onto
// every pair session.
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/ArrangementRole.h"

namespace ferrovel {

class PeerSession;

class ManagerMeshArrangement : public virtual ArrangementRole, protected virtual ManagerPart {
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

private:
    void seedMeshArrangementIfNeeded();
    // The document to a mesh-capable session, else (when allowed) the pair form with any origin.
    void sendMeshDocument(PeerSession& session, const MeshArrangement& document, bool pairFormToOthers,
                          const std::unordered_map<ScreenID, uint32_t>& displayIDs);
    void applyMeshProjection(PeerSession& session, const std::vector<WireDisplayVirtualOrigin>& origins,
                             bool force);
    std::set<MachineID> pairedMachines();
};

}  // namespace ferrovel
