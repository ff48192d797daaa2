#pragma once
// Where the serving side runs the requests it accepted: stores block on disk or on a peer, so their
// calls never run on the shared dispatch queues. Tests give their own executor to run jobs in an
// order of their choosing.

#include <cstddef>
#include <functional>

#include <memory>

#include "FerrovelDrive/Serving/DriveHandleBudget.h"
#include "FerrovelDriveLegacySpike/RPC/RPCWorkers.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

class DriveServingExecutor {
public:
    virtual ~DriveServingExecutor() = default;
    // Runs the job later, off the caller's thread; false (and the job dropped) once stopped.
    virtual bool submit(std::function<void()> job) = 0;
    // Joins every thread; jobs not started are dropped, later submits refused. Safe to repeat.
    virtual void stop() = 0;
};

// A fixed pool of threads, shared by every peer and share of the bridge that owns it. A share whose
// store stopped answering holds at most 16 threads per peer (the in-flight cap); 32 leave as many
// again to every other share and peer.
class PooledDriveServingExecutor final : public DriveServingExecutor {
public:
    static constexpr size_t defaultThreadCount = 32;

    explicit PooledDriveServingExecutor(size_t threads = defaultThreadCount) : workers_(threads) {}
    bool submit(std::function<void()> job) override { return workers_.submit(std::move(job)); }
    void stop() override { workers_.stop(); }

private:
    RPCWorkers workers_;
};

// What the serving side runs on: the executor for store calls, the queue whose timers bound a
// manifest's gathering, and the clock (uptime for traces, continuous time for deadlines that count
// through sleep). The executor is held weakly: its owner keeps it and stops it, so a job that holds
// an adapter is never what destroys the pool it runs on.
struct DriveServingEnvironment {
    std::weak_ptr<DriveServingExecutor> executor;
    std::shared_ptr<platform::DispatchQueue> timerQueue;
    std::shared_ptr<platform::Clock> clock;
    // The open handles all peers of the serving side may hold, shared by every adapter; without one,
    // a share adapter holds each peer to its own cap alone (a multi-share adapter makes one for its
    // shares).
    std::shared_ptr<DriveHandleBudget> handleBudget = nullptr;

    // Hands the job to the executor; false when it is gone or stopped (the job is dropped).
    bool submit(std::function<void()> job) const {
        const auto pool = executor.lock();
        return pool && pool->submit(std::move(job));
    }
};

}  // namespace ferrovel
