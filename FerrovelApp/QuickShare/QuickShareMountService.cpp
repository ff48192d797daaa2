/*
 * Mounts and unmounts the drive on worker threads and delivers the results on the service's own
 * queue. Each request takes a number, and work that finds a higher one in operationSlot_ ends as
 * cancelled. A mount stops the running operation, waits for the launch clean-up, tears down the
 * old mount and goes through mountGate_; a success that is still the latest then starts
 * supervision. mountedServer_ and mountPoint_ are recorded together and taken out together under
 * mutex_, which is not held while the bridge mounts or unmounts.
 */
#include "FerrovelApp/QuickShare/QuickShareMountService.h"

#include <algorithm>
#include <system_error>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/OperationCancelled.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel {

namespace {

constexpr const char* textContext = "QuickShareMountService";

// The cancellation errors of the gate and of the driver.
bool isCancellation(const std::exception_ptr& error) {
    // An exception_ptr does not reveal its type, so it is thrown again and caught by type. The
    // pointer must not be null.
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (const LegacyMountCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The mount tool's own reason when it cannot run on this system at all; empty for any other failure.
std::string unavailableReasonOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const LegacyMountError& e) {
        // Only the mount tool itself counts; when some other command is unavailable, the failure
        // is reported without a reason.
        if (e.kind() == LegacyMountError::Kind::commandUnavailable && e.command() == LegacyMountDriver::mountNFS)
            return e.reason();
    } catch (...) {
    }
    return {};
}

std::string descriptionOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

}  // namespace

std::optional<QuickShareMountOutcome> QuickShareMountOutcome::fromSupervisionEvent(
    const DriveMountSupervisionEvent& event, const std::filesystem::path& mountPoint) {
    using Kind = DriveMountSupervisionEvent::Kind;
    switch (event.kind) {
    // The lost event has already been reported as a failure, so another failed attempt changes
    // nothing for the listener.
    case Kind::retryFailed:
        return std::nullopt;
    case Kind::lost:
        return failed(localized(textContext, "Ferrovel Drive is no longer mounted. Reconnecting\u2026").toStdString());
    case Kind::recovered:
        return mounted(mountPoint);
    case Kind::standDown:
        return failed(
            localized(textContext, "Another Ferrovel instance is using Ferrovel Drive on this Mac.").toStdString());
    case Kind::unverifiable:
        return failed(localized(textContext,
                                "Ferrovel Drive could not be verified after remounting. Reopen Settings to try again.")
                          .toStdString());
    }
    // Reached only by a value outside the enum's names.
    return std::nullopt;
}

// Defined in this source file alone, so other sources cannot create one and have to go through
// make. That guarantees a shared owner, which weak_from_this needs in order to work.
struct QuickShareMountService::Token {};

std::shared_ptr<QuickShareMountService> QuickShareMountService::make(std::shared_ptr<DriveMountBridge> mountBridge,
                                                                     std::shared_ptr<const DriveMountProbing> mountProbe,
                                                                     Environment environment) {
    return std::make_shared<QuickShareMountService>(Token{}, std::move(mountBridge), std::move(mountProbe),
                                                    std::move(environment));
}

// queue_ is made from queues_, and members are initialized in the order of their declaration, so
// queues_ must stay declared before queue_.
QuickShareMountService::QuickShareMountService(Token, std::shared_ptr<DriveMountBridge> mountBridge,
                                               std::shared_ptr<const DriveMountProbing> mountProbe,
                                               Environment environment)
    : mountBridge_(std::move(mountBridge)),
      mountProbe_(std::move(mountProbe)),
      queues_(std::move(environment.queues)),
      jitter_(std::move(environment.jitter)),
      queue_(queues_->makeQueue("app.ferrovel.drive-mount.service")) {}

// The order matters: first no new worker can start, then supervision, the gate's operation and the
// workers are told to stop, and only then are the threads joined. Work that captures a plain this
// relies on that join.
QuickShareMountService::~QuickShareMountService() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        // Moved out so that the join happens without mutex_; the workers take that lock themselves
        // and could otherwise never end.
        workers = std::move(workers_);
    }
    stopSupervision();
    mountGate_.cancelCurrent();
    // Every worker is told to stop before the first join, so they wind down side by side rather
    // than one after another.
    for (auto& worker : workers)
        worker.thread.request_stop();
    workers.clear();  // joins
}

// Starts a thread for the work and clears away those that have finished. Returns false once the
// service is shutting down; the work is then dropped, and a caller that owes someone an answer
// must give it itself. The work must not throw, since nothing on its thread would catch it.
bool QuickShareMountService::startWorker(std::function<void(std::stop_token)> work) {
    std::vector<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        if (shuttingDown_)
            return false;
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (*it->done) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        // Shared by the thread and its record, so the flag stays valid when the record is moved.
        // It is set after the work returns, so joining a thread marked done takes hardly any time.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::jthread([work = std::move(work), done](std::stop_token stop) {
                                      work(stop);
                                      *done = true;
                                  }),
                                  done});
    }
    // Done after mutex_ is released, so no join holds up other callers.
    finished.clear();  // joins threads whose work has returned
    return true;
}

// Always posts to the queue, so a completion never runs on a worker thread or under mutex_.
void QuickShareMountService::deliver(Completion completion, QuickShareMountOutcome outcome) {
    if (completion)
        queue_->async([completion = std::move(completion), outcome = std::move(outcome)] { completion(outcome); });
}

void QuickShareMountService::setOnSupervisionOutcome(std::function<void(const QuickShareMountOutcome&)> callback) {
    // Held through a shared pointer so that a delivery can copy it under the lock and call it
    // afterwards, even if the callback is replaced in the meantime.
    auto shared = callback ? std::make_shared<std::function<void(const QuickShareMountOutcome&)>>(std::move(callback))
                           : nullptr;
    std::lock_guard lock(mutex_);
    onSupervisionOutcome_ = std::move(shared);
}

std::optional<std::filesystem::path> QuickShareMountService::mountPoint() const {
    std::lock_guard lock(mutex_);
    return mountPoint_;
}

bool QuickShareMountService::startupCleanupCompleted() const {
    std::lock_guard lock(mutex_);
    return cleanup_ == Cleanup::finished;
}

// Example: a mount holds 7 and an unmount then takes 8; from that moment isLatest(7) is false, and
// the mount gives way at its next check.
uint64_t QuickShareMountService::nextOperation() {
    std::lock_guard lock(mutex_);
    return ++operationSlot_;
}

bool QuickShareMountService::isLatest(uint64_t token) const {
    std::lock_guard lock(mutex_);
    return operationSlot_ == token;
}

// MARK: - Launch clean-up

void QuickShareMountService::performLaunchCleanup(std::function<void()> done) {
    startWorker([this, done = std::move(done)](std::stop_token stop) {
        launchCleanup(stop);
        if (done)
            queue_->async(done);
    });
}

// Does the sweep once in the service's life. performMount calls it too, so a mount waits for a
// sweep in progress and does not start while exports are still being removed.
void QuickShareMountService::launchCleanup(std::stop_token stop) {
    {
        std::unique_lock lock(mutex_);
        if (cleanup_ == Cleanup::running)
            cleanupChanged_.wait(lock, [&] { return cleanup_ == Cleanup::finished; });
        if (cleanup_ == Cleanup::finished)
            return;
        cleanup_ = Cleanup::running;
    }
    try {
        // False means that the sweep was skipped, not that it failed; failures arrive as
        // exceptions.
        if (!mountBridge_->cleanupStaleFerrovelExports(bridgeCallTimeout, stop)) {
            log_.notice("Another Ferrovel process is managing Drive mounts on this Mac; skipping the orphaned-export "
                        "sweep rather than unmounting its volume.");
            DebugTrace::log("drive", [] {
                return "launch cleanup stood down \u2014 another Ferrovel process holds the mount sweep lock, and "
                       "every Ferrovel export in the table might be its live Drive";
            });
        }
    } catch (...) {
        const std::string description = descriptionOf(std::current_exception());
        log_.error("Ferrovel Drive launch cleanup failed: {}", platform::priv(description));
        DebugTrace::log("drive", [&] { return "launch cleanup failed \u2014 " + description; });
    }
    {
        std::lock_guard lock(mutex_);
        // Set after a failure as well, because threads waiting above look for this value alone and
        // would otherwise never wake up.
        cleanup_ = Cleanup::finished;
    }
    cleanupChanged_.notify_all();
}

// MARK: - Mount

void QuickShareMountService::mount(std::shared_ptr<CoordinatedDriveStore> coordinated,
                                   std::filesystem::path mountPoint, bool retryRecovery, Completion completion) {
    // Taken on the caller's thread, so the order of the calls decides which request is the latest,
    // not the order in which the workers get to run.
    const uint64_t token = nextOperation();
    const bool started = startWorker([this, coordinated, mountPoint, retryRecovery, token,
                                      completion](std::stop_token stop) {
        const QuickShareMountOutcome outcome = performMount(coordinated, mountPoint, token, retryRecovery, stop);
        // Checked again because a newer request may have come while this one was finishing; an
        // older one must not start or stop supervision for it. A cancelled outcome leaves
        // supervision as it is.
        if (isLatest(token)) {
            if (outcome.kind == QuickShareMountOutcome::Kind::mounted)
                startSupervision(coordinated, mountPoint);
            else if (outcome.kind == QuickShareMountOutcome::Kind::failed)
                stopSupervision();
        }
        deliver(completion, outcome);
    });
    // The worker got its own copy of the completion, so this one is still there to answer with.
    if (!started)
        deliver(std::move(completion), QuickShareMountOutcome::cancelled());
}

// Used by mount requests and by the supervisor's remounts. Each step that can take long is
// followed by a check of the token, so an overtaken attempt stops before it touches what the newer
// one sets up.
QuickShareMountOutcome QuickShareMountService::performMount(const std::shared_ptr<CoordinatedDriveStore>& coordinated,
                                                            const std::filesystem::path& mountPoint, uint64_t token,
                                                            bool retryRecovery, std::stop_token stop) {
    // Asks the operation in the gate to stop now, so it can wind down while this attempt is still
    // cleaning up.
    mountGate_.cancelCurrent();
    launchCleanup(stop);
    if (!isLatest(token))
        return QuickShareMountOutcome::cancelled();
    // The previous mount goes first, even if it sits at the same folder.
    tearDownMount(coordinated, stop);
    if (!isLatest(token))
        return QuickShareMountOutcome::cancelled();

    const std::string path = mountPoint.string();
    try {
        // The attempt records its server itself, or unmounts it when it was overtaken, before it
        // lets go of the gate: the next attempt's mount at the same folder never precedes that
        // unmount.
        mountGate_.run(
            [&](std::stop_token operationStop) {
                if (retryRecovery)
                    recoverBeforeRetry(operationStop);
                std::filesystem::create_directories(mountPoint);
                DriveMountBridge::Mounted landed =
                    mountBridge_->mount(coordinated, mountPoint, bridgeCallTimeout, operationStop);
                {
                    std::lock_guard lock(mutex_);
                    // nextOperation takes the same lock, so there are two cases. Either the server
                    // is recorded first and the newer request finds it in its own tear-down, or,
                    // say, token 7 sees slot 8 here and this attempt unmounts its server itself.
                    // In neither case is a server left without an owner.
                    if (operationSlot_ == token && !operationStop.stop_requested()) {
                        mountedServer_ = landed.server;
                        mountPoint_ = mountPoint;
                        return;
                    }
                }
                // Gets an empty stop token, because operationStop may already be requested and
                // would cut this clean-up short.
                unmountQuietly(landed.server, mountPoint, {});
                throw OperationCancelled();
            },
            stop);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // A real error of an overtaken request also ends as cancelled, so its message does not
        // reach the listener over the newer request's result.
        if (isCancellation(error) || !isLatest(token)) {
            // Only a request that is still the latest may clear what is recorded: a newer one may
            // already hold the mount point.
            if (isLatest(token))
                tearDownMount(coordinated, {});
            return QuickShareMountOutcome::cancelled();
        }
        // Again with an empty token: the clean-up has to run even if this attempt was told to
        // stop.
        tearDownMount(coordinated, {});
        const std::string message = descriptionOf(error);
        log_.error("Ferrovel Drive mount at {} failed: {}", platform::priv(path), platform::priv(message));
        DebugTrace::log("drive", [&] { return "mount FAILED at " + path + " \u2014 " + message; });
        return QuickShareMountOutcome::failed(message, unavailableReasonOf(error));
    }
    log_.notice("Ferrovel Drive mounted at {}.", platform::priv(path));
    DebugTrace::log("drive", [&] { return "mounted at " + path; });
    return QuickShareMountOutcome::mounted(mountPoint);
}

// The sweep is an extra before the mount, so a failure is logged and the mount goes on. Only a
// cancellation leaves this method, turned into the gate's own error type.
void QuickShareMountService::recoverBeforeRetry(std::stop_token stop) {
    try {
        if (mountBridge_->cleanupStaleFerrovelExports(bridgeCallTimeout, stop))
            DebugTrace::log("drive", "retry recovery \u2014 swept orphaned Ferrovel exports before remounting");
        else
            DebugTrace::log("drive", "retry recovery stood down \u2014 another Ferrovel process holds the sweep lock");
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isCancellation(error))
            throw OperationCancelled();
        DebugTrace::log("drive", [&] { return "retry recovery failed \u2014 " + descriptionOf(error); });
    }
}

// Errors are dropped on purpose: the callers have already given up the server, and an exception
// would keep tearDownMount from setting the store back online.
void QuickShareMountService::unmountQuietly(const std::shared_ptr<LoopbackNFSServer>& server,
                                            const std::filesystem::path& mountPoint, std::stop_token stop) {
    try {
        mountBridge_->unmount(server, mountPoint, bridgeCallTimeout, stop);
    } catch (...) {
    }
}

void QuickShareMountService::tearDownMount(const std::shared_ptr<CoordinatedDriveStore>& coordinated,
                                           std::stop_token stop) {
    std::shared_ptr<LoopbackNFSServer> server;
    std::optional<std::filesystem::path> point;
    {
        // Taken out at once, so two tear-downs never unmount the same server.
        std::lock_guard lock(mutex_);
        server = std::move(mountedServer_);
        point = std::move(mountPoint_);
        mountedServer_.reset();
        // Moving from an optional leaves it holding a moved-from path, so without the reset
        // mountPoint() would still report a mount.
        mountPoint_.reset();
    }
    if (server && point) {
        // The store is offline only while its volume is being unmounted.
        coordinated->setOffline(true);
        unmountQuietly(server, *point, stop);
    }
    // Runs even when nothing was mounted, so the next mount always starts with the store online.
    coordinated->setOffline(false);
}

// MARK: - Unmount

void QuickShareMountService::unmount(std::shared_ptr<CoordinatedDriveStore> coordinated, Completion completion) {
    const uint64_t remembered = nextOperation();
    // Done on the caller's thread, so a mount in progress is told to stop before the worker gets
    // to run.
    mountGate_.cancelCurrent();
    const bool started = startWorker([this, coordinated, remembered, completion](std::stop_token stop) {
        // Must come before the tear-down, or the supervisor could take the missing volume for a
        // loss and mount it again.
        stopSupervision();
        tearDownMount(coordinated, stop);
        // The tear-down was done either way; cancelled only says that a newer request now decides
        // the state.
        deliver(completion,
                isLatest(remembered) ? QuickShareMountOutcome::unmounted() : QuickShareMountOutcome::cancelled());
    });
    if (!started)
        deliver(std::move(completion), QuickShareMountOutcome::cancelled());
}

void QuickShareMountService::unmountForQuit(uint64_t timeoutNanos, std::function<void()> done) {
    // Any mount in flight stops being the latest and unmounts its own server instead of recording
    // it.
    nextOperation();
    mountGate_.cancelCurrent();
    // The unmount runs on a service thread; the timer only tells it to stop. `done` follows the
    // unmount's end, which the timer brings forward.
    struct Race {
        // Guards the two fields below, which the worker and the calling thread both use.
        std::mutex mutex;
        bool ended = false;
        std::shared_ptr<platform::DispatchTimer> timer;
    };
    auto race = std::make_shared<Race>();
    auto stop = std::make_shared<std::stop_source>();
    // Keeps the end of the time limit for the forced unmount. If quitForcedUnmountNanos were 1 s,
    // a limit of 5 s would allow 4 s before the stop and 1 s after it; a limit of 1 s would be
    // split into two halves.
    const uint64_t forcedShare = std::min(quitForcedUnmountNanos, timeoutNanos / 2);
    const bool started = startWorker([this, race, stop, done, forcedShare](std::stop_token serviceStop) {
        // The service's own stop and the timer both end in one source, so the unmount has a single
        // token to watch.
        std::stop_callback forward(serviceStop, [stop] { stop->request_stop(); });
        stopSupervision();
        performQuitUnmount(stop->get_token(), Duration(forcedShare));
        std::shared_ptr<platform::DispatchTimer> timer;
        {
            std::lock_guard lock(race->mutex);
            // Tells the calling thread that a timer it has not stored yet is no longer needed.
            race->ended = true;
            timer = std::move(race->timer);
        }
        if (timer)
            timer->cancel();
        if (done)
            queue_->async(done);
    });
    if (!started) {
        if (done)
            queue_->async(done);
        return;
    }
    auto timer = queue_->makeTimer(timeoutNanos - forcedShare, 0, 0, [stop] { stop->request_stop(); });
    // The worker may have finished before the timer existed. Under the lock exactly one side
    // cancels: this one if the work has ended, otherwise the worker, which finds the timer stored.
    std::lock_guard lock(race->mutex);
    if (race->ended)
        timer->cancel();
    else
        race->timer = std::move(timer);
}

void QuickShareMountService::performQuitUnmount(std::stop_token stop, Duration forcedBound) {
    try {
        // An empty operation used as a wait: entering the gate asks the holder to stop and returns
        // once it has ended, including the unmount of a server it did not record. Being overtaken
        // here is no reason to skip the unmount below.
        mountGate_.run([](std::stop_token) {}, stop);
    } catch (const OperationCancelled&) {
    }
    std::shared_ptr<LoopbackNFSServer> server;
    std::optional<std::filesystem::path> point;
    {
        std::lock_guard lock(mutex_);
        // Nothing is mounted, or another tear-down has already taken the server out.
        if (!mountedServer_ || !mountPoint_)
            return;
        server = std::move(mountedServer_);
        point = std::move(mountPoint_);
        mountedServer_.reset();
        mountPoint_.reset();
    }
    const std::string path = point->string();
    log_.notice("Unmounting Ferrovel Drive at {} \u2014 the app is quitting.", platform::priv(path));
    DebugTrace::log("drive", [&] { return "unmounting " + path + " \u2014 the app is quitting"; });
    mountBridge_->unmountForQuit(server, *point, bridgeCallTimeout, stop, forcedBound);
}

// MARK: - Supervision

void QuickShareMountService::startSupervision(const std::shared_ptr<CoordinatedDriveStore>& coordinated,
                                              const std::filesystem::path& mountPoint) {
    stopSupervision();
    std::weak_ptr<QuickShareMountService> weak = weak_from_this();
    auto supervisor = DriveMountSupervisor::make(
        mountProbe_, *queues_, jitter_, [weak, mountPoint](const DriveMountSupervisionEvent& event) {
            if (auto self = weak.lock())
                self->deliverSupervisionEvent(event, mountPoint);
        });
    {
        // The destructor sets the flag before it stops supervision, so a supervisor is either
        // stored in time to be stopped or never run.
        std::lock_guard lock(mutex_);
        if (shuttingDown_)
            return;
        supervisor_ = supervisor;
    }
    supervisor->run(
        mountPoint,
        // The remount and the relinquish run on the supervisor's threads, which the service's
        // destructor joins before any member goes: they reach the service directly rather than keep
        // it alive, so it is never destroyed on a thread it is about to join.
        [this, coordinated, mountPoint](std::stop_token stop) {
            // A remount takes a number like any request, so a later mount or unmount overtakes it.
            // It calls performMount rather than mount, because mount would replace the very
            // supervisor that is running it.
            const uint64_t token = nextOperation();
            return performMount(coordinated, mountPoint, token, false, stop).kind ==
                   QuickShareMountOutcome::Kind::mounted;
        },
        [weak]() -> std::optional<std::string> {
            auto self = weak.lock();
            if (!self)
                return std::nullopt;
            // The path is copied under the lock, so the server cannot be taken out while it is
            // being read.
            std::lock_guard lock(self->mutex_);
            if (!self->mountedServer_)
                return std::nullopt;
            return self->mountedServer_->exportPath();
        },
        [this] { relinquishMount(); });
}

// The supervisor is taken out under the lock but stopped without it, because its callbacks need
// mutex_ as well. A second call finds none and does nothing.
void QuickShareMountService::stopSupervision() {
    std::shared_ptr<DriveMountSupervisor> supervisor;
    {
        std::lock_guard lock(mutex_);
        supervisor = std::move(supervisor_);
        supervisor_.reset();
    }
    if (supervisor)
        supervisor->stop();
}

// Gives the server up through the bridge's relinquish rather than its unmount, and clears the
// record so that no later tear-down unmounts it.
void QuickShareMountService::relinquishMount() {
    std::shared_ptr<LoopbackNFSServer> server;
    {
        std::lock_guard lock(mutex_);
        server = std::move(mountedServer_);
        mountedServer_.reset();
        mountPoint_.reset();
    }
    if (server)
        mountBridge_->relinquish(server);
}

void QuickShareMountService::deliverSupervisionEvent(const DriveMountSupervisionEvent& event,
                                                     const std::filesystem::path& mountPoint) {
    uint64_t stamp = 0;
    {
        std::lock_guard lock(mutex_);
        // Stamped on the thread that reports the event, before it is queued. If stamp 4 were
        // delivered first, lastDelivered_ would be 4 and stamp 3 would be dropped.
        stamp = ++eventStamp_;
    }
    std::weak_ptr<QuickShareMountService> weak = weak_from_this();
    queue_->async([weak, stamp, event, mountPoint] {
        auto self = weak.lock();
        if (!self)
            return;
        // Copied under the lock and called after its release, so the listener may call methods
        // such as mountPoint(), which lock mutex_ too.
        std::shared_ptr<std::function<void(const QuickShareMountOutcome&)>> callback;
        {
            std::lock_guard lock(self->mutex_);
            // Delivered in the order sent: one older than the last delivered is dropped.
            if (stamp <= self->lastDelivered_)
                return;
            self->lastDelivered_ = stamp;
            callback = self->onSupervisionOutcome_;
        }
        // Translated after the stamp is recorded, so an event without an outcome still counts as
        // delivered.
        const auto outcome = QuickShareMountOutcome::fromSupervisionEvent(event, mountPoint);
        if (outcome && callback && *callback)
            (*callback)(*outcome);
    });
}

}  // namespace ferrovel
