/*
 * Builds and tears down the edge-crossing driver and carries out what its State decides. An
 * operation run through withState() ends in postSteps(), which updates the deadlines and collects
 * the pointer-lock notices while the State lock is held. Once it is released, the notices are
 * delivered, and the caller passes a Plan to apply() or a rebuild's result to
 * applyRebuildOutcome(). Those invoke the callbacks directly and post overlay signals to the main
 * queue.
 */
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"

namespace ferrovel {

const char* EdgeCrossingDriver::jumpRefusalName(JumpRefusal refusal) {
    switch (refusal) {
        case JumpRefusal::unconfigured:
            return "unconfigured";
        case JumpRefusal::targetNotInMesh:
            return "targetNotInMesh";
        case JumpRefusal::engineRefused:
            return "engineRefused";
    }
    // Reached only by a value outside the enumerators; without a default case, the compiler can
    // still warn about an unhandled new one.
    return "engineRefused";
}

EdgeCrossingDriver::EdgeCrossingDriver(Parts& parts)
    : selfMachineID_(std::move(parts.selfMachineID)),
      topology_(std::move(parts.topology)),
      feed_(std::move(parts.feed)),
      activeTarget_(std::move(parts.activeTarget)),
      overlay_(std::move(parts.overlay)),
      dragEnv_(std::move(parts.dragEnv)),
      dragGestureGate_(std::move(parts.dragGestureGate)),
      onDragSeam_(std::move(parts.onDragSeam)),
      onPanicHotkey_(std::move(parts.onPanicHotkey)),
      onJumpHotkey_(std::move(parts.onJumpHotkey)),
      onPointerLockChanged_(std::move(parts.onPointerLockChanged)),
      onPeerDropped_(std::move(parts.onPeerDropped)),
      sendReturnGlow_(std::move(parts.sendReturnGlow)),
      sendPointerLockState_(std::move(parts.sendPointerLockState)),
      reserveKeyCombos_(std::move(parts.reserveKeyCombos)),
      now_(std::move(parts.now)),
      pointerCurve_(std::move(parts.pointerCurve)),
      mainQueue_(std::move(parts.mainQueue)),
      timeoutScheduler_(std::move(parts.timeoutScheduler)) {
    // A given scheduler wins over the queue factory. With neither, the pointer stays null.
    if (!timeoutScheduler_ && parts.queues)
        timeoutScheduler_ = std::make_shared<DispatchEdgeTimeoutScheduler>(
            parts.queues->makeQueue(DispatchEdgeTimeoutScheduler::queueLabel));
    // Read from the members, as the initializer list has already moved the ID and the topology out
    // of parts.
    state_.selfID = MachineID(selfMachineID_);
    state_.topology = topology_;
    // Points into this same object, which holds because the driver can be neither copied nor
    // assigned.
    state_.curveBox = &curveBox_;
    state_.hotkey = std::move(parts.hotkey);
    state_.jumpHotkey = std::move(parts.jumpHotkey);
    state_.lockHotkey = std::move(parts.lockHotkey);
    state_.config = parts.config;
    state_.peekEnabled = parts.peekEnabled;
}

// The constructor is private, so make_shared cannot be used. The object must still be owned by a
// shared_ptr, or weak_from_this() in installOn() would yield an empty pointer and the hook would
// pass every event.
std::shared_ptr<EdgeCrossingDriver> EdgeCrossingDriver::make(Parts parts) {
    std::shared_ptr<EdgeCrossingDriver> driver(new EdgeCrossingDriver(parts));
    driver->reserveHotkeys(driver->state_.hotkey, driver->state_.jumpHotkey, driver->state_.lockHotkey);
    return driver;
}

EdgeCrossingDriver::~EdgeCrossingDriver() {
    // Both handles are moved out under their locks and cancelled after these are released, so
    // cancel() never runs with a deadline box locked.
    std::shared_ptr<EdgeTimeoutCancelling> token, timer;
    {
        std::lock_guard lock(timeoutLock_);
        token = std::move(timeoutBox_.token);
        timeoutBox_.deadline.reset();
    }
    {
        std::lock_guard lock(seamDeadlineLock_);
        timer = std::move(seamDeadlineBox_.timer);
        seamDeadlineBox_.token.reset();
    }
    if (token)
        token->cancel();
    if (timer)
        timer->cancel();
    if (topology_)
        topology_->stop();
}

void EdgeCrossingDriver::installOn(InputCapture& capture) {
    std::weak_ptr<EdgeCrossingDriver> weak = weak_from_this();
    // A strong pointer here would keep the driver alive as long as the hook. Once the driver is
    // gone, events simply pass.
    capture.setPreSwallowHook([weak](const platform::InputEvent& event) {
        auto driver = weak.lock();
        return driver ? driver->handleTapEvent(event) : CaptureVerdict::pass;
    });
}

// Called by withState() with the State lock held, so the deadlines and notices match the change
// just made.
std::vector<EdgeCrossingDriver::PointerLockNotice> EdgeCrossingDriver::postSteps() {
    // A seam the engine no longer offers loses its deadline.
    std::optional<DragSeamCandidate> offered =
        state_.engine ? state_.engine->pendingDragSeam() : std::nullopt;
    // Compared by token: with 4 pending, an offer of 5 or none cancels the deadline of 4, while 4
    // offered again keeps it running.
    if (state_.pendingDragSeam && (!offered || offered->token != state_.pendingDragSeam->token))
        cancelSeamDeadline(state_.pendingDragSeam->token);
    state_.pendingDragSeam = offered;
    armConfirmationTimeout(state_.engine ? state_.engine->confirmationDeadlineNanos() : std::nullopt);
    return state_.takePointerLockNotices();
}

void EdgeCrossingDriver::deliverPointerLockNotices(const std::vector<PointerLockNotice>& notices) {
    if (notices.empty() || !sendPointerLockState_)
        return;
    // Notices are made in order under the State lock but may be delivered by several threads at once:
    // the per-peer sequence keeps an older one from following a newer one.
    std::lock_guard lock(pointerLockNoticeGateLock_);
    for (const auto& notice : notices) {
        // If 7 was the last sequence sent to a peer, 6 and a repeated 7 are dropped and 8 is sent.
        // The lock is held during the send, so the callback must not lead back here on the same
        // thread.
        auto it = pointerLockNoticeGate_.find(notice.peer);
        if (it != pointerLockNoticeGate_.end() && it->second >= notice.seq)
            continue;
        pointerLockNoticeGate_[notice.peer] = notice.seq;
        sendPointerLockState_(notice.peer, notice.locked);
    }
}

void EdgeCrossingDriver::postOverlay(std::function<void(EdgeOverlaySignaling&)> signal) {
    if (!overlay_ || !mainQueue_)
        return;
    // The task owns a reference to the overlay and captures nothing of the driver, so it can run
    // after the driver is destroyed.
    mainQueue_->async([overlay = overlay_, signal = std::move(signal)] { signal(*overlay); });
}

// The steps run in a fixed order: feeds go out before active-target changes, and a peek is shown
// before it is hidden. An empty callback skips its own step only. The consumed flag is not read
// here.
void EdgeCrossingDriver::apply(const Plan& plan) {
    if (feed_)
        for (const auto& [peer, input] : plan.feeds)
            feed_(peer, input);
    if (activeTarget_)
        for (const auto& change : plan.activeTargets)
            activeTarget_(change.target, change.reason, change.seam, change.generation);
    if (plan.setPeek) {
        const Edge edge = plan.setPeek->edge;
        const Point at = plan.peekAt.value_or(Point{});
        postOverlay([edge, at](EdgeOverlaySignaling& overlay) { overlay.showPeek(edge, at); });
    }
    if (plan.clearPeek)
        postOverlay([](EdgeOverlaySignaling& overlay) { overlay.hidePeek(); });
    if (plan.setReturnGlow && sendReturnGlow_)
        sendReturnGlow_(plan.setReturnGlow->first, plan.setReturnGlow->second);
    if (plan.clearReturnGlowPeer && sendReturnGlow_)
        sendReturnGlow_(*plan.clearReturnGlowPeer, std::nullopt);
    // Clears the expired seam's deadline before any new seam is offered.
    if (plan.expiredSeamToken)
        cancelSeamDeadline(*plan.expiredSeamToken);
    for (const auto& candidate : plan.dragSeams)
        offerDragSeam(candidate);
    deliverPointerLockNotices(plan.pointerLockNotices);
}

void EdgeCrossingDriver::applyRebuildOutcome(const RebuildOutcome& outcome) {
    if (outcome.dropPeer && onPeerDropped_)
        onPeerDropped_(*outcome.dropPeer);
    // Makes this Mac the active target again, with control lost as the reason, no seam point and
    // the generation the rebuild recorded.
    if (outcome.recoupleGen && activeTarget_)
        activeTarget_(selfMachineID_, ExitReason::controlLost, std::nullopt, *outcome.recoupleGen);
    if (outcome.clearPeek)
        postOverlay([](EdgeOverlaySignaling& overlay) { overlay.hidePeek(); });
}

// None is stored as a null pointer. An observer is wrapped in a shared const object, so whoever
// still holds the previous one can finish with it after the swap.
void EdgeCrossingDriver::setOfflineWakeObserver(std::optional<OfflineWakeObserving> observer) {
    offlineWakeObserverBox_.set(observer ? std::make_shared<const OfflineWakeObserving>(std::move(*observer))
                                         : nullptr);
}

// The State reaches the stored curve through its curveBox pointer. Without the callback, the box
// keeps its curve, at first the system default.
void EdgeCrossingDriver::refreshPointerCurve() {
    if (pointerCurve_)
        curveBox_.set(pointerCurve_());
}

}  // namespace ferrovel
