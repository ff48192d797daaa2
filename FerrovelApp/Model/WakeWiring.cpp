/*
 * Runs events through the wake policy and turns the effects it returns into wake attempts or a
 * single timer that later feeds a tick back in. Events enter through feed, which handles one at a
 * time and queues those raised meanwhile. Manual wakes and edge crossings start their attempt on
 * the coordinator directly and tell the policy afterwards. Timer callbacks hold the wiring weakly,
 * so one that fires late does nothing once it is gone. After stop no further event is handled.
 */
#include "FerrovelApp/Model/WakeWiring.h"

#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Power/WakePacketSender.h"

namespace ferrovel {

namespace {

using Kind = WakePolicyEvent::Kind;

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::peerSessionChanged:
            return "peerSessionChanged";
        case Kind::peerBecameUnresponsive:
            return "peerBecameUnresponsive";
        case Kind::peerBecameResponsive:
            return "peerBecameResponsive";
        case Kind::peerSessionForgotten:
            return "peerSessionForgotten";
        case Kind::selfInitiatedTeardown:
            return "selfInitiatedTeardown";
        case Kind::peerAnnouncedQuit:
            return "peerAnnouncedQuit";
        case Kind::manualWake:
            return "manualWake";
        case Kind::edgeCrossWakeIntent:
            return "edgeCrossWakeIntent";
        case Kind::burstReachedNoInterface:
            return "burstReachedNoInterface";
        case Kind::systemResumed:
            return "systemResumed";
        case Kind::networkPathSatisfied:
            return "networkPathSatisfied";
        case Kind::appLaunched:
            return "appLaunched";
        case Kind::localActivity:
            return "localActivity";
        case Kind::settingsChanged:
            return "settingsChanged";
        case Kind::tick:
            return "tick";
    }
    return "unknown";
}

bool concernsPeer(Kind kind) {
    // Relies on the enum's numeric order: a kind that carries a peer must not come after
    // burstReachedNoInterface, or describe leaves its machine ID out.
    return static_cast<uint8_t>(kind) <= static_cast<uint8_t>(Kind::burstReachedNoInterface);
}

}  // namespace

std::string WakeWiring::describe(const WakePolicyEvent& event) {
    if (event.kind == Kind::peerSessionChanged)
        return fmt::format("{}({}, hasSession={})", kindName(event.kind), event.peerID, event.hasSession);
    if (concernsPeer(event.kind))
        return fmt::format("{}({})", kindName(event.kind), event.peerID);
    return kindName(event.kind);
}

std::shared_ptr<WakeWiring> WakeWiring::make(Dependencies dependencies) {
    std::shared_ptr<WakeWiring> wiring(new WakeWiring(std::move(dependencies)));
    // Separate from the constructor because weak_from_this gives an empty pointer until a
    // shared_ptr owns the object.
    wiring->build();
    return wiring;
}

WakeWiring::WakeWiring(Dependencies dependencies) : deps_(std::move(dependencies)) {}

WakeWiring::~WakeWiring() {
    stop();
}

void WakeWiring::build() {
    const std::weak_ptr<WakeWiring> weak = weak_from_this();
    coordinator_ = WakeCoordinator::make({deps_.wakeOnLANEnabled, deps_.endpoints,
                                          WakeCoordinator::sendingThrough(deps_.sender, deps_.mainQueue),
                                          deps_.dial, deps_.nowNanos, deps_.timers});
    coordinator_->onChange = deps_.onChange;
    coordinator_->onAttemptInputReady = deps_.onAttemptInputReady;
    // Captured weakly because the wiring owns the coordinator; a strong pointer would form a cycle
    // that only an explicit stop could break.
    coordinator_->onBurstReachedNoInterface = [weak](const WakeAttemptToken& token) {
        if (const auto self = weak.lock())
            self->feed(WakePolicyEvent::forPeer(Kind::burstReachedNoInterface, token.peerID));
    };
    // The policy sees one switch, on only while both settings are on and looked up each time it
    // asks.
    policy_ = std::make_unique<WakePolicy>(
        [wol = deps_.wakeOnLANEnabled, automatic = deps_.autoWakeEnabled] { return wol() && automatic(); },
        deps_.policyPeers, deps_.nowNanos);
}

void WakeWiring::feed(const WakePolicyEvent& event) {
    if (!policy_ || stopped_)
        return;
    // The launch gate drops these, unqueued, until it opens.
    if (!launchGateOpen_ && (event.kind == Kind::networkPathSatisfied || event.kind == Kind::appLaunched))
        return;
    if (feeding_) {
        // An effect led back here: the event waits for the running feed, so the policy sees every
        // session change in the order it happened.
        if (pending_.size() >= pendingEventLimit) {
            DebugTrace::log("wake",
                            [&] { return "policy queue full, dropped event=" + describe(pending_.front()); });
            pending_.pop_front();
        }
        pending_.push_back(event);
        return;
    }
    // Stays set while the queue drains, so events raised by a queued event's effects join the end
    // of the queue instead of recursing into the policy.
    feeding_ = true;
    carryOut(event);
    // An effect may lead to stop, which releases the policy that carryOut needs, so the flag is
    // tested again before each event.
    while (!pending_.empty() && !stopped_) {
        const WakePolicyEvent next = std::move(pending_.front());
        pending_.pop_front();
        carryOut(next);
    }
    feeding_ = false;
}

void WakeWiring::carryOut(const WakePolicyEvent& event) {
    // Held in a local vector, so the loop can still reach its stopped_ check after an effect has
    // released the policy.
    const std::vector<WakePolicyEffect> effects = policy_->handle(event);
    for (const WakePolicyEffect& effect : effects) {
        if (stopped_)
            return;
        if (const std::string* peerID = effect.wakePeerID()) {
            // Fetched anew for each wake, since an earlier effect may have changed the pairing.
            const std::vector<PinnedPeer> paired =
                deps_.pairedPeers ? deps_.pairedPeers() : std::vector<PinnedPeer>{};
            const auto pin = std::find_if(paired.begin(), paired.end(),
                                          [&](const PinnedPeer& peer) { return peer.machineID == *peerID; });
            // A wake for a Mac no longer paired is ignored.
            if (pin == paired.end())
                continue;
            DebugTrace::log("wake", [&] { return "policy peer=" + *peerID + " event=" + describe(event); });
            coordinator_->wake(*pin, WakeReason::autoPolicy);
        } else if (const auto* schedule = std::get_if<WakePolicyEffect::ScheduleTick>(&effect.value)) {
            // One tick at most is pending: a new schedule replaces the earlier one.
            if (tick_)
                tick_->cancel();
            const std::weak_ptr<WakeWiring> weak = weak_from_this();
            // The policy counts in nanoseconds and the timer in seconds: 1'500'000'000 becomes
            // 1.5.
            tick_ = deps_.timers->schedule(static_cast<double>(schedule->afterNanos) / 1e9, [weak] {
                if (const auto self = weak.lock()) {
                    // Cleared before the feed, because the policy may answer this tick by
                    // scheduling the next one, and a later reset would discard it.
                    self->tick_.reset();
                    self->feed(WakePolicyEvent::general(Kind::tick));
                }
            });
        } else {
            // An effect that is neither a wake nor a schedule cancels the pending tick.
            if (tick_)
                tick_->cancel();
            tick_.reset();
        }
    }
}

void WakeWiring::armLaunchGate() {
    // Both gate members are tested because opening the gate clears the timer; without the flag it
    // could be armed a second time.
    if (launchGate_ || launchGateOpen_ || stopped_)
        return;
    const std::weak_ptr<WakeWiring> weak = weak_from_this();
    launchGate_ = deps_.timers->schedule(launchGateSeconds, [weak] {
        if (const auto self = weak.lock())
            self->openLaunchGate();
    });
}

void WakeWiring::openLaunchGate() {
    if (launchGateOpen_)
        return;
    // Must be set before the feed below, which drops appLaunched while the gate is closed.
    launchGateOpen_ = true;
    if (launchGate_)
        launchGate_->cancel();
    launchGate_.reset();
    feed(WakePolicyEvent::general(Kind::appLaunched));
}

void WakeWiring::noteEdgeCrossWakeIntent(const std::string& peerMachineID) {
    if (stopped_ || !deps_.wakeOnLANEnabled() || !deps_.isConnected(peerMachineID) ||
        !deps_.isWakeUnresponsive(peerMachineID))
        return;
    const std::vector<PinnedPeer> paired = deps_.pairedPeers();
    const auto pin = std::find_if(paired.begin(), paired.end(),
                                  [&](const PinnedPeer& peer) { return peer.machineID == peerMachineID; });
    if (pin != paired.end())
        coordinator_->wake(*pin, WakeReason::edgeCross);
    // Needs a longer silence than the attempt above: with a session quiet for 5 seconds the peer
    // is woken but the policy hears nothing, while at 9 seconds it is told too.
    if (deps_.isSessionUnresponsive(peerMachineID, edgeCrossSilenceNanos))
        feed(WakePolicyEvent::forPeer(Kind::edgeCrossWakeIntent, peerMachineID));
}

std::optional<WakeAttemptToken> WakeWiring::manualWake(const PinnedPeer& peer) {
    if (stopped_)
        return std::nullopt;
    // Read before the wake call, after which a new attempt could not be told from one already
    // running. Asking again during an attempt therefore doesn't feed the policy twice.
    const bool running = coordinator_->isWaking(peer.machineID);
    std::optional<WakeAttemptToken> token = coordinator_->wake(peer, WakeReason::manual);
    if (token && !running)
        feed(WakePolicyEvent::forPeer(Kind::manualWake, peer.machineID));
    return token;
}

void WakeWiring::settingsChanged(bool wakeOnLANChanged) {
    if (stopped_)
        return;
    // Turning off automatic waking alone leaves running attempts in place here; the policy is told
    // of the change in either case.
    if (wakeOnLANChanged && !deps_.wakeOnLANEnabled())
        coordinator_->cancelAll();
    feed(WakePolicyEvent::general(Kind::settingsChanged));
}

void WakeWiring::stop() {
    if (stopped_)
        return;
    // Set first, so that anything the teardown below calls back into finds feed returning early.
    stopped_ = true;
    pending_.clear();
    if (launchGate_)
        launchGate_->cancel();
    launchGate_.reset();
    if (tick_)
        tick_->cancel();
    tick_.reset();
    policy_.reset();
    if (coordinator_) {
        // coordinator() shares ownership, so the object may outlive the reset below. The hooks are
        // cleared before cancelAll so that ending the attempts can't call back into the model.
        coordinator_->onChange = nullptr;
        coordinator_->onAttemptInputReady = nullptr;
        coordinator_->onBurstReachedNoInterface = nullptr;
        // Its deadlines end here, also while a view still holds it.
        coordinator_->cancelAll();
    }
    // Its deadlines are cancelled as it goes.
    coordinator_.reset();
}

}  // namespace ferrovel
