#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/NotificationCenter.h"

namespace ferrovel {

// Turns the system's sleep, wake, session-switch and screen-lock notices into a few callbacks:
// suspend (with a reason), resume (at most one per coalescing window, and always the first after a
// suspend), will sleep, screen lock changed and the sleep signal. Observes from start() until it is
// released; callbacks run on the thread that posts the notice.
class SystemActivityGuard : public std::enable_shared_from_this<SystemActivityGuard> {
public:
    static constexpr uint8_t reasonScreenLocked = 1;
    static constexpr uint8_t reasonWillSleep = 2;
    static constexpr uint8_t reasonSessionResigned = 3;
    // Not produced here: the app suspends with it when the user pauses input sharing.
    static constexpr uint8_t reasonUserPaused = 4;
    static constexpr uint64_t defaultResumeCoalesceWindowNanos = 1'000'000'000ULL;

    struct Callbacks {
        std::function<void(uint8_t reason)> onSuspend;
        std::function<void()> onResume;
        std::function<void()> onSystemWillSleep;
        std::function<void(bool locked)> onScreenLockChanged;
        std::function<void()> onSleepSignal;
    };

    // The center carries both the workspace notices and the screen lock notices; it outlives the guard.
    static std::shared_ptr<SystemActivityGuard> make(Callbacks callbacks, uint64_t resumeCoalesceWindowNanos,
                                                     std::function<uint64_t()> now,
                                                     platform::NotificationCenter& center);
    // Removes every observer it registered.
    ~SystemActivityGuard();
    SystemActivityGuard(const SystemActivityGuard&) = delete;
    SystemActivityGuard& operator=(const SystemActivityGuard&) = delete;

    // Registers the observers; again does nothing.
    void start();

private:
    SystemActivityGuard(Callbacks callbacks, uint64_t window, std::function<uint64_t()> now,
                        platform::NotificationCenter& center);
    void handle(const std::string& name);
    void suspend(uint8_t reason);
    void resume();

    const Callbacks callbacks_;
    platform::NotificationCenter& center_;
    std::mutex lock_;
    std::vector<uint64_t> tokens_;

    struct ResumeCoalescer {
        std::mutex lock;
        std::optional<uint64_t> lastNanos;
        uint64_t windowNanos = 0;
        std::function<uint64_t()> now;
    } coalescer_;
};

}  // namespace ferrovel
