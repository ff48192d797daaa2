#pragma once
#include <functional>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// Runs main-actor clean-up from anywhere, a destructor on any thread among them: at once on the main
// thread, where the work has run when this returns; otherwise posted to the main queue, returning
// without waiting.
void runMainActorTeardown(platform::DispatchQueueFactory& queues, std::function<void()> work);

}  // namespace ferrovel
