/*
 * Turns a delay in seconds into a one-shot main-queue timer that runs the given closure, handed
 * back as something the caller can cancel.
 */
#include "FerrovelApp/WakeCoordinator/SystemWakeTimerScheduler.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace ferrovel {

SystemWakeTimerScheduler::SystemWakeTimerScheduler(std::shared_ptr<platform::DispatchQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)) {
    if (!mainQueue_)
        throw std::invalid_argument("SystemWakeTimerScheduler needs the main queue");
}

uint64_t SystemWakeTimerScheduler::delayNanos(double seconds) {
    // Written as a negated comparison so that NaN, which fails it, gives 0 too.
    if (!(seconds > 0))
        return 0;
    // Whole nanoseconds, so 1.5 gives 1500000000; the limit is tested before the cast, which is
    // undefined for a double out of range.
    const double nanos = std::round(seconds * 1e9);
    // 2^64 is exactly representable; anything at or above it saturates.
    if (nanos >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(nanos);
}

std::shared_ptr<WakeTimerCancellable> SystemWakeTimerScheduler::schedule(double afterSeconds,
                                                                         std::function<void()> closure) {
    return std::make_shared<WakeTimerWorkItem>(
        mainQueue_->makeTimer(delayNanos(afterSeconds), 0, 0, std::move(closure)));
}

}  // namespace ferrovel
