#pragma once
// Steps of the manual queues' clock, which counts nanoseconds, as the tests write them. A test
// file names the ones it uses (using ferrovel::nanoseconds::ms;).
#include <cstdint>

namespace ferrovel::nanoseconds {

inline constexpr uint64_t ms = 1'000'000;
inline constexpr uint64_t second = 1000 * ms;

}  // namespace ferrovel::nanoseconds
