// Two Macs over loopback, the driven one on a real X server: what the driving Mac's session sends is
// posted by B's remote control sink through XTest and reaches an ordinary application's window there.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>

#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelApp/tests/RemoteControlSinkTwoMacs.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/CoreGraphics/X11/tests/XvfbRandr.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::sinktest;
using ferrovel::x11test::AppWindow;
using ferrovel::x11test::XvfbDisplay;

namespace {

// Each test gets its own server, standing in for B's screen. The sink posts through systemB, while
// appB and observer are connections of their own, so the checks read what the X server delivered
// and holds rather than what the event system reports about itself.
class RemoteControlSinkTwoMacsX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        if (auto started = XvfbDisplay::start(1600, 900))
            server.emplace(std::move(*started));
        ASSERT_TRUE(server);
        std::string failure;
        systemB = platform::X11EventSystem::open({server->name(), nullptr}, &failure);
        ASSERT_TRUE(systemB) << failure;
        appB = std::make_unique<AppWindow>(server->name());
        // xcb_connect does not return null on failure; the error is read from the connection,
        // which still has to be disconnected.
        observer = xcb_connect(server->name().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(observer), 0);
    }
    // Runs after a skipped or failed SetUp too, when observer may still be null. The connection is
    // closed here, before the members and with them the server go away.
    void TearDown() override {
        if (observer)
            xcb_disconnect(observer);
    }

    // A missing reply reads as (-1, -1), which is no position on the screen, so a wait for a real
    // position keeps polling instead of matching by accident.
    std::pair<int, int> pointerB() {
        auto* reply = xcb_query_pointer_reply(
            observer, xcb_query_pointer(observer, x11test::rootOf(observer)), nullptr);
        const std::pair<int, int> at =
            reply ? std::pair<int, int>{reply->root_x, reply->root_y} : std::pair<int, int>{-1, -1};
        std::free(reply);
        return at;
    }
    // A missing reply counts as something being down, so a dead connection cannot pass for a clean
    // release.
    bool anythingDownOnB() {
        auto* keymap = xcb_query_keymap_reply(observer, xcb_query_keymap(observer), nullptr);
        bool any = !keymap;
        // The keymap is 32 bytes with one bit per keycode, 256 in all; a nonzero byte means at
        // least one key is down.
        for (int i = 0; keymap && i < 32; ++i)
            any = any || keymap->keys[i] != 0;
        std::free(keymap);
        auto* pointer = xcb_query_pointer_reply(
            observer, xcb_query_pointer(observer, x11test::rootOf(observer)), nullptr);
        const uint16_t buttons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3;
        any = any || !pointer || (pointer->mask & buttons) != 0;
        std::free(pointer);
        return any;
    }

    // Members are destroyed in reverse order, so the window and the event system go before the
    // server they are connected to.
    std::optional<XvfbDisplay> server;
    std::shared_ptr<platform::X11EventSystem> systemB;
    std::unique_ptr<AppWindow> appB;
    xcb_connection_t* observer = nullptr;
};

TEST_F(RemoteControlSinkTwoMacsX11, TheDrivingMacTypesAndClicksInBsWindowAndACutLeavesNothingDown) {
    TwoMacSinkRig rig(systemB);
    ASSERT_TRUE(rig.connect());
    std::atomic<bool> arrived{false};
    rig.sinkB->setOnControlArrived([&](const std::string&, Point) { arrived = true; });
    // The crossing point lies 5 left of B's edge: x is clamped from -5 to 0 and y stays 450, which
    // gives the (0, 450) expected below. The arrival handler has to be set before this.
    rig.cross({-5, 450});
    ASSERT_TRUE(testsupport::waitFor([&] { return arrived.load(); }));
    EXPECT_TRUE(testsupport::waitFor([&] {
        return pointerB() == std::pair<int, int>{0, 450};
    })) << "the entry, clamped onto B";

    const uint16_t keyA = 0, keyS = 1, keyD = 2;
    for (uint16_t key : {keyA, keyS}) {
        rig.send(keyEvent(InputEventType::keyDown, key));
        rig.send(keyEvent(InputEventType::keyUp, key));
    }
    rig.send(mouseEvent(InputEventType::leftMouseDown, 0, 0));
    rig.send(mouseEvent(InputEventType::leftMouseUp, 0, 0));
    rig.send(mouseEvent(InputEventType::rightMouseDown, 0, 0, 1));
    rig.send(mouseEvent(InputEventType::rightMouseUp, 0, 0, 1));
    ASSERT_TRUE(appB->waitFor(
        [](auto& counts) { return counts[XCB_KEY_PRESS] >= 2 && counts[XCB_BUTTON_PRESS] >= 2; }));
    // The wait only asks for at least two presses; the exact size here catches a key posted twice,
    // and makes the indexing below valid.
    const auto keycodes = appB->pressedKeycodes();
    ASSERT_EQ(keycodes.size(), 2u) << "each key once";
    EXPECT_EQ(platform::KeyCodeMap::xKeycodeForEvdev(*platform::KeyCodeMap::evdevForVirtualKey(keyA)),
              keycodes[0]);
    EXPECT_EQ(platform::KeyCodeMap::xKeycodeForEvdev(*platform::KeyCodeMap::evdevForVirtualKey(keyS)),
              keycodes[1]);
    // X numbers the buttons 1 left, 2 middle, 3 right, so the left click and then the right click
    // read as 1, 3.
    EXPECT_EQ(appB->pressedButtons(), (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(appB->count(XCB_KEY_RELEASE), 2u);

    // Held on B when the link is cut in front of it: B's session lets both go.
    rig.send(keyEvent(InputEventType::keyDown, keyD));
    // Neither press gets a matching up. The window's counts were not reset, so the third key press
    // and third button press are these two.
    rig.send(mouseEvent(InputEventType::leftMouseDown, 0, 0));
    ASSERT_TRUE(appB->waitFor(
        [](auto& counts) { return counts[XCB_KEY_PRESS] >= 3 && counts[XCB_BUTTON_PRESS] >= 3; }));
    // Without this the wait after the cut would also pass if nothing had been held at all.
    ASSERT_TRUE(anythingDownOnB());
    rig.relay->cutAll();
    EXPECT_TRUE(testsupport::waitFor([&] { return !anythingDownOnB(); }))
        << "a key or button is still down on B";
}

}  // namespace
