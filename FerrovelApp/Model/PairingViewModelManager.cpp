// The app model's session manager: made over the stores built before it, given what it asks of this
// Mac (which transfers to take, where received files go, the wake providers), then advertised, so
// other Macs' connections reach it. At exit paired Macs hear that this one quits and are disconnected.
#include <filesystem>

#include "FerrovelApp/Model/BulkAcceptanceGate.h"
#include "FerrovelApp/Model/EdgeSettings.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyCoordinator.h"
#include "FerrovelApp/Model/PowerAndLockCoordinator.h"
#include "FerrovelApp/Settings/BroadcastName.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/MeshLayoutMemoryStore.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Mesh/UserDefaultsArrangementStore.h"
#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelNet/Power/LocalWakeEndpointProvider.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"

namespace ferrovel {

std::shared_ptr<PeerSessionManager> PairingViewModel::makeSessionManager(
    const platform::Environment& environment, std::shared_ptr<RemoteEffectSink> sink) {
    const std::shared_ptr<platform::Clock> clock = environment.clock;
    return PeerSessionManager::make(
        machineID_, deviceName_, identity_->spkiDER, *fingerprint_, identity_->identity, pinStore_,
        loginWindowPins_, unpairTombstones_, introductionLedger_, arrangementStore_, wakeEndpointStore_,
        std::make_shared<UserDefaultsMeshLayoutMemoryStore>(defaults_, *environment.queues), std::move(sink),
        // The manager's own uniform jitter.
        nullptr, [clock] { return clock->uptimeNanos(); },
        // Keeps counting while the machine sleeps.
        [clock] { return clock->continuousNanos(); },
        // There is no peer-to-peer Wi-Fi interface here.
        [] { return std::optional<std::string>(); }, environment.queues, environment.network);
}

void PairingViewModel::installManagerProviders(PeerSessionManager& manager,
                                               const std::shared_ptr<platform::EventSystem>& events) {
    ManagerCallbacks& callbacks = manager.callbacks();
    // Each provider runs on a session's queue and reads the settings afresh.
    const std::shared_ptr<const platform::DefaultsStore> defaults = defaults_;
    callbacks.shouldAcceptBulkProvider.set(
        [defaults](BulkOrigin origin, uint64_t totalBytes, bool requestedPull) {
            return BulkAcceptanceGate::shouldAccept(*defaults, origin, totalBytes, requestedPull);
        });
    // The clipboard pull root comes with the clipboard bridge.
    callbacks.receiveBulkRoot.set([defaults] {
        try {
            return ReceiveDestination::resolvedFolder(*defaults);
        } catch (const std::filesystem::filesystem_error&) {
            return std::filesystem::path(FerrovelSettings::defaultTransferDestinationPath());
        }
    });
    NetworkPathPreference::setDualPathMotion(FerrovelSettings::dualPathMotion(*defaults_));
    callbacks.readPointerCurve.set([defaults] { return EdgeSettings::pointerCurve(*defaults); });
    // On a session's queue: the wake policy hears of the quit on the main queue.
    callbacks.onPeerAnnouncedQuit.set(
        mainActorTask<std::string>([](PairingViewModel& model, const std::string& peer) {
            model.feedWakePolicy(WakePolicyEvent::forPeer(WakePolicyEvent::Kind::peerAnnouncedQuit, peer));
        }));
    callbacks.wakeFeatureEnabledProvider.set(
        [defaults] { return FerrovelSettings::wakeOnLANEnabled(*defaults); });
    const auto endpoints = std::make_shared<const LocalWakeEndpointProvider>();
    callbacks.localWakeEndpointsProvider.set([endpoints] { return endpoints->currentEndpoints(); });
    callbacks.localDisplayAsleepProvider.set(
        [events] { return PowerAndLockCoordinator::mainDisplayAsleep(events); });
}

void PairingViewModel::startAdvertising() {
    // The screen's lock state as far as it is known, the consents, then the activity guard.
    powerAndLock_->startGuard();
    refreshPairedPeers();
    lastAdvertisedBroadcastName_ =
        normalizedBroadcastName(FerrovelSettings::broadcastDisplayName(*defaults_));
    discovery_->updateBroadcastName(lastAdvertisedBroadcastName_);
    // An environment without a network has nothing to listen on.
    if (hasNetwork_) {
        const std::weak_ptr<PeerSessionManager> weak = sessionManager_;
        discovery_->startAdvertising(
            0, identity_->identity,
            [weak](std::shared_ptr<platform::Connection> connection, FingerprintProvider fingerprint) {
                if (const auto owner = weak.lock())
                    owner->accept(std::move(connection), std::move(fingerprint));
                else
                    connection->cancel();
            });
    }
    // The broadcast name is observed with the other settings (observeSettings).
    if (options_.notifications) {
        // The notice carries no value: the setting is read again.
        auto apply = mainActorTask<>([](PairingViewModel& model) {
            NetworkPathPreference::setDualPathMotion(FerrovelSettings::dualPathMotion(*model.defaults_));
        });
        dualPathMotionObserver_ = options_.notifications->addObserver(
            FerrovelSettings::dualPathMotionChangedNotification, [apply](const std::string&) { apply(); });
    }
}

void PairingViewModel::announceQuitToPeers() {
    if (sessionManager_)
        sessionManager_->broadcastImpendingQuit();
}

void PairingViewModel::prepareForTermination() {
    if (selectToCopy_)
        selectToCopy_->prepareForTermination();
    if (!sessionManager_)
        return;
    for (const PinnedPeer& peer : published_.pairedPeers) {
        const auto status = published_.peerStatuses.find(peer.machineID);
        if (status != published_.peerStatuses.end() && PeerPresence::isConnectedOrBetter(status->second))
            sessionManager_->disconnect(peer.machineID);
    }
}

void PairingViewModel::stopSessionManager() {
    if (dualPathMotionObserver_ != 0 && options_.notifications)
        options_.notifications->removeObserver(dualPathMotionObserver_);
    dualPathMotionObserver_ = 0;
    if (sessionManager_)
        sessionManager_->stop();
}

}  // namespace ferrovel
