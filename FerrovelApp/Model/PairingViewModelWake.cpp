// The app model's wake members: each reaches the wake wiring, which owns the wake coordinator, the
// wake policy and the policy's feed. The closures it is given hold this model weakly.
#include "FerrovelApp/Model/PairingViewModel.h"

#include <algorithm>

#include "FerrovelApp/Model/OfflineWakeOverlayEdge.h"
#include "FerrovelApp/Model/OfflineWakeWiring.h"
#include "FerrovelApp/Model/PairingViewModelPointerSharing.h"
#include "FerrovelApp/Model/WakeWiring.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/WakeCoordinator/SystemWakeTimerScheduler.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Power/WakePacketSender.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

// The model must already be owned by a shared_ptr: without an owner weak_from_this() is empty, and
// each callback below that locks it would take its model-is-gone branch for good. The defaults,
// clock and endpoint store are captured as they stand now, so replacing one of those members later
// does not reach the wiring.
void PairingViewModel::buildWake(const platform::Environment& environment) {
    const std::weak_ptr<PairingViewModel> weak = weak_from_this();
    const std::shared_ptr<platform::DefaultsStore> defaults = defaults_;
    const std::shared_ptr<platform::Clock> clock = environment.clock;
    const std::shared_ptr<WakeEndpointStore> endpoints = wakeEndpointStore_;
    WakeWiring::Dependencies deps;
    deps.mainQueue = mainQueue_;
    deps.timers = std::make_shared<SystemWakeTimerScheduler>(mainQueue_);
    deps.nowNanos = [clock] { return clock->uptimeNanos(); };
    // Both switches are read from the defaults at each call, so a changed setting counts from the
    // next question on, without rebuilding the wiring.
    deps.wakeOnLANEnabled = [defaults] { return FerrovelSettings::wakeOnLANEnabled(*defaults); };
    deps.autoWakeEnabled = [defaults] { return FerrovelSettings::autoWakeEnabled(*defaults); };
    deps.sender = options_.wakePacketSender;
    if (!deps.sender)
        // Nowhere to send from: every burst ends at once, having reached no interface.
        deps.sender = std::make_shared<WakePacketSender>(
            nullptr, [] { return std::vector<WakeIPv4Route>{}; }, [](uint64_t, std::function<void()>) {});
    // The store may be null; that gives the same empty answer as having no stored endpoints.
    deps.endpoints = [endpoints](const PinnedPeer& peer) -> std::optional<StoredWakeEndpoints> {
        return endpoints ? endpoints->value(peer) : std::nullopt;
    };
    // The completion is answered here only when the model is gone. Otherwise it moves into
    // dialForWake(), which answers it, so this closure must not touch it again.
    deps.dial = [weak](const std::string& peerID, std::function<void(bool)> completion) {
        const auto model = weak.lock();
        if (!model) {
            completion(false);
            return;
        }
        model->dialForWake(peerID, std::move(completion));
    };
    deps.pairedPeers = [weak] {
        const auto model = weak.lock();
        return model ? model->published_.pairedPeers : std::vector<PinnedPeer>{};
    };
    // Builds a fresh snapshot at each call, one entry per paired Mac in the order of the published
    // list. The locked pointer keeps the model, and with it the list being walked, alive for the
    // whole loop.
    deps.policyPeers = [weak, endpoints] {
        std::vector<WakePolicyPeer> peers;
        const auto model = weak.lock();
        if (!model)
            return peers;
        for (const PinnedPeer& pin : model->published_.pairedPeers) {
            WakePolicyPeer peer{pin.machineID};
            peer.hasSession = PeerPresence::isConnectedOrBetter(model->statusOf(pin.machineID));
            peer.isWakeUnresponsive = model->isWakeUnresponsive(pin.machineID);
            // Without a store or a record both endpoint fields keep their defaults. A record with
            // an empty endpoint list still counts as a record: hasUsableEndpoint becomes false
            // while isStale is taken from it.
            if (const auto record = endpoints ? endpoints->value(pin) : std::nullopt) {
                peer.hasUsableEndpoint = !record->endpoints.empty();
                peer.isStale = record->isStale;
            }
            peers.push_back(std::move(peer));
        }
        return peers;
    };
    deps.isConnected = [weak](const std::string& peer) {
        const auto model = weak.lock();
        return model && model->isConnected(peer);
    };
    deps.isWakeUnresponsive = [weak](const std::string& peer) {
        const auto model = weak.lock();
        return model && model->isWakeUnresponsive(peer);
    };
    deps.isSessionUnresponsive = [weak](const std::string& peer, uint64_t olderThanNanos) {
        const auto model = weak.lock();
        return model && model->sessionManager_ &&
               model->sessionManager_->isSessionUnresponsive(peer, olderThanNanos);
    };
    // One callback sends both signals, aboutToChange first. The locked pointer holds the model
    // until both are out, even if a listener drops the last other owner.
    deps.onChange = [weak] {
        if (const auto model = weak.lock()) {
            Q_EMIT model->aboutToChange();
            Q_EMIT model->publishedStateChanged();
        }
    };
    // This joins the two halves of waking: a token that becomes input ready here goes on to the
    // offline wake wiring, if that has been built.
    deps.onAttemptInputReady = [weak](const WakeAttemptToken& token) {
        if (const auto model = weak.lock())
            model->handleWakeAttemptInputReady(token);
    };
    wake_ = WakeWiring::make(std::move(deps));
}

// Builds the wiring for wakes begun at the seam of an offline Mac. pointer_ must be set first,
// because the last step dereferences it. wake_ is looked up at each call instead, so the closures
// follow stopWake() without being rebuilt.
void PairingViewModel::buildOfflineWake() {
    const std::weak_ptr<PairingViewModel> weak = weak_from_this();
    const std::shared_ptr<platform::DefaultsStore> defaults = defaults_;
    // Wraps two callables in one closure: while the model lives, answer gets it ahead of the
    // arguments, otherwise fallback gets the arguments alone. Both results meet in one conditional
    // expression, so they need a common type, which is why the fallbacks spell out their empty
    // vectors and optionals. The result is returned by value, so no reference into the model
    // outlives the lock.
    const auto withModel = [weak](auto answer, auto fallback) {
        return [weak, answer, fallback](auto&&... args) {
            const auto model = weak.lock();
            return model ? answer(*model, args...) : fallback(args...);
        };
    };
    const auto no = [](const std::string&) { return false; };
    OfflineWakeWiring::Dependencies deps;
    deps.defaults = defaults_;
    deps.timers = std::make_shared<SystemWakeTimerScheduler>(mainQueue_);
    // Captures the queue and not the model, so a step can still be queued after the model is gone.
    deps.hop = [queue = mainQueue_](std::function<void()> step) { queue->async(std::move(step)); };
    deps.localMachineID = MachineID(machineID_);
    deps.pairedPeers = withModel([](PairingViewModel& model) { return model.published_.pairedPeers; },
                                 [] { return std::vector<PinnedPeer>{}; });
    // A Mac without a status answers false: an empty optional equals neither of the two values.
    deps.isReadyOrRemote = withModel(
        [](PairingViewModel& model, const std::string& id) {
            const std::optional<PeerStatus> status = model.statusOf(id);
            return status == PeerStatus::inputReady || status == PeerStatus::remote;
        },
        no);
    deps.isInputReady = withModel(
        [](PairingViewModel& model, const std::string& id) { return model.isInputReady(id); }, no);
    deps.isOfflineForWake = withModel(
        [](PairingViewModel& model, const std::string& id) { return model.isOfflineForWake(id); }, no);
    deps.livePlacement = withModel([](PairingViewModel& model) { return model.composeLiveMeshPlacement(); },
                                   [] { return std::optional<LayoutPlacement>(); });
    deps.attachedDisplays = withModel(
        [](PairingViewModel& model) {
            return model.arrangementTopology_ ? model.arrangementTopology_->current().displays
                                              : std::vector<Display>{};
        },
        [] { return std::vector<Display>{}; });
    deps.wakeOnLANEnabled = [defaults] { return FerrovelSettings::wakeOnLANEnabled(*defaults); };
    // A model that is gone counts as paused, so the fallback is true here where the other
    // fallbacks are false or empty.
    deps.inputSharingPaused = withModel(
        [](PairingViewModel& model) { return model.published_.inputSharingPaused; }, [] { return true; });
    // A seam wake: none while paused, for a Mac no longer paired or without a coordinator; a wake
    // already running is joined, and only a new one tells the policy.
    deps.startWake = [weak](const std::string& peer) -> std::optional<OfflineWakeStart> {
        const auto model = weak.lock();
        if (!model || model->published_.inputSharingPaused || !model->wake_)
            return std::nullopt;
        const std::vector<PinnedPeer>& paired = model->published_.pairedPeers;
        const auto pin = std::find_if(paired.begin(), paired.end(),
                                      [&](const PinnedPeer& entry) { return entry.machineID == peer; });
        if (pin == paired.end())
            return std::nullopt;
        const std::shared_ptr<WakeCoordinator> coordinator = model->wake_->coordinator();
        // Must be asked before wake(): afterwards a new attempt could not be told from a joined
        // one. With no wake running the policy is fed and the result is {token, true}; with one
        // running the policy hears nothing and the result is {token, false}.
        const bool running = coordinator->isWaking(peer);
        const std::optional<WakeAttemptToken> token = coordinator->wake(*pin, WakeReason::offlineSeam);
        // No token means no attempt, so the policy is not told of one.
        if (!token)
            return std::nullopt;
        if (!running)
            model->feedWakePolicy(WakePolicyEvent::forPeer(WakePolicyEvent::Kind::manualWake, peer));
        return OfflineWakeStart{*token, !running};
    };
    deps.cancelWake = [weak](const WakeAttemptToken& token) {
        const auto model = weak.lock();
        if (!model || !model->wake_)
            return;
        // A token names one attempt and not just a peer. If the peer has since begun a newer
        // attempt, the old token is no longer current and the cancel does nothing, where ending by
        // peer ID alone would stop the newer one.
        const std::shared_ptr<WakeCoordinator> coordinator = model->wake_->coordinator();
        if (!coordinator->isCurrent(token))
            return;
        coordinator->endAttempt(token.peerID);
        coordinator->setState(WakeAttemptState::idle, token.peerID);
    };
    // The peer ID is unused: the driver needs only the point and the edge, translated to its own
    // type. The pause is checked again because it may have begun after the wake started.
    deps.armCross = [weak](const std::string&, Point at, OfflineWakeEdge edge) {
        const auto model = weak.lock();
        if (!model || model->published_.inputSharingPaused)
            return;
        if (const std::shared_ptr<EdgeCrossingDriver>& driver = model->pointer_->edgeDriver)
            driver->armCross(overlayEdge(edge), at);
    };
    deps.reconcileMeshEdges = [weak] {
        if (const auto model = weak.lock())
            model->reconcileMeshEdges();
    };
    offlineWake_ = OfflineWakeWiring::make(std::move(deps));
    // The observer comes from the wiring, so it can be installed only after make().
    // stopOfflineWake() takes it out again.
    if (const std::shared_ptr<EdgeCrossingDriver>& driver = pointer_->edgeDriver)
        driver->setOfflineWakeObserver(offlineWake_->driverObserver());
}

// Does nothing before buildOfflineWake() or after stopOfflineWake(), so callers need not know
// whether the wiring exists.
void PairingViewModel::refreshOfflineWakeSeams() {
    if (offlineWake_)
        offlineWake_->refresh();
}

void PairingViewModel::handleWakeAttemptInputReady(const WakeAttemptToken& token) {
    if (offlineWake_)
        offlineWake_->attemptInputReady(token);
}

// The driver loses its observer before the wiring is stopped and released, so a pointer event
// cannot reach a wiring that is going away. A second call returns at once, as the pointer is
// already empty.
void PairingViewModel::stopOfflineWake() {
    if (!offlineWake_)
        return;
    if (pointer_ && pointer_->edgeDriver)
        pointer_->edgeDriver->setOfflineWakeObserver(std::nullopt);
    offlineWake_->stop();
    offlineWake_.reset();
}

// Answers false while there is no reachability upkeep, so an unknown Mac is not taken for an
// unresponsive one.
bool PairingViewModel::isWakeUnresponsive(const std::string& peerMachineID) const {
    return reachability_ && reachability_->wakeUnresponsivePeers().count(peerMachineID) > 0;
}

// An event that arrives without a wiring is dropped and not kept for a later one; the next two
// methods do the same.
void PairingViewModel::feedWakePolicy(const WakePolicyEvent& event) {
    if (wake_)
        wake_->feed(event);
}

void PairingViewModel::openWakePolicyLaunchGate() {
    if (wake_)
        wake_->openLaunchGate();
}

void PairingViewModel::noteEdgeCrossWakeIntent(const std::string& peerMachineID) {
    if (wake_)
        wake_->noteEdgeCrossWakeIntent(peerMachineID);
}

// The wiring wants the whole pin and not just the ID, so the Mac is looked up among the paired
// ones first. An ID that is not paired, or a missing wiring, gives no token.
std::optional<WakeAttemptToken> PairingViewModel::wakePeer(const std::string& peerMachineID) {
    if (!wake_)
        return std::nullopt;
    for (const PinnedPeer& pin : published_.pairedPeers)
        if (pin.machineID == peerMachineID)
            return wake_->manualWake(pin);
    return std::nullopt;
}

// Answers false when no dial is made. An answer of true says that the queued task has run, not
// that a session came up.
void PairingViewModel::dialForWake(const std::string& peerID, std::function<void(bool)> completion) {
    // Only a Mac with no status, or one that is merely paired, is dialled for a wake.
    if (const std::optional<PeerStatus> status = statusOf(peerID); status && *status != PeerStatus::paired) {
        completion(false);
        return;
    }
    // The endpoints come from discovery alone, so a paired Mac that is not currently found cannot
    // be dialled.
    const std::optional<DiscoveredPeer> found = discoveredPeer(peerID);
    if (!found || !sessionManager_) {
        completion(false);
        return;
    }
    // The ID and both endpoints are copied into the task, since the locals are gone by the time it
    // may run. The session manager is tested again for the same reason: it may have been dropped
    // in between.
    mainActorTask<>([peerID, control = found->endpoint, direct = found->directEndpoint,
                     completion = std::move(completion)](PairingViewModel& model) {
        if (model.sessionManager_)
            model.sessionManager_->reconnectRediscovered(peerID, control, direct);
        completion(true);
    })();
}

// Brings the published switches into line with the stored ones. When neither differs it returns
// early, so a repeated notice has no effect.
void PairingViewModel::wakeSettingsChanged() {
    const bool wakeOnLAN = FerrovelSettings::wakeOnLANEnabled(*defaults_);
    const bool autoWake = FerrovelSettings::autoWakeEnabled(*defaults_);
    if (wakeOnLAN == published_.wakeOnLANEnabled && autoWake == published_.autoWakeEnabled)
        return;
    // Has to be worked out before the setters: once published_ holds the new value, the comparison
    // would always be false. If only auto wake changed, this is false, so endpoints are not
    // published again and the offline wiring is not reset, but the seams are refreshed and
    // settingsChanged(false) still runs.
    const bool wakeOnLANChanged = wakeOnLAN != published_.wakeOnLANEnabled;
    setWakeOnLANEnabled(wakeOnLAN);
    setAutoWakeEnabled(autoWake);
    if (wakeOnLANChanged && sessionManager_)
        sessionManager_->publishLocalWakeEndpoints();
    // Only switching off resets the offline wiring; switching on needs just the refresh below.
    if (wakeOnLANChanged && !wakeOnLAN && offlineWake_)
        offlineWake_->reset();
    refreshOfflineWakeSeams();
    if (wake_)
        wake_->settingsChanged(wakeOnLANChanged);
}

// After this the closures and methods that test wake_ find it empty: startWake and wakePeer() give
// no token, and policy events are dropped.
void PairingViewModel::stopWake() {
    if (wake_)
        wake_->stop();
    wake_.reset();
}

}  // namespace ferrovel
