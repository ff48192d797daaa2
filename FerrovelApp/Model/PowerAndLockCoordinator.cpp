/*
 * Joins this Mac's sleep, display and screen lock handling to its peers, in both directions.
 * make() builds the power runtime, installSenders() adds the senders, the locker and the sink's
 * handlers, and startGuard() then begins listening for system notices. That order matters, because
 * startGuard() hands the current lock state to the sender and reports a consent that depends on
 * the locker. Local events go through the senders to the session manager, while peer requests
 * arrive through the sink. stop() is final.
 */
#include "FerrovelApp/Model/PowerAndLockCoordinator.h"

#include <limits>

#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Power/DeliberateSleepSender.h"
#include "FerrovelApp/Power/DisplayWakingUserActivity.h"
#include "FerrovelApp/Power/LockBroadcastRecord.h"
#include "FerrovelApp/Power/LockSyncSender.h"
#include "FerrovelApp/Power/MeshPowerController.h"
#include "FerrovelApp/Power/MeshSleepRuntime.h"
#include "FerrovelApp/Power/PowerControlHealth.h"
#include "FerrovelApp/Power/ScreenLocker.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Shell/DisplayDimController.h"
#include "FerrovelApp/SystemActivity/MainActorMacSleeper.h"
#include "FerrovelApp/SystemActivity/SystemActivityGuard.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("app.ferrovel", "lock-sync");
    return logger;
}

}  // namespace

// Asks for a single active display and takes it as the main one. With no event system or no active
// display the answer is false, so an unknown state counts as awake.
bool PowerAndLockCoordinator::mainDisplayAsleep(const std::shared_ptr<platform::EventSystem>& events) {
    if (!events)
        return false;
    const std::vector<uint32_t> displays = events->activeDisplayList(1);
    return !displays.empty() && events->displayIsAsleep(displays.front());
}

std::shared_ptr<PowerAndLockCoordinator> PowerAndLockCoordinator::make(Dependencies dependencies) {
    std::shared_ptr<PowerAndLockCoordinator> coordinator(
        new PowerAndLockCoordinator(std::move(dependencies)));
    coordinator->buildRuntime();
    return coordinator;
}

PowerAndLockCoordinator::PowerAndLockCoordinator(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

// Covers an owner that never called stop(); after an explicit stop() this returns at once.
PowerAndLockCoordinator::~PowerAndLockCoordinator() {
    stop();
}

// Without system power or activity nothing is built, and the runtime, power controller and dimmer
// stay null, which the other methods allow for. The power controller and dimmer must exist before
// the runtime, which is given both.
void PowerAndLockCoordinator::buildRuntime() {
    if (!deps_.systemPower || !deps_.activity)
        return;
    const auto declarer = std::make_shared<DisplayWakingUserActivity>(
        deps_.wakeDisplay, std::make_shared<IOPMUserActivityDeclarer>(deps_.powerManager));
    // A failure is logged and shown once per change, not at each retry.
    powerHealth_ = std::make_shared<PowerControlHealth>(deps_.model.powerControlProblemChanged);
    const std::weak_ptr<PowerControlHealth> health = powerHealth_;
    power_ = MeshPowerController::make(
        {deps_.systemPower, deps_.nowNanos,
         [health](const PowerControlDiagnostic& diagnostic) {
             if (const auto owner = health.lock())
                 owner->failed(diagnostic);
         },
         declarer, [events = deps_.events] { return mainDisplayAsleep(events); }, deps_.mainQueue,
         [health] {
             if (const auto owner = health.lock())
                 owner->worked();
         }});
    dim_ = std::make_shared<DisplayDimController>(
        std::make_shared<SystemBrightnessKeys>(deps_.events, deps_.postsBrightnessKeys));
    runtime_ = MeshSleepRuntime::make({deps_.activity, power_, dim_, deps_.selfID,
                                       deps_.model.beingControlled, deps_.defaults, deps_.mainQueue});
    // The activity object stores this callback, so a strong pointer in it would keep the runtime
    // alive for as long as the callback stayed set.
    const std::weak_ptr<MeshSleepRuntime> runtime = runtime_;
    deps_.activity->setOnDecision([runtime](const MeshSleepDecision& decision) {
        if (const auto owner = runtime.lock())
            owner->handleDecision(decision);
    });
    runtime_->setOnForceAwakeChanged(deps_.model.forceAwakeChanged);
}

// The closures hold the session manager weakly and lock it at each call: once it is gone,
// broadcasts do nothing and the request ages are empty. Call this on an object owned by a
// shared_ptr, since it uses weak_from_this().
void PowerAndLockCoordinator::installSenders(const std::shared_ptr<RemoteControlSink>& sink) {
    const std::weak_ptr<PeerSessionManager> manager = deps_.manager;
    const std::shared_ptr<platform::EventSystem> events = deps_.events;
    const std::shared_ptr<platform::DefaultsStore> defaults = deps_.defaults;
    // Infinity when unknown: never taken for recent input.
    const auto idleSeconds = [events] {
        return events ? events->secondsSinceLastInput() : std::numeric_limits<double>::infinity();
    };
    const auto peerLockAge = [manager]() -> std::optional<double> {
        const auto owner = manager.lock();
        return owner ? owner->secondsSincePeerRequestedLock() : std::nullopt;
    };
    const auto broadcastLock = [manager] {
        if (const auto owner = manager.lock())
            owner->broadcastLockScreen();
    };
    const auto lockSettingOn = [defaults] { return FerrovelSettings::lockSyncEnabled(*defaults); };
    // One record is shared by both senders, so what one notes about a lock broadcast is there for
    // the other. Giving each its own would break that link.
    lockBroadcasts_ = std::make_shared<LockBroadcastRecord>(deps_.nowNanos);
    lockSender_ = LockSyncSender::make({lockSettingOn, idleSeconds, peerLockAge, deps_.nowNanos,
                                        LockSyncSender::scheduleAfter(deps_.mainQueue), broadcastLock,
                                        lockBroadcasts_});
    sleepSender_ = std::make_shared<DeliberateSleepSender>(DeliberateSleepSender::Inputs{
        lockSettingOn, idleSeconds, peerLockAge, broadcastLock,
        [defaults] { return FerrovelSettings::sleepSyncEnabled(*defaults); },
        [manager]() -> std::optional<double> {
            const auto owner = manager.lock();
            return owner ? owner->secondsSincePeerRequestedSleep() : std::nullopt;
        },
        [manager] {
            if (const auto owner = manager.lock())
                owner->broadcastSleepNow();
        },
        lockBroadcasts_});
    // Without an entry point locker_ stays null: canLockScreen() and lockConsent() answer false,
    // and a peer's lock request is only logged.
    if (deps_.screenLockEntry)
        locker_ = std::make_shared<ScreenLocker>(
            deps_.screenLockEntry, ScreenLocker::onMainQueue(deps_.mainQueue), deps_.screenLockEntryName);
    // The sleeper reaches the power controller through the runtime, held weakly.
    const std::weak_ptr<MeshSleepRuntime> runtime = runtime_;
    const std::weak_ptr<MeshPowerController> power = power_;
    // Both pointers must still lock. After stop(), or when buildRuntime() returned early, the
    // request ends in the log line.
    sleeper_ = std::make_shared<MainActorMacSleeper>(deps_.mainQueue, [runtime, power] {
        const auto held = runtime.lock();
        const auto controller = power.lock();
        if (held && controller)
            controller->sleepNow();
        else
            log().notice("sleep requested but there is no power control to ask");
    });
    const std::weak_ptr<PowerAndLockCoordinator> weak = weak_from_this();
    sink->setOnLockLocalScreen([weak] {
        if (const auto self = weak.lock())
            self->lockScreenOnPeerRequest();
    });
    sink->setOnSleepLocalMac([sleeper = std::weak_ptr<MainActorMacSleeper>(sleeper_)] {
        if (const auto owner = sleeper.lock())
            owner->sleepMac();
    });
    // Held weakly, so stop() can clear the two handlers if the sink still exists, without this
    // object keeping it alive.
    sink_ = sink;
}

// Does nothing once the guard exists or after stop(). The present lock state is passed on before
// the guard starts, because the guard reports changes and not where things stood at the beginning.
void PowerAndLockCoordinator::startGuard() {
    if (guard_ || stopped_)
        return;
    // Unknown without a login session to ask: nobody is told, and nothing is taken for unlocked.
    const std::optional<bool> locked = deps_.events ? deps_.events->isSessionScreenLocked() : std::nullopt;
    const auto manager = deps_.manager.lock();
    if (locked && manager)
        manager->setScreenLocked(*locked);
    if (locked && lockSender_)
        lockSender_->handleLockChange(*locked);
    applySettings();
    // Without an event system the settings above still apply; only the listening is left out.
    if (!deps_.events)
        return;
    const ModelHooks& hooks = deps_.model;
    guard_ = SystemActivityGuard::make({hooks.systemWillSuspend, hooks.systemDidResume, hooks.systemWillSleep,
                                        hooks.screenLockChanged, hooks.sleepSignalReceived},
                                       SystemActivityGuard::defaultResumeCoalesceWindowNanos, deps_.nowNanos,
                                       deps_.events->workspaceNotificationCenter());
    guard_->start();
}

void PowerAndLockCoordinator::screenLockChanged(bool locked) {
    if (lockSender_)
        lockSender_->handleLockChange(locked);
}

// The teardown is queued, so it has not happened yet when this returns. The weak pointer lets the
// queued step do nothing if stop() has released the runtime by then.
void PowerAndLockCoordinator::systemWillSleep() {
    deps_.mainQueue->async([runtime = std::weak_ptr<MeshSleepRuntime>(runtime_)] {
        if (const auto owner = runtime.lock())
            owner->tearDown();
    });
}

// Both senders run before the wait, since a request sent after it would not be covered. The caller
// is blocked for up to sleepSendDrainNanos.
void PowerAndLockCoordinator::sleepSignalReceived() {
    if (sleepSender_)
        sleepSender_->handleSystemWillSleep();
    if (lockSender_)
        lockSender_->noteSleepSignal();
    // The sleep is held off until this returns: the lock and sleep requests just sent leave first.
    const auto manager = deps_.manager.lock();
    if (manager && !manager->awaitControlSendsFinished(sleepSendDrainNanos)) {
        static const platform::Logger log("app.ferrovel", "lock-sync");
        // The limit is in nanoseconds and is divided down to milliseconds for the log: 2'000'000
        // would print as 2.
        log.notice("will sleep: sends still pending after {} ms; sleeping anyway",
                   sleepSendDrainNanos / 1'000'000);
    }
}

// Tells only whether the lock function can be found, whatever the settings say; lockConsent() adds
// the user's permission.
bool PowerAndLockCoordinator::canLockScreen() const {
    return locker_ && locker_->lockFunction() != nullptr;
}

bool PowerAndLockCoordinator::lockConsent() const {
    // The entry point is looked up only while the setting allows peers to lock this screen.
    return FerrovelSettings::lockSyncAllowIncoming(*deps_.defaults) && locker_ && locker_->lockFunction();
}

// The runtime comes first because it does not need the session manager; without a manager only the
// two consents are skipped.
void PowerAndLockCoordinator::applySettings() {
    reapplyRuntimeSettings();
    const auto manager = deps_.manager.lock();
    if (!manager)
        return;
    manager->setLockSyncConsent(lockConsent());
    manager->setSleepSyncConsent(FerrovelSettings::sleepSyncAllowIncoming(*deps_.defaults));
}

void PowerAndLockCoordinator::reapplyRuntimeSettings() {
    if (runtime_)
        runtime_->applySettings(false);
}

void PowerAndLockCoordinator::applyRuntimeSettingsForced() {
    if (runtime_)
        runtime_->applySettings(true);
}

// The sink's handler leads here. The locker is missing when no entry point was given, and again
// after stop().
void PowerAndLockCoordinator::lockScreenOnPeerRequest() {
    if (!locker_) {
        log().notice("lock requested but this Mac has no screen locker; ignoring");
        return;
    }
    locker_->lockNow();
}

// Without a runtime the value is dropped and not remembered, and meshForceAwake() goes on
// answering false.
void PowerAndLockCoordinator::setMeshForceAwake(bool value) {
    if (runtime_)
        runtime_->setForceAwake(value);
}

bool PowerAndLockCoordinator::meshForceAwake() const {
    return runtime_ && runtime_->forceAwake();
}

void PowerAndLockCoordinator::allowMeshSleep() {
    setMeshForceAwake(false);
}

// Tears down directly and not through the queue as systemWillSleep() does, since a queued step
// might not run before the process ends. stop() tears down again later, so the runtime has to bear
// repeated calls.
void PowerAndLockCoordinator::applicationWillTerminate() {
    if (runtime_)
        runtime_->tearDown();
}

void PowerAndLockCoordinator::stop() {
    if (stopped_)
        return;
    // Set before anything is released and never cleared, so startGuard() cannot bring the guard
    // back.
    stopped_ = true;
    // The guard first: no notice reaches what follows once it is gone.
    guard_.reset();
    if (const auto sink = sink_.lock()) {
        sink->setOnLockLocalScreen(nullptr);
        sink->setOnSleepLocalMac(nullptr);
    }
    sleeper_.reset();
    locker_.reset();
    sleepSender_.reset();
    lockSender_.reset();
    // Cleared before the teardown, so no new sleep decision reaches a runtime that is being taken
    // down.
    if (deps_.activity)
        deps_.activity->setOnDecision(nullptr);
    if (runtime_) {
        // The model's hook is removed first, so a change of force awake during the teardown is not
        // reported to it.
        runtime_->setOnForceAwakeChanged(nullptr);
        runtime_->tearDown();
    }
    // Released ahead of the dimmer and power controller it was given; its teardown has already run
    // while both were still held here.
    runtime_.reset();
    dim_.reset();
    power_.reset();
}

}  // namespace ferrovel
