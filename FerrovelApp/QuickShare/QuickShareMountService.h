#pragma once
// Puts "Ferrovel Drive" on this Mac and takes it off again, over the mount bridge: a one-time launch
// clean-up of exports earlier runs left behind, numbered requests so that the newest of overlapping
// mount and unmount requests wins and older ones end as cancelled with nothing left mounted, the
// mount gate so that two attempts never run at once, supervision of each successful mount, and a
// bounded unmount when the application quits.
//
// Every bridge call blocks, so each request runs on a thread the service owns and joins when it is
// destroyed; completions and supervision outcomes are delivered on the service's serial queue. The
// fields below are guarded by one mutex, never held across a bridge call or a callback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/QuickShare/DriveMountSupervisor.h"
#include "FerrovelApp/QuickShare/QuickShareMountGate.h"
#include "FerrovelApp/QuickShare/QuickShareMountOutcome.h"
#include "FerrovelDrive/Client/CoordinatedDriveStore.h"
#include "FerrovelDrive/Volume/DriveMountBridge.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// What the Quick Share controller asks of the drive mount service; the live one is below, tests
// script one. Completions and outcomes arrive on a queue of the service, never on the caller's stack.
class QuickShareMountServicing {
public:
    using Completion = std::function<void(const QuickShareMountOutcome&)>;
    virtual ~QuickShareMountServicing() = default;
    virtual void setOnSupervisionOutcome(std::function<void(const QuickShareMountOutcome&)> callback) = 0;
    virtual void performLaunchCleanup(std::function<void()> done) = 0;
    virtual void mount(std::shared_ptr<CoordinatedDriveStore> coordinated, std::filesystem::path mountPoint,
                       bool retryRecovery, Completion completion) = 0;
    virtual void unmount(std::shared_ptr<CoordinatedDriveStore> coordinated, Completion completion) = 0;
    virtual void unmountForQuit(uint64_t timeoutNanos, std::function<void()> done) = 0;
    virtual std::optional<std::filesystem::path> mountPoint() const = 0;
};

class QuickShareMountService final : public QuickShareMountServicing,
                                     public std::enable_shared_from_this<QuickShareMountService> {
public:
    using Duration = std::chrono::nanoseconds;

    // The limit on each mount, unmount and export sweep the service asks of the bridge.
    static constexpr Duration bridgeCallTimeout = std::chrono::seconds(20);
    // The end of the quit timeout kept for a forced unmount when the plain one does not finish in
    // the rest (at most half of a shorter timeout).
    static constexpr uint64_t quitForcedUnmountNanos = 2'000'000'000ull;

    struct Environment {
        // The service's queue, the supervisors' queues and the quit timer's clock.
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        // A value from 0 to 1 inclusive for each supervised retry delay.
        std::function<double()> jitter;
    };

    static std::shared_ptr<QuickShareMountService> make(std::shared_ptr<DriveMountBridge> mountBridge,
                                                        std::shared_ptr<const DriveMountProbing> mountProbe,
                                                        Environment environment);
    // Stops supervision, asks every request under way to stop and joins its thread.
    ~QuickShareMountService() override;
    QuickShareMountService(const QuickShareMountService&) = delete;
    QuickShareMountService& operator=(const QuickShareMountService&) = delete;

    // Receives, on the service's queue and in order, the outcomes of supervision.
    void setOnSupervisionOutcome(std::function<void(const QuickShareMountOutcome&)> callback) override;

    // Starts the launch clean-up unless it has run; `done` follows once it has finished.
    void performLaunchCleanup(std::function<void()> done) override;
    // Mounts the coordinated store at the mount point: mounted, failed or cancelled. `retryRecovery`
    // sweeps orphaned exports first.
    void mount(std::shared_ptr<CoordinatedDriveStore> coordinated, std::filesystem::path mountPoint,
               bool retryRecovery, Completion completion) override;
    // Unmounts whatever is mounted: unmounted, or cancelled when a newer request overtook it.
    void unmount(std::shared_ptr<CoordinatedDriveStore> coordinated, Completion completion) override;
    // Unmounts for quitting; `done` follows once the unmount has ended or the timeout has passed on
    // the queues' clock, whichever comes first. The plain unmount is told to stop early enough to
    // leave a forced one its share of the timeout; the server is stopped either way.
    void unmountForQuit(uint64_t timeoutNanos, std::function<void()> done) override;

    // Where the current mount is; none when nothing is mounted.
    std::optional<std::filesystem::path> mountPoint() const override;
    bool startupCleanupCompleted() const;

    struct Token;
    QuickShareMountService(Token, std::shared_ptr<DriveMountBridge> mountBridge,
                           std::shared_ptr<const DriveMountProbing> mountProbe, Environment environment);

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Runs the work on a new service thread. False when the service is shutting down.
    bool startWorker(std::function<void(std::stop_token)> work);
    // Posts the completion to the service's queue.
    void deliver(Completion completion, QuickShareMountOutcome outcome);

    // The blocking bodies, run on service threads.
    void launchCleanup(std::stop_token stop);
    QuickShareMountOutcome performMount(const std::shared_ptr<CoordinatedDriveStore>& coordinated,
                                        const std::filesystem::path& mountPoint, uint64_t token,
                                        bool retryRecovery, std::stop_token stop);
    void recoverBeforeRetry(std::stop_token stop);
    void tearDownMount(const std::shared_ptr<CoordinatedDriveStore>& coordinated, std::stop_token stop);
    void performQuitUnmount(std::stop_token stop, Duration forcedBound);
    void startSupervision(const std::shared_ptr<CoordinatedDriveStore>& coordinated,
                          const std::filesystem::path& mountPoint);
    void stopSupervision();
    void relinquishMount();
    void deliverSupervisionEvent(const DriveMountSupervisionEvent& event, const std::filesystem::path& mountPoint);
    // Unmounts a server with the errors ignored.
    void unmountQuietly(const std::shared_ptr<LoopbackNFSServer>& server, const std::filesystem::path& mountPoint,
                        std::stop_token stop);
    uint64_t nextOperation();
    bool isLatest(uint64_t token) const;

    const std::shared_ptr<DriveMountBridge> mountBridge_;
    const std::shared_ptr<const DriveMountProbing> mountProbe_;
    const std::shared_ptr<platform::DispatchQueueFactory> queues_;
    const std::function<double()> jitter_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const platform::Logger log_{"app.ferrovel", "drive-mount"};
    QuickShareMountGate mountGate_;

    mutable std::mutex mutex_;
    std::condition_variable cleanupChanged_;
    std::shared_ptr<LoopbackNFSServer> mountedServer_;
    std::optional<std::filesystem::path> mountPoint_;
    uint64_t operationSlot_ = 0;
    enum class Cleanup { notStarted, running, finished } cleanup_ = Cleanup::notStarted;
    std::shared_ptr<DriveMountSupervisor> supervisor_;
    std::shared_ptr<std::function<void(const QuickShareMountOutcome&)>> onSupervisionOutcome_;
    uint64_t eventStamp_ = 0;      // stamps supervision events as they are sent
    uint64_t lastDelivered_ = 0;   // queue only: the stamp of the last event delivered
    bool shuttingDown_ = false;
    std::vector<Worker> workers_;
};

}  // namespace ferrovel
