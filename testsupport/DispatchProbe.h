#pragma once
#include <atomic>
#include <memory>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::testsupport {

// True once the pool behind `queue` has stopped: a task handed to it is dropped at once, neither
// queued nor run. A test polls it (with a bounded wait) to act only after a shutdown is under way.
inline bool poolDropsWork(platform::DispatchQueue& queue) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    queue.async([ran, token] { *ran = true; });
    token.reset();
    return watch.expired() && !*ran;
}

}  // namespace ferrovel::testsupport
