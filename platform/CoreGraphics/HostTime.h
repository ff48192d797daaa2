#pragma once
#include <cstdint>

namespace ferrovel::platform {

// How host clock ticks (the unit of event timestamps) convert to nanoseconds:
// nanoseconds = ticks * numer / denom.
struct HostTimebase {
    uint32_t numer = 1;
    uint32_t denom = 1;
};

// The timebase of this machine. Host ticks here are CLOCK_MONOTONIC nanoseconds, so it is 1/1.
HostTimebase hostTimebase();

}  // namespace ferrovel::platform

namespace ferrovel::platform {

// The host clock now, in host ticks (CLOCK_MONOTONIC nanoseconds here).
uint64_t hostTicksNow();

}  // namespace ferrovel::platform
