#pragma once
// One repeating 250 ms timer that expires the overdue requests of every registered multiplexer;
// it runs only while at least one is registered.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "FerrovelDrive/Client/DriveMultiplexer.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class DriveDeadlineReaper : public std::enable_shared_from_this<DriveDeadlineReaper> {
public:
    static constexpr uint64_t tickNanos = 250'000'000;

    // The timer belongs to `queue`.
    static std::shared_ptr<DriveDeadlineReaper> make(std::shared_ptr<platform::DispatchQueue> queue);
    DriveDeadlineReaper(const DriveDeadlineReaper&) = delete;
    DriveDeadlineReaper& operator=(const DriveDeadlineReaper&) = delete;

    // Keeps the multiplexer (alive) and starts the timer if none runs. Nothing once stopped.
    void registerMultiplexer(const std::shared_ptr<DriveMultiplexer>& mux);
    // Forgets it; the last one out cancels the timer.
    void unregisterMultiplexer(const std::shared_ptr<DriveMultiplexer>& mux);
    // Cancels the timer and forgets every multiplexer, for good. Safe to repeat.
    void stop();
    bool isTicking() const;

private:
    explicit DriveDeadlineReaper(std::shared_ptr<platform::DispatchQueue> queue) : queue_(std::move(queue)) {}
    void tick();

    struct State {
        std::map<const DriveMultiplexer*, std::shared_ptr<DriveMultiplexer>> muxes;
        std::shared_ptr<platform::DispatchTimer> timer;
        bool stopped = false;
    };
    const std::shared_ptr<platform::DispatchQueue> queue_;
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace ferrovel
