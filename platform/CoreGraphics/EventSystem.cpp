#include "platform/CoreGraphics/EventSystem.h"

#include <algorithm>
#include <chrono>

namespace ferrovel::platform {

// ---- NotificationCenter ----

uint64_t NotificationCenter::addObserver(const std::string& name, Observer observer) {
    std::lock_guard lock(mutex_);
    const uint64_t token = nextToken_++;
    observers_.emplace(token, std::make_pair(name, std::make_shared<Observer>(std::move(observer))));
    return token;
}

void NotificationCenter::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(const std::string& name) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : observers_)
            if (entry.first == name)
                matching.push_back(entry.second);
    }
    for (const auto& observer : matching)
        (*observer)(name);
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

// ---- EventTapPort ----

void EventTapPort::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled && valid_;
}

bool EventTapPort::isEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

bool EventTapPort::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

void EventTapPort::invalidate() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        if (!valid_)
            return;
        valid_ = false;
        enabled_ = false;
        callback = std::move(onInvalidate_);
        onInvalidate_ = nullptr;
    }
    if (callback)
        callback();
}

void EventTapPort::setInvalidationCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onInvalidate_ = std::move(callback);
}

void EventTapPort::addToRunLoop(std::shared_ptr<RunLoop> loop) {
    std::lock_guard lock(mutex_);
    loop_ = std::move(loop);
}

void EventTapPort::removeFromRunLoop() {
    std::lock_guard lock(mutex_);
    loop_.reset();
}

std::shared_ptr<RunLoop> EventTapPort::runLoop() const {
    std::lock_guard lock(mutex_);
    return loop_;
}

namespace {
struct Delivery {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool removed = false;
    InputEvent event;
};
}  // namespace

std::optional<bool> EventTapPort::deliver(uint32_t type, InputEvent& event, uint64_t timeoutNanos) {
    auto loop = runLoop();
    if (!loop || loop->isStopped())
        return false;  // nobody listens: the event passes
    auto delivery = std::make_shared<Delivery>();
    delivery->event = event;
    loop->perform([callback = callback_, delivery, type] {
        bool removed = false;
        {
            // The copy belongs to this block until it reports back.
            InputEvent* result = (*callback)(type, delivery->event);
            if (result == nullptr) {
                removed = true;
            } else if (result != &delivery->event) {
                delivery->event = *result;
            }
        }
        {
            std::lock_guard lock(delivery->mutex);
            delivery->finished = true;
            delivery->removed = removed;
        }
        delivery->done.notify_all();
    });
    std::unique_lock lock(delivery->mutex);
    const bool finished = delivery->done.wait_for(lock, std::chrono::nanoseconds(timeoutNanos),
                                                  [&] { return delivery->finished; });
    if (!finished)
        return std::nullopt;  // the stream goes on with the event as it came
    event = std::move(delivery->event);
    return delivery->removed && !isListenOnly();
}

void EventTapPort::notify(uint32_t type) {
    auto loop = runLoop();
    if (!loop)
        return;
    loop->perform([callback = callback_, type] {
        InputEvent notice(static_cast<InputEventType>(type));
        (*callback)(type, notice);
    });
}

// ---- EventSystem ----

std::shared_ptr<EventSystem> EventSystem::make() {
    auto system = std::shared_ptr<EventSystem>(new EventSystem());
    system->deliveryThread_ = std::thread([raw = system.get()] { raw->deliveryLoop(); });
    return system;
}

std::shared_ptr<EventSystem> EventSystem::shared() {
    static std::shared_ptr<EventSystem> system = make();
    return system;
}

EventSystem::~EventSystem() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    if (deliveryThread_.joinable())
        deliveryThread_.join();
}

std::shared_ptr<EventTapPort> EventSystem::createTap(EventTapLocation, EventTapPlacement placement,
                                                     EventTapOptions options, EventMask mask,
                                                     EventTapPort::Callback callback) {
    std::lock_guard lock(mutex_);
    if (!listenAccess_ || !callback)
        return nullptr;
    auto port = std::make_shared<EventTapPort>(options, mask, std::move(callback));
    port->enabled_ = true;
    std::erase_if(taps_, [](const auto& weak) { return weak.expired(); });
    if (placement == EventTapPlacement::headInsert)
        taps_.insert(taps_.begin(), port);
    else
        taps_.push_back(port);
    return port;
}

void EventSystem::post(EventTapLocation, InputEvent event) {
    enqueue(std::move(event), false);
}

void EventSystem::injectHardwareEvent(InputEvent event) {
    enqueue(std::move(event), true);
}

void EventSystem::enqueue(InputEvent event, bool hardware) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(event), hardware);
    }
    changed_.notify_all();
}

void EventSystem::applyHardwareState(const InputEvent& event) {
    const auto type = event.type();
    const auto button = static_cast<uint32_t>(event.integerField(InputEventField::mouseButtonNumber));
    const auto keycode = static_cast<uint16_t>(event.integerField(InputEventField::keyboardKeycode));
    switch (type) {
        case InputEventType::keyDown:
            keysDown_.insert(keycode);
            break;
        case InputEventType::keyUp:
            keysDown_.erase(keycode);
            break;
        case InputEventType::flagsChanged:
            flags_ = event.flags();
            break;
        case InputEventType::leftMouseDown:
            buttonsDown_.insert(0);
            break;
        case InputEventType::rightMouseDown:
            buttonsDown_.insert(1);
            break;
        case InputEventType::otherMouseDown:
            buttonsDown_.insert(button);
            break;
        case InputEventType::leftMouseUp:
            buttonsDown_.erase(0);
            break;
        case InputEventType::rightMouseUp:
            buttonsDown_.erase(1);
            break;
        case InputEventType::otherMouseUp:
            buttonsDown_.erase(button);
            break;
        default:
            break;
    }
}

void EventSystem::deliveryLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return quitting_ || !queue_.empty(); });
        if (quitting_)
            return;
        auto [event, hardware] = std::move(queue_.front());
        queue_.pop_front();
        delivering_ = true;
        if (hardware)
            applyHardwareState(event);
        if (InputEvent::isMouseType(event.type()))
            cursor_ = event.location();
        lock.unlock();
        route(event);
        lock.lock();
        delivering_ = false;
        changed_.notify_all();
    }
}

void EventSystem::route(InputEvent& event) {
    std::vector<std::shared_ptr<EventTapPort>> ports;
    uint64_t timeout;
    {
        std::lock_guard lock(mutex_);
        timeout = tapTimeoutNanos_;
        for (const auto& weak : taps_)
            if (auto port = weak.lock())
                ports.push_back(std::move(port));
    }
    const uint32_t type = rawValue(event.type());
    for (const auto& port : ports) {
        if (!port->isEnabled() || (port->mask() & eventMaskBit(type)) == 0)
            continue;
        const auto removed = port->deliver(type, event, timeout);
        if (!removed) {
            port->setEnabled(false);
            port->notify(rawValue(InputEventType::tapDisabledByTimeout));
            continue;
        }
        if (*removed)
            return;
    }
    std::shared_ptr<std::function<void(const InputEvent&)>> observer;
    {
        std::lock_guard lock(mutex_);
        delivered_.push_back(event);
        observer = deliveryObserver_;
    }
    if (observer)
        (*observer)(event);
}

void EventSystem::setPhysicalKeyDown(uint16_t keycode, bool down) {
    std::lock_guard lock(mutex_);
    if (down)
        keysDown_.insert(keycode);
    else
        keysDown_.erase(keycode);
}

void EventSystem::setPhysicalButtonDown(uint32_t button, bool down) {
    std::lock_guard lock(mutex_);
    if (down)
        buttonsDown_.insert(button);
    else
        buttonsDown_.erase(button);
}

void EventSystem::setPhysicalFlags(uint64_t flags) {
    std::lock_guard lock(mutex_);
    flags_ = flags;
}

void EventSystem::timeOutTap(const std::shared_ptr<EventTapPort>& port) {
    if (!port)
        return;
    port->setEnabled(false);
    port->notify(rawValue(InputEventType::tapDisabledByTimeout));
}

void EventSystem::disableTapByUserInput(const std::shared_ptr<EventTapPort>& port) {
    if (!port)
        return;
    port->setEnabled(false);
    port->notify(rawValue(InputEventType::tapDisabledByUserInput));
}

void EventSystem::invalidateTap(const std::shared_ptr<EventTapPort>& port) {
    if (!port)
        return;
    port->invalidate();
    std::lock_guard lock(mutex_);
    std::erase_if(taps_, [&](const auto& weak) {
        auto p = weak.lock();
        return !p || p == port;
    });
}

void EventSystem::setTapTimeoutNanos(uint64_t nanos) {
    std::lock_guard lock(mutex_);
    tapTimeoutNanos_ = nanos;
}

std::vector<std::shared_ptr<EventTapPort>> EventSystem::taps() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<EventTapPort>> result;
    for (const auto& weak : taps_)
        if (auto port = weak.lock(); port && port->isValid())
            result.push_back(std::move(port));
    return result;
}

bool EventSystem::keyIsDown(uint16_t keycode) const {
    std::lock_guard lock(mutex_);
    return keysDown_.count(keycode) > 0;
}

bool EventSystem::buttonIsDown(uint32_t button) const {
    std::lock_guard lock(mutex_);
    return buttonsDown_.count(button) > 0;
}

uint64_t EventSystem::currentFlags() const {
    std::lock_guard lock(mutex_);
    return flags_;
}

InputEventLocation EventSystem::cursorLocation() const {
    std::lock_guard lock(mutex_);
    return cursor_;
}

void EventSystem::warpCursor(InputEventLocation location) {
    std::lock_guard lock(mutex_);
    cursor_ = location;
}

bool EventSystem::listenEventAccessGranted() const {
    std::lock_guard lock(mutex_);
    return listenAccess_;
}

void EventSystem::requestListenEventAccess() {
    std::lock_guard lock(mutex_);
    ++listenRequests_;
}

bool EventSystem::accessibilityTrusted(bool prompt) {
    std::lock_guard lock(mutex_);
    if (prompt && !accessibility_)
        ++accessibilityPrompts_;
    return accessibility_;
}

bool EventSystem::secureEventInputEnabled() const {
    std::lock_guard lock(mutex_);
    return secureInput_;
}

void EventSystem::setListenEventAccess(bool granted) {
    std::lock_guard lock(mutex_);
    listenAccess_ = granted;
}

void EventSystem::setAccessibilityTrust(bool trusted) {
    std::lock_guard lock(mutex_);
    accessibility_ = trusted;
}

void EventSystem::setSecureEventInput(bool enabled) {
    std::lock_guard lock(mutex_);
    secureInput_ = enabled;
}

size_t EventSystem::listenAccessRequestCount() const {
    std::lock_guard lock(mutex_);
    return listenRequests_;
}

size_t EventSystem::accessibilityPromptCount() const {
    std::lock_guard lock(mutex_);
    return accessibilityPrompts_;
}

bool EventSystem::waitUntilIdle(uint64_t timeoutNanos) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::nanoseconds(timeoutNanos),
                             [&] { return queue_.empty() && !delivering_; });
}

std::vector<InputEvent> EventSystem::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

void EventSystem::clearDelivered() {
    std::lock_guard lock(mutex_);
    delivered_.clear();
}

void EventSystem::setDeliveryObserver(std::function<void(const InputEvent&)> observer) {
    std::lock_guard lock(mutex_);
    deliveryObserver_ =
        observer ? std::make_shared<std::function<void(const InputEvent&)>>(std::move(observer)) : nullptr;
}

// ---- displays ----

std::vector<uint32_t> EventSystem::activeDisplayList(size_t maxCount) const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& d : displays_)
        if (d.active && ids.size() < maxCount)
            ids.push_back(d.id);
    return ids;
}

std::vector<uint32_t> EventSystem::onlineDisplayList(size_t maxCount) const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& d : displays_)
        if (ids.size() < maxCount)
            ids.push_back(d.id);
    return ids;
}

std::array<double, 4> EventSystem::displayBounds(uint32_t display) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_)
        if (d.id == display)
            return {d.x, d.y, d.width, d.height};
    return {0, 0, 0, 0};
}

std::optional<EventSystem::DisplayMode> EventSystem::displayMode(uint32_t display) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_)
        if (d.id == display)
            return d.mode;
    return std::nullopt;
}

uint32_t EventSystem::displayMirrorsDisplay(uint32_t display) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_)
        if (d.id == display)
            return d.mirrorsDisplay;
    return 0;
}

uint64_t EventSystem::registerReconfigurationCallback(ReconfigurationCallback callback) {
    std::lock_guard lock(mutex_);
    const uint64_t token = nextCallbackToken_++;
    reconfigurationCallbacks_.emplace(token, std::make_shared<ReconfigurationCallback>(std::move(callback)));
    return token;
}

void EventSystem::removeReconfigurationCallback(uint64_t token) {
    std::lock_guard lock(mutex_);
    reconfigurationCallbacks_.erase(token);
}

void EventSystem::setDisplays(std::vector<DisplayInfo> displays) {
    std::vector<std::pair<uint32_t, uint32_t>> changes;  // display, flags of the end callback
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : displays) {
            auto old =
                std::find_if(displays_.begin(), displays_.end(), [&](const auto& o) { return o.id == d.id; });
            if (old == displays_.end()) {
                changes.emplace_back(d.id, DisplayChangeFlags::added);
            } else if (!(*old == d)) {
                uint32_t flags = 0;
                if (old->x != d.x || old->y != d.y)
                    flags |= DisplayChangeFlags::moved;
                if (old->width != d.width || old->height != d.height || old->mode != d.mode)
                    flags |= DisplayChangeFlags::setMode;
                changes.emplace_back(d.id, flags);
            }
        }
        for (const auto& o : displays_)
            if (std::none_of(displays.begin(), displays.end(), [&](const auto& d) { return d.id == o.id; }))
                changes.emplace_back(o.id, DisplayChangeFlags::removed);
        displays_ = std::move(displays);
    }
    std::vector<std::shared_ptr<ReconfigurationCallback>> callbacks;
    auto snapshot = [&] {
        std::lock_guard lock(mutex_);
        callbacks.clear();
        for (const auto& [token, cb] : reconfigurationCallbacks_)
            callbacks.push_back(cb);
    };
    snapshot();
    for (const auto& [id, flags] : changes)
        for (const auto& cb : callbacks)
            (*cb)(id, DisplayChangeFlags::beginConfiguration);
    snapshot();
    for (const auto& [id, flags] : changes)
        for (const auto& cb : callbacks)
            (*cb)(id, flags);
}

}  // namespace ferrovel::platform
