#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/JumpSwitcherPanel/JumpSwitcherPanelController.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"

using namespace ferrovel;

namespace {

// The panel on a real X server: it takes the keyboard, typing filters, and a click into another
// window of the program (which takes the focus) hides it.
TEST(JumpSwitcherX11, ShownItTakesTheKeyboardAndAClickElsewhereHidesIt) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    std::string why;
    ASSERT_TRUE(x11test::QtDisplay::get(&why)) << why;
    Appearance appearance(nullptr);
    QQmlEngine engine;
    DesignModule::install(engine, appearance);
    JumpSwitcherPanelController controller(
        &engine, [] { return std::optional<QPoint>(QPoint(10, 10)); }, "J");
    std::vector<std::string> events;
    controller.onDismiss = [&] { events.push_back("dismiss"); };

    // Another window of the program, already shown and focused.
    QQuickWindow other;
    other.setGeometry(0, 0, 200, 200);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

    controller.show({{"self", "Studio", true, false, false, false, false},
                     {"desk", "Desk", false, true, true, false, false},
                     {"den", "Den", false, false, false, false, true}},
                    "J");
    QQuickWindow* panel = controller.panel();
    ASSERT_NE(panel, nullptr) << controller.errors().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
    EXPECT_EQ(QGuiApplication::focusWindow(), panel);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return panel->activeFocusItem() && panel->activeFocusItem()->objectName() == "jumpSearchField";
        },
        5000));
    QTest::keyClick(panel, 'd');
    QTest::keyClick(panel, 'e');
    QTest::keyClick(panel, 'n');
    EXPECT_EQ(controller.state().filter, "den");

    // A click into the other window; with no window manager on the server to move the focus on a
    // click, the window asks for it as a window manager would give it.
    QTest::mouseClick(&other, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    other.requestActivate();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.isShown(); }, 5000));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(events, std::vector<std::string>{"dismiss"});
}

// A press outside the open switcher closes it whether the press moves the focus or not: in another
// window of the program, and on the desktop, where no window of the program sees it. A press on the
// panel itself leaves it open.
TEST(JumpSwitcherX11, APressOutsideClosesItWithOrWithoutAFocusMove) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    std::string why;
    const x11test::QtDisplay* display = x11test::QtDisplay::get(&why);
    ASSERT_TRUE(display) << why;
    std::string failure;
    const auto events = platform::X11EventSystem::open({display->name(), nullptr}, &failure);
    ASSERT_TRUE(events) << failure;
    xcb_connection_t* desktop = xcb_connect(display->name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(desktop), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(desktop)).data;
    // As a person presses on the desktop: the pointer moves there, the button goes down and up.
    const auto pressOnDesktop = [&](int16_t x, int16_t y) {
        xcb_test_fake_input(desktop, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, x, y, 0);
        xcb_test_fake_input(desktop, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(desktop, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(desktop, xcb_get_input_focus(desktop), nullptr));
    };

    Appearance appearance(nullptr);
    QQmlEngine engine;
    DesignModule::install(engine, appearance);
    JumpSwitcherPanelController controller(
        &engine, [] { return std::optional<QPoint>(QPoint(10, 10)); }, "J");
    controller.watchDesktopPresses(events);
    int dismissed = 0;
    controller.onDismiss = [&] { ++dismissed; };
    QQuickWindow other;
    other.setGeometry(0, 0, 200, 200);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

    struct Case {
        const char* name;
        std::function<void()> press;
    };
    const std::vector<Case> cases = {
        {"another window of the program, the focus staying",
         [&] { QTest::mouseClick(&other, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20)); }},
        {"the desktop, where the focus stays",
         [&] {
             pressOnDesktop(static_cast<int16_t>(screen->width_in_pixels - 5),
                            static_cast<int16_t>(screen->height_in_pixels - 5));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.show({{"self", "Studio", true, false, false, false, false},
                         {"desk", "Desk", false, true, true, false, false}},
                        "J");
        QQuickWindow* panel = controller.panel();
        ASSERT_NE(panel, nullptr) << controller.errors().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        const int before = dismissed;
        // A press on the panel's own edge is no press outside it.
        QTest::mouseClick(panel, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
        EXPECT_TRUE(controller.isShown());
        const QWindow* focused = QGuiApplication::focusWindow();
        c.press();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.isShown(); }, 5000));
        EXPECT_FALSE(panel->isVisible());
        EXPECT_EQ(dismissed, before + 1);
        EXPECT_EQ(QGuiApplication::focusWindow(), focused) << "the press moved the focus";
    }
    controller.watchDesktopPresses(nullptr);
    xcb_disconnect(desktop);
}

}  // namespace
