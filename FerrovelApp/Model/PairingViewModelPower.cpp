// The app model's power and lock members: each reaches the power and lock coordinator, which owns the
// mesh sleep runtime, the lock and sleep senders, the locker and the activity guard.
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/PowerAndLockCoordinator.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"

namespace ferrovel {

void PairingViewModel::buildPowerAndLock(const platform::Environment& environment) {
    const std::weak_ptr<PairingViewModel> weak = weak_from_this();
    PowerAndLockCoordinator::ModelHooks hooks;
    hooks.systemWillSuspend = [weak](uint8_t reason) {
        if (const auto model = weak.lock())
            model->systemWillSuspend(reason);
    };
    hooks.systemDidResume = [weak] {
        if (const auto model = weak.lock())
            model->systemDidResume();
    };
    hooks.systemWillSleep = [weak] {
        if (const auto model = weak.lock())
            model->systemWillSleep();
    };
    hooks.screenLockChanged = [weak](bool locked) {
        if (const auto model = weak.lock())
            model->screenLockChanged(locked);
    };
    hooks.sleepSignalReceived = [weak] {
        if (const auto model = weak.lock())
            model->sleepSignalReceived();
    };
    // Read on the main queue, where the runtime runs.
    hooks.beingControlled = [weak] {
        const auto model = weak.lock();
        return model && model->published_.beingDrivenByMachineID.has_value();
    };
    hooks.forceAwakeChanged = [weak](bool forceAwake) {
        if (const auto model = weak.lock())
            model->publishMeshForceAwake(forceAwake);
    };
    hooks.powerControlProblemChanged = [weak](const std::string& problem) {
        if (const auto model = weak.lock())
            model->publishPowerControlProblem(problem);
    };
    const std::shared_ptr<platform::Clock> clock = environment.clock;
    powerAndLock_ = PowerAndLockCoordinator::make(
        {sessionManager_, meshActivity_, options_.systemPower, environment.power, options_.wakeDisplay,
         options_.screenLockEntry, options_.screenLockEntryName, environment.events, defaults_, mainQueue_,
         [clock] { return clock->uptimeNanos(); }, machineID_, !options_.isUnitTestHost, std::move(hooks)});
}

void PairingViewModel::systemWillSleep() {
    if (powerAndLock_)
        powerAndLock_->systemWillSleep();
}

void PairingViewModel::sleepSignalReceived() {
    if (powerAndLock_)
        powerAndLock_->sleepSignalReceived();
}

void PairingViewModel::lockScreenOnPeerRequest() {
    if (powerAndLock_)
        powerAndLock_->lockScreenOnPeerRequest();
}

void PairingViewModel::setMeshForceAwake(bool value) {
    // The runtime publishes what it then holds; a click it refuses shows nothing.
    if (powerAndLock_)
        powerAndLock_->setMeshForceAwake(value);
}

void PairingViewModel::allowMeshSleep() {
    if (powerAndLock_)
        powerAndLock_->allowMeshSleep();
}

void PairingViewModel::meshApplicationWillTerminate() {
    if (powerAndLock_)
        powerAndLock_->applicationWillTerminate();
}

}  // namespace ferrovel
