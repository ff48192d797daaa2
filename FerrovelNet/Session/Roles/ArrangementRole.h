#pragma once
// What a session asks of its manager to place the pair's screens: this Mac's displays and screen
// identities, the mesh screen registry, the first-run seating and the mesh arrangement coordinator.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Mesh/ScreenID.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"
#include "FerrovelNet/Mesh/MeshArrangementCoordinator.h"
#include "FerrovelNet/Session/FirstRunSeat.h"

namespace ferrovel {

class ArrangementRole {
public:
    virtual ~ArrangementRole() = default;

    // This Mac's displays as the manager last learned them (empty when it knows none).
    virtual std::vector<Display> localDisplays() = 0;
    // This Mac's screen identities from the mesh screen registry (empty when it holds none).
    virtual std::vector<WireScreenIdentity> localScreenIdentities() = 0;
    // Records a peer's display set in the mesh screen registry, under the registry's lock.
    virtual void recordPeerDisplays(const std::string& peerMachineID,
                                    const std::vector<WireDisplay>& displays) = 0;
    // The peer's screen identities replace its earlier ones in the mesh screen registry.
    virtual void storePeerScreenIdentities(const std::string& peerMachineID,
                                           const std::vector<WireScreenIdentity>& identities) = 0;
    // Under the registry's lock, drops the peer's screen identities and displays; true when either
    // existed.
    virtual bool removePeerScreenEntries(const std::string& peerMachineID) = 0;
    virtual void forgetLayoutMemory(const std::string& machineID) = 0;
    // The first seat of a peer with nothing stored; may be called with a session lock held.
    virtual FirstRunSeat firstRunOffset(const std::string& peerMachineID,
                                        const std::vector<Display>& displays) = 0;
    // The pair placement a session installed (the manager's onArrangementApplied, when set).
    virtual void arrangementApplied(const std::string& peerMachineID, const LayoutPlacement& placement) = 0;

    // The mesh arrangement coordinator, when the manager has one, and the display references it uses.
    virtual std::shared_ptr<MeshArrangementCoordinator> meshArrangementCoordinator() = 0;
    virtual std::unordered_map<ScreenID, uint32_t> meshDisplayRefsByScreenID() = 0;
    // The coordinator's decision on a received document, carrying it out, and the repair of this Mac's
    // own seats that follows.
    virtual MeshArrangementCoordinator::Effect receiveMeshDocument(const MeshArrangement& document,
                                                                   const std::string& from) = 0;
    virtual void performMeshEffect(const MeshArrangementCoordinator::Effect& effect) = 0;
    virtual void repairOwnMeshSeats() = 0;
    virtual void refreshMeshConfiguration() = 0;
};

}  // namespace ferrovel
