#pragma once
#include <cstdint>
#include <optional>

namespace ferrovel::platform {

// Throttles one log line: a line is due when none was written yet, when the clock went backwards, or
// when intervalNanos passed since the last; a due line carries the count of lines suppressed since.
struct LogLineRateLimiter {
    uint64_t intervalNanos = 0;
    std::optional<uint64_t> lastLineNanos;
    uint64_t suppressed = 0;

    // The suppressed count to write with the line when one is due at nowNanos (and resets it); none,
    // counting one more suppressed line, when not.
    std::optional<uint64_t> take(uint64_t nowNanos) {
        const bool due =
            !lastLineNanos || nowNanos < *lastLineNanos || nowNanos - *lastLineNanos >= intervalNanos;
        if (!due) {
            ++suppressed;
            return std::nullopt;
        }
        lastLineNanos = nowNanos;
        const uint64_t count = suppressed;
        suppressed = 0;
        return count;
    }
};

}  // namespace ferrovel::platform
