#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "FerrovelCore/Mesh/ScreenIdentityProvider.h"
#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

// Reads the hardware facts of this Mac's active displays.
class ScreenHardwareReading {
public:
    virtual ~ScreenHardwareReading() = default;
    // The facts of every active display, in the order the system lists them; empty with none.
    virtual std::vector<ScreenHardwareFacts> facts() const = 0;
};

// The live reading, from the event system's displays; also the probe of the session's lock.
class CoreGraphicsScreenHardware final : public ScreenHardwareReading {
public:
    explicit CoreGraphicsScreenHardware(std::shared_ptr<platform::EventSystem> events)
        : events_(std::move(events)) {}

    std::vector<ScreenHardwareFacts> facts() const override;
    // Whether the login session's screen is locked; none when there is no session to ask (the
    // login window, or a desktop without a session manager).
    std::optional<bool> isSessionScreenLocked() const { return events_->isSessionScreenLocked(); }

private:
    std::shared_ptr<platform::EventSystem> events_;
};

}  // namespace ferrovel
