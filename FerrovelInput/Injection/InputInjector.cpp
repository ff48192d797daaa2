#include "FerrovelInput/Injection/InputInjector.h"

#include <unistd.h>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/InputConstants.h"
#include "platform/CoreGraphics/HostTime.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;

InputInjector::InputInjector(std::shared_ptr<EventPoster> poster,
                             std::shared_ptr<UserActivityDeclaring> userActivity,
                             std::function<uint64_t()> now)
    : poster_(std::move(poster)), userActivity_(std::move(userActivity)), now_(std::move(now)) {}

void InputInjector::tag(InputEvent& event) {
    event.setIntegerField(InputEventField::sourceUnixProcessID, static_cast<int64_t>(getpid()));
    event.setIntegerField(InputEventField::sourceUserData, InputConstants::echoMagic);
}

void InputInjector::inject(ByteView encoded, const Rect& clampTo) {
    std::optional<InputEvent> event;
    try {
        event = EventCodec::decode(encoded);
    } catch (...) {
        throw InjectorError::decodeFailed();
    }
    inject(std::move(*event), DisplayUnion(clampTo));
}

void InputInjector::inject(InputEvent event, const Rect& clampTo) {
    inject(std::move(event), DisplayUnion(clampTo));
}

void InputInjector::inject(InputEvent event, const DisplayUnion& clampTo) {
    tag(event);
    event.setTimestamp(platform::hostTicksNow());
    const auto location = event.location();
    const Point clamped = clampTo.clamping(Point{location.x, location.y});
    event.setLocation({clamped.x, clamped.y});
    poster_->post(event);
    noteRemoteUserActivity();
}

void InputInjector::noteRemoteUserActivity() {
    const uint64_t t = now_();
    {
        std::lock_guard lock(lock_);
        if (lastUserActivityNanos_ && t >= *lastUserActivityNanos_ &&
            t - *lastUserActivityNanos_ < userActivityIntervalNanos)
            return;
        lastUserActivityNanos_ = t;
    }
    userActivity_->declareUserActivity();
}

void InputInjector::declareRemoteWakeIntent() {
    const uint64_t t = now_();
    {
        std::lock_guard lock(lock_);
        lastUserActivityNanos_ = t;
    }
    userActivity_->declareUserActivity();
}

}  // namespace ferrovel
