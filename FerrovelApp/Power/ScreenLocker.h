#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// Locks this Mac's screen when a paired Mac's lock request is honoured. The system's lock entry
// point (no arguments, a status, 0 when the screen locked) is looked up once, on first use; where
// there is none, lock requests are refused and logged, and the app withholds its incoming-lock
// consent.
class ScreenLocking {
public:
    virtual ~ScreenLocking() = default;
    // True when the lock was handed to the main thread (not that the screen is locked yet).
    virtual bool lockNow() = 0;
};

class ScreenLocker final : public ScreenLocking {
public:
    using EntryPoint = std::function<int32_t()>;
    // The entry point, or null when this system offers none.
    using Resolve = std::function<EntryPoint()>;
    using RunOnMain = std::function<void(std::function<void()>)>;

    // entryName names the entry point in the log lines.
    ScreenLocker(Resolve resolve, RunOnMain runOnMain, std::string entryName);

    // The entry point, resolved on the first call and kept; null when missing.
    EntryPoint lockFunction();
    bool lockNow() override;

    // Runs a closure at once when called on this main queue, else posts it there.
    static RunOnMain onMainQueue(std::shared_ptr<platform::DispatchQueue> main);

private:
    enum class Resolution : uint8_t { unresolved, present, missing };

    const Resolve resolve_;
    const RunOnMain runOnMain_;
    const std::string entryName_;
    std::mutex lock_;
    Resolution resolution_ = Resolution::unresolved;
    EntryPoint entry_;
};

}  // namespace ferrovel
