#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "FerrovelInput/InputConstants.h"
#include "FerrovelInput/Tap/EventTap.h"
#include "FerrovelInput/UnfairLock.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/RunLoop.h"
#include "platform/CoreGraphics/Thread.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// The live tap: one hardware-level tap inserted ahead of every other, on a thread of its own
// ("app.ferrovel.input.tap", 8 MiB stack, crash alternate stack) that runs the tap's run loop.
// Every event of the mask becomes a call of handle on that thread. A disable by the system is
// answered by an immediate re-enable; an invalidated port is recreated, with retries.
class CGTapEventTap final : public EventTap, public std::enable_shared_from_this<CGTapEventTap> {
public:
    // Types the tap asks for: buttons, motion, drags, keys, flags, system-defined keys, scroll and
    // the trackpad gestures.
    static constexpr platform::EventMask eventMask = 0x1EE445CFEull;
    static constexpr size_t threadStackSize = 8 * 1024 * 1024;
    static constexpr const char* threadName = "app.ferrovel.input.tap";
    // Back-off of recreation attempts after an invalidation: doubling from the first, capped.
    static constexpr uint64_t recreateFirstRetryNanos = 100'000'000;
    static constexpr uint64_t recreateMaxRetryNanos = 5'000'000'000;

    // active: the tap may remove events; otherwise it only listens.
    static std::shared_ptr<CGTapEventTap> make(bool active, std::shared_ptr<platform::EventSystem> system);

    // Blocks until the tap thread has created the tap; throws InputError::tapCreationFailed.
    void start() override;
    void stop() override;
    // Swallowing: the port stops every hardware event of the mask, whatever handle answers. A
    // desktop cannot remove arbitrary events after the fact, so it must know up front. Kept across
    // the recreation of the port; may be called before start.
    void setSwallow(bool swallow) override;

    // Called on the tap thread each time recreating the tap after an invalidation fails, with the
    // attempt number (1, 2, ...); another attempt follows after a back-off. Set before start.
    std::function<void(unsigned attempt)> onRecreateFailed;

    // The port in place now; null when stopped or failed.
    std::shared_ptr<platform::EventTapPort> portForTest() const;
    bool isActive() const { return active_; }

private:
    CGTapEventTap(bool active, std::shared_ptr<platform::EventSystem> system)
        : active_(active), system_(std::move(system)) {}
    void createTap();  // on the tap thread; throws InputError
    platform::InputEvent* callback(uint32_t type, platform::InputEvent& event);
    void reenable();
    void portInvalidated();
    void recreate(unsigned attempt);

    const bool active_;
    const std::shared_ptr<platform::EventSystem> system_;
    mutable UnfairLock stateLock_;
    std::shared_ptr<platform::EventTapPort> machPort_;
    bool runLoopSource_ = false;  // whether machPort_ is on the run loop
    bool swallow_ = false;
    std::shared_ptr<platform::Thread> thread_;
    std::shared_ptr<platform::RunLoop> runLoop_;
    platform::Logger log_{"app.ferrovel", "input"};
};

}  // namespace ferrovel
