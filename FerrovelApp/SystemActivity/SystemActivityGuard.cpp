#include "FerrovelApp/SystemActivity/SystemActivityGuard.h"

#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

namespace notice = platform::WorkspaceNotification;

std::shared_ptr<SystemActivityGuard> SystemActivityGuard::make(Callbacks callbacks,
                                                               uint64_t resumeCoalesceWindowNanos,
                                                               std::function<uint64_t()> now,
                                                               platform::NotificationCenter& center) {
    return std::shared_ptr<SystemActivityGuard>(
        new SystemActivityGuard(std::move(callbacks), resumeCoalesceWindowNanos, std::move(now), center));
}

SystemActivityGuard::SystemActivityGuard(Callbacks callbacks, uint64_t window, std::function<uint64_t()> now,
                                         platform::NotificationCenter& center)
    : callbacks_(std::move(callbacks)), center_(center) {
    coalescer_.windowNanos = window;
    coalescer_.now = std::move(now);
}

SystemActivityGuard::~SystemActivityGuard() {
    std::vector<uint64_t> tokens;
    {
        std::lock_guard guard(lock_);
        tokens.swap(tokens_);
    }
    for (uint64_t token : tokens)
        center_.removeObserver(token);
}

void SystemActivityGuard::start() {
    std::lock_guard guard(lock_);
    if (!tokens_.empty())
        return;
    // A post already under way on another thread may still reach an observer being removed: the
    // observers hold the guard weakly.
    std::weak_ptr<SystemActivityGuard> weak = weak_from_this();
    for (const char* name :
         {notice::willSleep, notice::didWake, notice::sessionDidResignActive, notice::sessionDidBecomeActive,
          notice::screenIsLocked, notice::screenIsUnlocked})
        tokens_.push_back(center_.addObserver(name, [weak](const std::string& posted) {
            if (auto self = weak.lock())
                self->handle(posted);
        }));
}

void SystemActivityGuard::handle(const std::string& name) {
    if (name == notice::screenIsLocked && callbacks_.onScreenLockChanged)
        callbacks_.onScreenLockChanged(true);
    else if (name == notice::screenIsUnlocked && callbacks_.onScreenLockChanged)
        callbacks_.onScreenLockChanged(false);
    if (name == notice::willSleep && callbacks_.onSystemWillSleep)
        callbacks_.onSystemWillSleep();

    if (name == notice::willSleep)
        suspend(reasonWillSleep);
    else if (name == notice::sessionDidResignActive)
        suspend(reasonSessionResigned);
    else if (name == notice::screenIsLocked)
        suspend(reasonScreenLocked);
    else if (name == notice::didWake || name == notice::sessionDidBecomeActive ||
             name == notice::screenIsUnlocked)
        resume();
}

void SystemActivityGuard::suspend(uint8_t reason) {
    if (callbacks_.onSuspend)
        callbacks_.onSuspend(reason);
    {
        std::lock_guard guard(coalescer_.lock);
        coalescer_.lastNanos.reset();
    }
    if (reason == reasonWillSleep && callbacks_.onSleepSignal)
        callbacks_.onSleepSignal();
}

void SystemActivityGuard::resume() {
    {
        std::lock_guard guard(coalescer_.lock);
        const uint64_t t = coalescer_.now();
        const auto last = coalescer_.lastNanos;
        if (last && t >= *last && t - *last < coalescer_.windowNanos)
            return;
        coalescer_.lastNanos = t;
    }
    if (callbacks_.onResume)
        callbacks_.onResume();
}

}  // namespace ferrovel
