#pragma once
#include <chrono>
#include <functional>

namespace ferrovel::testsupport {

// How long a test waits for something that should happen at once, before it calls it a failure.
inline constexpr std::chrono::milliseconds defaultWaitBound{5000};

// Polls the condition until it holds or the bound passes; true when it held. Tests wait on this,
// never on a fixed sleep.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = defaultWaitBound);

}  // namespace ferrovel::testsupport
