/*
 * Decides at start whether this copy goes on or gives way to an older one. Taking the instance
 * lock settles it at once; otherwise the launch times of this process and the lock's holder are
 * compared, and the younger copy asks the holder to reopen and exits. A folder or lock that fails
 * is logged and lets the start go on. The listening side uses the same private folder, which is
 * how a later start reaches the running copy.
 */
#include "Ferrovel/SingleInstanceGuard.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace {

// Unknown dates and equal ones do not count: ours 500 against 400, none and 500 gives 1.
long olderCount(uint64_t ours, const std::vector<std::optional<uint64_t>>& others) {
    return static_cast<long>(
        std::count_if(others.begin(), others.end(), [&](const auto& date) { return date && *date < ours; }));
}

}  // namespace

bool SingleInstanceGuard::shouldStandDown(uint64_t ourLaunchDate,
                                          const std::vector<std::optional<uint64_t>>& otherLaunchDates) {
    return olderCount(ourLaunchDate, otherLaunchDates) > 0;
}

std::optional<platform::InstanceLock> SingleInstanceGuard::standDownIfDuplicate(
    const platform::Logger& log, const std::function<std::optional<uint32_t>()>& startTime) {
    std::optional<platform::PrivateFolder> folder;
    try {
        folder.emplace(platform::PrivateFolder::temporaryRoot());
    } catch (const platform::PrivateFolderError& error) {
        log.error("no private folder for the instance lock ({}); skipping the single-instance check",
                  error.what());
        return std::nullopt;
    }
    platform::InstanceLock::Attempt attempt;
    try {
        attempt = platform::InstanceLock::acquire(*folder);
    } catch (const std::system_error& error) {
        log.error("instance lock unusable ({}); skipping the single-instance check", error.what());
        return std::nullopt;
    }
    if (attempt.lock)
        return std::move(attempt.lock);

    // When our own launch time cannot be read, the present moment stands in, which makes this copy
    // look younger than a holder already running.
    const uint64_t ours =
        platform::processLaunchTimeMs(::getpid()).value_or(platform::millisecondsSinceBoot());
    std::optional<uint64_t> holder;
    if (attempt.holder && *attempt.holder != ::getpid())
        holder = platform::processLaunchTimeMs(*attempt.holder);
    // Launch times are only as fine as the kernel's clock tick, so two copies started together can
    // share one; the holder took the lock first, so it is the older of the two.
    if (holder && *holder == ours && ours > 0)
        holder = ours - 1;
    const std::vector<std::optional<uint64_t>> others{holder};
    // With no known holder, an unreadable launch time or a holder that started later, the start
    // goes on without the lock.
    if (!shouldStandDown(ours, others))
        return std::nullopt;
    log.notice("duplicate instance detected ({} older instance(s) of {}) — standing down cleanly",
               olderCount(ours, others), applicationIdentifier);
    // startTime is called only on this path, and the exit follows whether or not the holder
    // answers.
    if (platform::requestReopen(*folder, reopenAnswerBound, startTime ? startTime() : std::nullopt))
        log.notice("the running instance was asked to reopen");
    else
        log.notice("the running instance did not answer the reopen request");
    // std::exit does not unwind the stack, so the destructors of this function's locals do not
    // run.
    std::exit(standDownExitCode);
}

std::optional<platform::InstanceReopenListener> SingleInstanceGuard::listenForReopen(
    const platform::Logger& log) {
    // A failure here costs only the reopen requests; the caller gets an empty result and can carry
    // on.
    try {
        return platform::InstanceReopenListener::listen(platform::PrivateFolder::temporaryRoot());
    } catch (const std::exception& error) {
        log.error("no reopen socket beside the instance lock ({}); later starts cannot reach this one",
                  error.what());
        return std::nullopt;
    }
}

}  // namespace ferrovel
