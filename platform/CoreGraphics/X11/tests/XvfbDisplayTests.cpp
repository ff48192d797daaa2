/*
 * Checks the Xvfb wrapper that the other X11 tests stand on: a server comes up with usable
 * extensions and the requested size, and ends both on stop() and when the process that started it
 * is killed. Server state is read over plain xcb connections, and process death through a pidfd.
 * Without Xvfb the tests are skipped.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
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
    // A leading colon means a display name without a host, so clients connect locally.
    ASSERT_EQ(display->name().front(), ':');

    xcb_connection_t* connection = xcb_connect(display->name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    auto* xi =
        xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
    ASSERT_NE(xi, nullptr);
    // Folds the version into one number: 2.2 gives 202 and passes, 2.1 gives 201 and fails, 3.0
    // gives 300.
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
    // Stopping a server that is already gone must do no harm.
    display->stop();
}

// A test process that dies without running its destructors takes its server with it.
TEST(XvfbDisplay, EndsWhenTheProcessThatStartedItDies) {
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    int report[2];
    // Close-on-exec keeps the server program from inheriting the write end. If it did, a child
    // that died early would not show as a hangup, and the poll below would run its full ten
    // seconds.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto display = XvfbDisplay::start();
        // Zero reports a failed start, so the parent hears of it at once and fails with a message.
        const pid_t server = display ? display->pid() : 0;
        [[maybe_unused]] auto n = ::write(report[1], &server, sizeof server);
        ::pause();  // until killed: no destructor runs
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t server = 0;
    pollfd p{report[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10'000), 0);
    ASSERT_EQ(::read(report[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
    ::close(report[0]);
    ASSERT_GT(server, 0) << "the child's server did not come up";
    // Opened while the server still lives, so it keeps meaning this process even if the number is
    // reused. The server is the child's child, which waitpid here could not wait for.
    const int serverFd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
    ASSERT_GE(serverFd, 0);

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A pidfd becomes readable when its process ends.
    pollfd gone{serverFd, POLLIN, 0};
    const bool ended = ::poll(&gone, 1, 5'000) > 0;
    ::close(serverFd);
    // Cleans up after a failure, so that no stray server outlives the test.
    if (!ended)
        ::kill(server, SIGKILL);
    EXPECT_TRUE(ended) << "the server outlived the process that started it";
}

// Two servers side by side, each with the size it was asked for.
TEST(XvfbDisplay, APairComesUpWithTheChosenSizes) {
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    auto pair =
        XvfbDisplay::startPair(XvfbDisplay::screenSpec(1024, 768), XvfbDisplay::screenSpec(1600, 900));
    ASSERT_TRUE(pair);
    EXPECT_NE(pair->a.name(), pair->b.name());
    const std::pair<int, int> expected[] = {{1024, 768}, {1600, 900}};
    const XvfbDisplay* servers[] = {&pair->a, &pair->b};
    for (int i = 0; i < 2; ++i) {
        xcb_connection_t* c = xcb_connect(servers[i]->name().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        // The screen data lies in memory owned by the connection, so it is read before
        // disconnecting.
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        EXPECT_EQ(screen->width_in_pixels, expected[i].first);
        EXPECT_EQ(screen->height_in_pixels, expected[i].second);
        xcb_disconnect(c);
    }
}
