// The selection gesture tap on a real X server: XTest input sent as a desktop automation tool sends
// it (core fake input, no device named) reaches the observer as the same gestures the simulated
// system gives, and typing is told apart by the process of the window that has the focus.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "FerrovelApp/SelectToCopy/SelectionEventObserver.h"
#include "platform/CoreGraphics/KeyCodeMap.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/X11FocusedProcess.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "testsupport/Condition.h"

namespace ferrovel {
namespace selectioneventobserverx11 {
namespace {

using platform::KeyCodeMap;
using Gesture = SelectionGestureEvent;

// A client of the display: one window of its own holding the focus, named as this process's, and
// XTest input with no device named.
class Desktop {
public:
    // xcb_connect hands back a connection object even when it fails, so a failure shows only
    // through ready(), and the destructor has something to disconnect either way.
    explicit Desktop(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
    ~Desktop() { xcb_disconnect(connection_); }
    bool ready() const { return xcb_connection_has_error(connection_) == 0; }

    // A window over the whole screen, owned by `pid`, with the focus.
    void showFocusedWindow(uint32_t pid) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        // Until this runs root_ is XCB_NONE, which XTest takes as the root the pointer is on;
        // afterwards moveTo() names this screen's root.
        root_ = screen->root;
        const xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0,
                          nullptr);
        const char* name = "_NET_WM_PID";
        // The third argument, only_if_exists, is 0, so the atom is created on a server where no
        // program has used the name yet.
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr);
        ASSERT_TRUE(atom);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
        std::free(atom);
        // The map has to come before the focus request: X refuses the focus to a window that is
        // not viewable, and requests of one connection are handled in order.
        xcb_map_window(connection_, window);
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        roundTrip();
    }
    void clearFocus() {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
        roundTrip();
    }
    void moveTo(int16_t x, int16_t y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
    void button(bool down) { fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1); }
    // Goes from virtual key to evdev code to X keycode, either of which may be missing. The
    // optionals are tested rather than the numbers because 0 is a real virtual key here
    // (observerKeyA). ASSERT_TRUE leaves only this helper: the test is marked failed and goes on
    // without the key.
    void key(uint16_t virtualKey, bool down) {
        const auto evdev = KeyCodeMap::evdevForVirtualKey(virtualKey);
        const auto keycode = evdev ? KeyCodeMap::xKeycodeForEvdev(*evdev) : std::nullopt;
        ASSERT_TRUE(keycode) << virtualKey;
        fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
    }
    void tap(uint16_t virtualKey) {
        key(virtualKey, true);
        key(virtualKey, false);
    }

private:
    // The meaning of `detail` depends on the type: a keycode for keys, the button number for
    // buttons, and for motion 0, which makes x and y absolute rather than relative to the pointer.
    void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
        xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME,
                            type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
        roundTrip();
    }
    // Asks for a reply and drops it. The request flushes the output buffer, and the reply comes
    // only after the server has handled everything sent before it. It says nothing about whether
    // the observer has seen the input yet, which is why the test also waits for an end mark.
    void roundTrip() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
};

constexpr uint16_t observerKeyA = 0, keyControl = platform::VirtualKey::control,
                   keyShift = platform::VirtualKey::shift;
constexpr uint16_t keyRight = 124, keyHome = 115, keyPrint = 105;

TEST(SelectionEventObserverX11, DesktopInputArrivesAsGesturesWithTheFocusedWindowsProcess) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = x11test::XvfbDisplay::start();
    ASSERT_TRUE(server) << "Xvfb did not come up";
    std::string failure;
    std::shared_ptr<platform::X11EventSystem> events =
        platform::X11EventSystem::open({server->name(), nullptr}, &failure);
    ASSERT_TRUE(events) << failure;
    std::shared_ptr<platform::X11FocusedProcess> targets = platform::X11FocusedProcess::open(server->name());
    ASSERT_TRUE(targets);
    Desktop desktop(server->name());
    ASSERT_TRUE(desktop.ready());
    // The window carries this test's own process id, so the focus lookup and isTyping() have a
    // known right answer.
    const auto self = static_cast<int32_t>(::getpid());
    // Checked without a focused window first, so that the later match with `self` must come from
    // the window shown in between.
    desktop.clearFocus();
    EXPECT_EQ(targets->focusedProcessID(), std::nullopt) << "no window has the focus";
    desktop.showFocusedWindow(static_cast<uint32_t>(self));
    EXPECT_EQ(targets->focusedProcessID(), self);

    // Both are captured by reference in the observer's callback, so they are declared before the
    // observer and destroyed after it.
    testsupport::Condition seen;
    std::vector<Gesture> gestures;
    SystemSelectionEventObserver observer(
        {events, std::make_shared<platform::SystemClock>(), targets, false});
    observer.setOnEvent([&](Gesture gesture) { seen.change([&] { gestures.push_back(gesture); }); });
    observer.start();
    ASSERT_TRUE(observer.isRunning());
    ASSERT_TRUE(events->sync());
    // Plays the input, then Print as the end mark, and answers the gestures before it.
    const auto play = [&](const std::function<void()>& input) {
        {
            // Without the clearing, the screenshotHotkey that ended the previous play would still
            // be last and the wait below would pass at once.
            std::lock_guard guard(seen.mutex());
            gestures.clear();
        }
        input();
        // Print goes over the same connection after the input, so its gesture follows those of the
        // input. This also lets a play prove that nothing came: a tap of A leaves just
        // {screenshotHotkey}, and {} once that is removed.
        desktop.tap(keyPrint);
        // An EXPECT, since an ASSERT cannot return from a lambda that yields a value. After a
        // timeout the list may be empty, hence the check before pop_back().
        EXPECT_TRUE(
            seen.waitFor([&] { return !gestures.empty() && gestures.back() == Gesture::screenshotHotkey; }));
        std::lock_guard guard(seen.mutex());
        std::vector<Gesture> before = gestures;
        if (!before.empty())
            before.pop_back();
        return before;
    };

    using G = Gesture;
    // Four button events give five gestures: the second press reports both mouseDown and
    // mouseMultiClick. The move before them, with no button down, reports nothing.
    EXPECT_EQ(play([&] {
                  desktop.moveTo(200, 150);
                  desktop.button(true);
                  desktop.button(false);
                  desktop.button(true);
                  desktop.button(false);
              }),
              (std::vector<Gesture>{G::mouseDown, G::mouseUp, G::mouseDown, G::mouseMultiClick, G::mouseUp}));
    EXPECT_EQ(observer.lastMouseDownLocation(), (Point{200, 150}));
    // Two moves with the button down, 2 and then about 32 pixels from the press, give a single
    // mouseDragged. The press is away from the double click before it, and no mouseMultiClick is
    // expected.
    EXPECT_EQ(play([&] {
                  desktop.moveTo(400, 300);
                  desktop.button(true);
                  desktop.moveTo(402, 300);
                  desktop.moveTo(430, 310);
                  desktop.button(false);
              }),
              (std::vector<Gesture>{G::mouseDown, G::mouseDragged, G::mouseUp}));
    // Control arrives as the command key of the gestures, so Control-A is cmdADown and cmdAUp.
    // Pressing and releasing Control each report shiftUp, as a modifier change that leaves Shift
    // not held.
    EXPECT_EQ(play([&] {
                  desktop.key(keyControl, true);
                  desktop.key(observerKeyA, true);
                  desktop.key(observerKeyA, false);
                  desktop.key(keyControl, false);
              }),
              (std::vector<Gesture>{G::shiftUp, G::cmdADown, G::cmdAUp, G::shiftUp}));
    EXPECT_FALSE(observer.isTyping(self)) << "Control-A is no typing";
    // Each tap counts once, on one of its two key events: Right and Home give two keyboardSelect
    // gestures, not four.
    EXPECT_EQ(play([&] {
                  desktop.key(keyShift, true);
                  desktop.tap(keyRight);
                  desktop.tap(keyHome);
                  desktop.key(keyShift, false);
              }),
              (std::vector<Gesture>{G::shiftDown, G::keyboardSelect, G::keyboardSelect, G::shiftUp}));
    EXPECT_FALSE(observer.isTyping(self)) << "Shift-Home is no typing";

    // A plain letter gives no gesture but marks its process as typing, and only that one: `self`
    // is the window's process, self + 1 is not.
    EXPECT_EQ(play([&] { desktop.tap(observerKeyA); }), std::vector<Gesture>{});
    EXPECT_TRUE(observer.isTyping(self));
    EXPECT_FALSE(observer.isTyping(self + 1));

    // Stopping drops what the observer remembered: isTyping(self) was true just above and the last
    // press had a place, and both are gone now.
    observer.stop();
    EXPECT_FALSE(observer.isTyping(self));
    EXPECT_EQ(observer.lastMouseDownLocation(), std::nullopt);
}

}  // namespace
}  // namespace selectioneventobserverx11
}  // namespace ferrovel
