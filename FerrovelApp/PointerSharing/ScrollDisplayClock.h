#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/CoreGraphics/DisplayLinks.h"
#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

// The frame clock of scroll smoothing: a display link for the screen under the cursor, run on a
// thread of its own ("com.ferrovel.scroll-display-clock") whose run loop calls onFrame once per
// refresh. onFrame runs on that thread and should only hand the frame on. Releasing the clock stops
// it and joins its threads.
class ScrollDisplayClock {
public:
    // How long ensureRunning waits for a new clock thread to report that its link runs.
    static constexpr uint64_t readyTimeoutNanos = 250'000'000;
    static constexpr double defaultFrameHz = 120;

    ScrollDisplayClock(std::shared_ptr<platform::EventSystem> events,
                       std::shared_ptr<platform::DisplayLinks> links, std::function<void()> onFrame);
    ~ScrollDisplayClock();
    ScrollDisplayClock(const ScrollDisplayClock&) = delete;
    ScrollDisplayClock& operator=(const ScrollDisplayClock&) = delete;

    // Makes sure frames come from the display under the point (else the main display): true when a
    // clock runs for it, at once when one already does. False, with the clock stopped, for no
    // display, a display that is inactive or asleep, or a link that did not start within
    // readyTimeoutNanos.
    bool ensureRunning(platform::InputEventLocation at);
    // Stops the clock; safe to call twice.
    void stop();

    std::optional<uint32_t> activeDisplayID() const;
    // The chosen display's refresh rate; defaultFrameHz until one is chosen or when it reports none.
    double activeFrameHz() const;

private:
    struct ClockThread;
    std::optional<uint32_t> displayAt(platform::InputEventLocation at) const;
    // Cancels a thread and stops its loop; joins it unless it is still starting its link, in which
    // case it is kept until the clock goes.
    void retire(const std::shared_ptr<ClockThread>& thread);

    const std::shared_ptr<platform::EventSystem> events_;
    const std::shared_ptr<platform::DisplayLinks> links_;
    const std::function<void()> onFrame_;

    mutable std::mutex lock_;
    std::shared_ptr<ClockThread> thread_;
    std::optional<uint32_t> activeDisplayID_;
    double activeFrameHz_ = defaultFrameHz;
    std::vector<std::shared_ptr<ClockThread>> starting_;  // retired while still starting
};

}  // namespace ferrovel
