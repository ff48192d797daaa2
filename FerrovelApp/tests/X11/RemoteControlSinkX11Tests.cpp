// The driving side of the remote control sink on a real X server: the live tap, capture, poster and
// topology over the X11 event system, with the hardware played through the server's core devices and
// an ordinary application's window watching what reaches it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>

#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::sinktest;
using ferrovel::x11test::AppWindow;
using ferrovel::x11test::X11Hardware;
using ferrovel::x11test::XvfbDisplay;

namespace {

// Virtual key numbers as they travel in the events; forwardedKeys prints the same numbers, so
// sinkKeyA shows as k0 and keyS as k1.
constexpr uint16_t sinkKeyA = 0, keyS = 1, shiftKey = 56;

// Input is played in through hardware, the sink sees it through system, and app records what still
// reaches a window. What the sink sends leaves by two ways with a journal each: the outgoing
// override fills forwarded, and the routing object given to setManager fills journal.
class RemoteControlSinkX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        if (auto started = XvfbDisplay::start(1600, 900))
            server.emplace(std::move(*started));
        ASSERT_TRUE(server);
        hardware = std::make_unique<X11Hardware>(server->name());
        ASSERT_TRUE(hardware->ready());
        std::string failure;
        system = platform::X11EventSystem::open({server->name(), nullptr}, &failure);
        ASSERT_TRUE(system) << failure;
        app = std::make_unique<AppWindow>(server->name());

        RemoteControlSink::Parts parts;
        parts.queues = queues;
        parts.events = system;
        parts.power = platform::PowerManager::make();
        parts.defaults = std::make_shared<platform::InMemoryDefaultsStore>();
        parts.selfMachineID = selfID;
        parts.dragTapGate = std::make_shared<DragGestureTapGate>();
        sink = RemoteControlSink::make(std::move(parts));
        ASSERT_FALSE(sink->isInputInert());
        sink->setManager(routing);
        // The bytes are decoded as they are recorded, so the tests compare events rather than
        // encodings. The lambda uses this fixture, so the sink must not outlive it.
        sink->setRouteOutgoingOverride([this](const std::string& peer, const Bytes& bytes, bool mustDeliver) {
            forwarded->add({Entry::Kind::routed, peer, EventCodec::decode(bytes), mustDeliver});
        });
        // Counts the key downs that get as far as the capture and returns pass, so the hook itself
        // swallows nothing.
        sink->capture()->setPreSwallowHook([this](const InputEvent& event) {
            if (event.type() == InputEventType::keyDown)
                ++tappedKeyDowns;
            return CaptureVerdict::pass;
        });
    }
    // The sink is released while its queues still run, and only then are they shut down. After a
    // skipped SetUp the sink is null, but queues exists from its initializer, so both calls still
    // hold.
    void TearDown() override {
        sink.reset();
        queues->shutDown();
    }

    // Asks the server, not the event system under test; a missing reply gives (-1, -1), which
    // matches no position on the screen.
    std::pair<int, int> pointer() {
        auto* c = hardware->connection();
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
        const std::pair<int, int> at =
            reply ? std::pair<int, int>{reply->root_x, reply->root_y} : std::pair<int, int>{-1, -1};
        std::free(reply);
        return at;
    }
    bool pointerReaches(std::pair<int, int> at) {
        return testsupport::waitFor([&] { return pointer() == at; });
    }
    // The closing round trip makes the server take in both the press and the release before the
    // test goes on.
    void type(uint16_t key) {
        hardware->key(key, true);
        hardware->key(key, false);
        hardware->roundTrip();
    }
    // The forwarded key events as "10 k0", "11 k0", ...
    std::vector<std::string> forwardedKeys() {
        // Moves and other events are left out, so the order of keys can be compared exactly
        // however many moves lie between them.
        std::vector<std::string> out;
        for (const auto& e : forwarded->entries())
            if (e.event.type() == InputEventType::keyDown || e.event.type() == InputEventType::keyUp)
                out.push_back(std::to_string(platform::rawValue(e.event.type())) + " k" +
                              std::to_string(e.event.integerField(InputEventField::keyboardKeycode)));
        return out;
    }
    size_t forwardedKeyCount() { return forwardedKeys().size(); }

    // Declared first and so destroyed last, after the connections opened to it.
    std::optional<XvfbDisplay> server;
    std::unique_ptr<X11Hardware> hardware;
    std::shared_ptr<platform::X11EventSystem> system;
    std::unique_ptr<AppWindow> app;
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    // Initializers run in declaration order, so journal must stay above routing, which is built
    // from it.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<Journal> forwarded = std::make_shared<Journal>();
    std::shared_ptr<RecordingRouting> routing = std::make_shared<RecordingRouting>(journal);
    std::shared_ptr<RemoteControlSink> sink;
    std::atomic<int> tappedKeyDowns{0};
};

TEST_F(RemoteControlSinkX11, DrivingKeepsInputFromTheWindowAndThePointerParkedThenHomeLandsAtTheSeam) {
    system->warpCursor({400, 300});
    ASSERT_TRUE(pointerReaches({400, 300}));
    sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    // Input played before the grab is in place would still reach the window. The reset after it
    // drops what the window saw of the warp, so the zero counts below cover the driving alone.
    ASSERT_TRUE(testsupport::waitFor([&] { return system->isGrabbed(); }));
    app->reset();

    type(sinkKeyA);
    // Ten moves of (5, 3) must add up to (50, 30). Only the sums are checked, not how many move
    // events carried them.
    for (int i = 0; i < 10; ++i)
        hardware->moveBy(5, 3);
    type(keyS);
    // keyS is typed after the moves, so once its two events have been forwarded the moves ahead of
    // it can be summed.
    ASSERT_TRUE(testsupport::waitFor([&] { return forwardedKeyCount() >= 4; }));
    EXPECT_EQ(forwardedKeys(), (std::vector<std::string>{"10 k0", "11 k0", "10 k1", "11 k1"}));
    int64_t dx = 0, dy = 0;
    for (const auto& e : forwarded->entries()) {
        EXPECT_EQ(e.peer, peerB);
        if (e.event.type() == InputEventType::mouseMoved) {
            dx += e.event.integerField(InputEventField::mouseDeltaX);
            dy += e.event.integerField(InputEventField::mouseDeltaY);
        }
    }
    EXPECT_EQ(dx, 50);
    EXPECT_EQ(dy, 30);
    EXPECT_EQ(pointer(), (std::pair<int, int>{400, 300})) << "parked while the deltas flowed";
    EXPECT_EQ(app->count(XCB_KEY_PRESS), 0u);
    EXPECT_EQ(app->count(XCB_KEY_RELEASE), 0u);
    EXPECT_EQ(app->count(XCB_MOTION_NOTIFY), 0u);

    // Naming this machine as the target ends the driving; x 1599 is the last column of a 1600 wide
    // screen.
    sink->setActiveTarget(selfID, ExitReason::geometricReturn, Point{1599, 450}, 2);
    EXPECT_TRUE(pointerReaches({1599, 450}));
    ASSERT_TRUE(testsupport::waitFor([&] { return !system->isGrabbed(); }));
    // The move goes left, since a move right from the last column would be clamped and show
    // nothing: 1599 - 9 = 1590.
    hardware->moveBy(-9, 0);
    EXPECT_TRUE(pointerReaches({1590, 450}))
        << "the hardware moves the cursor again; it is at " << pointer().first << "," << pointer().second;
    // Exactly one press since the reset also shows that the two keys typed while driving were not
    // delivered late.
    type(sinkKeyA);
    EXPECT_TRUE(app->waitFor([](auto& counts) { return counts[XCB_KEY_PRESS] == 1; }))
        << "typing lands here again";
}

TEST_F(RemoteControlSinkX11, AShiftHeldAtTheSeamIsReleasedInTheWindowAndPressedOnThePeer) {
    hardware->key(shiftKey, true);
    hardware->roundTrip();
    ASSERT_TRUE(app->waitFor([](auto& counts) { return counts[XCB_KEY_PRESS] == 1; }));
    // The window and the event system hear of the shift over separate connections, so each is
    // waited for before the crossing.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return (system->currentFlags() & platform::InputEventFlags::shift) != 0; }));
    app->reset();

    sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    EXPECT_TRUE(app->waitFor([](auto& counts) { return counts[XCB_KEY_RELEASE] == 1; }));
    // This press is made by the sink at the crossing and goes through the routing object, so it is
    // looked up in journal and not in forwarded. It must be the only event routed.
    const auto routed = journal->of(Entry::Kind::routed);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].event.type(), InputEventType::keyDown);
    EXPECT_EQ(routed[0].event.integerField(InputEventField::keyboardKeycode), shiftKey);
    EXPECT_EQ(routed[0].peer, peerB);
    // The key was physically down until here, so the release the window saw earlier came from the
    // crossing and not from the hardware.
    hardware->key(shiftKey, false);
}

TEST_F(RemoteControlSinkX11, WhileAnotherClientHoldsTheKeyboardNoKeyDownIsRouted) {
    // A locker or a password prompt holds the keyboard.
    auto* other = xcb_connect(server->name().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    // An active grab sends key events to this client alone. Both modes are async so that the grab
    // does not freeze input.
    auto* grab = xcb_grab_keyboard_reply(
        other, xcb_grab_keyboard(other, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    ASSERT_NE(grab, nullptr);
    // A reply can still refuse the grab, so the status is checked as well as the pointer.
    ASSERT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
    std::free(grab);

    sink->setActiveTarget(peerB, std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(system->sync());
    EXPECT_TRUE(system->secureEventInputEnabled());
    type(sinkKeyA);
    // That nothing happens cannot be waited for, so the path is emptied first: the event system
    // catches up with the server, then the capture drains. Only then do the zero counts mean
    // anything.
    ASSERT_TRUE(system->sync()) << "the key has been read";
    sink->capture()->drainForTest();
    EXPECT_EQ(tappedKeyDowns, 0) << "the press went to the locker, not to the tap that wants to swallow";
    EXPECT_EQ(forwardedKeyCount(), 0u);

    xcb_ungrab_keyboard(other, XCB_CURRENT_TIME);
    // The ungrab has no reply and may sit in the output buffer; waiting for the answer to a later
    // request sends it and shows the server has handled it.
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    // The target is not set again: the grab has to come about by itself once the keyboard is free.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return system->isGrabbed() && !system->secureEventInputEnabled(); }));
    // A different key from the one typed under the lock, so a late delivery of that one would show
    // up as k0.
    type(keyS);
    ASSERT_TRUE(testsupport::waitFor([&] { return forwardedKeyCount() >= 2; }));
    EXPECT_EQ(forwardedKeys(), (std::vector<std::string>{"10 k1", "11 k1"}));
    xcb_disconnect(other);
}

}  // namespace
