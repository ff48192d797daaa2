#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/CoreGraphics/DisplayConfiguration.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/TapChain.h"

namespace ferrovel::platform {

// An in-process event system with the behaviour a tap, a poster and a display reader expect of the
// operating system's: hardware events and posted events pass through the taps in order (newest
// head-inserted tap first) on one delivery thread, then reach the session; physical key, button and
// cursor state; display configuration with reconfiguration callbacks; permission switches. Tests and
// headless runs drive it through the driver section below. Unlike a desktop it honours every removal
// a tap asks for, but counts those a desktop would ignore.
class SimulatedEventSystem final : public EventSystem {
public:
    static std::shared_ptr<SimulatedEventSystem> make();
    ~SimulatedEventSystem() override;

    std::shared_ptr<EventTapPort> createTap(EventTapLocation location, EventTapPlacement placement,
                                            EventTapOptions options, EventMask mask,
                                            EventTapPort::Callback callback) override;
    void post(EventTapLocation location, InputEvent event) override;
    void reserveKeyCombos(std::vector<KeyCombo> combos) override;
    std::vector<KeyCombo> keyCombosHeldElsewhere() const override;
    // The combos another program holds: those among the reserved ones are reported as held elsewhere.
    void setCombosOfOtherPrograms(std::vector<KeyCombo> combos);
    bool keyIsDown(uint16_t keycode) const override;
    bool buttonIsDown(uint32_t button) const override;
    uint64_t currentFlags() const override;
    InputEventLocation cursorLocation() const override;
    void warpCursor(InputEventLocation location) override;
    void setCursorAssociated(bool associated) override;
    void keepHeldInputUntilReleased() override;
    bool listenEventAccessGranted() const override;
    void requestListenEventAccess() override;
    bool accessibilityTrusted(bool prompt) override;
    bool secureEventInputEnabled() const override;
    using EventSystem::activeDisplayList;
    using EventSystem::onlineDisplayList;
    std::vector<uint32_t> activeDisplayList(size_t maxCount) const override;
    std::vector<uint32_t> onlineDisplayList(size_t maxCount) const override;
    std::array<double, 4> displayBounds(uint32_t display) const override;
    std::optional<DisplayMode> displayMode(uint32_t display) const override;
    uint32_t displayMirrorsDisplay(uint32_t display) const override;
    std::optional<DisplayHardware> displayHardware(uint32_t display) const override;
    bool displayIsAsleep(uint32_t display) const override;
    uint64_t registerReconfigurationCallback(ReconfigurationCallback callback) override;
    void removeReconfigurationCallback(uint64_t token) override;
    NotificationCenter& workspaceNotificationCenter() override { return workspace_; }
    std::optional<bool> isSessionScreenLocked() const override;
    double secondsSinceLastInput() const override;

    // ---- driver: what tests and headless runs use to play the hardware and the window server ----
    // A keyboard, pointer, scroll or gesture event from the hardware: updates the physical state,
    // then passes through the taps like any other event.
    void injectHardwareEvent(InputEvent event);
    // Physical state changes whose events no tap sees (lost on the way from the hardware).
    void setPhysicalKeyDown(uint16_t keycode, bool down);
    void setPhysicalButtonDown(uint32_t button, bool down);
    void setPhysicalFlags(uint64_t flags);
    // The window server gives up on a slow tap: disables it and tells its callback.
    void timeOutTap(const std::shared_ptr<EventTapPort>& port);
    void disableTapByUserInput(const std::shared_ptr<EventTapPort>& port);
    void invalidateTap(const std::shared_ptr<EventTapPort>& port);
    // How long a tap callback may take before the system disables the tap (default 1 s).
    void setTapTimeoutNanos(uint64_t nanos);
    // The taps in place, head first.
    std::vector<std::shared_ptr<EventTapPort>> taps() const;
    // Replaces the display configuration: every display whose record changed, appeared or went gets
    // a begin callback, then an end callback with what changed.
    void setDisplays(std::vector<DisplayInfo> displays);
    void setListenEventAccess(bool granted);
    void setAccessibilityTrust(bool trusted);
    void setSecureEventInput(bool enabled);
    // What the session-lock probe answers (false until set; none: no session to ask).
    void setSessionScreenLocked(std::optional<bool> locked);
    // What secondsSinceLastInput answers (infinity until set).
    void setSecondsSinceLastInput(double seconds);
    size_t listenAccessRequestCount() const;
    size_t accessibilityPromptCount() const;
    // Removals by taps that are not exclusive of events outside the reserved combos: what a desktop
    // would have let through.
    size_t unreservedRemovalCount() const;
    bool isCursorAssociated() const;
    // Waits until every event put into the stream has passed the taps; false on timeout.
    bool waitUntilIdle(uint64_t timeoutNanos) const;
    // Events that came out of the taps into the session, in order.
    std::vector<InputEvent> delivered() const;
    void clearDelivered();
    // Called on the system's delivery thread for each event that reaches the session.
    void setDeliveryObserver(std::function<void(const InputEvent&)> observer);

private:
    SimulatedEventSystem() = default;
    void enqueue(InputEvent event, bool hardware);
    void applyHardwareState(const InputEvent& event);
    void deliveryLoop();
    void route(InputEvent& event, bool hardware, bool withheld);
    // Whether the event is withheld from the session by the hold on held input; ends the hold once it
    // releases the last of what the hold keeps. Under the mutex, after the event's hardware state.
    bool withheldByHoldLocked(bool hardware);

    TapChain chain_;
    ReconfigurationCallbacks reconfiguration_;
    NotificationCenter workspace_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::pair<InputEvent, bool>> queue_;
    bool delivering_ = false;
    bool quitting_ = false;
    std::thread deliveryThread_;
    std::set<uint16_t> keysDown_;
    std::set<uint32_t> buttonsDown_;
    // What keepHeldInputUntilReleased keeps from the session until it is up; all empty: no hold.
    std::set<uint16_t> heldKeys_;
    std::set<uint32_t> heldButtons_;
    uint64_t heldFlags_ = 0;
    uint64_t flags_ = 0;
    InputEventLocation cursor_;
    bool cursorAssociated_ = true;
    bool listenAccess_ = true;
    bool accessibility_ = true;
    bool secureInput_ = false;
    std::optional<bool> sessionScreenLocked_ = false;
    double secondsSinceLastInput_ = std::numeric_limits<double>::infinity();
    size_t listenRequests_ = 0;
    std::vector<KeyCombo> otherProgramsCombos_;
    size_t accessibilityPrompts_ = 0;
    size_t unreservedRemovals_ = 0;
    std::vector<InputEvent> delivered_;
    std::shared_ptr<std::function<void(const InputEvent&)>> deliveryObserver_;
    std::vector<DisplayInfo> displays_;
};

}  // namespace ferrovel::platform
