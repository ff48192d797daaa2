#pragma once
// The manager's side of the mesh beyond one pair: the shared settings, the roster of pinned Macs, and
// what the mesh activity coordinator asks of its host.
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Power/MeshActivityHost.h"
#include "FerrovelNet/Session/Roles/MeshRole.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class ManagerMesh : public virtual MeshRole, public virtual MeshActivityHost, protected virtual ManagerPart {
public:
    std::optional<MeshSettingsDocument> meshSettingsSnapshot() override;
    MeshSettingsSyncEngine::Effect meshSettingsReceived(const MeshSettingsDocument& document,
                                                        const std::string& peerMachineID) override;
    void sendMeshSettingsDocument(const MeshSettingsSyncEngine::Effect& effect) override;
    std::set<std::string> pinnedMachineIDs() override;
    // The members' pins, in ascending machine-ID order; no device names travel.
    std::vector<WireMeshPeer> currentMeshRoster(const std::set<std::string>& members) override;
    // Every registered session's roster send: each peer hears one member set once per session.
    void broadcastMeshRoster() override;
    // Judges each entry by the introduction rules, then by what the introducer may still introduce
    // (the ledger's limits): adopted pins are recorded with their introducer and stored, refusals
    // reported, and the roster sent on after any adoption. Without a ledger nothing is adopted.
    void receiveMeshRoster(const std::vector<WireMeshPeer>& peers, const std::string& from) override;
    // The Macs the peer's last roster named (none before one arrived): whose settings edits it can vouch for.
    std::set<std::string> meshRosterOf(const std::string& peerMachineID);
    // A pinned session with the peer carried a control frame: an introduced Mac has linked here.
    void noteSessionCompleted(const std::string& peerMachineID) override;
    // A pin was removed here: the smaller roster goes to the peers.
    void pinSetDidShrink();
    // The settings document to every capable session but the excluded peer's.
    void broadcastMeshSettings(const MeshSettingsDocument& document,
                               const std::optional<std::string>& excluding);
    // One activity frame to that peer, or to every session when none is named.
    void sendMeshActivityFrame(const MeshActivityFrame& frame, const std::optional<std::string>& to);

    uint64_t now() override;
    std::string selfMachineID() override;
    void setMeshCoordinator(std::weak_ptr<MeshActivityCoordinator> coordinator) override;
    void sendMeshActivity(const std::string& peerID, const MeshActivityFrame& frame) override;
    void broadcastMeshActivityFrame(const MeshActivityFrame& frame) override;

private:
    platform::Logger meshLog_{"app.ferrovel", "session"};
};

}  // namespace ferrovel
