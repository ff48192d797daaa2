/*
 * Repeats a sweep by having each tick schedule the next one, and skips the work, but not the next
 * tick, while a drag is live. The running flag keeps it to a single chain of ticks.
 */
#include "FerrovelApp/DropStagingSweep/DropStagingSweepLoop.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ferrovel {

std::shared_ptr<DropStagingSweepLoop> DropStagingSweepLoop::make(
    IsDragLive isDragLive, Schedule schedule, Sweep sweep,
    std::shared_ptr<DropStagingSweepListeners> idleReclaims) {
    return std::make_shared<DropStagingSweepLoop>(std::move(isDragLive), std::move(schedule),
                                                  std::move(sweep), std::move(idleReclaims));
}

DropStagingSweepLoop::DropStagingSweepLoop(IsDragLive isDragLive, Schedule schedule, Sweep sweep,
                                           std::shared_ptr<DropStagingSweepListeners> idleReclaims)
    : isDragLive_(std::move(isDragLive)),
      schedule_(std::move(schedule)),
      sweep_(std::move(sweep)),
      idleReclaims_(std::move(idleReclaims)) {}

DropStagingSweepLoop::Schedule DropStagingSweepLoop::scheduleOnMain(
    std::shared_ptr<platform::DispatchQueue> mainQueue) {
    return [queue = std::move(mainQueue)](double seconds, std::function<void()> work) {
        // Negative delays become 0 before the conversion to an unsigned count, and 0.5 seconds
        // becomes 500,000,000 nanoseconds.
        const double nanos = std::round(std::max(seconds, 0.0) * 1e9);
        queue->asyncAfter(static_cast<uint64_t>(nanos), std::move(work));
    };
}

void DropStagingSweepLoop::start() {
    // Comes before the running check, so a repeated start still sweeps at once.
    passWhenIdle();
    if (running_)
        return;
    running_ = true;
    scheduleTick();
}

void DropStagingSweepLoop::tick() {
    passWhenIdle();
    scheduleTick();
}

void DropStagingSweepLoop::passWhenIdle() {
    // Without a predicate, no drag is taken to be live.
    if (isDragLive_ && isDragLive_())
        return;
    if (sweep_)
        sweep_();
    if (idleReclaims_)
        idleReclaims_->notifySwept();
}

void DropStagingSweepLoop::scheduleTick() {
    // weak_from_this needs a loop owned by a shared pointer, which is what make returns.
    schedule_(sweepIntervalSeconds, [weak = weak_from_this()] {
        if (const auto loop = weak.lock())
            loop->tick();
    });
}

}  // namespace ferrovel
