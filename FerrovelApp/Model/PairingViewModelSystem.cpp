// What the app model does when this Mac changes underneath it: the system suspends and resumes, the
// screen locks, the user pauses input sharing, displays are reconfigured, a peer applies an
// arrangement, and the local user touches the keyboard or mouse. Calls that must reach the session
// manager at once run on the caller's thread; everything that touches published state runs in a
// main-queue task.
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/DragStack.h"
#include "FerrovelApp/Model/OfflineWakeWiring.h"
#include "FerrovelApp/Model/PowerAndLockCoordinator.h"
#include "FerrovelApp/PointerSharing/CoreGraphicsScreenHardware.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelCore/Mesh/ScreenIdentityProvider.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

namespace {

// The wake policy hears at most one local-activity event per second.
constexpr uint64_t wakePolicyActivitySpacingNanos = 999'999'999ull;

// The displays and the screen identities the hardware gives them, to the manager.
void reportLocalDisplays(PeerSessionManager& manager, const std::shared_ptr<platform::EventSystem>& events,
                         const std::vector<Display>& displays) {
    manager.updateLocalDisplays(displays);
    std::vector<WireScreenIdentity> identities;
    if (events)
        for (const ScreenHardwareFacts& facts : CoreGraphicsScreenHardware(events).facts())
            identities.push_back(WireScreenIdentity{facts.displayID, facts.uuid,
                                                    ScreenIdentityProvider::fallbackString(facts)});
    manager.updateLocalScreenIdentities(identities);
}

// Every report reaches the coordinator; the wake policy's instant moves at most once a second. True
// when it moved: the wake policy is then to hear of the activity.
bool recordHumanActivity(const std::shared_ptr<MeshActivityCoordinator>& coordinator,
                         LockedBox<std::optional<uint64_t>>& lastWakePolicyActivity, uint64_t atNanos) {
    if (coordinator)
        coordinator->recordLocalHumanActivity(atNanos);
    bool moved = false;
    lastWakePolicyActivity.with([atNanos, &moved](std::optional<uint64_t>& last) {
        if (!last || atNanos > *last + wakePolicyActivitySpacingNanos) {
            last = atNanos;
            moved = true;
        }
    });
    return moved;
}

void feedLocalActivity(PairingViewModel& model) {
    model.feedWakePolicy(WakePolicyEvent::general(WakePolicyEvent::Kind::localActivity));
}

}  // namespace

void PairingViewModel::systemWillSuspend(uint8_t reason) {
    if (sessionManager_) {
        sessionManager_->suspendAll(reason);
        if (reason == reasonWillSleep)
            sessionManager_->broadcastImpendingSleep();
    }
    mainActorTask<>([reason](PairingViewModel& model) {
        model.lastSystemSuspendReason_ = reason;
        model.systemActivitySuspended_ = true;
        model.effectiveInputSuspended_ = true;
        // Live cross-Mac drag gestures end, and the drag tap gate closes.
        if (model.dragStack_)
            model.dragStack_->dropLiveGestures();
        model.applyInputSuspension();
    })();
}

void PairingViewModel::applyInputSuspension() {
    const bool paused = published_.inputSharingPaused;
    const bool suspended = systemActivitySuspended_;
    if (sessionManager_) {
        // A system suspend keeps its own reason while the user's pause is on too, so that a lock's
        // sessions still know it was a lock.
        if (suspended)
            sessionManager_->suspendAll(lastSystemSuspendReason_);
        else if (paused)
            sessionManager_->suspendAll(reasonUserPaused);
        else if (effectiveInputSuspended_)
            sessionManager_->resumeAll();
    }
    effectiveInputSuspended_ = paused || suspended;
    if (!paused && !suspended) {
        reconcileMeshEdges();
        return;
    }
    if (remoteSink_)
        remoteSink_->forceRecoupleHome();
    teardownDragStack();
    // The user's own pause also stops pointer sharing; the next reconcile rebuilds the driver and
    // installs the drag stack again.
    if (paused) {
        stopSharingForPause();
        if (offlineWake_)
            offlineWake_->reset();
    }
    refreshBeingDrivenBy();
}

void PairingViewModel::systemDidResume() {
    if (sessionManager_)
        sessionManager_->noteSystemResumed();
    mainActorTask<>([](PairingViewModel& model) {
        model.systemActivitySuspended_ = false;
        model.noteOwnWake(model.reachability_->currentDate());
        model.applyInputSuspension();
        model.feedWakePolicy(WakePolicyEvent::general(WakePolicyEvent::Kind::systemResumed));
        model.wakePeerDisplaysAfterResume();
    })();
}

void PairingViewModel::wakePeerDisplaysAfterResume() {
    if (!FerrovelSettings::wakeOnLANEnabled(*defaults_) || !FerrovelSettings::autoWakeEnabled(*defaults_))
        return;
    if (sessionManager_)
        sessionManager_->broadcastWakeDisplay();
    postResumeWakeDisplayGate_.set(true);
    // A new resume restarts the window.
    if (postResumeWakeDisplayTimer_)
        postResumeWakeDisplayTimer_->cancel();
    postResumeWakeDisplayTimer_ =
        mainQueue_->makeTimer(postResumeWakeDisplayNanos, 0, 0, [weak = weak_from_this()] {
            if (const auto model = weak.lock()) {
                model->postResumeWakeDisplayGate_.set(false);
                model->postResumeWakeDisplayTimer_.reset();
            }
        });
}

void PairingViewModel::screenLockChanged(bool locked) {
    if (sessionManager_)
        sessionManager_->setScreenLocked(locked);
    if (powerAndLock_)
        powerAndLock_->screenLockChanged(locked);
}

void PairingViewModel::applyArrangement(const LayoutPlacement& placement) {
    mainActorTask<LayoutPlacement> (&PairingViewModel::arrangementApplied)(placement);
}

void PairingViewModel::arrangementApplied(PairingViewModel& model, const LayoutPlacement& placement) {
    model.setArrangementPlacement(placement);
    model.reconcileMeshEdges();
    // The new candidates end a dwell on a seam that is gone. A wake in progress goes on: the Mac being
    // woken sends its arrangement as it links again, just before it is input-ready, and its return
    // is checked against its live seam then.
    model.refreshOfflineWakeSeams();
}

void PairingViewModel::applyLocalDisplays(const std::vector<Display>& displays) {
    mainActorTask<>([displays](PairingViewModel& model) {
        model.setLocalDisplays(displays);
        if (model.offlineWake_)
            model.offlineWake_->reset();
        model.refreshOfflineWakeSeams();
    })();
    if (sessionManager_)
        reportLocalDisplays(*sessionManager_, events_, displays);
}

void PairingViewModel::noteLocalHumanActivity(uint64_t atNanos) {
    if (recordHumanActivity(meshActivity_, *lastWakePolicyActivityNanos_, atNanos))
        mainActorTask<> (&feedLocalActivity)();
}

void PairingViewModel::buildSystemWiring(const platform::Environment& environment) {
    events_ = environment.events;
    // A session's queue reports the pair arrangement a peer applied.
    const auto applied = mainActorTask<LayoutPlacement>(&PairingViewModel::arrangementApplied);
    sessionManager_->callbacks().onArrangementApplied.set(
        [applied](const std::string&, const LayoutPlacement& placement) { applied(placement); });
    buildSettingsSync(environment.clock);
    // Quick Share starts with the manager.
    startQuickShare();
    buildMeshActivity(*environment.queues);
    // The mesh power controller, the dimmer and the sleep runtime, which takes the coordinator's
    // decisions and reports the keep-awake switch.
    buildPowerAndLock(environment);
    // The mesh settings observer, and this Mac's displays as they are now and after each change.
    observeSettings();
    observeLocalDisplays();
}

void PairingViewModel::buildMeshActivity(platform::DispatchQueueFactory& queues) {
    meshActivity_ = MeshActivityCoordinator::make(sessionManager_, queues);
    meshActivity_->setOnParticipantsChanged(mainActorTask<std::vector<MeshParticipantSummary>>(
        [](PairingViewModel& model, const std::vector<MeshParticipantSummary>& participants) {
            model.setMeshParticipants(participants);
        }));
    //
    // On the capture thread: the coordinator is reached weakly and the throttle is shared, so the
    // model is never touched there.
    const std::weak_ptr<MeshActivityCoordinator> coordinator = meshActivity_;
    remoteSink_->setOnHumanActivity([coordinator, throttle = lastWakePolicyActivityNanos_,
                                     feed = mainActorTask<>(&feedLocalActivity)](uint64_t atNanos) {
        if (recordHumanActivity(coordinator.lock(), *throttle, atNanos))
            feed();
    });
}

void PairingViewModel::observeLocalDisplays() {
    const std::weak_ptr<PeerSessionManager> manager = sessionManager_;
    const auto publish = mainActorTask<std::vector<Display>>(
        [](PairingViewModel& model, const std::vector<Display>& displays) {
            model.setLocalDisplays(displays);
            // The offline-wake preflight is reset and the offline wake seams refreshed here as they
            // become part of the model.
        });
    // Called at once with the displays as they are, then after each change, on any thread.
    arrangementTopology_->observe([manager, events = events_, publish](const Machine& machine) {
        publish(machine.displays);
        if (const auto owner = manager.lock())
            reportLocalDisplays(*owner, events, machine.displays);
    });
}

}  // namespace ferrovel
