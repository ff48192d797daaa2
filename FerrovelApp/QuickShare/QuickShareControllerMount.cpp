// The mount side of the Quick Share controller: when the drive is mounted and unmounted, the state the
// views show, retries, supervision and drop reports, and the bounded unmount at quit.
#include <mutex>
#include <random>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelDrive/Volume/DriveMountBridge.h"
#include "FerrovelDrive/Volume/DriveMountDriving.h"
#include "FerrovelDriveLegacySpike/Mount/FerrovelMountSweepLock.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/SubprocessRunner.h"
#include "FerrovelDriveLegacySpike/Mount/SystemDriveMountProbe.h"
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace {

constexpr const char* textContext = "QuickShareController";

// A folder name of the volume that may be joined below the mount point.
std::optional<std::string> unjoinableComponent(const std::string& name) {
    // An empty name joined to a path adds no folder below it, so the reveal would point at the
    // parent instead of the share.
    if (name.empty())
        return "an empty name";
    // The prefix check in revealRemoteShare does not catch this case: "/Volumes/F" joined with "a"
    // and ".." normalizes to "/Volumes/F/", which still starts with the volume's prefix.
    if (name == "." || name == "..")
        return "the name \"" + name + "\"";
    // With std::filesystem a name that starts with "/" replaces the whole path it is joined to,
    // and a slash further in would add levels of its own.
    if (name.find('/') != std::string::npos)
        return "a name holding \"/\"";
    // System calls take a path as text that ends at the first NUL, so such a name would stand for
    // a shorter one there.
    if (name.find('\0') != std::string::npos)
        return "a name holding NUL";
    return std::nullopt;
}

}  // namespace

// Builds the service from the inside out: driver, then bridge, then probe. The driver and the
// probe share one mount table object.
std::shared_ptr<QuickShareMountServicing> QuickShareController::makeSystemMountService(
    SystemMountEnvironment environment) {
    auto table = std::make_shared<SystemMountTable>();
    std::vector<std::filesystem::path> allowedRoots;
    try {
        allowedRoots.push_back(platform::homeFolder());
    } catch (const std::exception&) {
        // No home folder: no mount point is allowed, so every mount fails with the driver's text.
    }
    auto driver = std::make_shared<LegacyMountDriver>(
        std::make_shared<SubprocessRunner>(environment.processes), table, std::move(allowedRoots),
        LegacyMountDriver::responsivenessProbeTimeout, LegacyMountDriver::defaultRecoveryUnmountTimeout,
        environment.sweepLock, LegacyMountDriver::debugTraceLog());
    auto bridge = std::make_shared<DriveMountBridge>(
        std::make_shared<LegacyDriveMountDriving>(std::move(driver)), LoopbackNFSServer::makeMountSecret,
        DriveMountBridge::applicationDispatchTimeoutNanos, environment.drops,
        DriveMountBridge::Environment{{environment.queues, environment.sources, environment.nowMs},
                                      environment.queues});
    auto probe = std::make_shared<SystemDriveMountProbe>(table, &SystemDriveMountProbe::realpath);
    // The supervisor's retry jitter, drawn on its queue.
    struct Jitter {
        // Each draw changes the engine's state, so draws must not overlap.
        std::mutex mutex;
        std::mt19937_64 engine{std::random_device{}()};
    };
    // A mutex cannot be copied, so the closure below holds the engine through a shared pointer;
    // copies of the closure then draw from one sequence, with values from 0.0 up to but not
    // including 1.0.
    auto jitter = std::make_shared<Jitter>();
    return QuickShareMountService::make(std::move(bridge), std::move(probe),
                                        {environment.queues, [jitter] {
                                             std::lock_guard lock(jitter->mutex);
                                             return std::uniform_real_distribution<double>(
                                                 0.0, 1.0)(jitter->engine);
                                         }});
}

// Read from the settings at each call, so a changed folder takes effect with the next mount
// request. deps_.defaults must not be null here.
std::filesystem::path QuickShareController::settingsMountPoint() const {
    return std::filesystem::path(FerrovelSettings::quickShareMountPoint(*deps_.defaults));
}

// Derives one state from several fields, and the order of the tests is the rule: auto mount
// switched off hides everything else, a request in flight hides the last result, and a mount point
// hides an earlier failure.
QuickShareMountState QuickShareController::currentMountState() const {
    if (!autoMountEnabled_)
        return QuickShareMountState::unavailable();
    // Set for a mount and an unmount request alike, so both read as mounting until their outcome
    // is applied.
    if (mountTask_)
        return QuickShareMountState::mounting();
    if (mountPoint_)
        return QuickShareMountState::mounted(*mountPoint_);
    if (lastMountFailure_)
        return QuickShareMountState::failed(*lastMountFailure_, lastMountFailureReason_);
    return QuickShareMountState::unavailable();
}

// Returns before anything is mounted; the result arrives later in applyMountOutcome on the main
// queue. With auto mount off, or without a coordinator or service, the call turns into an unmount,
// so callers need not test for that first.
void QuickShareController::mount(bool retryRecovery) {
    if (!autoMountEnabled_ || !coordinator_ || !deps_.mountService) {
        unmount();
        return;
    }
    // The request in flight is overtaken: the service ends it as cancelled.
    const uint64_t slot = ++mountSlot_;
    // The state is passed in directly because mountTask_ is not set yet, and currentMountState
    // would still give the old one.
    viewModel_->apply(*registry_, remoteDevices(), QuickShareMountState::mounting());
    const std::filesystem::path point = settingsMountPoint();
    mountTask_ = slot;
    DebugTrace::log("drive", [&] {
        return "mount request " + std::to_string(slot) + (retryRecovery ? " with recovery" : "") + " at " +
               point.string();
    });
    const std::weak_ptr<QuickShareController> weak = weak_from_this();
    // The completion runs on the service's queue, so it only hops to the main queue and looks at
    // the controller there. The queue is captured by value so that the hop itself does not need
    // the controller.
    deps_.mountService->mount(coordinator_->store(), point, retryRecovery,
                              [weak, queue = mainQueue_, slot](const QuickShareMountOutcome& outcome) {
                                  queue->async([weak, outcome, slot] {
                                      if (const auto self = weak.lock())
                                          self->applyMountOutcome(outcome, slot);
                                  });
                              });
}

void QuickShareController::unmount() {
    // Counted up even when there is no service to ask, so the outcome of an earlier request can no
    // longer pass for that of the newest.
    const uint64_t slot = ++mountSlot_;
    if (!coordinator_ || !deps_.mountService) {
        mountTask_.reset();
        refreshViewModel();
        return;
    }
    mountTask_ = slot;
    DebugTrace::log("drive", [&] { return "unmount request " + std::to_string(slot); });
    const std::weak_ptr<QuickShareController> weak = weak_from_this();
    deps_.mountService->unmount(coordinator_->store(),
                                [weak, queue = mainQueue_, slot](const QuickShareMountOutcome& outcome) {
                                    queue->async([weak, outcome, slot] {
                                        if (const auto self = weak.lock())
                                            self->applyMountOutcome(outcome, slot);
                                    });
                                });
}

// Runs on the main queue, for mounts and unmounts alike. Example: request 4 is overtaken by
// request 5 and its outcome arrives; mountSlot_ is 5, so mountTask_ stays set and the views go on
// showing mounting until the outcome of 5 comes.
void QuickShareController::applyMountOutcome(const QuickShareMountOutcome& outcome, uint64_t slot) {
    using Kind = QuickShareMountOutcome::Kind;
    switch (outcome.kind) {
        case Kind::mounted:
            mountPoint_ = outcome.mountPoint;
            lastMountFailure_.reset();
            failureCameFromSupervision_ = false;
            break;
        case Kind::failed:
            mountPoint_.reset();
            lastMountFailure_ = outcome.message;
            lastMountFailureReason_ = outcome.reason;
            failureCameFromSupervision_ = false;
            break;
        // The last failure is kept, so with auto mount on, an unmount after a failed mount still
        // reads as failed.
        case Kind::unmounted:
            mountPoint_.reset();
            break;
        // Not a final result: the request is still running, so its task must stay set.
        case Kind::mounting:
            return;
        // A cancelled request does not tell whether a volume is still mounted, so the mount point
        // is compared with the service's own record instead of being cleared here.
        case Kind::cancelled:
            if (slot == mountSlot_)
                mountTask_.reset();
            onMain([](QuickShareController& self) { self.reconcileMountPoint(); });
            return;
    }
    // An older request's outcome still counts, but never clears the newer request's task.
    if (slot == mountSlot_)
        mountTask_.reset();
    refreshViewModel();
}

// Only ever clears the mount point. One that the service holds and the controller lacks is not
// taken over here; it comes with a mounted outcome.
void QuickShareController::reconcileMountPoint() {
    if (!deps_.mountService || !deps_.mountService->mountPoint())
        mountPoint_.reset();
    refreshViewModel();
}

// Failures reported by supervision are left out because the supervisor may still be remounting by
// itself, and a request from here would overtake its attempt.
void QuickShareController::retryMountIfFailed() {
    if (autoMountEnabled_ && !failureCameFromSupervision_ &&
        viewModel_->mountState().kind() == QuickShareMountState::Kind::failed)
        mount(false);
}

// The controller holds the service and the service holds this callback, so a strong capture would
// keep both alive for good.
void QuickShareController::installMountSupervision() {
    const std::weak_ptr<QuickShareController> weak = weak_from_this();
    if (deps_.mountService)
        deps_.mountService->setOnSupervisionOutcome(
            [weak, queue = mainQueue_](const QuickShareMountOutcome& outcome) {
                queue->async([weak, outcome] {
                    if (const auto self = weak.lock())
                        self->handleSupervisionOutcome(outcome);
                });
            });
    if (deps_.drops)
        deps_.drops->setOnMountlessFallback(
            mainTask([](QuickShareController& self) { self.noteMountlessFallback(); }));
}

// Supervision outcomes belong to no request: they carry no slot and leave mountTask_ alone. If a
// request is in flight, the views go on showing mounting, and the fields set here show once it has
// ended.
void QuickShareController::handleSupervisionOutcome(const QuickShareMountOutcome& outcome) {
    switch (outcome.kind) {
        case QuickShareMountOutcome::Kind::mounted:
            mountPoint_ = outcome.mountPoint;
            lastMountFailure_.reset();
            failureCameFromSupervision_ = false;
            break;
        case QuickShareMountOutcome::Kind::failed:
            mountPoint_.reset();
            lastMountFailure_ = outcome.message;
            lastMountFailureReason_ = outcome.reason;
            // Blocks retryMountIfFailed until a mounted outcome or the failure of a direct request
            // clears it again.
            failureCameFromSupervision_ = true;
            break;
        // fromSupervisionEvent produces only mounted and failed outcomes, so the other kinds have
        // nothing to apply.
        default:
            return;
    }
    refreshViewModel();
}

void QuickShareController::noteMountlessFallback() {
    // A failure already shown keeps its own, more exact message, and a mount in flight is not
    // declared failed.
    if (viewModel_->mountState().kind() != QuickShareMountState::Kind::mounted)
        return;
    mountPoint_.reset();
    // currentMountState pairs the reason with the message, so one left from an earlier failure
    // would be shown beside this text.
    lastMountFailureReason_.clear();
    lastMountFailure_ =
        localized(textContext, "Ferrovel Drive is not mounted. Drops into other apps fall back to Finder.")
            .toStdString();
    refreshViewModel();
}

// Without a mounted drive this only asks for a mount; the drive is not opened by itself once that
// mount succeeds.
void QuickShareController::openDrive() {
    const QuickShareMountState& state = viewModel_->mountState();
    if (state.kind() != QuickShareMountState::Kind::mounted) {
        mount(false);
        return;
    }
    if (deps_.workspace)
        deps_.workspace->open(fileURLString(std::get<QuickShareMountState::Mounted>(state.value).mountPoint));
}

void QuickShareController::revealRemoteShare(const std::string& deviceName, const std::string& shareName) {
    const QuickShareMountState& state = viewModel_->mountState();
    if (state.kind() != QuickShareMountState::Kind::mounted) {
        mount(false);
        return;
    }
    const std::filesystem::path volume = std::get<QuickShareMountState::Mounted>(state.value).mountPoint;
    // The volume's own folder names, never the strings the row was drawn with.
    const auto names = coordinator_ ? coordinator_->volumeFolderNames(deviceName, shareName) : std::nullopt;
    if (!names) {
        DebugTrace::log("drive", "reveal skipped \u2014 the volume shows no such share");
        return;
    }
    // Both folder names are tested before they are joined, the device's first and then the
    // share's.
    for (const std::string* name : {&names->first, &names->second})
        if (const auto why = unjoinableComponent(*name)) {
            DebugTrace::log("drive", [&] { return "reveal skipped \u2014 the volume folder has " + *why; });
            return;
        }
    // lexically_normal works on the text alone, so building and checking the path does not touch
    // the mounted volume.
    const std::filesystem::path base = volume.lexically_normal();
    const std::filesystem::path item = (base / names->first / names->second).lexically_normal();
    const std::string baseText = base.string();
    // The closing slash makes the comparison stop at a folder boundary: without it "/Volumes/F2/a"
    // would count as lying inside "/Volumes/F". Normalizing keeps a slash the mount point already
    // ends with, so a second one must not be added.
    const std::string prefix = baseText.ends_with('/') ? baseText : baseText + "/";
    if (!item.string().starts_with(prefix)) {
        DebugTrace::log("drive", "reveal skipped \u2014 the share's path leaves the volume");
        return;
    }
    if (deps_.fileViewer)
        deps_.fileViewer->reveal({item});
}

// Calls done once, on the main queue, after the unmount has ended, failed to start or run out of
// time. It must itself be called on the main queue, since it touches the controller's state
// directly.
void QuickShareController::prepareForTermination(std::function<void()> done) {
    ++mountSlot_;
    // Dropped, not cancelled: its outcome can no longer clear a newer task.
    mountTask_.reset();
    // Shared by all copies of finish, so whichever copy runs first stops the others.
    struct Once {
        bool fired = false;
        std::shared_ptr<platform::DispatchTimer> timer;
    };
    auto once = std::make_shared<Once>();
    // On the main queue only; whichever of the unmount's end and the limit comes first.
    auto finish = [weak = weak_from_this(), once, done = std::move(done)] {
        if (once->fired)
            return;
        once->fired = true;
        if (once->timer)
            once->timer->cancel();
        // The timer's handler holds finish, finish holds this record and the record holds the
        // timer; the reset breaks that ring.
        once->timer.reset();
        // The mount point is cleared only if the service has let go of it. done runs even when the
        // controller is already gone, or the quit would hang.
        if (const auto self = weak.lock())
            if (self->deps_.mountService && !self->deps_.mountService->mountPoint())
                self->mountPoint_.reset();
        if (done)
            done();
    };
    if (!deps_.mountService) {
        // Posted rather than called, so done never runs before this method has returned.
        mainQueue_->async(finish);
        return;
    }
    DebugTrace::log("drive", "quit \u2014 unmounting the drive, at most 5 s");
    // Started before the service is asked, so finish finds a timer to cancel however quickly the
    // unmount ends.
    once->timer = mainQueue_->makeTimer(terminationUnmountTimeoutNanos, 0, 0, [finish] {
        DebugTrace::log("drive", "quit \u2014 the unmount did not end within 5 s; quitting anyway");
        finish();
    });
    try {
        deps_.mountService->unmountForQuit(terminationUnmountTimeoutNanos,
                                           [queue = mainQueue_, finish] { queue->async(finish); });
    } catch (const std::exception& error) {
        DebugTrace::log("drive",
                        [&] { return std::string("quit \u2014 the unmount failed: ") + error.what(); });
        // Ends the wait at once instead of leaving the quit to the timer.
        mainQueue_->async(finish);
    }
}

// Unlike prepareForTermination this neither waits nor reports: the unmount goes on in a service
// thread after the return. If an earlier quit unmount has already taken the server out, the
// service finds nothing left to unmount.
void QuickShareController::releaseMountForTermination() {
    // The quit unmount overtakes the request in flight, which the service then ends as cancelled.
    ++mountSlot_;
    mountTask_.reset();
    if (!deps_.mountService)
        return;
    try {
        deps_.mountService->unmountForQuit(terminationUnmountTimeoutNanos, {});
    } catch (const std::exception& error) {
        DebugTrace::log("drive", [&] {
            return std::string("will terminate \u2014 the unmount failed: ") + error.what();
        });
    }
}

}  // namespace ferrovel
