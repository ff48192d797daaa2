#include "platform/CoreGraphics/SimulatedEventSystem.h"

#include <algorithm>
#include <chrono>

namespace ferrovel::platform {

std::shared_ptr<SimulatedEventSystem> SimulatedEventSystem::make() {
    auto system = std::shared_ptr<SimulatedEventSystem>(new SimulatedEventSystem());
    system->deliveryThread_ = std::thread([raw = system.get()] { raw->deliveryLoop(); });
    return system;
}

SimulatedEventSystem::~SimulatedEventSystem() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    if (deliveryThread_.joinable())
        deliveryThread_.join();
}

std::shared_ptr<EventTapPort> SimulatedEventSystem::createTap(EventTapLocation, EventTapPlacement placement,
                                                              EventTapOptions options, EventMask mask,
                                                              EventTapPort::Callback callback) {
    {
        std::lock_guard lock(mutex_);
        if (!listenAccess_ || !callback)
            return nullptr;
    }
    return chain_.add(placement, options, mask, std::move(callback));
}

void SimulatedEventSystem::post(EventTapLocation, InputEvent event) {
    enqueue(std::move(event), false);
}

void SimulatedEventSystem::reserveKeyCombos(std::vector<KeyCombo> combos) {
    chain_.reserveKeyCombos(std::move(combos));
}

std::vector<KeyCombo> SimulatedEventSystem::keyCombosHeldElsewhere() const {
    std::vector<KeyCombo> held;
    const auto reserved = chain_.reservedKeyCombos();
    std::lock_guard lock(mutex_);
    for (const auto& combo : reserved)
        if (std::find(otherProgramsCombos_.begin(), otherProgramsCombos_.end(), combo) != otherProgramsCombos_.end())
            held.push_back(combo);
    return held;
}

void SimulatedEventSystem::setCombosOfOtherPrograms(std::vector<KeyCombo> combos) {
    std::lock_guard lock(mutex_);
    otherProgramsCombos_ = std::move(combos);
}

void SimulatedEventSystem::injectHardwareEvent(InputEvent event) {
    enqueue(std::move(event), true);
}

void SimulatedEventSystem::enqueue(InputEvent event, bool hardware) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(event), hardware);
    }
    changed_.notify_all();
}

void SimulatedEventSystem::applyHardwareState(const InputEvent& event) {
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

void SimulatedEventSystem::deliveryLoop() {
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
        if (InputEvent::isMouseType(event.type())) {
            // A disassociated cursor stays put under the hardware pointer; the deltas still flow.
            if (hardware && !cursorAssociated_)
                event.setLocation(cursor_);
            else
                cursor_ = event.location();
        }
        const bool withheld = withheldByHoldLocked(hardware);
        lock.unlock();
        route(event, hardware, withheld);
        lock.lock();
        delivering_ = false;
        changed_.notify_all();
    }
}

bool SimulatedEventSystem::withheldByHoldLocked(bool hardware) {
    if (heldKeys_.empty() && heldButtons_.empty() && heldFlags_ == 0)
        return false;
    // The event that lets go of the last of them is withheld too; the hold ends with it.
    if (hardware) {
        std::erase_if(heldKeys_, [&](uint16_t key) { return keysDown_.count(key) == 0; });
        std::erase_if(heldButtons_, [&](uint32_t button) { return buttonsDown_.count(button) == 0; });
        heldFlags_ &= flags_;
    }
    return true;
}

void SimulatedEventSystem::route(InputEvent& event, bool hardware, bool withheld) {
    const auto outcome = chain_.route(event, hardware);
    std::shared_ptr<std::function<void(const InputEvent&)>> observer;
    {
        std::lock_guard lock(mutex_);
        if (outcome.unreservedRemoval)
            ++unreservedRemovals_;
        if (!outcome.reachedSession || withheld)
            return;
        delivered_.push_back(event);
        observer = deliveryObserver_;
    }
    if (observer)
        (*observer)(event);
}

void SimulatedEventSystem::setPhysicalKeyDown(uint16_t keycode, bool down) {
    std::lock_guard lock(mutex_);
    if (down)
        keysDown_.insert(keycode);
    else
        keysDown_.erase(keycode);
}

void SimulatedEventSystem::setPhysicalButtonDown(uint32_t button, bool down) {
    std::lock_guard lock(mutex_);
    if (down)
        buttonsDown_.insert(button);
    else
        buttonsDown_.erase(button);
}

void SimulatedEventSystem::setPhysicalFlags(uint64_t flags) {
    std::lock_guard lock(mutex_);
    flags_ = flags;
}

void SimulatedEventSystem::timeOutTap(const std::shared_ptr<EventTapPort>& port) {
    TapChain::disable(port, InputEventType::tapDisabledByTimeout);
}

void SimulatedEventSystem::disableTapByUserInput(const std::shared_ptr<EventTapPort>& port) {
    TapChain::disable(port, InputEventType::tapDisabledByUserInput);
}

void SimulatedEventSystem::invalidateTap(const std::shared_ptr<EventTapPort>& port) {
    chain_.invalidate(port);
}

void SimulatedEventSystem::setTapTimeoutNanos(uint64_t nanos) {
    chain_.setTimeoutNanos(nanos);
}

std::vector<std::shared_ptr<EventTapPort>> SimulatedEventSystem::taps() const {
    return chain_.taps();
}

void SimulatedEventSystem::setCursorAssociated(bool associated) {
    std::lock_guard lock(mutex_);
    cursorAssociated_ = associated;
}

void SimulatedEventSystem::keepHeldInputUntilReleased() {
    std::lock_guard lock(mutex_);
    heldKeys_.insert(keysDown_.begin(), keysDown_.end());
    heldButtons_.insert(buttonsDown_.begin(), buttonsDown_.end());
    heldFlags_ |= flags_ & keyComboFlagsMask;
}

bool SimulatedEventSystem::isCursorAssociated() const {
    std::lock_guard lock(mutex_);
    return cursorAssociated_;
}

size_t SimulatedEventSystem::unreservedRemovalCount() const {
    std::lock_guard lock(mutex_);
    return unreservedRemovals_;
}

bool SimulatedEventSystem::keyIsDown(uint16_t keycode) const {
    std::lock_guard lock(mutex_);
    return keysDown_.count(keycode) > 0;
}

bool SimulatedEventSystem::buttonIsDown(uint32_t button) const {
    std::lock_guard lock(mutex_);
    return buttonsDown_.count(button) > 0;
}

uint64_t SimulatedEventSystem::currentFlags() const {
    std::lock_guard lock(mutex_);
    return flags_;
}

InputEventLocation SimulatedEventSystem::cursorLocation() const {
    std::lock_guard lock(mutex_);
    return cursor_;
}

void SimulatedEventSystem::warpCursor(InputEventLocation location) {
    std::lock_guard lock(mutex_);
    cursor_ = location;
}

bool SimulatedEventSystem::listenEventAccessGranted() const {
    std::lock_guard lock(mutex_);
    return listenAccess_;
}

void SimulatedEventSystem::requestListenEventAccess() {
    std::lock_guard lock(mutex_);
    ++listenRequests_;
}

bool SimulatedEventSystem::accessibilityTrusted(bool prompt) {
    std::lock_guard lock(mutex_);
    if (prompt && !accessibility_)
        ++accessibilityPrompts_;
    return accessibility_;
}

bool SimulatedEventSystem::secureEventInputEnabled() const {
    std::lock_guard lock(mutex_);
    return secureInput_;
}

void SimulatedEventSystem::setListenEventAccess(bool granted) {
    std::lock_guard lock(mutex_);
    listenAccess_ = granted;
}

void SimulatedEventSystem::setAccessibilityTrust(bool trusted) {
    std::lock_guard lock(mutex_);
    accessibility_ = trusted;
}

void SimulatedEventSystem::setSecureEventInput(bool enabled) {
    std::lock_guard lock(mutex_);
    secureInput_ = enabled;
}

size_t SimulatedEventSystem::listenAccessRequestCount() const {
    std::lock_guard lock(mutex_);
    return listenRequests_;
}

size_t SimulatedEventSystem::accessibilityPromptCount() const {
    std::lock_guard lock(mutex_);
    return accessibilityPrompts_;
}

bool SimulatedEventSystem::waitUntilIdle(uint64_t timeoutNanos) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::nanoseconds(timeoutNanos),
                             [&] { return queue_.empty() && !delivering_; });
}

std::vector<InputEvent> SimulatedEventSystem::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

void SimulatedEventSystem::clearDelivered() {
    std::lock_guard lock(mutex_);
    delivered_.clear();
}

void SimulatedEventSystem::setDeliveryObserver(std::function<void(const InputEvent&)> observer) {
    std::lock_guard lock(mutex_);
    deliveryObserver_ =
        observer ? std::make_shared<std::function<void(const InputEvent&)>>(std::move(observer)) : nullptr;
}

// ---- displays ----

std::vector<uint32_t> SimulatedEventSystem::activeDisplayList(size_t maxCount) const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& d : displays_)
        if (d.active && ids.size() < maxCount)
            ids.push_back(d.id);
    return ids;
}

std::vector<uint32_t> SimulatedEventSystem::onlineDisplayList(size_t maxCount) const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& d : displays_)
        if (ids.size() < maxCount)
            ids.push_back(d.id);
    return ids;
}

std::array<double, 4> SimulatedEventSystem::displayBounds(uint32_t display) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_)
        if (d.id == display)
            return {d.x, d.y, d.width, d.height};
    return {0, 0, 0, 0};
}

std::optional<EventSystem::DisplayMode> SimulatedEventSystem::displayMode(uint32_t display) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_)
        if (d.id == display)
            return d.mode;
    return std::nullopt;
}

uint32_t SimulatedEventSystem::displayMirrorsDisplay(uint32_t display) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_)
        if (d.id == display)
            return d.mirrorsDisplay;
    return 0;
}

std::optional<EventSystem::DisplayHardware> SimulatedEventSystem::displayHardware(uint32_t display) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_)
        if (d.id == display)
            return d.hardware;
    return std::nullopt;
}

bool SimulatedEventSystem::displayIsAsleep(uint32_t display) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_)
        if (d.id == display)
            return d.asleep;
    return false;
}

std::optional<bool> SimulatedEventSystem::isSessionScreenLocked() const {
    std::lock_guard lock(mutex_);
    return sessionScreenLocked_;
}

void SimulatedEventSystem::setSessionScreenLocked(std::optional<bool> locked) {
    std::lock_guard lock(mutex_);
    sessionScreenLocked_ = locked;
}

double SimulatedEventSystem::secondsSinceLastInput() const {
    std::lock_guard lock(mutex_);
    return secondsSinceLastInput_;
}

void SimulatedEventSystem::setSecondsSinceLastInput(double seconds) {
    std::lock_guard lock(mutex_);
    secondsSinceLastInput_ = seconds;
}

uint64_t SimulatedEventSystem::registerReconfigurationCallback(ReconfigurationCallback callback) {
    return reconfiguration_.add(std::move(callback));
}

void SimulatedEventSystem::removeReconfigurationCallback(uint64_t token) {
    reconfiguration_.remove(token);
}

void SimulatedEventSystem::setDisplays(std::vector<DisplayInfo> displays) {
    std::vector<DisplayChange> changes;
    {
        std::lock_guard lock(mutex_);
        changes = displayChanges(displays_, displays);
        displays_ = std::move(displays);
    }
    reconfiguration_.announce(changes);
}

}  // namespace ferrovel::platform
