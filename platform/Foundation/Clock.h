#pragma once
#include <cstdint>
#include <memory>

namespace ferrovel::platform {

// The clocks code reads time from. Injected, never reached through a global, so tests run in
// virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds of uptime; stops while the machine is suspended (timers and deadlines use this).
    virtual uint64_t uptimeNanos() const = 0;
    // Nanoseconds that keep counting through suspend (sleep-aware intervals).
    virtual uint64_t continuousNanos() const = 0;
    // Wall-clock milliseconds since 1970.
    virtual uint64_t wallClockMs() const = 0;
};

// The machine's own clocks: CLOCK_MONOTONIC, CLOCK_BOOTTIME and CLOCK_REALTIME.
class SystemClock final : public Clock {
public:
    uint64_t uptimeNanos() const override;
    uint64_t continuousNanos() const override;
    uint64_t wallClockMs() const override;
};

// A clock that moves only when told to. Uptime and continuous time advance together unless a
// test simulates a suspend with advanceSuspended.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t startUptimeNanos = 0, uint64_t startWallMs = 1'700'000'000'000ull);
    uint64_t uptimeNanos() const override;
    uint64_t continuousNanos() const override;
    uint64_t wallClockMs() const override;
    void advance(uint64_t nanos);
    // Time passing while suspended: continuous and wall time move, uptime does not.
    void advanceSuspended(uint64_t nanos);
    void setWallClockMs(uint64_t ms);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ferrovel::platform
