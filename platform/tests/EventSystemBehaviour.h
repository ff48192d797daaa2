// What every event system behind platform::EventSystem must do, as one table of behaviours that
// runs against a harness per implementation. A harness plays the hardware and the display server
// for its system; the simulated one does it in process, a desktop one through the display server.
#pragma once
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/RunLoop.h"
#include "platform/tests/NetworkTestSupport.h"

namespace eventsystemtest {

using namespace ferrovel::platform;
using nettest::Recorder;

class EventSystemHarness {
public:
    virtual ~EventSystemHarness() = default;
    virtual EventSystem& system() = 0;
    // Plays one event as the keyboard or pointer would send it.
    virtual void playHardware(const InputEvent& event) = 0;
    // Replaces the display configuration as the display server would.
    virtual void setDisplays(std::vector<EventSystem::DisplayInfo> displays) = 0;
    // Takes listen access away; false when the harness cannot.
    virtual bool denyListenAccess() = 0;
    // Removals the system would not honour on a desktop; none when it does not count them.
    virtual std::optional<size_t> unreservedRemovals() = 0;
};

// A run loop on a thread of its own, for the taps of one test.
struct LoopThread {
    std::shared_ptr<RunLoop> loop;
    std::thread thread;
    LoopThread() {
        std::promise<std::shared_ptr<RunLoop>> ready;
        auto future = ready.get_future();
        thread = std::thread([&ready] {
            auto current = RunLoop::current();
            ready.set_value(current);
            current->run();
        });
        loop = future.get();
    }
    ~LoopThread() {
        loop->stop();
        thread.join();
    }
};

inline InputEvent keyEvent(InputEventType type, uint16_t keycode, uint64_t flags = 0) {
    InputEvent e(type);
    e.setIntegerField(InputEventField::keyboardKeycode, keycode);
    e.setFlags(flags);
    return e;
}

inline InputEvent moveBy(InputEventLocation at, int64_t dx, int64_t dy) {
    InputEvent e(InputEventType::mouseMoved);
    e.setLocation(at);
    e.setIntegerField(InputEventField::mouseDeltaX, dx);
    e.setIntegerField(InputEventField::mouseDeltaY, dy);
    return e;
}

// A tap on its own loop that records what it sees and removes what remove says.
struct RecordingTap {
    Recorder<InputEvent> seen;
    std::function<bool(const InputEvent&)> remove = [](const InputEvent&) { return false; };
    std::shared_ptr<EventTapPort> port;
    // Last, so it stops first: a delivery already queued on the loop when the tap leaves it still
    // runs the callback, which must find seen and remove alive.
    LoopThread thread;

    RecordingTap(EventSystem& system, EventTapOptions options, EventMask mask = ~EventMask{0}) {
        port = system.createTap(EventTapLocation::hid, EventTapPlacement::headInsert, options, mask,
                                [this](uint32_t, InputEvent& event) -> InputEvent* {
                                    seen.add(event);
                                    return remove(event) ? nullptr : &event;
                                });
        if (port)
            port->addToRunLoop(thread.loop);
    }
    ~RecordingTap() {
        if (port)
            port->removeFromRunLoop();
    }
    std::vector<uint16_t> keycodes() const {
        std::vector<uint16_t> codes;
        for (const auto& e : seen.values())
            if (e.type() == InputEventType::keyDown || e.type() == InputEventType::keyUp)
                codes.push_back(static_cast<uint16_t>(e.integerField(InputEventField::keyboardKeycode)));
        return codes;
    }
    bool sawKey(uint16_t keycode) {
        return seen.waitFor([keycode](const std::vector<InputEvent>& events) {
            for (const auto& e : events)
                if (e.integerField(InputEventField::keyboardKeycode) == keycode &&
                    e.type() == InputEventType::keyDown)
                    return true;
            return false;
        });
    }
};

constexpr EventMask keyMask = eventMaskBit(10) | eventMaskBit(11);

// Harness types give `static std::unique_ptr<EventSystemHarness> make()`.
template <typename Harness>
class EventSystemBehaviour : public ::testing::Test {
protected:
    void SetUp() override {
        harness = Harness::make();
        if (!harness)
            GTEST_SKIP() << "event system unavailable here";
    }
    std::unique_ptr<EventSystemHarness> harness;
};

TYPED_TEST_SUITE_P(EventSystemBehaviour);

TYPED_TEST_P(EventSystemBehaviour, AnExclusiveTapStopsHardwareKeysUntilItIsNoLongerExclusive) {
    auto& system = this->harness->system();
    RecordingTap below(system, EventTapOptions::listenOnly, keyMask);
    RecordingTap above(system, EventTapOptions::defaultTap, keyMask);
    ASSERT_TRUE(below.port && above.port);

    above.port->setExclusive(true);
    this->harness->playHardware(keyEvent(InputEventType::keyDown, 0));
    this->harness->playHardware(keyEvent(InputEventType::keyUp, 0));
    ASSERT_TRUE(above.seen.waitForCount(2));
    above.port->setExclusive(false);
    this->harness->playHardware(keyEvent(InputEventType::keyDown, 1));
    this->harness->playHardware(keyEvent(InputEventType::keyUp, 1));
    ASSERT_TRUE(below.seen.waitForCount(2));

    EXPECT_EQ(above.keycodes(), (std::vector<uint16_t>{0, 0, 1, 1}));
    EXPECT_EQ(below.keycodes(), (std::vector<uint16_t>{1, 1}));
    if (auto count = this->harness->unreservedRemovals()) {
        EXPECT_EQ(*count, 0u) << "an exclusive tap's removals are the desktop's own";
    }
}

TYPED_TEST_P(EventSystemBehaviour, ReservedCombosAreTheOnlyRemovalsOfATapThatIsNotExclusive) {
    auto& system = this->harness->system();
    constexpr uint64_t command = 0x100000, control = 0x40000, capsLock = 0x10000;
    system.reserveKeyCombos({KeyCombo{49, command | control}});
    RecordingTap below(system, EventTapOptions::listenOnly, keyMask);
    RecordingTap above(system, EventTapOptions::defaultTap, keyMask);
    ASSERT_TRUE(below.port && above.port);
    above.remove = [](const InputEvent& e) { return e.type() == InputEventType::keyDown; };

    // Caps lock is outside the compared flags; a missing control makes another combo.
    this->harness->playHardware(keyEvent(InputEventType::keyDown, 49, command | control | capsLock));
    this->harness->playHardware(keyEvent(InputEventType::keyDown, 49, command));
    this->harness->playHardware(keyEvent(InputEventType::keyUp, 49, command));
    ASSERT_TRUE(below.seen.waitFor(
        [](const auto& events) { return !events.empty() && events.back().type() == InputEventType::keyUp; }));

    const auto removals = this->harness->unreservedRemovals();
    if (!removals)
        GTEST_SKIP() << "this system does not count removals";
    EXPECT_EQ(*removals, 1u);
    // The reserved combo never reached the tap below.
    for (const auto& e : below.seen.values())
        EXPECT_NE(e.flags() & control, control);
}

TYPED_TEST_P(EventSystemBehaviour, APostedEventReachesATapWithItsMarks) {
    auto& system = this->harness->system();
    RecordingTap tap(system, EventTapOptions::listenOnly, keyMask);
    ASSERT_TRUE(tap.port);
    auto event = keyEvent(InputEventType::keyDown, 4);
    event.setIntegerField(InputEventField::sourceUnixProcessID, 4242);
    event.setIntegerField(InputEventField::sourceUserData, 0x0123456789ABCDEF);
    system.post(EventTapLocation::hid, event);
    system.post(EventTapLocation::hid, keyEvent(InputEventType::keyUp, 4));
    ASSERT_TRUE(tap.seen.waitForCount(2));

    const auto seen = tap.seen.values().front();
    EXPECT_EQ(seen.type(), InputEventType::keyDown);
    EXPECT_EQ(seen.integerField(InputEventField::sourceUnixProcessID), 4242);
    EXPECT_EQ(seen.integerField(InputEventField::sourceUserData), 0x0123456789ABCDEF);
    EXPECT_FALSE(system.keyIsDown(4)) << "a posted event is no physical key";
}

TYPED_TEST_P(EventSystemBehaviour, ADisassociatedCursorStaysWhileDeltasFlowAndAWarpMovesIt) {
    auto& system = this->harness->system();
    RecordingTap tap(system, EventTapOptions::listenOnly, eventMaskBit(5));
    ASSERT_TRUE(tap.port);
    system.warpCursor({300, 200});
    system.setCursorAssociated(false);
    const std::vector<std::pair<int64_t, int64_t>> deltas = {{5, 0}, {-3, 7}, {12, -4}};
    InputEventLocation target{300, 200};
    for (const auto& [dx, dy] : deltas) {
        target = {target.x + dx, target.y + dy};
        this->harness->playHardware(moveBy(target, dx, dy));
    }
    ASSERT_TRUE(tap.seen.waitForCount(3));

    EXPECT_EQ(system.cursorLocation(), (InputEventLocation{300, 200}));
    const auto seen = tap.seen.values();
    for (size_t i = 0; i < deltas.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].integerField(InputEventField::mouseDeltaX), deltas[i].first);
        EXPECT_EQ(seen[i].integerField(InputEventField::mouseDeltaY), deltas[i].second);
    }
    system.warpCursor({40, 50});
    EXPECT_EQ(system.cursorLocation(), (InputEventLocation{40, 50}));

    system.setCursorAssociated(true);
    this->harness->playHardware(moveBy({41, 52}, 1, 2));
    ASSERT_TRUE(tap.seen.waitForCount(4));
    EXPECT_EQ(system.cursorLocation(), (InputEventLocation{41, 52}));
}

TYPED_TEST_P(EventSystemBehaviour, ADisplayChangeCallsBeginThenEndWithWhatChanged) {
    auto& system = this->harness->system();
    using Info = EventSystem::DisplayInfo;
    const Info first{1, 0, 0, 1440, 900, EventSystem::DisplayMode{1440, 1440}, 0, true};
    const Info second{2, 1440, 0, 1920, 1080, EventSystem::DisplayMode{1920, 1920}, 0, true};
    this->harness->setDisplays({first, second});

    Recorder<std::pair<uint32_t, uint32_t>> calls;
    const auto token = system.registerReconfigurationCallback([&](uint32_t display, uint32_t flags) {
        calls.add({display, flags});
    });
    Info lowered = second;
    lowered.x = 0;
    lowered.y = 900;
    Info resized = first;
    resized.width = 1280;
    resized.height = 800;
    resized.mode = EventSystem::DisplayMode{1280, 1280};
    this->harness->setDisplays({resized, lowered});
    ASSERT_TRUE(calls.waitForCount(4));
    system.removeReconfigurationCallback(token);

    using namespace DisplayChangeFlags;
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {1, beginConfiguration}, {2, beginConfiguration}, {1, setMode}, {2, moved}};
    EXPECT_EQ(calls.values(), expected);
    EXPECT_EQ(system.activeDisplayList(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(system.displayBounds(2), (std::array<double, 4>{0, 900, 1920, 1080}));
}

TYPED_TEST_P(EventSystemBehaviour, WithoutListenAccessThereIsNoTap) {
    if (!this->harness->denyListenAccess())
        GTEST_SKIP() << "this harness cannot take listen access away";
    auto& system = this->harness->system();
    EXPECT_FALSE(system.listenEventAccessGranted());
    auto port =
        system.createTap(EventTapLocation::hid, EventTapPlacement::headInsert, EventTapOptions::listenOnly,
                         keyMask, [](uint32_t, InputEvent& event) { return &event; });
    EXPECT_EQ(port, nullptr);
}

REGISTER_TYPED_TEST_SUITE_P(EventSystemBehaviour, AnExclusiveTapStopsHardwareKeysUntilItIsNoLongerExclusive,
                            ReservedCombosAreTheOnlyRemovalsOfATapThatIsNotExclusive,
                            APostedEventReachesATapWithItsMarks,
                            ADisassociatedCursorStaysWhileDeltasFlowAndAWarpMovesIt,
                            ADisplayChangeCallsBeginThenEndWithWhatChanged, WithoutListenAccessThereIsNoTap);

}  // namespace eventsystemtest
