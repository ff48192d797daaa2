/*
 * Reads the kernel's clocks for live use and keeps counters moved by hand for tests. The manual
 * clock's counters sit behind one lock, taken once per call, so two separate reads may fall on
 * either side of an advance.
 */
#include "platform/Foundation/Clock.h"

#include <ctime>
#include <mutex>

namespace ferrovel::platform {

namespace {
uint64_t readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t SystemClock::uptimeNanos() const { return readClock(CLOCK_MONOTONIC); }
// CLOCK_MONOTONIC_RAW stops in suspend on Linux; CLOCK_BOOTTIME is the one that keeps counting.
uint64_t SystemClock::continuousNanos() const { return readClock(CLOCK_BOOTTIME); }
uint64_t SystemClock::wallClockMs() const { return readClock(CLOCK_REALTIME) / 1'000'000ull; }


struct ManualClock::State {
    mutable std::mutex lock;
    uint64_t uptime = 0;
    uint64_t continuous = 0;
    uint64_t wallMs = 0;
    uint64_t wallRemainderNanos = 0;

    // Carries the part below a millisecond over, or many small advances would never move wall
    // time: two of 600'000 ns give 0 ms with 600'000 left, then 1 ms with 200'000 left. The caller
    // holds lock.
    void addWall(uint64_t nanos) {
        wallRemainderNanos += nanos;
        wallMs += wallRemainderNanos / 1'000'000ull;
        wallRemainderNanos %= 1'000'000ull;
    }
};

ManualClock::ManualClock(uint64_t startUptimeNanos, uint64_t startWallMs) : state_(std::make_shared<State>()) {
    state_->uptime = startUptimeNanos;
    state_->continuous = startUptimeNanos;
    state_->wallMs = startWallMs;
}

uint64_t ManualClock::uptimeNanos() const {
    std::lock_guard g(state_->lock);
    return state_->uptime;
}
uint64_t ManualClock::continuousNanos() const {
    std::lock_guard g(state_->lock);
    return state_->continuous;
}
uint64_t ManualClock::wallClockMs() const {
    std::lock_guard g(state_->lock);
    return state_->wallMs;
}
void ManualClock::advance(uint64_t nanos) {
    std::lock_guard g(state_->lock);
    state_->uptime += nanos;
    state_->continuous += nanos;
    state_->addWall(nanos);
}
void ManualClock::advanceSuspended(uint64_t nanos) {
    std::lock_guard g(state_->lock);
    state_->continuous += nanos;
    state_->addWall(nanos);
}
void ManualClock::setWallClockMs(uint64_t ms) {
    std::lock_guard g(state_->lock);
    state_->wallMs = ms;
    // Dropped so that the next millisecond after the set time takes a full 1'000'000 ns.
    state_->wallRemainderNanos = 0;
}

}  // namespace ferrovel::platform
