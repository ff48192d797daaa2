/*
 * Spaces out lock requests with one mutex-guarded timestamp, tested and set in a single step.
 */
#include "FerrovelApp/Power/LockBroadcastRecord.h"

#include <mutex>

namespace ferrovel {

void LockBroadcastRecord::stamp() {
    const uint64_t now = nowNanos_();
    std::lock_guard guard(lock_);
    lastSentAt_ = now;
}

bool LockBroadcastRecord::tryClaim() {
    const uint64_t now = nowNanos_();
    std::lock_guard guard(lock_);
    // Another thread may stamp a later time after now is read; the unsigned difference would then
    // wrap and pass.
    if (lastSentAt_ && (now < *lastSentAt_ || now - *lastSentAt_ < spacingNanos))
        return false;
    lastSentAt_ = now;
    return true;
}

std::optional<uint64_t> LockBroadcastRecord::lastSentAt() const {
    std::lock_guard guard(lock_);
    return lastSentAt_;
}

}  // namespace ferrovel
