// The shared settings: one coordinator stamps this Mac's changes of shared keys and sends them through
// the session manager, and applies what peers send, taking from each peer only the edits it can vouch
// for (its own, this Mac's, or those of a Mac its last roster named).
#include <set>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsSyncCoordinator.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"

namespace ferrovel {

void PairingViewModel::startSettingsSync(const platform::Environment& environment,
                                         const std::shared_ptr<PeerSessionManager>& manager) {
    const auto sync = SettingsSyncCoordinator::make(defaults_, machineID_, environment.clock, mainQueue_);
    const std::weak_ptr<PeerSessionManager> weakManager = manager;
    sync->setOnEffect([weakManager](const SettingsSyncCoordinator::Effect& effect) {
        const auto* broadcast = effect.asBroadcast();
        if (const auto owner = weakManager.lock(); owner && broadcast)
            owner->broadcastMeshSettings(broadcast->document, broadcast->excluding);
    });
    sync->setPeerRoster([weakManager](const std::string& peerMachineID) {
        const auto owner = weakManager.lock();
        return owner ? owner->meshRosterOf(peerMachineID) : std::set<std::string>{};
    });
    // The session relays the returned effect to the other peers.
    const std::weak_ptr<SettingsSyncCoordinator> weakSync = sync;
    manager->callbacks().onMeshSettingsReceived.set(
        [weakSync](const MeshSettingsDocument& document, const std::string& peerMachineID) {
            const auto owner = weakSync.lock();
            return owner ? owner->receive(document, peerMachineID) : MeshSettingsSyncEngine::Effect::none();
        });
    manager->callbacks().meshSettingsSnapshotProvider.set(
        [weakSync]() -> std::optional<MeshSettingsDocument> {
            if (const auto owner = weakSync.lock())
                return owner->currentSnapshot();
            return std::nullopt;
        });
    sync->startObserving();
    settingsSync_ = sync;
}

}  // namespace ferrovel
