#pragma once
// Watches a mounted "Ferrovel Drive" every 2 seconds through the mount probe: remounts it when it
// vanished (each attempt bounded to 90 seconds, with a growing delay after failures), stands down when
// another mount holds the folder, and stops remounting when three remounts in a row reported success
// but the folder still shows nothing. Every step is reported as a DriveMountSupervisionEvent.
//
// The loop and every callback but `remount` and `relinquish` run on the supervisor's serial queue;
// those two may block (they reach the mount bridge), so each runs on a thread the supervisor owns and
// joins, and its end is posted back to the queue. run() and stop() may be called from any thread but
// the supervisor's own queue and helper threads.

#include <atomic>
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

#include "FerrovelDriveLegacySpike/Mount/SystemDriveMountProbe.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// One step of the supervision, as the mount service hears it.
struct DriveMountSupervisionEvent {
    enum class Kind : uint8_t { retryFailed, lost, recovered, standDown, unverifiable };
    Kind kind = Kind::lost;
    // Consecutive failed remounts; meaningful only for retryFailed.
    int64_t attempt = 0;

    static DriveMountSupervisionEvent retryFailed(int64_t attempt) { return {Kind::retryFailed, attempt}; }
    static DriveMountSupervisionEvent lost() { return {Kind::lost, 0}; }
    static DriveMountSupervisionEvent recovered() { return {Kind::recovered, 0}; }
    static DriveMountSupervisionEvent standDown() { return {Kind::standDown, 0}; }
    static DriveMountSupervisionEvent unverifiable() { return {Kind::unverifiable, 0}; }

    bool operator==(const DriveMountSupervisionEvent& other) const {
        return kind == other.kind && (kind != Kind::retryFailed || attempt == other.attempt);
    }
};

class DriveMountSupervisor : public std::enable_shared_from_this<DriveMountSupervisor> {
public:
    // Mounts again at the mount point; true when the service now holds a fresh mount. Honours stop.
    using Remount = std::function<bool(std::stop_token)>;
    // The export path of the server the service holds now; none when it holds none.
    using ExpectedExportPath = std::function<std::optional<std::string>()>;
    // Makes the service forget its mount without unmounting it.
    using Relinquish = std::function<void()>;
    using OnEvent = std::function<void(const DriveMountSupervisionEvent&)>;

    static constexpr uint64_t probeIntervalNanos = 2'000'000'000ull;
    static constexpr uint64_t remountBudgetNanos = 90'000'000'000ull;
    static constexpr int64_t unconfirmedRemountLimit = 3;

    static std::shared_ptr<DriveMountSupervisor> make(std::shared_ptr<const DriveMountProbing> probe,
                                                      platform::DispatchQueueFactory& queues,
                                                      std::function<double()> jitter, OnEvent onEvent);
    ~DriveMountSupervisor();
    DriveMountSupervisor(const DriveMountSupervisor&) = delete;
    DriveMountSupervisor& operator=(const DriveMountSupervisor&) = delete;

    // Starts the loop on the supervisor's queue; returns at once. A second call does nothing.
    void run(std::filesystem::path mountPoint, Remount remount, ExpectedExportPath expectedExportPath,
             Relinquish relinquish);
    // Ends the loop: no event follows once this returns; a remount or relinquish under way is asked to
    // stop and joined. Safe to call twice.
    void stop();

    // The wait after the attempt-th failed remount in a row: 1 s doubling to a 60 s cap, plus up to
    // half again by jitter (0 to 1; anything else counts as 0), never above the cap.
    static uint64_t remountDelayNanos(int64_t attempt, double jitter);
    // The export path as the log shows it: every lower-case hex piece of 16 or more characters is
    // written only by its length.
    static std::string redactedExportPath(const std::optional<std::string>& exportPath);

    struct Token;  // the constructor's key: make() is the only way in

    DriveMountSupervisor(Token, std::shared_ptr<const DriveMountProbing> probe,
                         std::shared_ptr<platform::DispatchQueue> queue, std::function<double()> jitter,
                         OnEvent onEvent);

private:
    // A thread running one remount or relinquish; `done` is set when its work has returned.
    struct Helper {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Queue-only from here on.
    void iterate();
    void probeAbsent();
    void remountSettled(uint64_t attempt, bool ok, bool timedOut);
    void relinquished();
    void sleep(uint64_t nanos);
    void send(const DriveMountSupervisionEvent& event);
    // Runs the work on a helper thread and posts `then` to the queue once it has returned.
    std::shared_ptr<std::stop_source> offQueue(std::function<void(std::stop_token)> work,
                                               std::function<void()> then);
    std::string pathText() const { return mountPoint_.string(); }

    const std::shared_ptr<const DriveMountProbing> probe_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::function<double()> jitter_;
    const OnEvent onEvent_;
    const platform::Logger log_{"app.ferrovel", "drive-mount"};

    std::atomic<bool> stopped_{false};
    std::atomic<bool> started_{false};

    // Set once by run(), read on the queue.
    std::filesystem::path mountPoint_;
    Remount remount_;
    ExpectedExportPath expectedExportPath_;
    Relinquish relinquish_;

    // The loop's state (queue only).
    bool lossAnnounced_ = false;
    bool lastRemountSucceeded_ = false;
    bool gaveUp_ = false;
    bool stoodDown_ = false;
    bool resumeNoticePending_ = false;
    int64_t consecutiveFailures_ = 0;
    int64_t unconfirmedRemounts_ = 0;
    int64_t pendingUnconfirmed_ = 0;  // `n` of the iteration whose remount is under way
    uint64_t remountAttempt_ = 0;     // which bounded remount may still settle
    bool remountSettledOnce_ = true;
    std::shared_ptr<platform::DispatchTimer> budgetTimer_;
    std::shared_ptr<std::stop_source> remountStop_;

    mutable std::mutex mutex_;  // guards the timer slot and the helpers, which stop() touches
    std::shared_ptr<platform::DispatchTimer> sleepTimer_;
    std::vector<Helper> helpers_;
};

}  // namespace ferrovel
