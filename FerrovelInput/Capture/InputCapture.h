#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>

#include "FerrovelCore/Input/HeldReconciler.h"
#include "FerrovelInput/Capture/CapturePipeline.h"
#include "FerrovelInput/Tap/EventTap.h"
#include "FerrovelInput/UnfairLock.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/Thread.h"
#include "platform/IOKit/PowerManager.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// The pre-swallow hook's answer for one event: consume removes it locally and keeps it out of the
// queue.
enum class CaptureVerdict : uint8_t { pass, consume };

// Local input while the pointer is shared: a tap whose per-event path (on the tap thread) tracks
// held inputs, shows each event to the application's hooks, queues what must be sent and removes
// events while swallowing; a worker thread "app.ferrovel.input.worker" encodes and hands each
// queued event to the sink. When input may have been lost (the tap was disabled, or a must-deliver
// event was dropped), held inputs that are no longer physically down are released locally with
// tagged events.
class InputCapture : public std::enable_shared_from_this<InputCapture> {
public:
    static constexpr uint64_t mustDeliverSpinDeadlineNanos = 250'000'000;
    static constexpr const char* workerName = "app.ferrovel.input.worker";
    static constexpr const char* activityReason = "Ferrovel input capture";

    // Starts the worker thread; false when the system refuses it.
    using WorkerStart = std::function<bool(platform::Thread&)>;

    // startWorker null: platform::Thread::start.
    static std::shared_ptr<InputCapture> make(
        std::shared_ptr<EventTap> tap, long ringCapacity, CapturePipeline::Gate willSend,
        CapturePipeline::Sink sink, std::shared_ptr<platform::EventSystem> system,
        std::shared_ptr<platform::PowerManager> power, WorkerStart startWorker = nullptr);
    ~InputCapture();

    // Starts the tap and the worker; nothing when already running or starting. Rethrows the tap's
    // error (InputError::tapCreationFailed) with nothing left running; a worker thread the system
    // refuses is reported the same way, after the tap is stopped again and what it queued delivered.
    void start();
    // Stops the tap and the worker, and delivers what is still queued on this thread.
    void stop();
    // Whether the tap removes the events it sees from here on; each captured event carries the
    // answer it got (CapturedEvent::swallowed).
    void setSwallow(bool swallow);
    void setPreSwallowHook(std::function<CaptureVerdict(const platform::InputEvent&)> hook);
    void setOnLocalInput(std::function<void(const platform::InputEvent&)> callback);
    // The system-defined keys of the held set.
    HeldInputSet trackedSystemKeys() const;
    HeldInputSet heldForTest() const;
    void drainForTest();
    bool isRunningForTest() const;
    const CapturePipeline& pipeline() const { return *pipeline_; }

    // The held input an event presses (true) or releases (false); none when it changes nothing.
    static std::optional<std::pair<HeldInput, bool>> heldTransition(const platform::InputEvent& event);
    // The modifier mask of a modifier keycode; 0 for Caps Lock and every other key.
    static uint64_t modifierMask(uint16_t keycode);

private:
    InputCapture(std::shared_ptr<EventTap> tap, std::shared_ptr<platform::EventSystem> system,
                 std::shared_ptr<platform::PowerManager> power, WorkerStart startWorker)
        : tap_(std::move(tap)),
          system_(std::move(system)),
          power_(std::move(power)),
          startWorker_(std::move(startWorker)) {}
    platform::InputEvent* tapPath(platform::InputEvent& event);
    void reconcile();
    HeldInputSet physicallyDown(const HeldInputSet& inputs) const;
    void postRelease(const HeldInput& input);
    void drainAll();
    // The worker's wake-ups, counted like a semaphore's. Not std::counting_semaphore: its acquire
    // spins through sched_yield before it sleeps, and on a busy machine every one of those yields is
    // a switch-out on each event's road.
    void wakeWorker();
    void awaitWakeup();

    std::shared_ptr<EventTap> tap_;
    std::shared_ptr<platform::EventSystem> system_;
    std::shared_ptr<platform::PowerManager> power_;
    std::unique_ptr<CapturePipeline> pipeline_;
    std::mutex wakeLock_;
    std::condition_variable wakeCondition_;
    uint64_t wakeups_ = 0;  // guarded by wakeLock_
    mutable UnfairLock lock_;
    std::shared_ptr<platform::Thread> worker_;
    bool starting_ = false;
    const WorkerStart startWorker_;
    bool swallowing_ = false;
    std::mutex drainLock_;
    mutable UnfairLock hookLock_;
    std::shared_ptr<const ClosureRef<std::function<CaptureVerdict(const platform::InputEvent&)>>>
        preSwallowHook_;
    mutable UnfairLock localInputLock_;
    std::shared_ptr<const ClosureRef<std::function<void(const platform::InputEvent&)>>> onLocalInput_;
    std::optional<uint64_t> activityToken_;
    mutable UnfairLock heldLock_;
    HeldInputSet held_;
    platform::Logger log_{"app.ferrovel", "input"};
};

}  // namespace ferrovel
