#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace ferrovel::testsupport {

// How long a test waits for something that should happen at once, before it calls it a failure.
inline constexpr std::chrono::milliseconds defaultWaitBound{5000};

// Polls the condition until it holds or the bound passes; true when it held. Tests wait on this,
// never on a fixed sleep.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = defaultWaitBound);

// The same, running `pump` (an event loop's pending events, manual queues) before each look at the
// condition: for conditions that only something this thread runs can make true.
bool pumpUntil(const std::function<void()>& pump, const std::function<bool()>& condition,
               std::chrono::milliseconds bound = defaultWaitBound);

// The same for bulk work (hundreds of handshakes, say) whose whole length grows with the machine's
// load: polls until the condition holds, and gives up only once `progress` has answered the same
// value for the whole bound, that is once the work has stalled rather than merely run slowly.
bool waitWhileProgressing(const std::function<bool()>& condition, const std::function<uint64_t()>& progress,
                          std::chrono::milliseconds stallBound = defaultWaitBound);

}  // namespace ferrovel::testsupport
