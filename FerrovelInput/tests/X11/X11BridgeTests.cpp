#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "FerrovelInput/InputConstants.h"
#include "FerrovelInput/tests/X11/X11Bridge.h"
#include "platform/CoreGraphics/X11/tests/X11Observers.h"
#include "platform/CoreGraphics/X11/tests/XvfbRandr.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::x11test;
using platform::InputEventField;
using platform::InputEventLocation;

namespace {

// A and B differ in size, so a point that fits A but not B shows the clamp.
constexpr int widthA = 1920, heightA = 1080, widthB = 1600, heightB = 900;

class X11BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        std::string failure;
        bridge = X11Bridge::make(XvfbDisplay::screenSpec(widthA, heightA),
                                 XvfbDisplay::screenSpec(widthB, heightB), failure);
        ASSERT_TRUE(bridge) << failure;
        appA = std::make_unique<AppWindow>(bridge->nameA());
        // A swallows by grabbing: nothing may be played before the grab holds.
        ASSERT_TRUE(testsupport::waitFor([&] { return bridge->systemA->isGrabbed(); }));
        observerB = xcb_connect(bridge->nameB().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(observerB), 0);
    }
    void TearDown() override {
        if (observerB)
            xcb_disconnect(observerB);
    }

    // B's pointer in root pixels, as any client there sees it.
    std::pair<int, int> pointerB() {
        auto* reply =
            xcb_query_pointer_reply(observerB, xcb_query_pointer(observerB, rootOf(observerB)), nullptr);
        const std::pair<int, int> at =
            reply ? std::pair<int, int>{reply->root_x, reply->root_y} : std::pair<int, int>{-1, -1};
        std::free(reply);
        return at;
    }
    bool pointerBReaches(std::pair<int, int> expected) {
        return testsupport::waitFor([&] { return pointerB() == expected; });
    }

    // What A's own applications saw of all that was played: nothing, while A swallows.
    void expectASawNothing() {
        EXPECT_EQ(appA->count(XCB_KEY_PRESS), 0u);
        EXPECT_EQ(appA->count(XCB_KEY_RELEASE), 0u);
        EXPECT_EQ(appA->count(XCB_BUTTON_PRESS), 0u);
        EXPECT_EQ(appA->count(XCB_MOTION_NOTIFY), 0u);
    }

    // Every event B's tap saw was injected by this process, so B's capture forwarded none of them.
    void expectBSawOnlyOurMarks(size_t atLeast) {
        // B's reader hands events to its tap on its own time.
        EXPECT_TRUE(testsupport::waitFor([&] { return bridge->seenByB().size() >= atLeast; }))
            << bridge->seenByB().size() << " events";
        const auto seen = bridge->seenByB();
        for (const auto& e : seen) {
            SCOPED_TRACE(platform::rawValue(e.type()));
            EXPECT_EQ(e.integerField(InputEventField::sourceUnixProcessID), ::getpid());
            EXPECT_EQ(e.integerField(InputEventField::sourceUserData), InputConstants::echoMagic);
        }
        EXPECT_EQ(bridge->forwardedByB(), 0u);
        EXPECT_EQ(bridge->decodeFailureCount(), 0u);
    }

    std::unique_ptr<X11Bridge> bridge;
    std::unique_ptr<AppWindow> appA;
    xcb_connection_t* observerB = nullptr;
};

TEST_F(X11BridgeTest, AsHardwareMotionMovesBsPointerByTheSameDeltasClampedToBsDisplays) {
    EXPECT_EQ(bridge->unionB(), DisplayUnion(Rect(0, 0, widthB, heightB)));
    bridge->systemB->warpCursor({200, 150});
    ASSERT_TRUE(pointerBReaches({200, 150}));

    struct Step {
        const char* what;
        int32_t dx, dy;
        std::pair<int, int> expected;
    };
    const Step steps[] = {
        {"a small move", 10, 5, {210, 155}},
        {"another", 10, 5, {220, 160}},
        {"back up and left", -20, -40, {200, 120}},
        // Fits A (1920 wide) but not B: B's pointer stops at its right edge...
        {"past B's right edge", 1500, 0, {widthB - 1, 120}},
        // ...and motion back inward takes effect at once from there.
        {"back from the edge", -100, 0, {widthB - 1 - 100, 120}},
        {"past B's top", 0, -500, {widthB - 1 - 100, 0}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        bridge->hardwareA->moveBy(step.dx, step.dy);
        EXPECT_TRUE(pointerBReaches(step.expected))
            << "B's pointer is at " << pointerB().first << "," << pointerB().second;
    }
    expectASawNothing();
    expectBSawOnlyOurMarks(std::size(steps));
}

TEST_F(X11BridgeTest, TypingClicksAndWheelOnAArriveInBsWindowAndLeaveNothingDown) {
    AppWindow appB(bridge->nameB());
    // h, e, l, l, o by their positions on a US keyboard.
    const uint16_t hello[] = {4, 14, 37, 37, 31};
    for (const uint16_t key : hello) {
        bridge->hardwareA->key(key, true);
        bridge->hardwareA->key(key, false);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return appB.count(XCB_KEY_RELEASE) >= 5; }));
    EXPECT_EQ(keysyms(observerB, appB.pressedKeycodes()), (std::vector<uint32_t>{'h', 'e', 'l', 'l', 'o'}));

    // Left, right and middle clicks.
    for (const uint32_t button : {1u, 3u, 2u}) {
        bridge->hardwareA->button(button, true);
        bridge->hardwareA->button(button, false);
    }
    // Four wheel clicks up. Xvfb's mouse has three buttons, so the wheel is played through XTest on
    // A, as another program's injected wheel: the capture forwards that as it does hardware.
    auto* other = bridge->hardwareA->connection();
    for (int i = 0; i < 4; ++i) {
        xcb_test_fake_input(other, XCB_BUTTON_PRESS, 4, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(other, XCB_BUTTON_RELEASE, 4, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    xcb_flush(other);
    ASSERT_TRUE(testsupport::waitFor([&] { return appB.pressedButtons().size() >= 7; }))
        << ::testing::PrintToString(appB.pressedButtons());
    EXPECT_EQ(appB.pressedButtons(), (std::vector<uint8_t>{1, 3, 2, 4, 4, 4, 4}));

    expectASawNothing();
    expectBSawOnlyOurMarks(10 + 6 + 4);

    // Nothing stays down on B once A let everything go.
    EXPECT_TRUE(testsupport::waitFor([&] {
        auto* keymap = xcb_query_keymap_reply(observerB, xcb_query_keymap(observerB), nullptr);
        bool anyKey = !keymap;
        for (int i = 0; keymap && i < 32; ++i)
            anyKey = anyKey || keymap->keys[i] != 0;
        std::free(keymap);
        return !anyKey;
    })) << "a key is still down on B";
    auto* pointer =
        xcb_query_pointer_reply(observerB, xcb_query_pointer(observerB, rootOf(observerB)), nullptr);
    ASSERT_NE(pointer, nullptr);
    const uint16_t buttonMasks =
        XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;
    EXPECT_EQ(pointer->mask & buttonMasks, 0) << "a button is still down on B";
    std::free(pointer);
}

}  // namespace
