#pragma once
#include <array>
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

// Names of the workspace notices the event system posts.
namespace WorkspaceNotification {
inline constexpr const char* screensDidWake = "screensDidWake";
inline constexpr const char* didWake = "didWake";
}  // namespace WorkspaceNotification

// Observers of named notices; each observer runs on the thread that posts.
class NotificationCenter {
public:
    using Observer = std::function<void(const std::string& name)>;
    uint64_t addObserver(const std::string& name, Observer observer);
    // Unknown or already removed tokens are ignored.
    void removeObserver(uint64_t token);
    void post(const std::string& name);
    size_t observerCount() const;

private:
    mutable std::mutex mutex_;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, std::pair<std::string, std::shared_ptr<Observer>>> observers_;
};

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
    EventMask mask() const { return mask_; }

    EventTapPort(EventTapOptions options, EventMask mask, Callback callback)
        : options_(options), mask_(mask), callback_(std::make_shared<const Callback>(std::move(callback))) {}

private:
    friend class EventSystem;
    std::shared_ptr<RunLoop> runLoop() const;
    // Delivers on the loop and waits up to timeoutNanos; none on timeout or when not deliverable.
    // On success: whether the tap removed the event, with the event as the tap left it.
    std::optional<bool> deliver(uint32_t type, InputEvent& event, uint64_t timeoutNanos);
    void notify(uint32_t type);

    const EventTapOptions options_;
    const EventMask mask_;
    const std::shared_ptr<const Callback> callback_;
    mutable std::mutex mutex_;
    bool enabled_ = false;
    bool valid_ = true;
    std::shared_ptr<RunLoop> loop_;
    std::function<void()> onInvalidate_;
};

// An in-process event system with the behaviour a tap, a poster and a display reader expect of the
// operating system's: hardware events and posted events pass through the taps in order (newest
// head-inserted tap first), then reach the session; physical key, button and cursor state; display
// configuration with reconfiguration callbacks; permission switches. Tests drive it through the
// driver section below. All of it is safe to use from any thread.
class EventSystem : public std::enable_shared_from_this<EventSystem> {
public:
    static std::shared_ptr<EventSystem> make();
    // The process's own event system, used where no other is given.
    static std::shared_ptr<EventSystem> shared();
    ~EventSystem();
    EventSystem(const EventSystem&) = delete;
    EventSystem& operator=(const EventSystem&) = delete;

    // ---- taps and posting ----
    // A new enabled tap; null when listen-event access is not granted.
    std::shared_ptr<EventTapPort> createTap(EventTapLocation location, EventTapPlacement placement,
                                            EventTapOptions options, EventMask mask,
                                            EventTapPort::Callback callback);
    // Puts an event into the stream at the hardware level, behind the events already waiting.
    // The event keeps its fields as given (the poster marks its own events).
    void post(EventTapLocation location, InputEvent event);

    // ---- state ----
    bool keyIsDown(uint16_t keycode) const;
    bool buttonIsDown(uint32_t button) const;
    uint64_t currentFlags() const;
    InputEventLocation cursorLocation() const;
    void warpCursor(InputEventLocation location);
    bool listenEventAccessGranted() const;
    void requestListenEventAccess();
    // Whether this process may post events; with prompt, the system shows its prompt when not.
    bool accessibilityTrusted(bool prompt);
    bool secureEventInputEnabled() const;

    // ---- displays ----
    struct DisplayMode {
        size_t pixelWidth = 0;
        size_t width = 0;
        bool operator==(const DisplayMode&) const = default;
    };
    struct DisplayInfo {
        uint32_t id = 0;
        double x = 0, y = 0, width = 0, height = 0;
        std::optional<DisplayMode> mode;
        uint32_t mirrorsDisplay = 0;  // the display this one mirrors; 0 for none
        bool active = true;           // online displays that are not active show only online
        bool operator==(const DisplayInfo&) const = default;
    };
    // IDs of active displays, at most maxCount of them.
    std::vector<uint32_t> activeDisplayList(size_t maxCount = 32) const;
    std::vector<uint32_t> onlineDisplayList(size_t maxCount = 32) const;
    // (x, y, width, height) of a display; zeros for an unknown one.
    std::array<double, 4> displayBounds(uint32_t display) const;
    std::optional<DisplayMode> displayMode(uint32_t display) const;
    uint32_t displayMirrorsDisplay(uint32_t display) const;
    using ReconfigurationCallback = std::function<void(uint32_t display, uint32_t flags)>;
    uint64_t registerReconfigurationCallback(ReconfigurationCallback callback);
    void removeReconfigurationCallback(uint64_t token);
    NotificationCenter& workspaceNotificationCenter() { return workspace_; }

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
    size_t listenAccessRequestCount() const;
    size_t accessibilityPromptCount() const;
    // Waits until every event put into the stream has passed the taps; false on timeout.
    bool waitUntilIdle(uint64_t timeoutNanos) const;
    // Events that came out of the taps into the session, in order.
    std::vector<InputEvent> delivered() const;
    void clearDelivered();
    // Called on the system's delivery thread for each event that reaches the session.
    void setDeliveryObserver(std::function<void(const InputEvent&)> observer);

private:
    EventSystem() = default;
    void enqueue(InputEvent event, bool hardware);
    void applyHardwareState(const InputEvent& event);
    void deliveryLoop();
    void route(InputEvent& event);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::weak_ptr<EventTapPort>> taps_;  // head first
    std::deque<std::pair<InputEvent, bool>> queue_;
    bool delivering_ = false;
    bool quitting_ = false;
    std::thread deliveryThread_;
    uint64_t tapTimeoutNanos_ = 1'000'000'000;
    std::set<uint16_t> keysDown_;
    std::set<uint32_t> buttonsDown_;
    uint64_t flags_ = 0;
    InputEventLocation cursor_;
    bool listenAccess_ = true;
    bool accessibility_ = true;
    bool secureInput_ = false;
    size_t listenRequests_ = 0;
    size_t accessibilityPrompts_ = 0;
    std::vector<InputEvent> delivered_;
    std::shared_ptr<std::function<void(const InputEvent&)>> deliveryObserver_;
    std::vector<DisplayInfo> displays_;
    uint64_t nextCallbackToken_ = 1;
    std::map<uint64_t, std::shared_ptr<ReconfigurationCallback>> reconfigurationCallbacks_;
    NotificationCenter workspace_;
};

}  // namespace ferrovel::platform
