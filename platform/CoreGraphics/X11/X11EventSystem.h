#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/CoreGraphics/DisplayConfiguration.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/KeyCodeMap.h"
#include "platform/CoreGraphics/TapChain.h"
#include "platform/CoreGraphics/X11/EchoMatcher.h"

namespace ferrovel::platform {

class LogindWakeWatcher;

// The event system of an X11 desktop. Capture reads XInput 2 raw events on the root window, which
// reach us whatever other clients grab; a tap made exclusive turns into a keyboard and pointer grab
// on a 1×1 window of ours, so the desktop's applications see nothing while it lasts. Posts go out
// through XTest on a second connection that other clients' server grabs cannot stall, and are
// recorded so that their echoes come back to the taps carrying the poster's marks.
//
// One reader thread ("app.ferrovel.input.x11") owns the capture connection; every change of grabs
// or windows is a command it runs; listen-only taps are handed their events without the reader
// waiting for them. Points are root pixels shifted so the primary monitor sits at the
// origin. Safe from any thread.
class X11EventSystem final : public EventSystem {
public:
    struct Options {
        std::string displayName;  // as DISPLAY spells it
        // Monotonic nanoseconds, for the lifetime of echo records.
        std::function<uint64_t()> nowNanos;
        // The D-Bus bus whose logind tells of sleep ("willSleep", "didWake"), of the session's lock
        // ("com.apple.screenIsLocked", "com.apple.screenIsUnlocked") and of its switching away and
        // back ("sessionDidResignActive", "sessionDidBecomeActive"); empty for none.
        std::string wakeBusAddress = {};
        // Whether a guardian process stands by to let go of what the posts hold down should this
        // process end without doing so; off only where its cost is measured.
        bool guardPosts = true;
    };
    // None when the display does not open or lacks XInput 2.2 or XTEST; failure says why.
    static std::shared_ptr<X11EventSystem> open(Options options, std::string* failure = nullptr);
    ~X11EventSystem() override;

    std::shared_ptr<EventTapPort> createTap(EventTapLocation location, EventTapPlacement placement,
                                            EventTapOptions options, EventMask mask,
                                            EventTapPort::Callback callback) override;
    void post(EventTapLocation location, InputEvent event) override;
    void reserveKeyCombos(std::vector<KeyCombo> combos) override;
    std::vector<KeyCombo> keyCombosHeldElsewhere() const override;
    bool keyIsDown(uint16_t keycode) const override;
    bool buttonIsDown(uint32_t button) const override;
    uint64_t currentFlags() const override;
    InputEventLocation cursorLocation() const override;
    void warpCursor(InputEventLocation location) override;
    void setCursorAssociated(bool associated) override;
    void keepHeldInputUntilReleased() override;
    bool listenEventAccessGranted() const override;
    void requestListenEventAccess() override {}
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
    // The server's power state, which all its displays share: asleep in DPMS standby, suspend or
    // off where the server offers DPMS, else while its screen saver is on. False for an unknown
    // display.
    bool displayIsAsleep(uint32_t display) const override;
    uint64_t registerReconfigurationCallback(ReconfigurationCallback callback) override;
    void removeReconfigurationCallback(uint64_t token) override;
    NotificationCenter& workspaceNotificationCenter() override { return workspace_; }
    // logind's LockedHint of this process's session, asked on the wake bus; none without one.
    std::optional<bool> isSessionScreenLocked() const override;
    // The screen saver extension's time since the last user input; infinity without the extension.
    double secondsSinceLastInput() const override;

    // Removals asked by taps that are not exclusive, outside the reserved combos: X11 cannot honour
    // them, so they are counted.
    size_t unreservedRemovalCount() const;
    // Gesture events handed to post: X11 has no way to inject them.
    size_t droppedGestureCount() const;
    // One key press or release as a bare XTest request, outside the modifier bookkeeping of post;
    // the echo carries the marks. False for a key this server has no keycode for, or once the
    // display is gone.
    bool postKeyPress(uint16_t virtualKey, bool down, const EchoMatcher::Marks& marks);
    // Moves the pointer to the point and leaves the primary button as primaryDown says, pressing or
    // releasing it only when these calls last left it otherwise. False once the display is gone.
    bool postPointerPress(InputEventLocation location, bool primaryDown, const EchoMatcher::Marks& marks);
    // Whether posts still reach the server.
    bool canPost() const;
    // Resets the server's screen saver and its idle time, as user input would.
    void resetScreenSaver();
    // Whether the reader still has its connection; once it is lost every tap is invalidated.
    bool isConnected() const;
    // Whether the grab that makes a tap exclusive is in place (keyboard and pointer).
    bool isGrabbed() const;
    // Waits until the reader has run every command asked before and handled every event the server
    // sent before this call; false on timeout. Handled means routed: a tap the reader does not wait
    // for (listen-only, or exclusive stopping a device's event) may still have it queued on its own
    // loop. Not for tap callbacks: the reader may be waiting on them.
    bool sync(uint64_t timeoutNanos = 5'000'000'000) const;

    struct Impl;

private:
    explicit X11EventSystem(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
    NotificationCenter workspace_;
    // Posts to workspace_, so it goes first.
    std::unique_ptr<LogindWakeWatcher> wakeWatcher_;
    std::string sessionBus_;
};

// What the process environment says about the desktop.
struct DesktopEnvironment {
    std::string display;         // DISPLAY
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    std::string sessionType;     // XDG_SESSION_TYPE
    std::string systemBus = {};  // the system D-Bus address (DBUS_SYSTEM_BUS_ADDRESS or the standard one)
    static DesktopEnvironment fromProcess();
};

// The live event system of this desktop: X11 when the display opens with XInput 2.2 and XTEST
// outside a Wayland session, watching the system bus for wake notices; none otherwise.
std::shared_ptr<EventSystem> makeDesktopEventSystem(const DesktopEnvironment& environment,
                                                    std::function<uint64_t()> nowNanos);

}  // namespace ferrovel::platform
