// Which process the keyboard goes to on an X server: the window manager's active window, a focused
// frame holding a client window, the window under the pointer while the focus follows it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/CoreGraphics/X11/X11FocusedProcess.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"

namespace ferrovel::platform {
namespace x11focusedprocesstest {
namespace {

// A client that makes windows, names their processes and moves the focus, as applications and a
// window manager would.
class Windows {
public:
    explicit Windows(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~Windows() { xcb_disconnect(c_); }
    bool ready() const { return xcb_connection_has_error(c_) == 0; }
    xcb_window_t root() const { return screen_->root; }

    xcb_window_t make(xcb_window_t parent, int16_t x, int16_t y, uint16_t size, uint32_t pid = 0) {
        const xcb_window_t window = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, parent, x, y, size, size, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        if (pid)
            setCardinal(window, "_NET_WM_PID", XCB_ATOM_CARDINAL, pid);
        xcb_map_window(c_, window);
        sync();
        return window;
    }
    void setActive(xcb_window_t window) {
        setCardinal(root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, window);
    }
    void focus(xcb_window_t window) {
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        sync();
    }
    void warp(int16_t x, int16_t y) {
        xcb_warp_pointer(c_, XCB_NONE, root(), 0, 0, 0, 0, x, y);
        sync();
    }

private:
    void setCardinal(xcb_window_t window, const char* name, xcb_atom_t type, uint32_t value) {
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        ASSERT_TRUE(atom);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom->atom, type, 32, 1, &value);
        std::free(atom);
        sync();
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_;
    xcb_screen_t* screen_ = nullptr;
};

TEST(X11FocusedProcess, FollowsTheActiveWindowTheFocusedFrameOrThePointer) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = x11test::XvfbDisplay::start();
    ASSERT_TRUE(server);
    Windows windows(server->name());
    ASSERT_TRUE(windows.ready());
    const auto reader = X11FocusedProcess::open(server->name());
    ASSERT_TRUE(reader);
    EXPECT_EQ(X11FocusedProcess::open("no-such-display:99"), nullptr);

    // A bare server: the focus follows the pointer over the root, onto the window beneath it.
    const xcb_window_t left = windows.make(windows.root(), 0, 0, 200, 4101);
    const xcb_window_t frame = windows.make(windows.root(), 300, 0, 200);
    windows.make(frame, 0, 20, 180, 4202);  // the client inside a window manager's frame
    windows.focus(XCB_INPUT_FOCUS_POINTER_ROOT);
    windows.warp(50, 50);
    EXPECT_EQ(reader->focusedProcessID(), 4101);
    windows.warp(350, 100);
    EXPECT_EQ(reader->focusedProcessID(), 4202) << "the frame's client";
    windows.warp(900, 700);
    EXPECT_EQ(reader->focusedProcessID(), std::nullopt) << "nothing under the pointer";

    // The focus on a window: its own top-level, wherever the pointer is.
    windows.focus(left);
    EXPECT_EQ(reader->focusedProcessID(), 4101);
    const xcb_window_t unnamed = windows.make(windows.root(), 600, 0, 100);
    windows.focus(unnamed);
    EXPECT_EQ(reader->focusedProcessID(), std::nullopt) << "a window that names no process";

    // A window manager's active window wins over the focus, and none of it falls back to the focus.
    const xcb_window_t active = windows.make(windows.root(), 0, 300, 100, 4303);
    windows.setActive(active);
    EXPECT_EQ(reader->focusedProcessID(), 4303);
    windows.setActive(XCB_NONE);
    windows.focus(left);
    EXPECT_EQ(reader->focusedProcessID(), 4101);
}

}  // namespace
}  // namespace x11focusedprocesstest
}  // namespace ferrovel::platform
