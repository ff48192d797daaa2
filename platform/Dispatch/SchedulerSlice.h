#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <system_error>

namespace ferrovel::platform {

// The length of the turns the kernel's fair scheduler gives one thread. A thread that asks for short
// turns gets a busy processor as soon as it wakes, rather than after the turn of whatever runs there
// (a few milliseconds by the system's default); it gets no larger share of the processors for it, only
// its share in shorter pieces. For threads that sleep most of the time and must answer at once when
// woken, such as the network's.
//
// The shortest and longest turn the kernel takes.
inline constexpr uint64_t shortestSchedulerSliceNanos = 100'000;
inline constexpr uint64_t longestSchedulerSliceNanos = 100'000'000;

// Asks turns of `nanos` for the calling thread (clamped to the kernel's bounds), its policy and nice
// value kept; needs no privilege. An error where the kernel refuses or has no such setting (it then
// keeps its own turn length).
std::error_code requestSchedulerSlice(uint64_t nanos);
// The turn length of the thread `tid` (the system's default for one that asked none); nothing where
// the kernel does not tell.
std::optional<uint64_t> schedulerSliceOf(pid_t tid);

}  // namespace ferrovel::platform
