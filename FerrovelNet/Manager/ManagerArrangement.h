#pragma once
// The manager's side of the pair's screens: this Mac's displays, the mesh screen registry with the
// first-run seats, and the mesh arrangement coordinator.
#include <optional>

#include "FerrovelCore/Support/DeviceRole.h"
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/ArrangementRole.h"

namespace ferrovel {

class ManagerArrangement : public virtual ArrangementRole, protected virtual ManagerPart {
public:
    std::vector<Display> localDisplays() override;
    std::vector<WireScreenIdentity> localScreenIdentities() override;
    void recordPeerDisplays(const std::string& peerMachineID,
                            const std::vector<WireDisplay>& displays) override;
    void storePeerScreenIdentities(const std::string& peerMachineID,
                                   const std::vector<WireScreenIdentity>& identities) override;
    bool removePeerScreenEntries(const std::string& peerMachineID) override;
    void forgetLayoutMemory(const std::string& machineID) override;
    FirstRunSeat firstRunOffset(const std::string& peerMachineID,
                                const std::vector<Display>& displays) override;
    void arrangementApplied(const std::string& peerMachineID, const LayoutPlacement& placement) override;
    std::shared_ptr<MeshArrangementCoordinator> meshArrangementCoordinator() override;
    MeshArrangementCoordinator::Effect receiveMeshDocument(const MeshArrangement& document,
                                                           const std::string& from) override;
    // On the layout-memory queue: forgets the machine in the remembered layouts and stores them when
    // that changed anything.
    void performLayoutMemoryForget(const std::string& machineID);

    // The user's edit of the two-Mac arrangement with one peer, stamped above both sides' revisions,
    // stored and sent; nothing without a session.
    void setDisplayArrangement(const std::string& peerMachineID,
                               const std::vector<WireDisplayVirtualOrigin>& origins);
    // The peer's pair placement: the one its edge router holds, else the one its arrangement gives.
    std::optional<LayoutPlacement> currentPlacement(const std::string& peerMachineID);
    // The session's pairing role; none without a session.
    std::optional<DeviceRole> role(const std::string& peerMachineID);
    bool peerAdvertisesRichClipboard(const std::string& peerMachineID);
};

}  // namespace ferrovel
