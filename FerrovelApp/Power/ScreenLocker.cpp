/*
 * Looks up the system's lock function once and runs it through the supplied main-thread runner.
 * lockNow gets the function from lockFunction, refuses if there is none, and otherwise hands over
 * a closure that logs the status. Present or missing, the lookup's outcome is final for the
 * object's lifetime.
 */
#include "FerrovelApp/Power/ScreenLocker.h"

#include "platform/Log/Logger.h"

namespace ferrovel {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("app.ferrovel", "lock-sync");
    return logger;
}

}  // namespace

ScreenLocker::ScreenLocker(Resolve resolve, RunOnMain runOnMain, std::string entryName)
    : resolve_(std::move(resolve)), runOnMain_(std::move(runOnMain)), entryName_(std::move(entryName)) {}

ScreenLocker::EntryPoint ScreenLocker::lockFunction() {
    {
        std::lock_guard guard(lock_);
        if (resolution_ == Resolution::present)
            return entry_;
        if (resolution_ == Resolution::missing)
            return nullptr;
    }
    // The lookup runs without the mutex, so two first callers may both do it. The first to store
    // its result decides; the other discards its own, and the missing function is logged here
    // once.
    EntryPoint resolved = resolve_ ? resolve_() : nullptr;
    bool nowMissing = false;
    EntryPoint result;
    {
        std::lock_guard guard(lock_);
        if (resolution_ == Resolution::unresolved) {
            resolution_ = resolved ? Resolution::present : Resolution::missing;
            entry_ = std::move(resolved);
            nowMissing = resolution_ == Resolution::missing;
        }
        if (resolution_ == Resolution::present)
            result = entry_;
    }
    if (nowMissing)
        log().error("{} not found — lock sync cannot lock this Mac", entryName_);
    return result;
}

bool ScreenLocker::lockNow() {
    EntryPoint entry = lockFunction();
    if (!entry) {
        log().error("lock requested but {} is unavailable — this Mac can't be locked remotely", entryName_);
        return false;
    }
    // The closure owns copies of the function and name, so it does not depend on this object still
    // existing when it runs.
    runOnMain_([entry = std::move(entry), name = entryName_] {
        const int32_t status = entry();
        if (status != 0)
            log().error("{} returned {}", name, status);
        else
            log().notice("screen locked");
    });
    return true;
}

ScreenLocker::RunOnMain ScreenLocker::onMainQueue(std::shared_ptr<platform::DispatchQueue> main) {
    return [main = std::move(main)](std::function<void()> work) {
        if (main->isCurrent())
            work();
        else
            main->async(std::move(work));
    };
}

}  // namespace ferrovel
