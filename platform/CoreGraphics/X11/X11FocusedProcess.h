#pragma once
#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/CoreGraphics/EventTargetProcess.h"

namespace ferrovel::platform {

// The process of the X window that has the keyboard: the window manager's active window when it
// names one, else the top-level window holding the input focus, or the one under the pointer while
// the focus follows the pointer (a bare server). Its process is its _NET_WM_PID, or that of a client
// window inside it (a window manager's frame). On a connection of its own; any thread.
class X11FocusedProcess final : public EventTargetProcessReading {
public:
    // None when the display does not open.
    static std::shared_ptr<X11FocusedProcess> open(const std::string& displayName);
    ~X11FocusedProcess() override;
    X11FocusedProcess(const X11FocusedProcess&) = delete;
    X11FocusedProcess& operator=(const X11FocusedProcess&) = delete;

    std::optional<int32_t> focusedProcessID() override;

    // The focused top-level window, the window inside it that names the process (the same one
    // without a window manager's frame) and that process.
    struct FocusedClient {
        xcb_window_t topLevel = XCB_NONE;
        xcb_window_t client = XCB_NONE;
        int32_t pid = 0;
    };
    std::optional<FocusedClient> focusedClient();

private:
    explicit X11FocusedProcess(xcb_connection_t* connection);
    xcb_atom_t atom(const char* name, bool onlyIfExists);
    std::optional<xcb_window_t> focusedTopLevel();
    std::optional<std::pair<xcb_window_t, int32_t>> processOf(xcb_window_t window, int depth);

    std::mutex lock_;  // the connection is used by one caller at a time
    xcb_connection_t* const connection_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t wmPid_ = XCB_NONE;
    xcb_atom_t activeWindow_ = XCB_NONE;  // interned once a window manager has made it
};

}  // namespace ferrovel::platform
