/*
 * Turns the claims, releases and mouse-ups of drag gestures into changes of one committed record
 * plus a list of effects. The transitions are plain functions that take no lock; the authority
 * methods that move the boundary check host access, run one transition under stateMutex_, unlock,
 * then hand the list to the applier. A commit whose list fails locks again to drop the record.
 * claimControl and releaseControl stand apart: they go straight to the claimer and leave the
 * record alone.
 */
#include "FerrovelApp/DragGestureOwner/DragInputAuthority.h"

namespace ferrovel {

using Effect = DragInputAuthorityState::Effect;
using Effects = DragInputAuthorityState::Effects;

// ---- the transitions ----

Effects DragInputAuthorityState::claim(const MachineID& peer, Point entry, const DragSessionID& gestureID,
                                       uint64_t generation, bool afterRelease) {
    // Within one gesture generations must rise: after 3 was accepted, 2 or 3 answers nothing and 4
    // goes on. lastAccepted outlives a release or a failed claim, so a late repeat of an old hop
    // cannot bring the boundary back.
    if (lastAccepted && lastAccepted->sessionID == gestureID && lastAccepted->generation >= generation)
        return {};
    if (committed && committed->sessionID != gestureID)
        return {};
    // Copied before the record is overwritten, because the rest of the decision compares with the
    // old peer. mouseUpRouted carries over to the new generation, so a gesture whose mouse-up has
    // gone out does not send a second one after another hop.
    const auto previous = committed;
    lastAccepted = Accepted{gestureID, generation};
    committed = Committed{gestureID, peer, generation, previous && previous->mouseUpRouted};
    // The peer claim comes before setAuthoritativePeer because the applier skips the latter once a
    // claim in the list was refused.
    if (!previous)
        return {Effect::claimPeerControl(peer, entry), Effect::setAuthoritativePeer(peer, generation),
                Effect::of(Effect::Kind::enableSwallow), Effect::of(Effect::Kind::decoupleCursor),
                Effect::of(Effect::Kind::bridgeHeldModifiers)};
    // Same peer, newer hop: control is already held, so just the generation moves on.
    if (previous->peer == peer)
        return {Effect::setAuthoritativePeer(peer, generation)};
    Effects effects;
    // With afterRelease the old peer has been let go already, and a second release is left out.
    if (!afterRelease)
        effects.push_back(Effect::releasePeerControl(previous->peer));
    effects.push_back(Effect::claimPeerControl(peer, entry));
    effects.push_back(Effect::setAuthoritativePeer(peer, generation));
    return effects;
}

void DragInputAuthorityState::forgetFailedClaim(const DragSessionID& gestureID, uint64_t generation) {
    // The lock was free while the effects ran, so a newer claim may stand here by now. If
    // generation 4 failed but 5 is committed, 5 stays.
    if (committed && committed->sessionID == gestureID && committed->generation == generation)
        committed.reset();
}

Effects DragInputAuthorityState::releaseCommitted(const DragSessionID& gestureID, Point entry) {
    if (!committed || committed->sessionID != gestureID)
        return {};
    // Read before reset() destroys the record it comes from.
    const uint64_t generation = committed->generation;
    committed.reset();
    return {Effect::returnHomeAfterExactRelease(generation, entry)};
}

// Answers no release effect: the record goes, while the peer's control relationship is left as it
// is.
Effects DragInputAuthorityState::retire(const DragSessionID& gestureID) {
    if (!committed || committed->sessionID != gestureID)
        return {};
    auto effect = Effect::retireAsOrdinaryControl(committed->peer, committed->generation);
    committed.reset();
    return {std::move(effect)};
}

Effects DragInputAuthorityState::routeMouseUp(const DragSessionID& gestureID, uint64_t generation) {
    if (!committed || committed->sessionID != gestureID || committed->mouseUpRouted ||
        committed->generation != generation)
        return {};
    // Set when the decision is made, not when the effect succeeds, so a repeated call answers
    // nothing even if applying it failed.
    committed->mouseUpRouted = true;
    return {Effect::routeMouseUp(committed->peer, generation)};
}

// The caller passes no gesture, so the decision carries the ID that the applier needs. An empty
// list means nothing was held.
DragInputAuthorityState::Decision DragInputAuthorityState::abandon() {
    if (!committed)
        return {};
    Decision decision{
        committed->sessionID,
        {Effect::of(Effect::Kind::releaseBridgedHolds), Effect::releasePeerControl(committed->peer)}};
    committed.reset();
    return decision;
}

// ---- the authority ----

RemoteControlDragInputAuthority::RemoteControlDragInputAuthority(
    std::shared_ptr<DragInputEffectApplying> applier, std::shared_ptr<DragHostAccessProbe> hostAccess,
    std::shared_ptr<DragPeerControlClaiming> claimer)
    : applier_(std::move(applier)), hostAccess_(std::move(hostAccess)), claimer_(std::move(claimer)) {}

// Works on the gesture's peer control alone: a true answer commits no boundary, which takes a
// separate commitControl.
bool RemoteControlDragInputAuthority::claimControl(const MachineID& peer, Point entry,
                                                   const DragSessionID& gestureID) {
    if (!claimer_) {
        refuseWithoutClaimer(MissingClaimerRefusal::Verb::claim, peer, gestureID);
        return false;
    }
    return claimer_->claimForGesture(peer.raw, entry, gestureID);
}

void RemoteControlDragInputAuthority::releaseControl(const MachineID& peer, const DragSessionID& gestureID) {
    if (!claimer_) {
        refuseWithoutClaimer(MissingClaimerRefusal::Verb::release, peer, gestureID);
        return;
    }
    claimer_->releaseForGesture(peer.raw, gestureID);
}

// A snapshot: another thread may change the boundary as soon as the lock is released.
std::optional<DragSessionID> RemoteControlDragInputAuthority::committedGestureID() {
    std::lock_guard lock(stateMutex_);
    if (!state_.committed)
        return std::nullopt;
    return state_.committed->sessionID;
}

// The record is updated before the effects run, so state() can already show the new hop while the
// sink is still being driven. Applying happens outside the lock because the applier can call a
// failure callback, and one that asked this object for its state would deadlock on the
// non-recursive mutex.
void RemoteControlDragInputAuthority::commitControl(const MachineID& peer, Point entry,
                                                    const DragSessionID& gestureID, uint64_t generation,
                                                    bool afterRelease) {
    if (!authorized())
        return;
    Effects effects;
    {
        std::lock_guard lock(stateMutex_);
        effects = state_.claim(peer, entry, gestureID, generation, afterRelease);
    }
    // An empty list must return here too: it stands for a stale or foreign claim, which must not
    // clear the boundary in force.
    if (effects.empty() || applier_->apply(effects, gestureID))
        return;
    std::lock_guard lock(stateMutex_);
    state_.forgetFailedClaim(gestureID, generation);
}

// False covers failed host access, a gesture that holds nothing, and a list that could not be
// applied. In the last case the record is already cleared and is not restored.
bool RemoteControlDragInputAuthority::releaseCommittedDrag(const DragSessionID& gestureID, Point homeEntry) {
    if (!authorized())
        return false;
    Effects effects;
    {
        std::lock_guard lock(stateMutex_);
        effects = state_.releaseCommitted(gestureID, homeEntry);
    }
    if (effects.empty())
        return false;
    return applier_->apply(effects, gestureID);
}

// Reads and changes no committed state, so it needs no lock; the applier's answer is dropped.
void RemoteControlDragInputAuthority::returnOrdinaryControlHome(Point entry, const DragSessionID& gestureID) {
    if (!authorized())
        return;
    applier_->apply({Effect::returnOrdinaryControlHome(entry)}, gestureID);
}

void RemoteControlDragInputAuthority::retireControlAsOrdinary(const DragSessionID& gestureID) {
    if (!authorized())
        return;
    Effects effects;
    {
        std::lock_guard lock(stateMutex_);
        effects = state_.retire(gestureID);
    }
    if (!effects.empty())
        applier_->apply(effects, gestureID);
}

void RemoteControlDragInputAuthority::routeMouseUp(const DragSessionID& gestureID, uint64_t generation) {
    if (!authorized())
        return;
    Effects effects;
    {
        std::lock_guard lock(stateMutex_);
        effects = state_.routeMouseUp(gestureID, generation);
    }
    if (!effects.empty())
        applier_->apply(effects, gestureID);
}

void RemoteControlDragInputAuthority::abandonCommittedDrag() {
    if (!authorized())
        return;
    DragInputAuthorityState::Decision decision;
    {
        std::lock_guard lock(stateMutex_);
        decision = state_.abandon();
    }
    if (!decision.effects.empty())
        applier_->apply(decision.effects, decision.gestureID);
}

DragInputAuthorityState RemoteControlDragInputAuthority::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

std::vector<RemoteControlDragInputAuthority::MissingClaimerRefusal>
RemoteControlDragInputAuthority::missingClaimerRefusals() const {
    std::lock_guard lock(missingClaimerMutex_);
    return missingClaimer_;
}

// Refusal arrives as an exception and is turned into false. Callers ask before touching state_, so
// a refused operation leaves the record as it was.
bool RemoteControlDragInputAuthority::authorized() {
    try {
        hostAccess_->authorize(DragHostAccessProbe::Boundary::input);
        hostAccess_->authorize(DragHostAccessProbe::Boundary::cursor);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void RemoteControlDragInputAuthority::refuseWithoutClaimer(MissingClaimerRefusal::Verb verb,
                                                           const MachineID& peer,
                                                           const DragSessionID& gestureID) {
    {
        // A mutex of its own keeps these diagnostics independent of boundary decisions; it is
        // released before logging.
        std::lock_guard lock(missingClaimerMutex_);
        missingClaimer_.push_back({verb, peer, gestureID});
    }
    log_.error(
        "drag input authority: gesture {} refused — NO claimer wired, nothing reached the peer's control "
        "relationship; every hop of this gesture dies at the seam (peer={} gesture={}-{})",
        verb == MissingClaimerRefusal::Verb::claim ? "claim" : "release", peer.raw, gestureID.high,
        gestureID.low);
}

}  // namespace ferrovel
