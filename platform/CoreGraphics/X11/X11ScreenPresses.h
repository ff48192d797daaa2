#pragma once
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ferrovel::platform {

// Sees every mouse button press on the display (in any program's window, and on the bare desktop)
// without taking it: XInput 2 raw presses on the root, on a connection of its own. The owner watches
// descriptor() and calls drain() when it is readable, on one thread.
class X11ScreenPresses {
public:
    // None, with the reason in `failure`, when the display does not open or has no XInput 2.2.
    static std::unique_ptr<X11ScreenPresses> open(const std::string& displayName, std::string* failure);
    ~X11ScreenPresses();
    X11ScreenPresses(const X11ScreenPresses&) = delete;
    X11ScreenPresses& operator=(const X11ScreenPresses&) = delete;

    int descriptor() const;
    // Takes what waits without blocking: `press` is told where the pointer was (root coordinates) for
    // each press of a button that clicks (1 to 3; the wheel's are left out), and whether it was on a
    // dock (the desktop's panel, where status items live).
    void drain(const std::function<void(int x, int y, bool onDock)>& press);
    // Whether the pointer is over a dock now.
    bool pointerOnDock();

private:
    X11ScreenPresses(xcb_connection_t* connection, xcb_window_t root, uint8_t xiOpcode);
    bool isDock(xcb_window_t window);
    // Whether the top-level window under the pointer is a dock, or holds one there.
    bool underPointerIsDock(xcb_window_t topLevel);
    xcb_atom_t atom(const char* name);

    xcb_connection_t* const connection_;
    const xcb_window_t root_;
    const uint8_t xiOpcode_;
    xcb_atom_t windowType_ = XCB_NONE;
    xcb_atom_t dockType_ = XCB_NONE;
};

}  // namespace ferrovel::platform
