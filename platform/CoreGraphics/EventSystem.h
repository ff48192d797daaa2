#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/CoreGraphics/InputEvent.h"
#include "platform/CoreGraphics/RunLoop.h"
#include "platform/Foundation/NotificationCenter.h"

namespace ferrovel::platform {

// Where a tap sits or a post enters the event stream. Only the hardware level is modelled.
enum class EventTapLocation : uint8_t { hid };
// Whether a new tap sees events before (head) or after (tail) the taps already in place.
enum class EventTapPlacement : uint8_t { headInsert, tailAppend };
// An active tap may remove events; a listen-only tap only watches.
enum class EventTapOptions : uint8_t { defaultTap, listenOnly };

using EventMask = uint64_t;
constexpr EventMask eventMaskBit(uint32_t type) {
    return type < 64 ? (EventMask{1} << type) : 0;
}

// Flags a display reconfiguration callback receives.
namespace DisplayChangeFlags {
inline constexpr uint32_t beginConfiguration = 1u << 0;
inline constexpr uint32_t moved = 1u << 1;
inline constexpr uint32_t added = 1u << 4;
inline constexpr uint32_t removed = 1u << 5;
inline constexpr uint32_t setMode = 1u << 3;
}  // namespace DisplayChangeFlags

// A key with the modifiers it needs: a hotkey. It matches a key event of that key whose flags,
// masked with keyComboFlagsMask (shift, control, option, command, function), equal requiredFlags.
struct KeyCombo {
    uint16_t virtualKey = 0;
    uint64_t requiredFlags = 0;
    bool operator==(const KeyCombo&) const = default;
};
inline constexpr uint64_t keyComboFlagsMask = 0x9E0000;
// Whether a key-down or key-up event is one of the combos.
bool matchesKeyCombo(const std::vector<KeyCombo>& combos, const InputEvent& event);

// Names of the workspace notices the event system posts.
namespace WorkspaceNotification {
inline constexpr const char* screensDidWake = "screensDidWake";
inline constexpr const char* didWake = "didWake";
inline constexpr const char* willSleep = "willSleep";
inline constexpr const char* sessionDidResignActive = "sessionDidResignActive";
inline constexpr const char* sessionDidBecomeActive = "sessionDidBecomeActive";
inline constexpr const char* screenIsLocked = "com.apple.screenIsLocked";
inline constexpr const char* screenIsUnlocked = "com.apple.screenIsUnlocked";
}  // namespace WorkspaceNotification

// One installed tap: a port that delivers the events of its mask to a callback on the run loop it
// was added to. The callback returns the event to let it continue (possibly changed), or null to
// remove it; the result of a listen-only tap is ignored. While disabled or not on a run loop the
// tap sees nothing; once invalidated it never sees anything again.
class EventTapPort {
public:
    using Callback = std::function<InputEvent*(uint32_t type, InputEvent& event)>;

    void setEnabled(bool enabled);
    bool isEnabled() const;
    bool isValid() const;
    // Ends the port for good and calls its invalidation callback on this thread (once).
    void invalidate();
    void setInvalidationCallback(std::function<void()> callback);
    // Delivery through this loop from now on (the run-loop source).
    void addToRunLoop(std::shared_ptr<RunLoop> loop);
    // Invalidates the run-loop source: no more deliveries until added again.
    void removeFromRunLoop();
    bool isListenOnly() const { return options_ == EventTapOptions::listenOnly; }
    // From now on every hardware event of the mask stops at this tap once the tap has seen it,
    // whatever the callback answers: what a desktop offers as a grab. Listen-only taps ignore it.
    void setExclusive(bool exclusive);
    bool isExclusive() const;
    // Told (on the caller's thread, no lock held) when setExclusive changes the answer, so a desktop
    // system can take or release its grab before the next event.
    void setExclusiveObserver(std::function<void(bool exclusive)> observer);
    EventMask mask() const { return mask_; }
    // Says the callback lets every event this process posted itself (its sourceUnixProcessID
    // field) go on as it came: such an event is then handed to it as to an unawaited listen-only
    // tap (a copy, in order, one at a time), since its answer changes nothing. Off by default.
    void setPassesOwnPosts(bool passes);
    bool passesOwnPosts() const;

    EventTapPort(EventTapOptions options, EventMask mask, Callback callback)
        : options_(options), mask_(mask), callback_(std::make_shared<const Callback>(std::move(callback))) {}

private:
    friend class TapChain;
    std::shared_ptr<RunLoop> runLoop() const;
    // Delivers on the loop and waits up to timeoutNanos; none on timeout or when not deliverable.
    // On success: whether the tap removed the event, with the event as the tap left it.
    std::optional<bool> deliver(uint32_t type, InputEvent& event, uint64_t timeoutNanos);
    // Hands a copy of the event to the loop and returns at once (a listen-only tap's answer changes
    // nothing). False, with nothing handed over, when an event handed over earlier has waited longer
    // than timeoutNanos for the callback to finish with it: the tap is too slow and is to be disabled.
    bool deliverWithoutWaiting(uint32_t type, const InputEvent& event, uint64_t timeoutNanos);
    void notify(uint32_t type);

    const EventTapOptions options_;
    const EventMask mask_;
    const std::shared_ptr<const Callback> callback_;
    mutable std::mutex mutex_;
    bool enabled_ = false;
    bool valid_ = true;
    bool exclusive_ = false;
    bool passesOwnPosts_ = false;
    std::shared_ptr<RunLoop> loop_;
    std::function<void()> onInvalidate_;
    std::shared_ptr<const std::function<void(bool)>> onExclusive_;
    // When each event handed over without waiting was handed over, oldest first; the loop runs them
    // in order and takes each off as its callback returns.
    struct Unanswered {
        std::mutex mutex;
        std::deque<std::chrono::steady_clock::time_point> since;
    };
    const std::shared_ptr<Unanswered> unanswered_ = std::make_shared<Unanswered>();
};

// What the system's code asks of the operating system's input and display services: taps at the
// hardware level, posting, physical key, button and cursor state, permission checks, displays with
// reconfiguration callbacks, workspace notices. The in-process SimulatedEventSystem serves tests and
// headless runs; a desktop backend implements the same members. All of it is safe to use from any
// thread. The composition root picks the implementation and hands it down.
class EventSystem {
public:
    virtual ~EventSystem() = default;

    // ---- taps and posting ----
    // A new enabled tap; null when listen-event access is not granted.
    virtual std::shared_ptr<EventTapPort> createTap(EventTapLocation location, EventTapPlacement placement,
                                                    EventTapOptions options, EventMask mask,
                                                    EventTapPort::Callback callback) = 0;
    // Puts an event into the stream at the hardware level, behind the events already waiting.
    // The event keeps its fields as given (the poster marks its own events).
    virtual void post(EventTapLocation location, InputEvent event) = 0;
    // The only key events a tap that is not exclusive may remove one by one; a desktop ignores other
    // removals. Replaces the combos reserved before.
    virtual void reserveKeyCombos(std::vector<KeyCombo> combos) = 0;
    // The reserved combos another program keeps for itself (a desktop's own shortcut), once the
    // reservations made so far have been tried; they still reach the taps, and that program too.
    virtual std::vector<KeyCombo> keyCombosHeldElsewhere() const = 0;

    // ---- state ----
    virtual bool keyIsDown(uint16_t keycode) const = 0;
    virtual bool buttonIsDown(uint32_t button) const = 0;
    virtual uint64_t currentFlags() const = 0;
    virtual InputEventLocation cursorLocation() const = 0;
    virtual void warpCursor(InputEventLocation location) = 0;
    // Disassociated (false): hardware pointer events keep their deltas but leave the cursor where
    // it is; warpCursor still moves it.
    virtual void setCursorAssociated(bool associated) = 0;
    // The keys and buttons down at this moment go to no window until each is let go: their events
    // (repeats and the release among them), and any other input until the last of them is up, still
    // pass the taps but reach no application, as while a tap is exclusive. For input the user held
    // for a peer that is gone, which the desktop would otherwise repeat into the focused window.
    virtual void keepHeldInputUntilReleased() = 0;
    virtual bool listenEventAccessGranted() const = 0;
    virtual void requestListenEventAccess() = 0;
    // Whether this process may post events; with prompt, the system shows its prompt when not.
    virtual bool accessibilityTrusted(bool prompt) = 0;
    virtual bool secureEventInputEnabled() const = 0;

    // ---- displays ----
    struct DisplayMode {
        size_t pixelWidth = 0;
        size_t width = 0;
        bool operator==(const DisplayMode&) const = default;
    };
    // What a display tells about itself: the facts a stable identity of it is made of.
    struct DisplayHardware {
        std::string uuid;     // the display's UUID text; empty when it has none
        uint32_t vendor = 0;  // 0 when the display reports none, as for model and serial
        uint32_t model = 0;
        uint32_t serial = 0;
        bool isBuiltIn = false;  // the machine's own panel
        bool operator==(const DisplayHardware&) const = default;
    };
    struct DisplayInfo {
        uint32_t id = 0;
        double x = 0, y = 0, width = 0, height = 0;
        std::optional<DisplayMode> mode;
        uint32_t mirrorsDisplay = 0;  // the display this one mirrors; 0 for none
        bool active = true;           // online displays that are not active show only online
        DisplayHardware hardware = {};
        bool asleep = false;
        bool operator==(const DisplayInfo&) const = default;
    };
    static constexpr size_t maxDisplays = 32;
    // IDs of active displays, at most maxCount of them.
    virtual std::vector<uint32_t> activeDisplayList(size_t maxCount) const = 0;
    virtual std::vector<uint32_t> onlineDisplayList(size_t maxCount) const = 0;
    std::vector<uint32_t> activeDisplayList() const { return activeDisplayList(maxDisplays); }
    std::vector<uint32_t> onlineDisplayList() const { return onlineDisplayList(maxDisplays); }
    // (x, y, width, height) of a display; zeros for an unknown one.
    virtual std::array<double, 4> displayBounds(uint32_t display) const = 0;
    virtual std::optional<DisplayMode> displayMode(uint32_t display) const = 0;
    virtual uint32_t displayMirrorsDisplay(uint32_t display) const = 0;
    // The hardware facts of a display; none for an unknown one.
    virtual std::optional<DisplayHardware> displayHardware(uint32_t display) const = 0;
    // Whether the display sleeps; false for an unknown one.
    virtual bool displayIsAsleep(uint32_t display) const = 0;
    using ReconfigurationCallback = std::function<void(uint32_t display, uint32_t flags)>;
    virtual uint64_t registerReconfigurationCallback(ReconfigurationCallback callback) = 0;
    virtual void removeReconfigurationCallback(uint64_t token) = 0;
    virtual NotificationCenter& workspaceNotificationCenter() = 0;

    // ---- session ----
    // Whether the login session's screen is locked; none when there is no session to ask.
    virtual std::optional<bool> isSessionScreenLocked() const = 0;
    // Seconds since the last input event of any kind in the session; infinity when it cannot be
    // told (never a reading that passes for recent input).
    virtual double secondsSinceLastInput() const = 0;

protected:
    EventSystem() = default;
    EventSystem(const EventSystem&) = delete;
    EventSystem& operator=(const EventSystem&) = delete;
};

}  // namespace ferrovel::platform
