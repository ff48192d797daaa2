// The edge peek's panel on a real X server: it draws over an application's window without taking
// its clicks or its keyboard focus.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <QQmlEngine>
#include <QTest>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/EdgeOverlays/EdgeOverlayController.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
using namespace ferrovel::x11test;

namespace {

// What one X client sees of the server: the focus and a window's state.
class ServerView {
public:
    // The view has a connection of its own, apart from Qt's. xcb_connect never returns null, even
    // on failure, so the destructor can disconnect without a check.
    explicit ServerView(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~ServerView() { xcb_disconnect(c_); }
    xcb_window_t focus() {
        auto* reply = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        // A lost connection gives a null reply and so XCB_NONE, which the test refuses as a
        // starting focus. xcb allocates replies with malloc, hence the free.
        const xcb_window_t window = reply ? reply->focus : xcb_window_t{XCB_NONE};
        std::free(reply);
        return window;
    }
    bool viewable(xcb_window_t window) {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        // Viewable means that the window and all its ancestors are mapped; a mapped window under
        // an unmapped parent does not count.
        const bool mapped = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return mapped;
    }
    // The window's desktop property, or none.
    std::optional<uint32_t> desktop(xcb_window_t window) {
        const char* name = "_NET_WM_DESKTOP";
        auto* atom =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        auto* reply =
            atom ? xcb_get_property_reply(
                       c_, xcb_get_property(c_, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr)
                 : nullptr;
        std::optional<uint32_t> value;
        // One 32-bit unit was asked for, so a property that is set gives 4 bytes. An absent
        // property or one of another type gives 0 and leaves the value empty.
        if (reply && xcb_get_property_value_length(reply) == 4)
            value = *static_cast<uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
        std::free(atom);
        return value;
    }
    void warp(int16_t x, int16_t y) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        xcb_warp_pointer(c_, XCB_NONE, root, 0, 0, 0, 0, x, y);
        // The answer is thrown away. Waiting for it makes sure the server has handled the warp
        // before another connection sends its click.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

private:
    xcb_connection_t* c_;
};

class EdgeOverlayX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        std::string why;
        display = QtDisplay::get(&why);
        ASSERT_TRUE(display) << why;
    }
    void TearDown() override {
        // The controller goes first because the panel it was handed was made with the engine.
        // TearDown also runs after a skipped SetUp, when both pointers are still null.
        controller.reset();
        engine.reset();
    }

    const QtDisplay* display = nullptr;
    std::unique_ptr<QQmlEngine> engine;
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<EdgeOverlayController> controller;
};

TEST_F(EdgeOverlayX11, AClickOnAShownPeekReachesTheWindowBeneathAndTheFocusStaysWhereItWas) {
    AppWindow window(display->name());
    X11Hardware hardware(display->name());
    ASSERT_TRUE(hardware.ready());
    ServerView view(display->name());
    const xcb_window_t focusBefore = view.focus();
    ASSERT_NE(focusBefore, xcb_window_t{XCB_NONE});

    Appearance appearance(nullptr);
    engine = std::make_unique<QQmlEngine>();
    DesignModule::install(*engine, appearance);
    // Only a look at the panel the controller owns, valid until TearDown resets the controller. It
    // stays null if the factory is never called.
    QuickOverlayPanel* panel = nullptr;
    controller = EdgeOverlayController::make(
        {queues.mainQueue(), std::make_shared<GuiOverlayScreens>(), [&]() -> std::unique_ptr<OverlayPanel> {
             auto made = QuickOverlayPanel::make(*engine, "EdgePeekGlowView");
             panel = made.get();
             return made;
         }});
    // The queues are not drained here, so the panel has to be made before this call returns.
    controller->showPeek(OverlayEdge::right, true, {1279, 400});
    ASSERT_TRUE(panel);
    const auto panelWindow = static_cast<xcb_window_t>(panel->window()->winId());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return panel->window()->isExposed() && view.viewable(panelWindow); }, 5000))
        << "the panel is on screen";
    // 1236 + 44 = 1280, so the panel ends just past column 1279, where the peek was asked for. The
    // later click at (1260, 400) therefore falls inside it.
    EXPECT_EQ(panel->window()->geometry(), QRect(1236, 0, 44, 800));
    EXPECT_EQ(view.desktop(panelWindow), 0xFFFFFFFFu) << "asked for on every workspace";

    window.reset();
    view.warp(1260, 400);
    hardware.button(1, true);
    hardware.button(1, false);
    hardware.roundTrip();
    EXPECT_TRUE(window.waitFor([](auto& counts) { return counts[XCB_BUTTON_RELEASE] >= 1; }))
        << "the click went through the peek";
    EXPECT_EQ(window.pressedButtons(), (std::vector<uint8_t>{1}));
    // Lets Qt handle the events already waiting, so that a focus change caused by the click would
    // show in the next check.
    QTest::qWait(0);
    EXPECT_EQ(view.focus(), focusBefore) << "the focus stays with the window";
    EXPECT_TRUE(view.viewable(panelWindow)) << "the peek is still up";
}

}  // namespace
