/*
 * Registration starts the shared timer and the last removal or stop cancels it, with the map,
 * timer and stopped flag all guarded by one mutex. Timers are cancelled and multiplexers called
 * only after that mutex is released.
 */
#include "FerrovelDrive/Session/DriveDeadlineReaper.h"

#include <vector>

namespace ferrovel {

std::shared_ptr<DriveDeadlineReaper> DriveDeadlineReaper::make(
    std::shared_ptr<platform::DispatchQueue> queue) {
    return std::shared_ptr<DriveDeadlineReaper>(new DriveDeadlineReaper(std::move(queue)));
}

void DriveDeadlineReaper::registerMultiplexer(const std::shared_ptr<DriveMultiplexer>& mux) {
    std::lock_guard lock(mutex_);
    if (state_.stopped)
        return;
    state_.muxes[mux.get()] = mux;
    if (state_.timer)
        return;
    // The reaper owns the timer, so a strong reference in its callback would keep both alive for
    // good.
    std::weak_ptr<DriveDeadlineReaper> weak = weak_from_this();
    state_.timer = queue_->makeTimer(tickNanos, tickNanos, 0, [weak] {
        if (const auto self = weak.lock())
            self->tick();
    });
}

void DriveDeadlineReaper::unregisterMultiplexer(const std::shared_ptr<DriveMultiplexer>& mux) {
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard lock(mutex_);
        state_.muxes.erase(mux.get());
        // Moving the pointer out leaves it null, so a later registration starts a fresh timer.
        if (state_.muxes.empty())
            timer = std::move(state_.timer);
    }
    if (timer)
        timer->cancel();
}

void DriveDeadlineReaper::stop() {
    std::shared_ptr<platform::DispatchTimer> timer;
    // Declared outside the lock's scope, so the last references drop after unlocking.
    std::map<const DriveMultiplexer*, std::shared_ptr<DriveMultiplexer>> muxes;
    {
        std::lock_guard lock(mutex_);
        state_.stopped = true;
        timer = std::move(state_.timer);
        muxes.swap(state_.muxes);
    }
    if (timer)
        timer->cancel();
}

bool DriveDeadlineReaper::isTicking() const {
    std::lock_guard lock(mutex_);
    return state_.timer != nullptr;
}

void DriveDeadlineReaper::tick() {
    // Working on a copy means a multiplexer unregistered meanwhile may still be reaped once more.
    std::vector<std::shared_ptr<DriveMultiplexer>> muxes;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, mux] : state_.muxes)
            muxes.push_back(mux);
    }
    for (const auto& mux : muxes)
        mux->reapDeadlines();
}

}  // namespace ferrovel
