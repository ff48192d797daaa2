// The app model's side of the reachability upkeep: the upkeep is one engine the model owns, asks its
// questions of the model through a small bridge, and has its published values copied into the model's
// published state, so views bind to the model alone.
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/WakeWiring.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"
#include "FerrovelNet/Reachability/LastKnownPeerEndpointStore.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

// What the upkeep asks of the model. A member whose engine is not part of the model yet answers its
// neutral value. Lives as long as the model and is called only on the main queue.
class PairingViewModel::ReachabilityBridge final : public ReachabilityHost {
public:
    explicit ReachabilityBridge(PairingViewModel& model) : model_(model) {}

    std::vector<PinnedPeer> pairedPeers() const override { return model_.published_.pairedPeers; }
    std::vector<DiscoveredPeer> discoveredPeers() const override { return model_.published_.discoveredPeers; }
    std::map<std::string, PeerStatus> peerStatuses() const override { return model_.published_.peerStatuses; }
    void reachabilityWillChange() override { model_.reachabilityWillChange(); }
    void reachabilityDidChange() override { model_.reachabilityDidChange(); }
    std::string macName(const std::string& machineID, const std::string& pinnedName) const override {
        return model_.macName(machineID, pinnedName);
    }
    std::string macName(const std::string& machineID) const override {
        const LastAdvertisedPeerNameStore* names = model_.lastAdvertisedNames_.get();
        return MacNames::macName(machineID, model_.published_.pairedPeers, model_.published_.discoveredPeers,
                                 [names](const std::string& id) -> std::optional<std::string> {
                                     return names ? names->name(id) : std::nullopt;
                                 });
    }
    void feedWakePolicy(const WakePolicyEvent& event) override { model_.feedWakePolicy(event); }
    void reconcileMeshEdges() override { model_.reconcileMeshEdges(); }
    void refreshOfflineWakeSeams() override { model_.refreshOfflineWakeSeams(); }
    void reportControlSessionActivity() override { model_.reportControlSessionActivity(); }
    bool postResumeWakeDisplayGateOpen() const override { return model_.postResumeWakeDisplayGateOpen(); }
    void wakeAttemptPeerReady(const std::string& machineID) override {
        if (model_.wake_)
            model_.wake_->coordinator()->peerStatusChanged(machineID, PeerStatus::inputReady, false);
    }
    void autoDialPairedPeers() override { model_.autoDialPairedPeers(); }
    void wakePeerReappeared(const std::string& machineID) override {
        if (model_.wake_)
            model_.wake_->coordinator()->peerReappearedOnBonjour(machineID);
    }
    bool localNetworkDenied() const override {
        return model_.discovery_ && model_.discovery_->localNetworkDenied();
    }
    std::optional<std::string> discoveryUnavailable() const override {
        return model_.discovery_ ? model_.discovery_->browseUnavailable() : std::nullopt;
    }
    Machine localMachine() const override {
        return model_.arrangementTopology_ ? model_.arrangementTopology_->current()
                                           : Machine{MachineID(model_.machineID_), {}};
    }
    bool inputSharingPaused() const override { return model_.published_.inputSharingPaused; }
    bool crossingEngineActive() const override { return model_.driverHasEngine(); }
    std::string fallbackMacLabel(const std::string& machineID) const override {
        return MacNames::fallbackMacLabel(machineID);
    }

private:
    PairingViewModel& model_;
};

void PairingViewModel::buildReachability(const platform::Environment& environment) {
    reachabilityHost_ = std::make_shared<ReachabilityBridge>(*this);
    // Without a session manager (no identity), or without a network to dial on, the upkeep judges the
    // Macs and traces, and dials nothing.
    std::weak_ptr<ReachabilitySessionManager> manager;
    if (hasNetwork_)
        manager = sessionManager_;
    reachability_ =
        ReachabilityUpkeep::make(ReachabilityUpkeep::Config{machineID_, mainQueue_, environment.clock,
                                                            lastKnownEndpoints_, lastAdvertisedNames_},
                                 reachabilityHost_, std::move(manager));
    // The paired-list refresh makes it forget the Macs no longer paired.
}

void PairingViewModel::startBrowsing() {
    if (published_.isBrowsing)
        return;
    setIsBrowsing(true);
    reachability_->startScanning();
    // Both handlers may be called on discovery's queue; the upkeep hops to the main queue itself.
    const std::weak_ptr<ReachabilityUpkeep> upkeep = reachability_;
    discovery_->setOnPathSatisfied([upkeep] {
        if (const auto engine = upkeep.lock())
            engine->networkPathSatisfied();
    });
    // An environment without a network has nothing to browse.
    if (hasNetwork_)
        discovery_->startBrowsing([upkeep](const std::vector<DiscoveredPeer>& peers) {
            if (const auto engine = upkeep.lock())
                engine->discoveryChanged(peers);
        });
    reachability_->startConnectionHealthTimer();
    startWiFiNetworkMonitor();
}

void PairingViewModel::reachabilityWillChange() {
    Q_EMIT aboutToChange();
}

void PairingViewModel::reachabilityDidChange() {
    const ReachabilityUpkeep& engine = *reachability_;
    bool changed = false;
    const auto copy = [&](auto PairingPublishedState::*field, const auto& value,
                          void (PairingViewModel::*signal)()) {
        if (published_.*field == value)
            return;
        published_.*field = value;
        ++revision_;
        changed = true;
        Q_EMIT(this->*signal)();
    };
    copy(&PairingPublishedState::discoveredPeers, engine.discoveredPeers(),
         &PairingViewModel::discoveredPeersChanged);
    copy(&PairingPublishedState::scanning, engine.scanning(), &PairingViewModel::scanningChanged);
    copy(&PairingPublishedState::localNetworkDenied, engine.localNetworkDenied(),
         &PairingViewModel::localNetworkDeniedChanged);
    copy(&PairingPublishedState::discoveryUnavailable, engine.discoveryUnavailable(),
         &PairingViewModel::discoveryUnavailableChanged);
    copy(&PairingPublishedState::unresponsivePeers, engine.unresponsivePeers(),
         &PairingViewModel::unresponsivePeersChanged);
    copy(&PairingPublishedState::connectionTroublePeer, engine.connectionTroublePeer(),
         &PairingViewModel::connectionTroublePeerChanged);
    copy(&PairingPublishedState::connectionUnreachablePeer, engine.connectionUnreachablePeer(),
         &PairingViewModel::connectionUnreachablePeerChanged);
    copy(&PairingPublishedState::trustTrouble, engine.trustTrouble(), &PairingViewModel::trustTroubleChanged);
    copy(&PairingPublishedState::meshFixLayoutTrouble, engine.meshFixLayoutTrouble(),
         &PairingViewModel::meshFixLayoutTroubleChanged);
    copy(&PairingPublishedState::arrangementSeatRefused, engine.arrangementSeatRefused(),
         &PairingViewModel::arrangementSeatRefusedChanged);
    if (changed)
        Q_EMIT publishedStateChanged();
}

void PairingViewModel::installIntroductionCallbacks(PeerSessionManager& manager) {
    ManagerCallbacks& callbacks = manager.callbacks();
    callbacks.onPeerIntroduced.set(mainActorTask<std::string, std::string>(
        [](PairingViewModel& model, const std::string& peer, const std::string& via) {
            model.recordIntroduction(peer, via);
        }));
    const auto refused = mainActorTask<std::string, std::string, TrustTrouble::Cause>(
        [](PairingViewModel& model, const std::string& peer, const std::string& via, TrustTrouble::Cause cause) {
            model.recordIntroductionRefusal(peer, via, cause);
        });
    callbacks.onMeshIntroductionRefused.set(
        [refused](const std::string& peer, const std::string& via, MeshIntroductionRefusal why) {
            refused(peer, via,
                    why == MeshIntroductionRefusal::overLimit ? TrustTrouble::Cause::introductionOverLimit
                                                              : TrustTrouble::Cause::introductionIdentityChanged);
        });
}

void PairingViewModel::recordIntroduction(const std::string& peer, const std::string& via) {
    introductionLedger_->recordIntroduction(peer, via);
    refreshPairedPeers();
    autoDialPairedPeers();
}

void PairingViewModel::connectionHealthTick() {
    reachability_->runConnectionHealthTick();
}

void PairingViewModel::noteOwnWake(double at) {
    reachability_->noteOwnWake(at);
}

void PairingViewModel::recordIntroductionRefusal(const std::string& peer, const std::string& via,
                                                 TrustTrouble::Cause cause) {
    reachability_->recordIntroductionRefusal(peer, via, cause);
}

void PairingViewModel::refreshTrustTrouble() {
    reachability_->refreshTrustTrouble();
}

void PairingViewModel::dismissUnreachablePeer() {
    reachability_->dismissUnreachablePeer();
}

std::optional<DiscoveredPeer> PairingViewModel::discoveredPeer(const std::string& machineID) const {
    return reachability_->discoveredPeer(machineID);
}

bool PairingViewModel::isConnected(const std::string& peerMachineID) const {
    return reachability_->isConnected(peerMachineID);
}

std::vector<PinnedPeer> PairingViewModel::reachablePairedPeers() const {
    return reachability_->reachablePairedPeers();
}

std::vector<PinnedPeer> PairingViewModel::liveMeshPeers() const {
    return reachability_->liveMeshPeers();
}

std::vector<PinnedPeer> PairingViewModel::geometryOnlyPeers() const {
    return reachability_->geometryOnlyPeers();
}

std::optional<LayoutPlacement> PairingViewModel::composeLiveMeshPlacement() const {
    return reachability_->composeLiveMeshPlacement();
}

std::optional<LayoutPlacement> PairingViewModel::composeDegradedMeshPlacement() const {
    return reachability_->composeDegradedMeshPlacement();
}

std::optional<std::string> PairingViewModel::pairedPeerName(const std::string& machineID) const {
    return reachability_->pairedPeerName(machineID);
}

void PairingViewModel::fixMeshLayoutForReachability() {
    reachability_->fixMeshLayoutForReachability();
}

void PairingViewModel::commitMeshSeat(const ScreenID& screenID, Point point) {
    reachability_->commitMeshSeat(screenID, point);
}

std::optional<std::string> PairingViewModel::meshReachabilityHint() const {
    return MacNames::meshReachabilityHint(reachability_->meshReachabilityHintNames());
}

QString PairingViewModel::meshReachabilityHintText() const {
    const std::optional<std::string> hint = meshReachabilityHint();
    return hint ? QString::fromStdString(*hint) : QString();
}

}  // namespace ferrovel
