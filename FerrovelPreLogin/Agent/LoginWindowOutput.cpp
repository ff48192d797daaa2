#include "FerrovelPreLogin/Agent/LoginWindowOutput.h"

#include <unistd.h>

#include <cmath>

#include "FerrovelInput/Injection/EventPoster.h"
#include "platform/CoreGraphics/HostTime.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"

namespace ferrovel {

namespace {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

constexpr uint16_t capsLockKeyCode = 57;

uint16_t keyCodeOf(const InputEvent& event) {
    return static_cast<uint16_t>(event.integerField(InputEventField::keyboardKeycode));
}

// The marks of a bare request: this process, and the event's own user data (the echo tag the sink
// stamped).
platform::EchoMatcher::Marks marksOf(const InputEvent& event) {
    return {static_cast<int64_t>(::getpid()), event.integerField(InputEventField::sourceUserData)};
}

// The current cursor of the display, none once it is gone.
std::optional<Point> cursorOf(platform::X11EventSystem& events) {
    if (!events.canPost())
        return std::nullopt;
    const auto at = events.cursorLocation();
    return Point{at.x, at.y};
}

// Posts a fresh event as it is; false once the display is gone.
bool postFresh(platform::X11EventSystem& events, InputEvent event) {
    if (!events.canPost())
        return false;
    event.setTimestamp(platform::hostTicksNow());
    event.setIntegerField(InputEventField::sourceUnixProcessID, ::getpid());
    events.post(platform::EventTapLocation::hid, std::move(event));
    return events.canPost();
}

}  // namespace

std::string wholeNumberText(double value) {
    if (!std::isfinite(value))
        return "0";
    if (value >= 9.2e18 || value <= -9.2e18)
        return value > 0 ? "9223372036854775807" : "-9223372036854775808";
    return std::to_string(static_cast<int64_t>(value));
}

std::string describePoint(const std::optional<Point>& point) {
    if (!point)
        return "nil";
    return "(" + wholeNumberText(point->x) + "," + wholeNumberText(point->y) + ")";
}

std::optional<uint32_t> modifierFlag(uint16_t keyCode) {
    switch (keyCode) {
        case 54:
        case 55:
            return static_cast<uint32_t>(platform::InputEventFlags::command);
        case 56:
        case 60:
            return static_cast<uint32_t>(platform::InputEventFlags::shift);
        case 58:
        case 61:
            return static_cast<uint32_t>(platform::InputEventFlags::alternate);
        case 59:
        case 62:
            return static_cast<uint32_t>(platform::InputEventFlags::control);
        case 63:
            return static_cast<uint32_t>(platform::InputEventFlags::secondaryFn);
        default:
            return std::nullopt;
    }
}

LoginWindowLiveOutput::LoginWindowLiveOutput(PreLoginKeyMethod keyMethod, PreLoginMouseMethod mouseMethod,
                                             std::shared_ptr<platform::X11EventSystem> events,
                                             std::shared_ptr<IOPMUserActivityDeclarer> activity)
    : keyMethod_(keyMethod),
      mouseMethod_(mouseMethod),
      events_(std::move(events)),
      activity_(std::move(activity)) {}

std::shared_ptr<LoginWindowLiveOutput> LoginWindowLiveOutput::open(
    const std::string& displayName, PreLoginKeyMethod keyMethod, PreLoginMouseMethod mouseMethod,
    std::shared_ptr<IOPMUserActivityDeclarer> activity, std::string* failure) {
    if (displayName.empty()) {
        if (failure)
            *failure = "no login-window display: DISPLAY is not set";
        return nullptr;
    }
    platform::X11EventSystem::Options options;
    options.displayName = displayName;
    options.nowNanos = [] { return platform::hostTicksNow(); };
    std::string why;
    auto events = platform::X11EventSystem::open(std::move(options), &why);
    if (!events) {
        if (failure)
            *failure = "login-window display " + displayName + " did not open: " + why;
        return nullptr;
    }
    return std::make_shared<LoginWindowLiveOutput>(keyMethod, mouseMethod, std::move(events),
                                                   std::move(activity));
}

std::vector<LoginWindowLiveOutput::KeyPress> LoginWindowLiveOutput::keyPresses(const InputEvent& event) {
    const uint16_t code = keyCodeOf(event);
    switch (event.type()) {
        case InputEventType::keyDown:
            return {{code, true}};
        case InputEventType::keyUp:
            return {{code, false}};
        case InputEventType::flagsChanged: {
            if (code == capsLockKeyCode)
                return {{code, true}, {code, false}};
            const auto flag = modifierFlag(code);
            if (!flag)
                return {};
            return {{code, (event.flags() & *flag) == *flag}};
        }
        default:
            return {};
    }
}

bool LoginWindowLiveOutput::post(const InputEvent& event, LoginWindowRoute route) {
    switch (route) {
        case LoginWindowRoute::mouse:
            return postMouse(event);
        case LoginWindowRoute::scroll:
            return postAsIs(event);
        case LoginWindowRoute::key:
            return postKey(event);
    }
    return false;
}

bool LoginWindowLiveOutput::postAsIs(const InputEvent& event) {
    if (!events_->canPost())
        return false;
    events_->post(platform::EventTapLocation::hid, event);
    return events_->canPost();
}

bool LoginWindowLiveOutput::postMouse(const InputEvent& event) {
    if (mouseMethod_ == PreLoginMouseMethod::postMouseEvent) {
        const auto type = event.type();
        if (type == InputEventType::leftMouseDown || type == InputEventType::leftMouseUp ||
            type == InputEventType::mouseMoved || type == InputEventType::leftMouseDragged) {
            const bool down =
                type == InputEventType::leftMouseDown || type == InputEventType::leftMouseDragged;
            return events_->postPointerPress(event.location(), down, marksOf(event));
        }
    }
    return postAsIs(event);
}

bool LoginWindowLiveOutput::postKey(const InputEvent& event) {
    switch (keyMethod_) {
        case PreLoginKeyMethod::sessionTap:
        case PreLoginKeyMethod::hidTap:
            return postAsIs(event);
        case PreLoginKeyMethod::hidTapPrivateSource: {
            if (event.type() == InputEventType::flagsChanged)
                return postAsIs(event);
            // A fresh event of a private source: the key, its direction and the flags, nothing else
            // of the remote event; the source is this process.
            InputEvent rebuilt(event.type() == InputEventType::keyDown ? InputEventType::keyDown
                                                                       : InputEventType::keyUp);
            rebuilt.setIntegerField(InputEventField::keyboardKeycode, keyCodeOf(event));
            rebuilt.setFlags(event.flags());
            rebuilt.setLocation(event.location());
            return postFresh(*events_, std::move(rebuilt));
        }
        case PreLoginKeyMethod::postKeyboardEvent: {
            if (!events_->canPost())
                return false;
            const auto marks = marksOf(event);
            for (const auto& press : keyPresses(event))
                if (!events_->postKeyPress(press.code, press.down, marks))
                    return false;
            return true;
        }
    }
    return false;
}

void LoginWindowLiveOutput::warp(Point to) {
    events_->warpCursor({to.x, to.y});
}

std::optional<Point> LoginWindowLiveOutput::cursorLocation() {
    return cursorOf(*events_);
}

std::vector<Rect> LoginWindowLiveOutput::displayRects() {
    auto ids = events_->activeDisplayList(maxDisplays);
    if (ids.empty())
        ids = events_->onlineDisplayList(1);
    std::vector<Rect> rects;
    rects.reserve(ids.size());
    for (const uint32_t id : ids) {
        const auto b = events_->displayBounds(id);
        rects.emplace_back(b[0], b[1], b[2], b[3]);
    }
    return rects;
}

void LoginWindowLiveOutput::declareUserActivity() {
    if (activity_)
        activity_->declareUserActivity();
    events_->resetScreenSaver();
}

// ---- the self-test's poster ----

PreLoginCGPoster::PreLoginCGPoster(std::shared_ptr<platform::X11EventSystem> events)
    : events_(std::move(events)) {}

bool PreLoginCGPoster::postKey(uint16_t keyCode, bool down, PreLoginKeyMethod method) {
    if (method == PreLoginKeyMethod::postKeyboardEvent)
        return events_->canPost() &&
               events_->postKeyPress(keyCode, down, {static_cast<int64_t>(::getpid()), 0});
    InputEvent event(down ? InputEventType::keyDown : InputEventType::keyUp);
    event.setIntegerField(InputEventField::keyboardKeycode, keyCode);
    event.setFlags(0);
    return postFresh(*events_, std::move(event));
}

bool PreLoginCGPoster::moveMouse(Point to, PreLoginMouseMethod method) {
    if (method == PreLoginMouseMethod::postMouseEvent)
        return events_->canPost() &&
               events_->postPointerPress({to.x, to.y}, false, {static_cast<int64_t>(::getpid()), 0});
    auto event = InputEvent::makeMouseEvent(InputEventType::mouseMoved, {to.x, to.y}, 0);
    if (!event)
        return false;
    event->setFlags(0);
    return postFresh(*events_, std::move(*event));
}

std::optional<Point> PreLoginCGPoster::cursorLocation() {
    return cursorOf(*events_);
}

}  // namespace ferrovel
