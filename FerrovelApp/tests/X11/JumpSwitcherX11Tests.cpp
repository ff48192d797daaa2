#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/JumpSwitcherPanel/JumpSwitcherPanelController.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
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

}  // namespace
