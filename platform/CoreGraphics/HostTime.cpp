#include "platform/CoreGraphics/HostTime.h"

#include <time.h>

namespace ferrovel::platform {

HostTimebase hostTimebase() {
    return HostTimebase{1, 1};
}

uint64_t hostTicksNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace ferrovel::platform
