#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <string>

#include "platform/CoreGraphics/X11/X11Compositing.h"
#include "platform/CoreGraphics/X11/XcbReply.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "testsupport/Wait.h"

using ferrovel::x11test::XvfbDisplay;
using namespace ferrovel::platform;

TEST(X11Compositing, RunsWhileTheScreensCompositorSelectionHasAnOwner) {
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not available";
    auto display = XvfbDisplay::start();
    ASSERT_TRUE(display);
    EXPECT_FALSE(x11CompositorRunning(display->name())) << "a bare X server has no compositor";

    // A stand-in compositing manager takes the selection with a window of its own.
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display->name().c_str(), &screenNumber);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t owner = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber);
    const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
    ASSERT_TRUE(atom);
    xcb_set_selection_owner(c, owner, atom->atom, XCB_CURRENT_TIME);
    const Reply<xcb_get_selection_owner_reply_t> check(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
    ASSERT_TRUE(check);
    ASSERT_EQ(check->owner, owner);
    EXPECT_TRUE(x11CompositorRunning(display->name()));

    // It leaves: the selection is let go with its connection.
    xcb_disconnect(c);
    EXPECT_TRUE(ferrovel::testsupport::waitFor([&] { return !x11CompositorRunning(display->name()); },
                                               std::chrono::seconds(5)));
    EXPECT_FALSE(x11CompositorRunning(":999")) << "a display that cannot be opened";
}
