#pragma once
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/CoreGraphics/DisplayConfiguration.h"
#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel::platform {

// The displays of one X screen as RandR 1.5 describes them. Active: one display per active monitor,
// named by its first output (or its name atom when it has none). Online: the active ones, the extra
// outputs of a mirrored monitor (mirroring its first) and connected outputs without a CRTC. Points
// are root pixels shifted so the primary monitor (else the one at 0,0) sits at the origin; scale is
// 1, as X11 has no per-monitor scale. A server without RandR 1.5 shows its screen as display 1.
// A display's hardware facts come from its output: vendor, model and serial from the EDID, built in
// for a laptop's panel connector; X11 knows no display UUID.
//
// The connection belongs to whoever reads it: attach and reread run there (the event reader), the
// queries run on any thread.
class X11Displays {
public:
    // Asks for RandR's screen, CRTC and output notices and the screen saver's on root; the first
    // reread reads the configuration.
    void attach(xcb_connection_t* connection, xcb_window_t root);
    // Whether an event from the connection is a notice that the configuration may have changed.
    bool isChangeNotice(const xcb_generic_event_t* event) const;
    // Whether an event from the connection says the screens woke: the screen saver ended. Reader only.
    bool isScreensWakeNotice(const xcb_generic_event_t* event);
    // Reads the configuration again and keeps it; what changed, for announce.
    std::vector<DisplayChange> reread();
    // Calls the reconfiguration callbacks for the changes, on this thread with no lock held.
    void announce(const std::vector<DisplayChange>& changes) const { callbacks_.announce(changes); }

    // The root pixel where the point (0, 0) lies.
    std::pair<double, double> origin() const;
    std::vector<uint32_t> activeList(size_t maxCount) const;
    std::vector<uint32_t> onlineList(size_t maxCount) const;
    std::array<double, 4> bounds(uint32_t display) const;
    std::optional<EventSystem::DisplayMode> mode(uint32_t display) const;
    uint32_t mirrorsDisplay(uint32_t display) const;
    std::optional<EventSystem::DisplayHardware> hardware(uint32_t display) const;
    uint64_t registerCallback(EventSystem::ReconfigurationCallback callback) {
        return callbacks_.add(std::move(callback));
    }
    void removeCallback(uint64_t token) { callbacks_.remove(token); }

private:
    struct Configuration {
        std::vector<EventSystem::DisplayInfo> displays;  // active first, then the online-only ones
        std::pair<double, double> origin{0, 0};
    };
    // None when the server did not answer.
    std::optional<Configuration> read() const;
    std::optional<EventSystem::DisplayInfo> find(uint32_t display) const;
    EventSystem::DisplayHardware readHardware(uint32_t output, xcb_timestamp_t configTimestamp) const;

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    bool hasRandr_ = false;
    xcb_atom_t edidAtom_ = XCB_NONE;
    xcb_atom_t connectorTypeAtom_ = XCB_NONE;
    xcb_atom_t panelAtom_ = XCB_NONE;
    uint8_t eventBase_ = 0;
    bool hasScreenSaver_ = false;
    uint8_t screenSaverEventBase_ = 0;
    bool screenSaverOn_ = false;
    ReconfigurationCallbacks callbacks_;
    mutable std::mutex mutex_;
    Configuration current_;
};

}  // namespace ferrovel::platform
