#pragma once
// What a session asks of its manager about the mesh beyond the pair: the shared settings and the
// roster of pinned Macs.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Mesh/MeshSettingsDocument.h"
#include "FerrovelCore/Mesh/MeshSettingsSyncEngine.h"
#include "FerrovelCore/Wire/ControlMessage.h"

namespace ferrovel {

class MeshRole {
public:
    virtual ~MeshRole() = default;

    // The shared settings to offer a peer (none without a provider); the settings callback's effect
    // for a received document (none when no callback is set), and sending it to the capable peers.
    virtual std::optional<MeshSettingsDocument> meshSettingsSnapshot() = 0;
    virtual MeshSettingsSyncEngine::Effect meshSettingsReceived(const MeshSettingsDocument& document,
                                                                const std::string& peerMachineID) = 0;
    virtual void sendMeshSettingsDocument(const MeshSettingsSyncEngine::Effect& effect) = 0;
    // The machine IDs pinned here (not this Mac's own), the roster entries of a member set, sending the
    // roster to the peers, and a roster a peer sent.
    virtual std::set<std::string> pinnedMachineIDs() = 0;
    virtual std::vector<WireMeshPeer> currentMeshRoster(const std::set<std::string>& members) = 0;
    virtual void broadcastMeshRoster() = 0;
    virtual void receiveMeshRoster(const std::vector<WireMeshPeer>& peers, const std::string& from) = 0;
    // A pinned session with the peer carried its first control frame: the peer has linked here.
    virtual void noteSessionCompleted(const std::string& peerMachineID) = 0;
};

}  // namespace ferrovel
