// The app model and the user's settings: the shared settings kept in step with the paired Macs, the
// consents to a peer's lock and sleep requests, the notch drop zone, and the name this Mac broadcasts,
// which discovery hears only once the user stopped typing.
#include <set>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Notch/NotchDropCoordinator.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/Model/PowerAndLockCoordinator.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyCoordinator.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Settings/BroadcastName.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/SettingsSyncCoordinator.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"

namespace ferrovel {

namespace {

// Merges a peer's settings into the defaults; only when some were written is `reapply` run. The relay
// is the caller's to send at once.
MeshSettingsSyncEngine::Effect applyReceivedSettings(SettingsSyncCoordinator& sync,
                                                     const MeshSettingsDocument& document,
                                                     const std::string& from,
                                                     const std::function<void()>& reapply) {
    SettingsSyncCoordinator::Reception reception = sync.apply(document, from);
    if (!reception.appliedKeys.empty())
        reapply();
    return std::move(reception.effect);
}

}  // namespace

void PairingViewModel::buildSettingsSync(const std::shared_ptr<platform::Clock>& clock) {
    settingsSync_ = SettingsSyncCoordinator::make(defaults_, machineID_, clock, mainQueue_);
    const std::weak_ptr<PeerSessionManager> manager = sessionManager_;
    settingsSync_->setOnEffect([manager](const SettingsSyncCoordinator::Effect& effect) {
        const auto* broadcast = effect.asBroadcast();
        if (!broadcast)
            return;
        if (const auto owner = manager.lock())
            owner->broadcastMeshSettings(broadcast->document, broadcast->excluding);
    });
    // A peer's document is taken only for edits it can vouch for: its own, this Mac's, or those of a
    // Mac its last roster named.
    settingsSync_->setPeerRoster([manager](const std::string& peerMachineID) {
        const auto owner = manager.lock();
        return owner ? owner->meshRosterOf(peerMachineID) : std::set<std::string>{};
    });
    // On a session's queue. The coordinator has no owner but this model, so the manager's callbacks
    // hold it strongly; it holds the manager weakly.
    ManagerCallbacks& callbacks = sessionManager_->callbacks();
    const auto reapply = mainActorTask<>([](PairingViewModel& model) { model.reapplySyncedSettings(); });
    callbacks.onMeshSettingsReceived.set([sync = settingsSync_, reapply, weak = weak_from_this()](
                                             const MeshSettingsDocument& document, const std::string& from) {
        if (weak.expired())
            return MeshSettingsSyncEngine::Effect::none();
        return applyReceivedSettings(*sync, document, from, reapply);
    });
    callbacks.meshSettingsSnapshotProvider.set(
        [sync = settingsSync_]() -> std::optional<MeshSettingsDocument> { return sync->currentSnapshot(); });
    settingsSync_->startObserving();
}

MeshSettingsSyncEngine::Effect PairingViewModel::receiveMeshSettings(const MeshSettingsDocument& document,
                                                                     const std::string& from) {
    if (!settingsSync_)
        return MeshSettingsSyncEngine::Effect::none();
    return applyReceivedSettings(*settingsSync_, document, from, mainActorTask<>([](PairingViewModel& model) {
        model.reapplySyncedSettings();
    }));
}

void PairingViewModel::reapplySyncedSettings() {
    applyEdgeSettings();
    if (powerAndLock_)
        powerAndLock_->reapplyRuntimeSettings();
    // Copy on select follows its settings through the defaults observer; the wake policy re-reads the
    // synced settings here as it becomes part of the model.
    if (quickShare_)
        quickShare_->reapplySettings();
    if (sessionManager_)
        sessionManager_->publishLocalWakeEndpoints();
}

void PairingViewModel::applyPowerSyncSettings() {
    if (powerAndLock_)
        powerAndLock_->applySettings();
}

void PairingViewModel::observeSettings() {
    // Any change of the defaults, from any thread, is looked at on the main queue (the edge settings
    // have an observer of their own).
    const auto changed = mainActorTask<>([](PairingViewModel& model) {
        if (model.selectToCopy_)
            model.selectToCopy_->settingsChanged();
        model.applyNotchDropSetting();
        model.applyPowerSyncSettings();
        model.wakeSettingsChanged();
        model.broadcastNameSettingChanged();
    });
    settingsObservation_ = defaults_->observeAll([changed](const std::string&) { changed(); });
}

void PairingViewModel::applyNotchDropSetting() {
    const bool enabled = FerrovelSettings::showNotchDropZone(*defaults_);
    if (enabled == notchDropEnabled_)
        return;
    notchDropEnabled_ = enabled;
    if (notchDrop_)
        notchDrop_->setEnabled(enabled);
}

void PairingViewModel::broadcastNameSettingChanged() {
    if (!broadcastNameDiffers(lastAdvertisedBroadcastName_,
                              FerrovelSettings::broadcastDisplayName(*defaults_)))
        return;
    // Each edit restarts the wait, so a run of edits gives discovery one update with the last value.
    if (broadcastNameDebounce_)
        broadcastNameDebounce_->cancel();
    broadcastNameDebounce_ =
        mainQueue_->makeTimer(broadcastNameDebounceNanos, 0, 0, [weak = weak_from_this()] {
            if (const auto model = weak.lock()) {
                model->broadcastNameDebounce_.reset();
                model->applyBroadcastName();
            }
        });
}

void PairingViewModel::applyBroadcastName() {
    const std::string name = normalizedBroadcastName(FerrovelSettings::broadcastDisplayName(*defaults_));
    if (name == lastAdvertisedBroadcastName_)
        return;
    lastAdvertisedBroadcastName_ = name;
    discovery_->updateBroadcastName(name);
}

void PairingViewModel::stopSystemWiring() {
    settingsObservation_.cancel();
    if (broadcastNameDebounce_)
        broadcastNameDebounce_->cancel();
    if (postResumeWakeDisplayTimer_)
        postResumeWakeDisplayTimer_->cancel();
    // The guard, the senders and the runtime go before the activity coordinator they reach.
    if (powerAndLock_)
        powerAndLock_->stop();
    powerAndLock_.reset();
    if (remoteSink_)
        remoteSink_->setOnHumanActivity(nullptr);
    // The coordinator's heartbeat ends with it.
    meshActivity_.reset();
    if (sessionManager_) {
        sessionManager_->callbacks().onMeshSettingsReceived.set(nullptr);
        sessionManager_->callbacks().meshSettingsSnapshotProvider.set(nullptr);
    }
    settingsSync_.reset();
}

}  // namespace ferrovel
