#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"
#include "platform/IOKit/PowerManager.h"
#include "platform/IOKit/SystemPowerControl.h"

namespace ferrovel {

class DeliberateSleepSender;
class DisplayDimController;
class LockBroadcastRecord;
class LockSyncSender;
class MainActorMacSleeper;
class MeshActivityCoordinator;
class MeshPowerController;
class PowerControlHealth;
class MeshSleepRuntime;
class PeerSessionManager;
class RemoteControlSink;
class ScreenLocker;
class SystemActivityGuard;

// The app model's power and lock wiring: the mesh sleep runtime over this Mac's power control and
// display dimmer, the senders that ask the paired Macs to lock and sleep with this one, the locker
// and sleeper a peer's request reaches, the system activity guard that reports sleep, wake and the
// screen lock, and the consents the manager gives peers' lock and sleep requests. Built and owned by
// the app model, on the GUI thread (the main queue); the model's own calls reach it there, the
// guard's callbacks arrive on the thread that posts the system's notice.
class PowerAndLockCoordinator : public std::enable_shared_from_this<PowerAndLockCoordinator> {
public:
    // The app model's members the guard reports to; the model installs them behind its any-thread
    // call handle (the guard's five) or holding itself weakly (the main queue's two).
    struct ModelHooks {
        std::function<void(uint8_t reason)> systemWillSuspend;
        std::function<void()> systemDidResume;
        std::function<void()> systemWillSleep;
        std::function<void(bool locked)> screenLockChanged;
        std::function<void()> sleepSignalReceived;
        // Whether another Mac drives this one now; false once the model is gone.
        std::function<bool()> beingControlled;
        // The runtime's keep-awake switch changed (on the main queue).
        std::function<void(bool forceAwake)> forceAwakeChanged;
        // Why power control fails now ("" once it works again), at each change (on the main queue).
        std::function<void(const std::string& problem)> powerControlProblemChanged = {};
    };

    struct Dependencies {
        std::weak_ptr<PeerSessionManager> manager;
        std::shared_ptr<MeshActivityCoordinator> activity;
        // None: no mesh sleep runtime (nothing is held awake, nothing put to sleep).
        std::shared_ptr<platform::SystemPowerControlling> systemPower;
        std::shared_ptr<platform::PowerManager> powerManager;
        // Wakes a blanked display before user activity is declared; none: the declaration alone.
        std::function<void()> wakeDisplay;
        // Resolves the system's screen-lock entry point (null where there is none); none: no locker,
        // so no peer may lock this screen.
        std::function<std::function<int32_t()>()> screenLockEntry;
        std::string screenLockEntryName;
        std::shared_ptr<platform::EventSystem> events;
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // Uptime now, in nanoseconds.
        std::function<uint64_t()> nowNanos;
        std::string selfID;
        // False on a unit-test host: the dimmer counts its brightness steps without posting keys.
        bool postsBrightnessKeys = true;
        ModelHooks model;
    };

    // The power controller, dimmer and runtime (when there is power control), with the activity
    // coordinator's decisions reaching the runtime.
    static std::shared_ptr<PowerAndLockCoordinator> make(Dependencies dependencies);
    ~PowerAndLockCoordinator();
    PowerAndLockCoordinator(const PowerAndLockCoordinator&) = delete;
    PowerAndLockCoordinator& operator=(const PowerAndLockCoordinator&) = delete;

    // The senders, the sleeper, and the sink's lock and sleep hooks (each holding its target weakly).
    void installSenders(const std::shared_ptr<RemoteControlSink>& sink);
    // The screen's lock state, when it can be read, to the manager and the lock sender; the consents;
    // then the guard starts observing. Once.
    void startGuard();

    // ---- what the app model's own members carry out ----
    // The lock sender hears of a lock change (the model told the manager first).
    void screenLockChanged(bool locked);
    // The runtime's teardown, on the main queue.
    void systemWillSleep();
    // The will-sleep sender decides, then the lock sender records the sleep signal; then it waits,
    // at most sleepSendDrainNanos, for the sessions' control sends to leave, since the machine
    // suspends once the sleep notice's observers have returned.
    void sleepSignalReceived();
    static constexpr uint64_t sleepSendDrainNanos = 2'000'000'000;
    // The runtime's settings when they changed, then both consents.
    void applySettings();
    // The runtime's settings when they changed.
    void reapplyRuntimeSettings();
    // The runtime's settings, forced (the end of construction).
    void applyRuntimeSettingsForced();
    // A peer's lock request: the locker's lock; without a locker nothing, and a log line says so.
    void lockScreenOnPeerRequest();
    // The keep-awake switch, through the runtime (nothing without one, while its decisions are
    // inactive, or at the value it holds).
    void setMeshForceAwake(bool value);
    // What the runtime holds; false without one.
    bool meshForceAwake() const;
    // The panel's "allow sleep": the keep-awake switch off.
    void allowMeshSleep();
    // The application will terminate: the runtime's teardown now.
    void applicationWillTerminate();
    // Stops the guard, the senders and the runtime, in that order; again does nothing.
    void stop();

    // Whether the main (first active) display sleeps; false without an event system.
    static bool mainDisplayAsleep(const std::shared_ptr<platform::EventSystem>& events);

    // An entry point to lock this screen on request resolves (the lock sync warning reads it).
    bool canLockScreen() const;
    const std::shared_ptr<MeshSleepRuntime>& runtime() const { return runtime_; }
    const std::shared_ptr<MeshPowerController>& powerController() const { return power_; }
    const std::shared_ptr<LockSyncSender>& lockSender() const { return lockSender_; }
    // When this Mac last asked its peers to lock; shared by both senders.
    const std::shared_ptr<LockBroadcastRecord>& lockBroadcasts() const { return lockBroadcasts_; }
    bool guardStarted() const { return guard_ != nullptr; }

private:
    explicit PowerAndLockCoordinator(Dependencies dependencies);
    void buildRuntime();
    bool lockConsent() const;

    const Dependencies deps_;
    std::shared_ptr<PowerControlHealth> powerHealth_;
    std::shared_ptr<MeshPowerController> power_;
    std::shared_ptr<DisplayDimController> dim_;
    std::shared_ptr<MeshSleepRuntime> runtime_;
    std::shared_ptr<LockBroadcastRecord> lockBroadcasts_;
    std::shared_ptr<LockSyncSender> lockSender_;
    std::shared_ptr<DeliberateSleepSender> sleepSender_;
    std::shared_ptr<ScreenLocker> locker_;
    std::shared_ptr<MainActorMacSleeper> sleeper_;
    std::shared_ptr<SystemActivityGuard> guard_;
    std::weak_ptr<RemoteControlSink> sink_;
    bool stopped_ = false;
};

}  // namespace ferrovel
