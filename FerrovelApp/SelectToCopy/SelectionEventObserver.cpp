#include "FerrovelApp/SelectToCopy/SelectionEventObserver.h"

#include "platform/CoreGraphics/HostTime.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

namespace {

constexpr uint16_t selectAllKeyCode = 0;
constexpr uint64_t selectAllModifier = platform::InputEventFlags::control;  // Control-A selects all here
constexpr uint64_t shortcutModifiers =
    platform::InputEventFlags::control | platform::InputEventFlags::command;

bool modifierHeld(const InputEvent& event, uint64_t flag) {
    return (event.flags() & flag) != 0;
}

uint64_t eventTimestampNanos(const InputEvent& event) {
    const platform::HostTimebase base = platform::hostTimebase();
    return base.denom == 0 ? event.timestamp()
                           : static_cast<uint64_t>(static_cast<unsigned __int128>(event.timestamp()) *
                                                   base.numer / base.denom);
}

}  // namespace

bool SystemSelectionEventObserver::isTypingKeyCode(uint16_t keycode) {
    switch (keycode) {
        case 36:   // Return
        case 48:   // Tab
        case 51:   // Delete (Backspace)
        case 117:  // Forward Delete
        case 119:  // End
        case 121:  // Page Down
            return true;
        default:
            return false;
    }
}

bool SystemSelectionEventObserver::isSelectionKeyCode(uint16_t keycode) {
    switch (keycode) {
        case 123:
        case 124:
        case 125:
        case 126:  // arrows
        case 115:  // Home
        case 116:  // Page Up
        case 119:  // End
        case 121:  // Page Down
            return true;
        default:
            return false;
    }
}

bool SystemSelectionEventObserver::isScreenshotKeyCode(uint16_t keycode) {
    return keycode == 105;  // Print, in the position of F13
}

bool SystemSelectionEventObserver::isCharacterKeyCode(uint16_t keycode) {
    if (keycode <= 35)  // letters, digits, the ISO key, = - [ ]
        return true;
    switch (keycode) {
        case 37:
        case 38:
        case 39:
        case 40:
        case 41:
        case 42:
        case 43:
        case 44:
        case 45:
        case 46:
        case 47:
        case 49:  // Space
        case 50:  // `
        case 65:
        case 67:
        case 69:
        case 75:
        case 78:
        case 81:  // keypad . * + / - =
        case 82:
        case 83:
        case 84:
        case 85:
        case 86:
        case 87:
        case 88:
        case 89:
        case 91:
        case 92:  // keypad digits
        case 93:
        case 94:
        case 95:  // the JIS yen, underscore and keypad comma keys
            return true;
        default:
            return false;
    }
}

SystemSelectionEventObserver::SystemSelectionEventObserver(Parts parts) : parts_(std::move(parts)) {}

SystemSelectionEventObserver::~SystemSelectionEventObserver() {
    stop();
}

void SystemSelectionEventObserver::setOnEvent(OnEvent onEvent) {
    std::lock_guard guard(callbackLock_);
    onEvent_ = std::move(onEvent);
}

std::optional<Point> SystemSelectionEventObserver::lastMouseDownLocation() const {
    std::lock_guard guard(stateLock_);
    return lastMouseDownLocation_;
}

bool SystemSelectionEventObserver::shiftHeldAtLastMouseDown() const {
    std::lock_guard guard(stateLock_);
    return shiftHeldAtLastMouseDown_;
}

bool SystemSelectionEventObserver::isTyping(int32_t pid) const {
    const uint64_t now = parts_.clock->uptimeNanos();
    std::lock_guard guard(stateLock_);
    if (!lastTypingKeyDown_)
        return false;
    const uint64_t at = lastTypingKeyDown_->atNanos;
    const bool recent = now >= at && now - at < typingWindowNanos;
    return recent && (!lastTypingKeyDown_->pid || *lastTypingKeyDown_->pid == pid);
}

bool SystemSelectionEventObserver::isRunning() const {
    std::lock_guard guard(stateLock_);
    return port_ != nullptr;
}

void SystemSelectionEventObserver::start() {
    if (parts_.isUnitTestHost)
        return;
    std::lock_guard serial(startLock_);
    {
        std::lock_guard guard(stateLock_);
        if (port_)
            return;
    }
    auto attempted = std::make_shared<std::promise<void>>();
    std::future<void> done = attempted->get_future();
    auto thread = platform::Thread::make(threadName, 0, [this, attempted] { run(attempted); });
    {
        std::lock_guard guard(stateLock_);
        thread_ = thread;
    }
    if (!thread->start()) {
        std::lock_guard guard(stateLock_);
        thread_.reset();
        return;
    }
    done.wait();
    bool installed;
    {
        std::lock_guard guard(stateLock_);
        installed = port_ != nullptr;
        if (!installed) {
            thread_.reset();
            runLoop_.reset();
        }
    }
    // A thread that made no tap has ended or is about to: the next start() makes a new one.
    if (!installed)
        thread->join();
}

void SystemSelectionEventObserver::run(const std::shared_ptr<std::promise<void>>& attempted) {
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::current();
    {
        std::lock_guard guard(stateLock_);
        runLoop_ = loop;
    }
    std::shared_ptr<platform::EventTapPort> port =
        parts_.events->createTap(platform::EventTapLocation::hid, platform::EventTapPlacement::headInsert,
                                 platform::EventTapOptions::listenOnly, selectionEventMask,
                                 [this](uint32_t type, InputEvent& event) -> InputEvent* {
                                     handle(type, event);
                                     return &event;
                                 });
    if (port) {
        port->addToRunLoop(loop);
        port->setEnabled(true);
        std::lock_guard guard(stateLock_);
        port_ = port;
    }
    attempted->set_value();
    if (port)
        loop->run();
}

void SystemSelectionEventObserver::stop() {
    std::lock_guard serial(startLock_);
    std::shared_ptr<platform::EventTapPort> port;
    std::shared_ptr<platform::RunLoop> loop;
    std::shared_ptr<platform::Thread> thread;
    {
        std::lock_guard guard(stateLock_);
        port = std::move(port_);
        loop = std::move(runLoop_);
        thread = std::move(thread_);
        port_.reset();
        runLoop_.reset();
        thread_.reset();
        lastMouseDownLocation_.reset();
        shiftHeldAtLastMouseDown_ = false;
        lastPress_.reset();
        lastTypingKeyDown_.reset();
    }
    if (port) {
        port->setEnabled(false);
        port->invalidate();
        port->removeFromRunLoop();
    }
    // The invalidated tap sees nothing more, so the loop ends its run and the thread with it.
    if (loop)
        loop->stop();
    if (thread)
        thread->join();
}

int64_t SystemSelectionEventObserver::clickState(const InputEvent& event) {
    const int64_t carried = event.integerField(InputEventField::mouseClickState);
    if (carried > 0)
        return carried;
    const uint64_t at = event.timestamp() != 0 ? eventTimestampNanos(event) : parts_.clock->uptimeNanos();
    const Point location{event.location().x, event.location().y};
    int64_t count = 1;
    if (lastPress_ && at >= lastPress_->atNanos && at - lastPress_->atNanos <= multiClickIntervalNanos) {
        const double dx = location.x - lastPress_->location.x;
        const double dy = location.y - lastPress_->location.y;
        if (dx * dx + dy * dy <= multiClickDistance * multiClickDistance)
            count = lastPress_->count + 1;
    }
    lastPress_ = Press{at, location, count};
    return count;
}

void SystemSelectionEventObserver::classifyTyping(const InputEvent& event, uint16_t keycode) {
    if (modifierHeld(event, shortcutModifiers))
        return;
    if (modifierHeld(event, platform::InputEventFlags::shift) && isSelectionKeyCode(keycode))
        return;
    if (!isTypingKeyCode(keycode) && !isCharacterKeyCode(keycode))
        return;
    std::optional<int32_t> pid;
    const int64_t target = event.integerField(InputEventField::targetUnixProcessID);
    if (target > 0 && target <= INT32_MAX)
        pid = static_cast<int32_t>(target);
    else if (parts_.targets)
        pid = parts_.targets->focusedProcessID();
    if (pid && *pid <= 0)
        pid.reset();
    const uint64_t now = parts_.clock->uptimeNanos();
    std::lock_guard guard(stateLock_);
    lastTypingKeyDown_ = TypingKeyDown{now, pid};
}

void SystemSelectionEventObserver::handle(uint32_t type, const InputEvent& event) {
    const bool shift = modifierHeld(event, platform::InputEventFlags::shift);
    switch (static_cast<InputEventType>(type)) {
        case InputEventType::leftMouseDown: {
            int64_t clicks;
            {
                std::lock_guard guard(stateLock_);
                lastMouseDownLocation_ = Point{event.location().x, event.location().y};
                shiftHeldAtLastMouseDown_ = shift;
                clicks = clickState(event);
            }
            emit(SelectionGestureEvent::mouseDown);
            if (clicks >= 2)
                emit(SelectionGestureEvent::mouseMultiClick);
            return;
        }
        case InputEventType::leftMouseUp:
            emit(SelectionGestureEvent::mouseUp);
            return;
        case InputEventType::leftMouseDragged: {
            std::optional<Point> down;
            {
                std::lock_guard guard(stateLock_);
                down = lastMouseDownLocation_;
            }
            if (down) {
                const double dx = event.location().x - down->x;
                const double dy = event.location().y - down->y;
                if (dx * dx + dy * dy < dragThresholdSquared)
                    return;
            }
            emit(SelectionGestureEvent::mouseDragged);
            return;
        }
        case InputEventType::keyDown:
        case InputEventType::keyUp: {
            const bool down = static_cast<InputEventType>(type) == InputEventType::keyDown;
            const auto keycode = static_cast<uint16_t>(event.integerField(InputEventField::keyboardKeycode));
            if (down)
                classifyTyping(event, keycode);
            if (keycode == selectAllKeyCode && modifierHeld(event, selectAllModifier)) {
                emit(down ? SelectionGestureEvent::cmdADown : SelectionGestureEvent::cmdAUp);
            } else if (down && isScreenshotKeyCode(keycode)) {
                emit(SelectionGestureEvent::screenshotHotkey);
            } else if (down && shift && isSelectionKeyCode(keycode)) {
                emit(SelectionGestureEvent::keyboardSelect);
            }
            return;
        }
        case InputEventType::flagsChanged:
            emit(shift ? SelectionGestureEvent::shiftDown : SelectionGestureEvent::shiftUp);
            return;
        default:
            return;
    }
}

void SystemSelectionEventObserver::emit(SelectionGestureEvent event) {
    OnEvent onEvent;
    {
        std::lock_guard guard(callbackLock_);
        onEvent = onEvent_;
    }
    if (onEvent)
        onEvent(event);
}

}  // namespace ferrovel
