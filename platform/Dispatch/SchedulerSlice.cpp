#include "platform/Dispatch/SchedulerSlice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ferrovel::platform {

namespace {

// The kernel's scheduling attributes in their first published layout (48 bytes), which every kernel
// with the two calls takes; the C library of this platform has no wrappers for them.
struct SchedulingAttributes {
    uint32_t size = sizeof(SchedulingAttributes);
    uint32_t sched_policy = 0;
    uint64_t sched_flags = 0;
    int32_t sched_nice = 0;
    uint32_t sched_priority = 0;
    uint64_t sched_runtime = 0;  // a fair thread's turn length
    uint64_t sched_deadline = 0;
    uint64_t sched_period = 0;
};
static_assert(sizeof(SchedulingAttributes) == 48);
constexpr uint64_t resetOnFork = 0x01;

bool readAttributes(pid_t tid, SchedulingAttributes& attributes) {
    attributes = {};
    return ::syscall(SYS_sched_getattr, tid, &attributes, sizeof attributes, 0) == 0;
}

}  // namespace

std::error_code requestSchedulerSlice(uint64_t nanos) {
    SchedulingAttributes attributes{};
    if (!readAttributes(0, attributes))
        return {errno, std::system_category()};
    // Only the fair policies have a turn length to ask; a thread moved to another policy keeps it.
    if (attributes.sched_policy != SCHED_OTHER && attributes.sched_policy != SCHED_BATCH)
        return std::make_error_code(std::errc::operation_not_supported);
    const uint64_t wanted = std::clamp(nanos, shortestSchedulerSliceNanos, longestSchedulerSliceNanos);
    attributes.size = sizeof attributes;
    attributes.sched_flags &= resetOnFork;
    attributes.sched_runtime = wanted;
    if (::syscall(SYS_sched_setattr, 0, &attributes, 0) != 0)
        return {errno, std::system_category()};
    // An older kernel takes the call and ignores the length.
    if (schedulerSliceOf(0) != wanted)
        return std::make_error_code(std::errc::operation_not_supported);
    return {};
}

std::optional<uint64_t> schedulerSliceOf(pid_t tid) {
    SchedulingAttributes attributes{};
    if (!readAttributes(tid, attributes) || attributes.sched_runtime == 0)
        return std::nullopt;
    return attributes.sched_runtime;
}

}  // namespace ferrovel::platform
