/*
 * Polls a caller's condition every 200 microseconds on the steady clock, so that changes to the
 * wall clock do not move a deadline.
 */
#include "testsupport/Wait.h"

#include <thread>

namespace ferrovel::testsupport {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        // The condition is looked at before the clock, so even a zero bound gives it one chance.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool pumpUntil(const std::function<void()>& pump, const std::function<bool()>& condition,
               std::chrono::milliseconds bound) {
    return waitFor(
        [&] {
            if (pump)
                pump();
            return condition();
        },
        bound);
}

bool waitWhileProgressing(const std::function<bool()>& condition, const std::function<uint64_t()>& progress,
                          std::chrono::milliseconds stallBound) {
    uint64_t last = progress();
    auto deadline = std::chrono::steady_clock::now() + stallBound;
    while (!condition()) {
        const auto now = std::chrono::steady_clock::now();
        // Any change counts, even a decrease. With a 5 s bound and progress last changing at 12 s,
        // the wait gives up just after 17 s.
        if (const uint64_t current = progress(); current != last) {
            last = current;
            deadline = now + stallBound;
        } else if (now > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace ferrovel::testsupport
