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
    // The guard's notices arrive on the thread that posts them (the logind watcher's): they reach the
    // model only through the handle shutdown closes and waits for, so the model is there for each.
    const std::shared_ptr<AnyThreadCalls> calls = otherThreadCalls_;
    PairingViewModel* const self = this;
    hooks.systemWillSuspend = [calls, self](uint8_t reason) {
        calls->run([&] { self->systemWillSuspend(reason); });
    };
    hooks.systemDidResume = [calls, self] { calls->run([&] { self->systemDidResume(); }); };
    hooks.systemWillSleep = [calls, self] { calls->run([&] { self->systemWillSleep(); }); };
    hooks.screenLockChanged = [calls, self](bool locked) {
        calls->run([&] { self->screenLockChanged(locked); });
    };
    hooks.sleepSignalReceived = [calls, self] { calls->run([&] { self->sleepSignalReceived(); }); };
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
