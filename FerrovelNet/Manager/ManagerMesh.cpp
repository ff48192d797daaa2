#include "FerrovelNet/Manager/ManagerMesh.h"

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

// The session's control channel while its link is in the session phase.
std::shared_ptr<ControlChannel> sessionControl(PeerSession& session) {
    return session.withLock([](PeerSession::Core& state) {
        return state.phase == PeerSessionPhase::session ? state.control : nullptr;
    });
}

}  // namespace

std::optional<MeshSettingsDocument> ManagerMesh::meshSettingsSnapshot() {
    auto provider = core().callbacks.meshSettingsSnapshotProvider.get();
    return provider ? provider() : std::nullopt;
}

MeshSettingsSyncEngine::Effect ManagerMesh::meshSettingsReceived(const MeshSettingsDocument& document,
                                                                 const std::string& peerMachineID) {
    auto callback = core().callbacks.onMeshSettingsReceived.get();
    return callback ? callback(document, peerMachineID) : MeshSettingsSyncEngine::Effect::none();
}

void ManagerMesh::sendMeshSettingsDocument(const MeshSettingsSyncEngine::Effect& effect) {
    const auto* broadcast = effect.asBroadcast();
    if (!broadcast)
        return;
    for (const auto& session : core().sessions.sessions()) {
        if (broadcast->excluding && session->peerMachineID() == *broadcast->excluding)
            continue;
        session->sendMeshSettingsIfCapable(broadcast->document);
    }
}

std::set<std::string> ManagerMesh::pinnedMachineIDs() {
    std::set<std::string> ids;
    if (auto pins = core().args.pinStore)
        for (const auto& peer : pins->load())
            if (peer.machineID != core().args.selfMachineID)
                ids.insert(peer.machineID);
    return ids;
}

std::vector<WireMeshPeer> ManagerMesh::currentMeshRoster() {
    std::vector<WireMeshPeer> roster;
    if (auto pins = core().args.pinStore)
        for (const auto& peer : pins->load())
            roster.push_back({peer.machineID, peer.fingerprint.bytes});
    return roster;
}

// Sending and receiving rosters belong to the mesh introductions; a manager without them sends and
// adopts nothing.
void ManagerMesh::broadcastMeshRoster() {}
void ManagerMesh::receiveMeshRoster(const std::vector<WireMeshPeer>&, const std::string&) {}

uint64_t ManagerMesh::now() {
    return core().now();
}

std::string ManagerMesh::selfMachineID() {
    return core().args.selfMachineID;
}

void ManagerMesh::setMeshCoordinator(std::weak_ptr<MeshActivityCoordinator> coordinator) {
    core().meshCoordinator.set(std::move(coordinator));
}

void ManagerMesh::sendMeshActivity(const std::string& peerID, const MeshActivityFrame& frame) {
    auto session = core().sessions.session(peerID);
    if (!session)
        return;
    if (auto control = sessionControl(*session))
        control->send(ControlMessage(control::MeshActivity{frame}));
}

void ManagerMesh::broadcastMeshActivityFrame(const MeshActivityFrame& frame) {
    for (const auto& session : core().sessions.sessions())
        if (auto control = sessionControl(*session))
            control->send(ControlMessage(control::MeshActivity{frame}));
}

}  // namespace ferrovel
