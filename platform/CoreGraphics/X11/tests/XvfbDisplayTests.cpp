#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"

using ferrovel::x11test::XvfbDisplay;

// The server the X11 tests run against: it comes up with the extensions the event system needs,
// and is gone once stopped.
TEST(XvfbDisplay, StartsWithXInputAndXTestAndEndsByItsProcessID) {
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    auto display = XvfbDisplay::start();
    ASSERT_TRUE(display) << "Xvfb did not report a display in time";
    ASSERT_EQ(display->name().front(), ':');

    xcb_connection_t* connection = xcb_connect(display->name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    auto* xi =
        xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
    ASSERT_NE(xi, nullptr);
    EXPECT_GE(xi->major_version * 100 + xi->minor_version, 202);
    free(xi);
    auto* xtest = xcb_test_get_version_reply(connection, xcb_test_get_version(connection, 2, 2), nullptr);
    ASSERT_NE(xtest, nullptr);
    EXPECT_EQ(xtest->major_version, 2);
    free(xtest);

    display->stop();
    // The server's end shows as a broken connection on the next round trip.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    EXPECT_NE(xcb_connection_has_error(connection), 0);
    xcb_disconnect(connection);
    display->stop();
}
