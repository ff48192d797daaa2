// What the owner asks of one session about control beyond claims and releases: taking this Mac back
// by local input, releasing everything peers hold down here, and the pointer-lock notice.
//
// Both state steps change controlledBy, which the cross-session role scans read and write under the
// owner's control-role lock; they take it around the state change only and release it before the
// sink, the status publication (which takes the life-cycle lock) and the send.
#include <utility>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

// Runs fn with the owner's control-role lock held, or without one when the owner is gone.
template <typename Fn>
auto underRoleLock(const std::shared_ptr<ControlOwnershipRole>& owner, Fn&& fn) {
    if (!owner)
        return fn();
    std::lock_guard roles(owner->controlRoleLock());
    return fn();
}

}  // namespace

void PeerSession::reclaimLocalInput() {
    uint64_t nowNanos = now();
    auto [controller, driving] = underRoleLock(ownerRole<ControlOwnershipRole>(), [&] {
        return withLock([&](Core& core) {
            core.lastReclaimNanos = nowNanos;
            auto taken = std::exchange(core.controlledBy, std::nullopt);
            core.dragGuard = DragOrderGuard{};
            return std::pair{std::move(taken), core.controlOwnership.isRemote()};
        });
    });
    if (controller) {
        log_.notice("local input reclaimed this Mac from {} — releasing what it held", *controller);
        revokeController(*controller, false);
        if (cfg_.sink)
            cfg_.sink->clearBeingControlled(*controller);
        if (!driving)
            reportStatus(PeerStatus::inputReady);
        sendControl(ControlMessage(control::ControlRelease{}));
    }
    applyControlInput(ControlInput::edgeExit(), false, ControlFeedOrigin::ordinary());
}

void PeerSession::releaseEverythingHeld() {
    auto [releases, controller, driving] = underRoleLock(ownerRole<ControlOwnershipRole>(), [&] {
        return withLock([](Core& core) {
            auto held = core.tracker.releaseEverything();
            auto taken = std::exchange(core.controlledBy, std::nullopt);
            core.dragGuard = DragOrderGuard{};
            return std::tuple{std::move(held), std::move(taken), core.controlOwnership.isRemote()};
        });
    });
    if (!releases.empty() && cfg_.sink)
        cfg_.sink->applyReleases(releases);
    if (!controller)
        return;
    log_.notice("panic release — {} no longer controls this Mac; released {} held item(s)", *controller,
                releases.size());
    if (cfg_.sink)
        cfg_.sink->clearBeingControlled(*controller);
    if (!driving)
        reportStatus(PeerStatus::inputReady);
    sendControl(ControlMessage(control::ControlRelease{}));
}

void PeerSession::sendPointerLockState(bool locked) {
    if (auto control = establishedControlFor(CapabilityFlags::pointerLockState))
        control->send(ControlMessage(control::PointerLockState{locked}));
}

}  // namespace ferrovel
