// The confirmation timeout, the seam deadline, drag seams and their commit and rollback, the drag
// snapshots and re-arming a crossing after a wake.
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

// ---- confirmation timeout ----

void EdgeCrossingDriver::armConfirmationTimeout(std::optional<uint64_t> deadline) {
    // Runs under the State lock; the box lock is taken after it and never held while scheduling.
    std::shared_ptr<EdgeTimeoutCancelling> old;
    uint64_t generation;
    {
        std::lock_guard lock(timeoutLock_);
        if (timeoutBox_.deadline == deadline)
            return;
        generation = ++timeoutBox_.generation;
        old = std::move(timeoutBox_.token);
        timeoutBox_.token.reset();
        timeoutBox_.deadline = deadline;
    }
    if (old)
        old->cancel();
    if (!deadline || !timeoutScheduler_)
        return;
    const uint64_t due = *deadline + confirmationGraceNanos;
    const uint64_t at = now();
    std::weak_ptr<EdgeCrossingDriver> weak = weak_from_this();
    auto token = timeoutScheduler_->schedule(due > at ? due - at : 0, [weak, generation] {
        if (auto driver = weak.lock())
            driver->confirmationTimeoutFired(generation);
    });
    {
        std::lock_guard lock(timeoutLock_);
        if (timeoutBox_.generation == generation && timeoutBox_.deadline == deadline && !timeoutBox_.token) {
            timeoutBox_.token = std::move(token);
            return;
        }
    }
    token->cancel();
}

void EdgeCrossingDriver::confirmationTimeoutFired(uint64_t generation) {
    std::shared_ptr<EdgeTimeoutCancelling> fired;
    {
        std::lock_guard lock(timeoutLock_);
        if (timeoutBox_.generation != generation || !timeoutBox_.deadline)
            return;
        timeoutBox_.generation = generation + 1;
        timeoutBox_.deadline.reset();
        fired = std::move(timeoutBox_.token);
        timeoutBox_.token.reset();
    }
    const uint64_t at = now();
    apply(planUnderLock([&](State& state) { return state.tick(at); }));
}

std::optional<uint64_t> EdgeCrossingDriver::confirmationDeadline() const {
    std::lock_guard lock(timeoutLock_);
    return timeoutBox_.token ? timeoutBox_.deadline : std::nullopt;
}

// ---- seam deadline ----

void EdgeCrossingDriver::armSeamDeadline(uint64_t token) {
    std::shared_ptr<EdgeTimeoutCancelling> old;
    {
        std::lock_guard lock(seamDeadlineLock_);
        old = std::move(seamDeadlineBox_.timer);
        seamDeadlineBox_.timer.reset();
        seamDeadlineBox_.token = token;
    }
    if (old)
        old->cancel();
    if (!timeoutScheduler_)
        return;
    std::weak_ptr<EdgeCrossingDriver> weak = weak_from_this();
    auto timer = timeoutScheduler_->schedule(seamDeadlineNanos, [weak, token] {
        if (auto driver = weak.lock())
            driver->seamDeadlineFired(token);
    });
    {
        std::lock_guard lock(seamDeadlineLock_);
        if (seamDeadlineBox_.token == token && !seamDeadlineBox_.timer) {
            seamDeadlineBox_.timer = std::move(timer);
            return;
        }
    }
    timer->cancel();
}

std::optional<std::shared_ptr<EdgeTimeoutCancelling>> EdgeCrossingDriver::takeSeamDeadline(uint64_t token) {
    std::lock_guard lock(seamDeadlineLock_);
    if (seamDeadlineBox_.token != token)
        return std::nullopt;
    seamDeadlineBox_.token.reset();
    return std::exchange(seamDeadlineBox_.timer, nullptr);
}

void EdgeCrossingDriver::cancelSeamDeadline(uint64_t token) {
    const auto timer = takeSeamDeadline(token);
    if (timer && *timer)
        (*timer)->cancel();
}

void EdgeCrossingDriver::seamDeadlineFired(uint64_t token) {
    // The fired timer is let go here, after the lock.
    const auto timer = takeSeamDeadline(token);
    if (!timer)
        return;
    if (withState([&](State& state) { return state.expireSeam(token); }))
        DebugTrace::log(seamTraceCategory, [&] {
            return "seam token=" + std::to_string(token) + " UNANSWERED for " +
                   std::to_string(seamDeadlineNanos / 1'000'000) + "ms — rolled back";
        });
}

std::optional<uint64_t> EdgeCrossingDriver::armedSeamToken() const {
    std::lock_guard lock(seamDeadlineLock_);
    return seamDeadlineBox_.token;
}

// ---- drag seams ----

bool EdgeCrossingDriver::State::withdrawPendingSeam(uint64_t token) {
    if (!pendingDragSeam || pendingDragSeam->token != token || !engine || !engine->rollbackHop(token))
        return false;
    pendingDragSeam.reset();
    updateActivePeer();
    return true;
}

bool EdgeCrossingDriver::State::expireSeam(uint64_t token) {
    return withdrawPendingSeam(token);
}

void EdgeCrossingDriver::offerDragSeam(const DragSeamCandidate& candidate) {
    if (onDragSeam_) {
        armSeamDeadline(candidate.token);
        onDragSeam_(candidate);
        return;
    }
    // Nobody takes drag seams: the offer is withdrawn at once.
    cancelSeamDeadline(candidate.token);
    withState([&](State& state) { state.withdrawPendingSeam(candidate.token); });
}

bool EdgeCrossingDriver::State::commitSeam(uint64_t token, bool primaryButtonHeld, bool gateHeld) {
    if (!pendingDragSeam || pendingDragSeam->token != token) {
        DebugTrace::log(traceCategory, [&] {
            return "seam commit refused token=" + std::to_string(token) + ": not the live offer (pending=" +
                   (pendingDragSeam ? std::to_string(pendingDragSeam->token) : std::string("none")) + ")";
        });
        return false;
    }
    if (engine && engine->commitBoundHop(token, primaryButtonHeld)) {
        pendingDragSeam.reset();
        updateActivePeer();
        return true;
    }
    DebugTrace::log(traceCategory, [&] {
        return "seam commit refused token=" + std::to_string(token) +
               " held=" + (primaryButtonHeld ? "true" : "false") +
               " gateHeld=" + (gateHeld ? "true" : "false") +
               " active=" + (engine ? engine->activeMachine().raw : std::string("none")) +
               " offer=" + pendingDragSeam->from.raw + "→" + pendingDragSeam->to.raw;
    });
    // The engine never keeps a half-committed hop.
    if (engine)
        engine->rollbackHop(token);
    pendingDragSeam.reset();
    updateActivePeer();
    return false;
}

bool EdgeCrossingDriver::commitSeam(uint64_t token) {
    const bool gateHeld = dragGestureGate_ && dragGestureGate_->bits().primaryButtonHeld;
    const bool held = gateHeld || (dragEnv_ && dragEnv_->primaryButtonHeld());
    const bool committed = withState([&](State& state) { return state.commitSeam(token, held, gateHeld); });
    cancelSeamDeadline(token);
    return committed;
}

bool EdgeCrossingDriver::State::rollbackSeam(uint64_t token) {
    if (!engine || !engine->rollbackHop(token))
        return false;
    if (pendingDragSeam && pendingDragSeam->token == token)
        pendingDragSeam.reset();
    updateActivePeer();
    return true;
}

bool EdgeCrossingDriver::rollbackSeam(uint64_t token) {
    cancelSeamDeadline(token);
    return withState([&](State& state) { return state.rollbackSeam(token); });
}

std::optional<uint64_t> EdgeCrossingDriver::State::rollbackDragSeam(const MachineID& from,
                                                                    uint64_t generation) {
    if (!pendingDragSeam || pendingDragSeam->from != from ||
        pendingDragSeam->activityGeneration != generation)
        return std::nullopt;
    // The drag the seam was offered for is over; whatever still pushes at the seam carries nothing
    // known yet, so a drag that turns transferable there is offered (its offer may have been made
    // under the ended drag's generation, read before that drag's end reached this driver).
    const uint64_t token = pendingDragSeam->token;
    if (!engine || !engine->rollbackHopOfEndedDrag(token))
        return std::nullopt;
    pendingDragSeam.reset();
    updateActivePeer();
    return token;
}

void EdgeCrossingDriver::noteTransferableDrag(uint64_t generation, DragActivityEvent event) {
    const std::optional<TransferableDragSnapshot> before = transferableDragBox_.get();
    transferableDragBox_.set(TransferableDragSnapshot{generation, event == DragActivityEvent::dragging});
    if (event == DragActivityEvent::dragging) {
        // A drag source can publish its drag after the hand has already pushed it against a seam,
        // where it was pinned as a drag with nothing to carry; now that it is transferable, the seam
        // is judged again for it, unless a gesture holds the tap gate. Asked at every report, not only
        // the first: an earlier gesture whose end had not yet come through when this drag turned
        // transferable held the gate then, and the pin would stay for as long as the hand pushes.
        const bool gestureHoldsGate = dragGestureGate_ && dragGestureGate_->bits().gestureLive;
        if (!gestureHoldsGate &&
            withState([](State& state) { return state.engine && state.engine->releaseUntransferableDragPin(); }))
            DebugTrace::log(traceCategory, [&] {
                const bool turnedActive = !before || !before->isActive || before->generation != generation;
                return "drag gen=" + std::to_string(generation) +
                       (turnedActive ? " turned transferable" : " reported again") +
                       " while pinned at a seam; the seam is open to it again";
            });
        return;
    }
    if (dragGestureGate_ && dragGestureGate_->bits().hopPending)
        return;
    const MachineID self(selfMachineID_);
    if (auto token = withState([&](State& state) { return state.rollbackDragSeam(self, generation); }))
        cancelSeamDeadline(*token);
}

void EdgeCrossingDriver::notePeerTransferableDrag(const std::string& peer, uint64_t generation,
                                                  bool isActive) {
    peerTransferableDragBox_.set(PeerTransferableDragSnapshot{peer, generation, isActive});
    {
        std::lock_guard lock(lock_);
        if (isActive)
            state_.peerDragPayloadOwner = MachineID(peer);
        else
            state_.peerDragPayloadOwner.reset();
    }
    if (isActive || (dragGestureGate_ && dragGestureGate_->bits().hopPending))
        return;
    const MachineID from(peer);
    if (auto token = withState([&](State& state) { return state.rollbackDragSeam(from, generation); }))
        cancelSeamDeadline(*token);
}

std::optional<uint64_t> EdgeCrossingDriver::State::peerTransferableDragGeneration(
    const std::optional<PeerTransferableDragSnapshot>& snapshot) const {
    const auto onPeer = peerUnderPointer();
    if (!snapshot || !onPeer)
        return std::nullopt;
    const MachineID snapshotPeer(snapshot->peer);
    const MachineID owner = peerDragPayloadOwner.value_or(snapshotPeer);
    if (snapshotPeer != owner || *onPeer != owner)
        return std::nullopt;
    return snapshot->generation;
}

std::optional<Point> EdgeCrossingDriver::localCursor(const std::string& onPeer) {
    std::lock_guard lock(lock_);
    const auto peer = state_.peerUnderPointer();
    if (!peer || peer->raw != onPeer)
        return std::nullopt;
    return state_.engine->router().localPoint(state_.engine->virtualCursor(), *peer);
}

void EdgeCrossingDriver::armCross(Edge edge, Point at) {
    const uint64_t moment = now();
    withState([&](State& state) {
        if (!state.engine || !state.isHome() || !state.composed)
            return;
        state.rebuildEngine(state.selfMachine(), false);
        const uint64_t dwell = state.config.gate.dwellNanos;
        const uint64_t served = moment > dwell ? moment - dwell : 0;
        // The actions of both moves are discarded: they only serve the gate's dwell.
        (void)state.engine->onLocalMove(at, 0, 0, served, false, std::nullopt);
        state.lastLocalAbsolute = at;
        if (dwell == 0)
            return;
        Point push{0, 0};
        switch (edge) {
            case Edge::left:
                push = {-2, 0};
                break;
            case Edge::right:
                push = {2, 0};
                break;
            case Edge::top:
                push = {0, -2};
                break;
            case Edge::bottom:
                push = {0, 2};
                break;
        }
        (void)state.engine->onLocalMove(at, push.x, push.y, served, false, std::nullopt);
    });
}

}  // namespace ferrovel
