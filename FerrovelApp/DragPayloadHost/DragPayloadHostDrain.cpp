// The drain after a delivered drop: windows that watch for movement until every lease is finished.
#include "FerrovelApp/DragPayloadHost/DragPayloadHost.h"

namespace ferrovel {

// Runs a gesture's deadlines and decides when its payload has drained after the terminal outcome.
// A fired deadline either closes a drain window or refuses a provider request that took too long.
// A window in which something moved is followed by another; silent ones are counted until the
// leases are gone or the limit is reached. Each way out goes through finishDrain, which is told
// whether the payload counts as delivered.
void DragPayloadHost::deadlineFired(uint64_t token, const DeadlineKind& kind) {
    const auto found = deadlineTokens_.find(kind);
    // Only the token on record for this kind counts: a firing whose entry is gone or holds another
    // token does nothing.
    if (found == deadlineTokens_.end() || found->second != token)
        return;
    deadlineTokens_.erase(found);
    if (kind.isDrain) {
        drainWindow(kind.gestureID);
        return;
    }
    auto* s = session(kind.gestureID);
    if (!s)
        return;
    const auto lease = s->leases.find(kind.key);
    if (lease == s->leases.end())
        return;
    // Copied, since finishing the request may remove the lease they come from.
    const auto request = lease->second.request;
    const auto peer = lease->second.peer;
    releaseStoreLease(kind.gestureID);
    refuse(request, peer);
    finishServedRequest(kind.gestureID, kind.key);
}

void DragPayloadHost::noteDrainActivity(const DragSessionID& gestureID) {
    if (auto* s = session(gestureID))
        s->silentDrainRounds = 0;
}

// Ends the drain without waiting for the window, once the outcome is known and no lease is left.
// Only a drop that ended as a copy counts as delivered.
void DragPayloadHost::checkDrainDone(const DragSessionID& gestureID) {
    auto* s = session(gestureID);
    if (!s || !s->terminal || !s->leases.empty())
        return;
    const auto* dropped = std::get_if<DragGestureOutcome::Dropped>(&s->terminal->value);
    finishDrain(gestureID, dropped && dropped->operation == DragOperation::copy);
}

// Adds bytes moved to inbound ticks. The sum is no byte count; drainWindow only asks whether it
// changed.
uint64_t DragPayloadHost::movementOf(const DragSessionID& gestureID) {
    uint64_t movement = 0;
    {
        std::lock_guard lock(bytesMovedLock_);
        if (const auto found = bytesMoved_.find(gestureID); found != bytesMoved_.end())
            movement = found->second;
    }
    if (const auto* s = session(gestureID); s && s->representations)
        movement += s->representations->registry()->inboundTicks();
    return movement;
}

void DragPayloadHost::drainWindow(const DragSessionID& gestureID) {
    auto* s = session(gestureID);
    if (!s || !s->terminal)
        return;
    const uint64_t movement = movementOf(gestureID);
    if (movement != s->lastDrainBytesMoved) {
        s->lastDrainBytesMoved = movement;
        s->silentDrainRounds = 0;
        armDeadline(DeadlineKind::drain(gestureID), drainWindowNanos);
        return;
    }
    // With a lease open and nothing moving, 15 windows of 2 s end the drain after about 30 s as
    // undelivered. With no lease left, the first silent window normally ends it as delivered.
    s->silentDrainRounds += 1;
    if (s->silentDrainRounds >= drainGiveUpWindows) {
        trace("promise drain gave up after " + std::to_string(s->silentDrainRounds) + " silent windows; ending it");
        finishDrain(gestureID, false);
    } else if (!s->leases.empty()) {
        armDeadline(DeadlineKind::drain(gestureID), drainWindowNanos);
    } else {
        finishDrain(gestureID, true);
    }
}

}  // namespace ferrovel
