// The peer status pipeline: the session manager's status reports, from any of its queues, reach the
// main queue in one batch per turn and are folded into the published statuses; then the paired list
// and the links are kept up to date, and paired Macs without a session are dialled from the side
// whose machine ID sorts first.
#include <set>

#include <fmt/format.h>

#include "FerrovelApp/Model/AutoDialPlan.h"
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/OfflineWakeWiring.h"
#include "FerrovelApp/Model/StatusBatchPlan.h"
#include "FerrovelApp/Model/WakeWiring.h"
#include "FerrovelApp/Notch/NotchDropCoordinator.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"

namespace ferrovel {

namespace {

constexpr const char* connectTrace = "connect";

}  // namespace

void PairingViewModel::installStatusPipeline(PeerSessionManager& manager) {
    // The coalescer exists before the callback that feeds it, and lives as long as the model.
    peerStatusCoalescer_ = PeerStatusCoalescer::make(
        mainQueue_, mainActorTask<PeerStatusBatch>([](PairingViewModel& model, const PeerStatusBatch& batch) {
            model.handlePeerStatusBatch(batch);
        }));
    // On any of the manager's queues.
    manager.callbacks().onStatusChange.set(
        [weak = weak_from_this(), coalescer = std::weak_ptr<PeerStatusCoalescer>(peerStatusCoalescer_)](
            const std::string& peer, PeerStatus status) {
            if (weak.expired())
                return;
            if (const auto target = coalescer.lock())
                target->submit(status, peer);
        });
}

void PairingViewModel::handlePeerStatusBatch(const PeerStatusBatch& batch) {
    if (batch.empty())
        return;
    const StatusBatchPlan plan = StatusBatchPlan::make(batch, published_.peerStatuses, sessionManager_.get());
    for (const std::string& peer : plan.cleared)
        if (published_.peerStatuses.count(peer))
            DebugTrace::log(connectTrace, [&] { return droppedStatusTraceMessage(batch.at(peer), peer); });
    setPeerStatuses(plan.published);
    for (const StatusBatchPlan::Notification& notification : plan.notifications) {
        const bool linked = notification.linkEdge() == StatusBatchPlan::LinkEdge::linked;
        // A Mac that just linked is suspended too while sharing is paused or the system suspended.
        if (linked && (published_.inputSharingPaused || systemActivitySuspended_))
            applyInputSuspension();
        // On a dropped link the notch drop coordinator fails that Mac's sends.
        if (notification.linkEdge() == StatusBatchPlan::LinkEdge::dropped && notchDrop_)
            notchDrop_->peerDisconnected(notification.peer);
        if (linked && sessionManager_ && postResumeWakeDisplayGateOpen())
            sessionManager_->sendWakeDisplay(notification.peer);
        // The wake coordinator observes the status, and the wake policy hears whether the Mac has a
        // session.
        if (wake_) {
            wake_->coordinator()->peerStatusChanged(notification.peer, notification.status,
                                                    isWakeUnresponsive(notification.peer));
            wake_->feed(WakePolicyEvent::sessionChanged(
                notification.peer, PeerPresence::isConnectedOrBetter(notification.status)));
        }
    }
    refreshPairedPeers();
    reconcileMeshEdges();
    refreshOfflineWakeSeams();
    refreshBeingDrivenBy();
    connectionHealthTick();
}

void PairingViewModel::refreshPairedPeers() {
    std::vector<PinnedPeer> peers;
    for (PinnedPeer& peer : pinStore_->load())
        if (peer.machineID != machineID_)
            peers.push_back(std::move(peer));
    setPairedPeers(std::move(peers));
    // The pre-login helper's enrolment sync is nudged here, when the pins changed, once the pre-login
    // model is part of the app.
    std::set<std::string> paired;
    for (const PinnedPeer& peer : published_.pairedPeers)
        paired.insert(peer.machineID);
    introductionLedger_->prune(paired);
    std::map<std::string, TLSFingerprint> current = MacNames::pinnedFingerprints(published_.pairedPeers);
    // A Mac unpaired, or paired again under a new key, is forgotten once.
    std::set<std::string> keeping = std::move(paired);
    for (const std::string& peer : MacNames::rekeyedOrRemovedPins(lastPinnedFingerprints_, current)) {
        // Its wake attempt, state and cooldown go.
        if (wake_)
            wake_->coordinator()->forget(peer);
        defaults_->remove(offlineWakeSeamsKeyPrefix + peer);
        if (offlineWake_)
            offlineWake_->forget(peer);
        keeping.erase(peer);
    }
    // The upkeep's dial and absence tables keep only the Macs paired under the keys they were kept for.
    if (reachability_)
        reachability_->forgetUnpaired(keeping);
    lastPinnedFingerprints_ = std::move(current);
}

void PairingViewModel::autoDialPairedPeers() {
    AutoDialPlan::Inputs inputs;
    inputs.selfMachineID = machineID_;
    inputs.pairedPeers = published_.pairedPeers;
    inputs.peerStatuses = published_.peerStatuses;
    inputs.discoveredPeers = published_.discoveredPeers;
    if (const std::shared_ptr<PeerSessionManager> manager = sessionManager_) {
        inputs.sleepAnnouncementAgeSeconds = manager->localSleepAnnouncementAgeSeconds();
        inputs.oneWayPinBackoff = [manager](const std::string& peer) {
            return manager->autoDialSuppressedByOneWayPin(peer);
        };
        inputs.pairingUnderWay = [manager](const std::string& peer) {
            return manager->pairingUnderWay(peer);
        };
    }
    const AutoDialPlan plan = AutoDialPlan::make(inputs);
    if (plan.suspendedBySleepAgeSeconds) {
        DebugTrace::log(connectTrace, [&] { return plan.suspensionTrace(); });
        return;
    }
    for (const AutoDialPlan::Decision& decision : plan.decisions) {
        DebugTrace::log(connectTrace, [&] { return decision.trace(); });
        if (decision.dial)
            connect(decision.peer);
    }
}

void PairingViewModel::connect(const std::string& machineID) {
    const std::optional<DiscoveredPeer> peer =
        PeerPresence::discoveredPeerForMachineID(machineID, published_.discoveredPeers);
    if (!peer || !sessionManager_)
        return;
    sessionManager_->connect(machineID, peer->endpoint, peer->directEndpoint);
}

}  // namespace ferrovel
