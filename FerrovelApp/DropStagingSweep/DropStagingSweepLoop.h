#pragma once
#include <functional>
#include <memory>

#include "FerrovelApp/Transfers/DropStagingSweepListeners.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// Sweeps the drop staging whenever no crossed drag is being received: once at start and then every
// 600 seconds, each idle sweep followed by the other staging areas' own reclaims (the listeners). While
// a drag streams, the whole pass waits for the next tick. There is no stop: each scheduled tick holds
// the loop weakly, and the ticks end once its owner lets it go. Main queue only.
class DropStagingSweepLoop : public std::enable_shared_from_this<DropStagingSweepLoop> {
public:
    static constexpr double sweepIntervalSeconds = 600;

    // True while a drag's bytes are being received.
    using IsDragLive = std::function<bool()>;
    // Runs the main-queue work once after the delay in seconds.
    using Schedule = std::function<void(double seconds, std::function<void()> work)>;
    // Starts one sweep pass (which does its file work elsewhere).
    using Sweep = std::function<void()>;

    static std::shared_ptr<DropStagingSweepLoop> make(
        IsDragLive isDragLive, Schedule schedule, Sweep sweep,
        std::shared_ptr<DropStagingSweepListeners> idleReclaims);
    // The schedule that posts on the main queue after the delay.
    static Schedule scheduleOnMain(std::shared_ptr<platform::DispatchQueue> mainQueue);

    // An immediate pass when idle; the first call also starts the ticks (a second one starts no second
    // chain of them).
    void start();
    // One scheduled run: a pass when idle, then the next tick.
    void tick();

    bool isRunning() const { return running_; }

    // Use make.
    DropStagingSweepLoop(IsDragLive isDragLive, Schedule schedule, Sweep sweep,
                         std::shared_ptr<DropStagingSweepListeners> idleReclaims);

private:
    void passWhenIdle();
    void scheduleTick();

    const IsDragLive isDragLive_;
    const Schedule schedule_;
    const Sweep sweep_;
    const std::shared_ptr<DropStagingSweepListeners> idleReclaims_;
    bool running_ = false;
};

}  // namespace ferrovel
