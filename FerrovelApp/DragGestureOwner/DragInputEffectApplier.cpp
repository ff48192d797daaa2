/*
 * Carries effect lists out and passes peer control requests on to the manager. The applier walks a
 * list in order, notes what went wrong in flags, and decides after the last effect whether to roll
 * back, so a refusal midway does not stop later effects. Claims and releases in the list go
 * through the claimer interface; boundary steps go to the sink. The claimer packs each call into a
 * Verb for a single callback, and overManager builds the callback that reaches the manager.
 */
#include "FerrovelApp/DragGestureOwner/DragInputAuthority.h"
#include "FerrovelNet/Manager/ManagerControlRequests.h"

namespace ferrovel {

// ---- the applier ----

RemoteControlSinkDragEffectApplier::RemoteControlSinkDragEffectApplier(
    std::shared_ptr<DragBoundaryRealizing> sink, std::shared_ptr<DragPeerControlClaiming> peerControl)
    : sink_(std::move(sink)), peerControl_(std::move(peerControl)) {}

void RemoteControlSinkDragEffectApplier::setOnClaimFailure(std::function<void(const DragSessionID&)> f) {
    // apply() may read the callback on another thread, so both sides take this mutex.
    std::lock_guard lock(claimFailureMutex_);
    claimFailure_ = std::move(f);
}

// Two outcomes answer false. A refused claim or a boundary mismatch is rolled back and reported to
// the callback; a refused ordinary return is just answered. Example: a first claim at generation 1
// is refused, so the commit is skipped, the sink is settled at 1, no release follows as no token
// was live, and commitControl then forgets the record.
bool RemoteControlSinkDragEffectApplier::apply(const DragInputAuthorityState::Effects& effects,
                                               const DragSessionID& gestureID) {
    using Kind = DragInputAuthorityState::Effect::Kind;
    if (effects.empty())
        return true;
    // Sampled before the first effect, since the effects below can set or clear the token.
    const bool tokenWasLive = sink_->dragAuthority().has_value();
    bool refused = false;
    bool mismatched = false;
    bool ordinaryReturnRefused = false;
    uint64_t lastGeneration = 0;
    // Reads the token back from the sink: both gesture and generation must match, so a token left
    // from an earlier hop does not count.
    const auto holdsExactly = [&](uint64_t generation) {
        const auto token = sink_->dragAuthority();
        return token && token->sessionID == gestureID && token->generation == generation;
    };
    for (const auto& effect : effects) {
        switch (effect.kind) {
            case Kind::setAuthoritativePeer:
                // Recorded even when the commit is skipped, because the rollback settles the
                // boundary at this generation. A list without this effect leaves it at 0.
                lastGeneration = effect.generation;
                // A peer that refused control must not become the one driven. This relies on the
                // claim standing earlier in the list.
                if (refused)
                    break;
                sink_->commitDragAuthority(gestureID, effect.peer.raw, effect.generation);
                if (!holdsExactly(effect.generation))
                    mismatched = true;
                break;
            case Kind::claimPeerControl:
                if (!peerControl_->claim(effect.peer.raw, effect.entry)) {
                    log_.error(
                        "drag input authority: peer control claim refused — boundary NOT engaged, cancelling "
                        "the "
                        "handoff");
                    refused = true;
                }
                break;
            // The answer is ignored: a release that reports false does not roll the list back.
            case Kind::releasePeerControl:
                (void)peerControl_->releaseKeepingBulkTransfers(effect.peer.raw);
                break;
            case Kind::returnPeerPointer:
                (void)peerControl_->returnPointerHomeKeepingBulkTransfers(effect.peer.raw);
                break;
            case Kind::routeMouseUp:
                sink_->routeDragMouseUp(gestureID, effect.generation);
                break;
            case Kind::retireAsOrdinaryControl:
                // False means the sink did not clear this exact gesture and generation, which
                // counts as a mismatch.
                if (!sink_->clearDragAuthority(gestureID, effect.generation))
                    mismatched = true;
                break;
            case Kind::returnHomeAfterExactRelease:
                // Another boundary's token stays, and so does the input it drives.
                if (!sink_->clearDragAuthority(gestureID, effect.generation) ||
                    !sink_->returnHome(true, ReturnWarp::toPoint(effect.entry), false))
                    mismatched = true;
                break;
            case Kind::returnOrdinaryControlHome:
                // Kept apart from mismatched because an ordinary crossing holds no drag boundary
                // that would need rolling back.
                if (!sink_->returnOrdinaryControlHome(effect.entry))
                    ordinaryReturnRefused = true;
                break;
            case Kind::releaseBridgedHolds:
                // Goes by gesture alone, with no generation to match.
                sink_->releaseDragAuthority(gestureID);
                break;
            // Logged without setting a flag, so these kinds do not make the list fail.
            case Kind::synthesizeLeftMouseUp:
            case Kind::synthesizeLeftMouseDown:
                log_.error(
                    "drag input authority: ordinary-crossing button reconciliation reached the DnD applier — "
                    "ignored");
                break;
            case Kind::enableSwallow:  // the sink's commit engages capture, swallowing and decoupling itself
            case Kind::decoupleCursor:
            case Kind::bridgeHeldModifiers:
            case Kind::disableSwallow:
            case Kind::recoupleCursor:
            case Kind::cancelRouting:
                break;
        }
    }
    if (!refused && !mismatched)
        return !ordinaryReturnRefused;

    // Rollback: the sink settles the attempted generation first, then a token that was live before
    // the list is released as well. If generation 3 was live and the claim for 4 is refused, the
    // settle names 4 and the release follows.
    sink_->settleDragBoundary(gestureID, lastGeneration);
    if (tokenWasLive)
        sink_->releaseDragAuthority(gestureID);
    std::function<void(const DragSessionID&)> onClaimFailure;
    {
        std::lock_guard lock(claimFailureMutex_);
        // Copied so that the call runs unlocked; a callback that replaces itself through
        // setOnClaimFailure would otherwise deadlock.
        onClaimFailure = claimFailure_;
    }
    if (onClaimFailure)
        onClaimFailure(gestureID);
    return false;
}

// ---- the claimer ----

PeerSessionDragPeerControl::PeerSessionDragPeerControl(Perform perform) : perform_(std::move(perform)) {}

// The weak pointer keeps the callback from extending the manager's life, while the lock() result
// holds it alive for the length of one verb.
PeerSessionDragPeerControl::Perform PeerSessionDragPeerControl::overManager(
    std::weak_ptr<ManagerControlRequests> manager) {
    return [manager = std::move(manager)](const Verb& verb) {
        const auto live = manager.lock();
        switch (verb.kind) {
            case Verb::Kind::claim:
                return live && live->claimDragControl(verb.peer, verb.entry);
            case Verb::Kind::releaseKeepingBulkTransfers:
                // The manager's release returns nothing used here, so true does not prove that the
                // peer was let go.
                if (live)
                    live->releaseDragControlKeepingBulkTransfers(verb.peer);
                return true;
            case Verb::Kind::returnPointerHomeKeepingBulkTransfers:
                if (live)
                    live->returnDragPointerHomeKeepingBulkTransfers(verb.peer);
                return true;
            case Verb::Kind::claimForGesture:
                // The gesture ID travels as the origin, and the matching release below passes the
                // same origin. The plain claim above carries none.
                return live && live->claimControl(verb.peer, verb.entry,
                                                  ControlFeedOrigin::dragGesture(verb.gestureID));
            case Verb::Kind::releaseForGesture:
                if (live)
                    live->releaseControl(verb.peer, ControlFeedOrigin::dragGesture(verb.gestureID));
                return true;
        }
        // Reached just for a kind outside the enumerators, since each case returns.
        return false;
    };
}

// Fields a verb does not use are left default-constructed. perform_ must hold a callable, as
// calling an empty std::function throws.
bool PeerSessionDragPeerControl::claim(const std::string& peer, Point entry) {
    return perform_({Verb::Kind::claim, peer, entry, {}});
}

bool PeerSessionDragPeerControl::releaseKeepingBulkTransfers(const std::string& peer) {
    return perform_({Verb::Kind::releaseKeepingBulkTransfers, peer, {}, {}});
}

bool PeerSessionDragPeerControl::returnPointerHomeKeepingBulkTransfers(const std::string& peer) {
    return perform_({Verb::Kind::returnPointerHomeKeepingBulkTransfers, peer, {}, {}});
}

bool PeerSessionDragPeerControl::claimForGesture(const std::string& peer, Point entry,
                                                 const DragSessionID& gestureID) {
    return perform_({Verb::Kind::claimForGesture, peer, entry, gestureID});
}

bool PeerSessionDragPeerControl::releaseForGesture(const std::string& peer, const DragSessionID& gestureID) {
    return perform_({Verb::Kind::releaseForGesture, peer, {}, gestureID});
}

}  // namespace ferrovel
