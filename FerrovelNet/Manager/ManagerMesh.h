#pragma once
// The manager's side of the mesh beyond one pair: the shared settings, the roster of pinned Macs, and
// what the mesh activity coordinator asks of its host.
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Power/MeshActivityHost.h"
#include "FerrovelNet/Session/Roles/MeshRole.h"

namespace ferrovel {

class ManagerMesh : public virtual MeshRole, public virtual MeshActivityHost, protected virtual ManagerPart {
public:
    std::optional<MeshSettingsDocument> meshSettingsSnapshot() override;
    MeshSettingsSyncEngine::Effect meshSettingsReceived(const MeshSettingsDocument& document,
                                                        const std::string& peerMachineID) override;
    void sendMeshSettingsDocument(const MeshSettingsSyncEngine::Effect& effect) override;
    std::set<std::string> pinnedMachineIDs() override;
    std::vector<WireMeshPeer> currentMeshRoster() override;
    void broadcastMeshRoster() override;
    void receiveMeshRoster(const std::vector<WireMeshPeer>& peers, const std::string& from) override;

    uint64_t now() override;
    std::string selfMachineID() override;
    void setMeshCoordinator(std::weak_ptr<MeshActivityCoordinator> coordinator) override;
    void sendMeshActivity(const std::string& peerID, const MeshActivityFrame& frame) override;
    void broadcastMeshActivityFrame(const MeshActivityFrame& frame) override;
};

}  // namespace ferrovel
