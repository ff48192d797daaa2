/*
 * Keeps one payload session per drag gesture and takes it from its terminal outcome through the
 * drain to its removal. A delivered drop leaves the session open for a drain window so its data
 * can still be served; any other outcome drains it at once. Draining stops deadlines and
 * transfers, dismisses the seam and releases the vault, but the session entry stays until it is
 * forgotten. Flags on the session make the teardown steps run once, so draining and forgetting can
 * follow each other. Work posted to the main queue holds the host weakly and does nothing once the
 * host is gone.
 */
#include "FerrovelApp/DragPayloadHost/DragPayloadHost.h"

#include <stdexcept>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

const char* DragPayloadHost::DeliveryError::what() const noexcept {
    switch (kind_) {
        case Kind::missingDigest:
            return "missingDigest";
        case Kind::missingLocalRepresentationSession:
            return "missingLocalRepresentationSession";
        case Kind::noTransferIDAvailable:
            return "noTransferIDAvailable";
    }
    return "deliveryError";
}

std::shared_ptr<DragPayloadHost> DragPayloadHost::make(Parts parts) {
    if (!parts.clock || !parts.ids || !parts.capture || !parts.proxyFactory || !parts.vault || !parts.transport ||
        !parts.bulk || !parts.scheduler || !parts.progress || !parts.queues)
        throw std::invalid_argument("DragPayloadHost: a part is missing");
    // The first sweep is posted here and not in the constructor, because a weak reference to the
    // host can be had only once a shared pointer owns it.
    auto host = std::make_shared<DragPayloadHost>(std::move(parts));
    const uint64_t now = host->parts_.clock->nowNanos();
    // Clamped at zero because the subtraction is unsigned: a clock reading below the idle span
    // would otherwise wrap to a huge cutoff and make every session look idle.
    const uint64_t cutoff = now > startupSweepIdleNanos ? now - startupSweepIdleNanos : 0;
    const uint64_t work = host->beginWork();
    host->main_->async([weak = host->weak(), cutoff, work] {
        if (const auto self = weak.lock()) {
            self->sweepVault(cutoff);
            self->finishWork(work);
        }
    });
    return host;
}

DragPayloadHost::DragPayloadHost(Parts parts) : parts_(std::move(parts)), main_(parts_.queues->mainQueue()) {}

void DragPayloadHost::trace(const std::string& message) { DebugTrace::log(traceCategory, message); }

// On the main thread the body runs before this returns; from elsewhere it is queued and runs
// later, or not at all if the host has gone. Callers cannot count on either timing.
void DragPayloadHost::onMain(std::function<void(DragPayloadHost&)> body) {
    if (parts_.queues->isMainThread()) {
        body(*this);
        return;
    }
    main_->async([weak = weak(), body = std::move(body)] {
        if (const auto self = weak.lock())
            body(*self);
    });
}

DragPayloadHost::PayloadSession* DragPayloadHost::session(const DragSessionID& gestureID) {
    const auto found = sessions_.find(gestureID);
    return found == sessions_.end() ? nullptr : &found->second;
}

DragPayloadHost::PayloadSession& DragPayloadHost::sessionOrNew(const DragSessionID& gestureID,
                                                               const DragManifest& manifest) {
    auto [it, inserted] = sessions_.try_emplace(gestureID);
    // The manifest is stored only when the session is created; a later call with a different one
    // gets the existing session unchanged.
    if (inserted) {
        it->second.gestureID = gestureID;
        it->second.manifest = manifest;
    }
    return it->second;
}

std::optional<DragPayloadHosting::GhostSession> DragPayloadHost::ghostSession(const DragSessionID& gestureID) const {
    const auto found = sessions_.find(gestureID);
    if (found == sessions_.end())
        return std::nullopt;
    const auto& s = found->second;
    return GhostSession{s.proxy != nullptr, s.hostGeneration, s.acceptedDrop, s.has(Role::host)};
}

void DragPayloadHost::noteCarriedBack() {
    if (parts_.carryBack)
        parts_.carryBack->noteCarriedBack();
}

void DragPayloadHost::noteDropAccepted(const DragSessionID& gestureID) { parts_.proxyFactory->noteDropAccepted(gestureID); }

void DragPayloadHost::noteDropAbandoned(const DragSessionID& gestureID) {
    parts_.proxyFactory->noteDropAbandoned(gestureID);
}

void DragPayloadHost::sweepVault(uint64_t idleBeforeNanos) {
    // Sweeping is an optional ability of the vault; one that does not offer it is left alone.
    if (const auto sweeping = std::dynamic_pointer_cast<DragPayloadSweeping>(parts_.vault))
        sweeping->sweep(idleBeforeNanos);
}

// MARK: - Tracked work and deadlines

uint64_t DragPayloadHost::beginWork() {
    const uint64_t id = nextWorkID_++;
    inflightWork_.insert(id);
    return id;
}

void DragPayloadHost::finishWork(uint64_t id) { inflightWork_.erase(id); }

// At most one deadline exists per kind, so arming again replaces the earlier one and restarts its
// time.
void DragPayloadHost::armDeadline(const DeadlineKind& kind, uint64_t afterNanos) {
    cancelDeadline(kind);
    const uint64_t token = parts_.scheduler->nextToken();
    deadlineTokens_[kind] = token;
    // The callback hops to the main queue, so it may already be queued there when its deadline is
    // cancelled. It carries its token because by then deadlineTokens_ holds another token for the
    // kind, or none.
    parts_.scheduler->schedule(token, afterNanos, [weak = weak(), main = main_, token, kind] {
        main->async([weak, token, kind] {
            if (const auto self = weak.lock())
                self->deadlineFired(token, kind);
        });
    });
}

void DragPayloadHost::cancelDeadline(const DeadlineKind& kind) {
    const auto found = deadlineTokens_.find(kind);
    if (found == deadlineTokens_.end())
        return;
    const uint64_t token = found->second;
    deadlineTokens_.erase(found);
    parts_.scheduler->cancel(token);
}

// Tokens are collected first and cancelled after the walk, so the scheduler is not called while
// the map is being iterated.
void DragPayloadHost::cancelDeadlines(const DragSessionID& gestureID) {
    std::vector<uint64_t> tokens;
    for (auto it = deadlineTokens_.begin(); it != deadlineTokens_.end();) {
        if (it->first.gestureID == gestureID) {
            tokens.push_back(it->second);
            it = deadlineTokens_.erase(it);
        } else {
            ++it;
        }
    }
    for (const uint64_t token : tokens)
        parts_.scheduler->cancel(token);
}

// MARK: - Terminal outcomes and the end of a session

namespace {
// Only a drop that ended as a copy counts; a drop with another operation is treated like a
// cancelled drag and gets no drain window.
bool isDeliveredDrop(const DragGestureOutcome& outcome) {
    const auto* dropped = std::get_if<DragGestureOutcome::Dropped>(&outcome.value);
    return dropped && dropped->operation == DragOperation::copy;
}
}  // namespace

void DragPayloadHost::finishHost(const DragSessionID& gestureID, const DragGestureOutcome& outcome) {
    finish(gestureID, outcome, Role::host);
}

void DragPayloadHost::finishSource(const DragSessionID& gestureID, const DragGestureOutcome& outcome) {
    finish(gestureID, outcome, Role::source);
}

void DragPayloadHost::finish(const DragSessionID& gestureID, const DragGestureOutcome& outcome, Role role) {
    auto* s = session(gestureID);
    if (!s) {
        // The set remembers the gesture, so a second terminal, say from the other role, does not
        // report the drain again. Calling forget clears that memory.
        if (drainReportedWithoutPayload_.insert(gestureID).second) {
            trace("terminal for a gesture with no payload here — the drain is already finished");
            if (onDrainFinished_)
                onDrainFinished_(gestureID);
        }
        return;
    }
    s->role.insert(role);
    s->terminal = outcome;
    s->parkedRequests.clear();
    if (!isDeliveredDrop(outcome)) {
        finishDrain(gestureID, false);
        return;
    }
    // Only the host role reports the landing to the proxy factory and the carry-back; a source
    // terminal just opens the window.
    if (role == Role::host) {
        s->acceptedDrop = true;
        parts_.proxyFactory->noteDropAccepted(gestureID);
        if (parts_.carryBack)
            parts_.carryBack->noteDropLanded();
    }
    // If both roles report a delivered drop, the second restarts the window instead of adding
    // another.
    armDeadline(DeadlineKind::drain(gestureID), drainWindowNanos);
}

void DragPayloadHost::finishDrain(const DragSessionID& gestureID, bool delivered) {
    auto* s = session(gestureID);
    if (!s || s->drainReported)
        return;
    // Set before any teardown, so a call that comes back here during the steps below returns at
    // once.
    s->drainReported = true;
    cancelDeadlines(gestureID);
    cancelTransfers(*s);
    dismissSeam(*s);
    releaseVault(gestureID, delivered);
    detachRepresentations(gestureID, true);
    // The session is looked up again because the calls above may have changed the table; the old
    // pointer is not relied on.
    if ((s = session(gestureID))) {
        s->proxy.reset();
        s->hostGeneration.reset();
        s->pendingSeamEntry.reset();
        s->parkedRequests.clear();
    }
    noteCrossedDropEnd(gestureID);
    publishGhostHosting();
    if (onDrainFinished_)
        onDrainFinished_(gestureID);
}

void DragPayloadHost::dismissSeam(PayloadSession& s) {
    if (s.seamDismissed)
        return;
    s.seamDismissed = true;
    // Errors from the capture are swallowed so that the rest of the teardown, such as releasing
    // the vault, still runs.
    try {
        parts_.capture->cancel(s.gestureID);
    } catch (...) {
    }
}

void DragPayloadHost::releaseVault(const DragSessionID& gestureID, bool delivered) {
    auto* s = session(gestureID);
    // A session that never engaged the vault has nothing to release, and the flag keeps a drain
    // followed by a forget from releasing twice.
    if (!s || !s->vaultEngaged || s->vaultReleased)
        return;
    s->vaultReleased = true;
    const uint64_t work = beginWork();
    // The result is ignored: the tracked work ends on failure as well as on success, or it would
    // stay in flight for good.
    auto done = [weak = weak(), work](std::exception_ptr) {
        if (const auto self = weak.lock())
            self->finishWork(work);
    };
    if (delivered)
        parts_.vault->dropSession(gestureID, main_, done);
    else
        parts_.vault->endSession(gestureID, main_, done);
}

void DragPayloadHost::cancelTransfers(PayloadSession& s) {
    // The table is emptied before the first cancel, so a completion that comes back during the
    // loop finds no transfer left to cancel again.
    const auto transfers = std::exchange(s.inflightTransfers, {});
    for (const auto& [transferID, peer] : transfers) {
        const uint64_t work = beginWork();
        parts_.bulk->cancel(transferID, peer.raw);
        finishWork(work);
    }
}

void DragPayloadHost::cancelServing(const DragSessionID& gestureID) {
    auto* s = session(gestureID);
    if (!s)
        return;
    trace("serving cancelled by the user");
    // Set before the parked requests are refused, so code reached from those refusals already sees
    // the session as cancelled.
    s->servingCancelled = true;
    const auto parked = std::exchange(s->parkedRequests, {});
    for (const auto& [request, peer] : parked)
        refuse(request, peer);
    // Each send ends canceled: its request is refused to the peer and finished here.
    if ((s = session(gestureID)))
        cancelTransfers(*s);
}

void DragPayloadHost::forget(const DragSessionID& gestureID) {
    drainReportedWithoutPayload_.erase(gestureID);
    forgetOne(gestureID);
}

void DragPayloadHost::retireAll() {
    std::vector<DragSessionID> keys;
    // Keys are copied out first, since forgetOne erases from sessions_ and would invalidate this
    // iteration.
    for (const auto& [key, _] : sessions_)
        keys.push_back(key);
    for (const auto& key : keys) {
        drainReportedWithoutPayload_.erase(key);
        forgetOne(key);
    }
}

void DragPayloadHost::forgetOne(const DragSessionID& gestureID) {
    auto* s = session(gestureID);
    if (!s)
        return;
    cancelDeadlines(gestureID);
    cancelTransfers(*s);
    // A session with a proxy is taken down through retireGhost; without one only its
    // representations are detached.
    if (s->proxy)
        retireGhost(gestureID);
    else
        detachRepresentations(gestureID, true);
    if (!(s = session(gestureID)))
        return;
    dismissSeam(*s);
    // After a drain this does nothing, because the vault was released then; a session forgotten
    // earlier ends as not delivered.
    releaseVault(gestureID, false);
    noteCrossedDropEnd(gestureID);
    // The ID is still read after this erase, so callers must not pass a reference to the one
    // stored inside the session.
    sessions_.erase(gestureID);
    {
        std::lock_guard lock(bytesMovedLock_);
        bytesMoved_.erase(gestureID);
    }
    publishGhostHosting();
}

}  // namespace ferrovel
