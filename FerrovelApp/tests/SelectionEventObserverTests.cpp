// The selection gesture tap over the simulated event system: which input yields which gesture, the
// typing window on the monotonic clock, start and stop; and the monitor bringing events to the main
// thread.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/SelectToCopy/SelectionEventObserver.h"
#include "FerrovelApp/SelectToCopy/SelectionGestureMonitor.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Condition.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace selectioneventobserver {
namespace {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;
using Gesture = SelectionGestureEvent;

constexpr uint64_t shift = platform::InputEventFlags::shift;
constexpr uint64_t controlFlag = platform::InputEventFlags::control;
constexpr uint64_t commandFlag = platform::InputEventFlags::command;
using ferrovel::nanoseconds::ms;

// One input event as the hardware would send it.
struct Input {
    InputEvent event;
};
Input mouse(InputEventType type, double x, double y, uint64_t atMs = 0, uint64_t flags = 0) {
    InputEvent event(type);
    event.setLocation({x, y});
    event.setFlags(flags);
    event.setTimestamp(1'000 * ms + atMs * ms);
    return {event};
}
Input press(double x, double y, uint64_t atMs, uint64_t flags = 0) {
    return mouse(InputEventType::leftMouseDown, x, y, atMs, flags);
}
Input releaseInput(double x, double y, uint64_t atMs) {
    return mouse(InputEventType::leftMouseUp, x, y, atMs);
}
Input dragInput(double x, double y) {
    return mouse(InputEventType::leftMouseDragged, x, y);
}
Input keyInput(bool down, uint16_t keycode, uint64_t flags = 0, int64_t pid = 0) {
    InputEvent event(down ? InputEventType::keyDown : InputEventType::keyUp);
    event.setIntegerField(InputEventField::keyboardKeycode, keycode);
    event.setFlags(flags);
    if (pid)
        event.setIntegerField(InputEventField::targetUnixProcessID, pid);
    return {event};
}
Input modifiers(uint64_t flags) {
    InputEvent event(InputEventType::flagsChanged);
    event.setFlags(flags);
    return {event};
}

class FixedTargets final : public platform::EventTargetProcessReading {
public:
    std::optional<int32_t> focusedProcessID() override {
        ++asked;
        return pid;
    }
    std::optional<int32_t> pid;
    int asked = 0;
};

class SelectionTap : public ::testing::Test {
protected:
    SelectionTap() {
        observer->setOnEvent([this](Gesture gesture) {
            const platform::Thread* thread = platform::Thread::current();
            seen.change([&] {
                gestures.push_back(gesture);
                threadName = thread ? thread->name() : "not a tap thread";
            });
        });
    }
    ~SelectionTap() override { observer->stop(); }

    // Plays the inputs and returns the gestures they yielded: the simulated system hands each event to
    // the tap and waits for it before the next.
    std::vector<Gesture> play(const std::vector<Input>& inputs) {
        {
            std::lock_guard guard(seen.mutex());
            gestures.clear();
        }
        for (const Input& input : inputs)
            events->injectHardwareEvent(input.event);
        EXPECT_TRUE(events->waitUntilIdle(10'000 * ms));
        std::lock_guard guard(seen.mutex());
        return gestures;
    }

    std::shared_ptr<platform::SimulatedEventSystem> events = platform::SimulatedEventSystem::make();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(10'000 * ms);
    std::shared_ptr<FixedTargets> targets = std::make_shared<FixedTargets>();
    std::shared_ptr<SystemSelectionEventObserver> observer = std::make_shared<SystemSelectionEventObserver>(
        SystemSelectionEventObserver::Parts{events, clock, targets, false});
    testsupport::Condition seen;
    std::vector<Gesture> gestures;
    std::string threadName;  // of the last event's callback
};

TEST_F(SelectionTap, EachInputSequenceYieldsItsGestures) {
    using G = Gesture;
    const struct {
        const char* what;
        std::vector<Input> inputs;
        std::vector<Gesture> gestures;
    } cases[] = {
        {"a single click", {press(100, 100, 0), releaseInput(100, 100, 80)}, {G::mouseDown, G::mouseUp}},
        {"a double click",
         {press(100, 100, 0), releaseInput(100, 100, 80), press(101, 100, 200)},
         {G::mouseDown, G::mouseUp, G::mouseDown, G::mouseMultiClick}},
        {"a triple click",
         {press(100, 100, 0), press(100, 100, 200), press(100, 101, 400)},
         {G::mouseDown, G::mouseDown, G::mouseMultiClick, G::mouseDown, G::mouseMultiClick}},
        {"two clicks too far apart in time",
         {press(100, 100, 0), press(100, 100, 700)},
         {G::mouseDown, G::mouseDown}},
        {"two clicks too far apart in space",
         {press(100, 100, 0), press(110, 100, 100)},
         {G::mouseDown, G::mouseDown}},
        {"a drag of 3 points", {press(100, 100, 0), dragInput(103, 100), dragInput(100, 97)}, {G::mouseDown}},
        {"drags of 4 points and more",
         {press(100, 100, 0), dragInput(102, 101), dragInput(104, 100), dragInput(100, 96),
          dragInput(120, 130)},
         {G::mouseDown, G::mouseDragged, G::mouseDragged, G::mouseDragged}},
        {"a drag with no mouse-down seen", {dragInput(5, 5)}, {G::mouseDragged}},
        {"Control-A let go A first",
         {modifiers(controlFlag), keyInput(true, 0, controlFlag), keyInput(false, 0, controlFlag),
          modifiers(0)},
         {G::shiftUp, G::cmdADown, G::cmdAUp, G::shiftUp}},
        {"Control-A let go Control first",
         {modifiers(controlFlag), keyInput(true, 0, controlFlag), modifiers(0), keyInput(false, 0)},
         {G::shiftUp, G::cmdADown, G::shiftUp}},
        {"Super-A is no select-all here",
         {keyInput(true, 0, commandFlag), keyInput(false, 0, commandFlag)},
         {}},
        {"Print", {keyInput(true, 105), keyInput(false, 105)}, {G::screenshotHotkey}},
        {"Shift-Control-Print", {keyInput(true, 105, shift | controlFlag)}, {G::screenshotHotkey}},
        {"Shift-Right",
         {modifiers(shift), keyInput(true, 124, shift), keyInput(false, 124, shift), modifiers(0)},
         {G::shiftDown, G::keyboardSelect, G::shiftUp}},
        {"Control-Shift-Right", {keyInput(true, 124, shift | controlFlag)}, {G::keyboardSelect}},
        {"Shift-Home and Shift-Page Down",
         {keyInput(true, 115, shift), keyInput(true, 121, shift)},
         {G::keyboardSelect, G::keyboardSelect}},
        {"Right without Shift", {keyInput(true, 124)}, {}},
        {"Shift-a", {keyInput(true, 0, shift)}, {}},
        {"Shift-click", {press(50, 50, 0, shift)}, {G::mouseDown}},
    };
    observer->start();
    ASSERT_TRUE(observer->isRunning());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(play(c.inputs), c.gestures);
        // Each case starts without the clicks of the one before.
        observer->stop();
        observer->start();
    }
    play({press(7, 8, 0, shift)});
    EXPECT_EQ(observer->lastMouseDownLocation(), (Point{7, 8}));
    EXPECT_TRUE(observer->shiftHeldAtLastMouseDown());
    play({press(9, 8, 0)});
    EXPECT_FALSE(observer->shiftHeldAtLastMouseDown());
}

TEST_F(SelectionTap, TypingKeysCountForTheirProcessForUnderTwoSeconds) {
    const struct {
        const char* what;
        uint16_t keycode;
        uint64_t flags;
        bool typing;
    } cases[] = {
        {"a", 0, 0, true},
        {"Shift-a", 0, shift, true},
        {"Space", 49, 0, true},
        {"keypad 5", 87, 0, true},
        {"Return", 36, 0, true},
        {"Tab", 48, 0, true},
        {"Backspace", 51, 0, true},
        {"Delete", 117, 0, true},
        {"End", 119, 0, true},
        {"Page Down", 121, 0, true},
        {"Home", 115, 0, false},
        {"Page Up", 116, 0, false},
        {"Shift-End", 119, shift, false},
        {"Shift-Home", 115, shift, false},
        {"Right", 124, 0, false},
        {"Control-C", 8, controlFlag, false},
        {"Control-A", 0, controlFlag, false},
        {"Super-a", 0, commandFlag, false},
        {"Escape", 53, 0, false},
        {"F5", 96, 0, false},
        {"Print", 105, 0, false},
    };
    observer->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        play({keyInput(true, c.keycode, c.flags, 500)});
        EXPECT_EQ(observer->isTyping(500), c.typing);
        clock->advance(2'000 * ms);  // the next case starts with nothing recent
        EXPECT_FALSE(observer->isTyping(500));
    }

    play({keyInput(true, 0, 0, 500)});
    EXPECT_TRUE(observer->isTyping(500));
    EXPECT_FALSE(observer->isTyping(501));
    EXPECT_EQ(targets->asked, 0) << "the event named its process";
    // Setting the wall clock neither ends nor stretches the window.
    clock->setWallClockMs(1);
    clock->advance(1'999 * ms);
    EXPECT_TRUE(observer->isTyping(500));
    clock->setWallClockMs(4'000'000'000'000);
    clock->advance(1 * ms);
    EXPECT_FALSE(observer->isTyping(500));

    // Without a process on the event the focused window's is asked; when it has none, any process.
    targets->pid = 77;
    play({keyInput(true, 4)});
    EXPECT_TRUE(observer->isTyping(77));
    EXPECT_FALSE(observer->isTyping(500));
    targets->pid.reset();
    play({keyInput(true, 4)});
    EXPECT_TRUE(observer->isTyping(500));
    EXPECT_TRUE(observer->isTyping(1));
    // A key that is not typing leaves the last typing key's window as it was.
    play({keyInput(true, 124)});
    EXPECT_TRUE(observer->isTyping(1));
}

TEST_F(SelectionTap, StopEndsTheTapAndForgetsWhatItSaw) {
    observer->start();
    observer->start();  // already running: nothing more
    ASSERT_EQ(events->taps().size(), 1u);
    EXPECT_TRUE(events->taps().front()->isListenOnly());
    EXPECT_EQ(events->taps().front()->mask(), SystemSelectionEventObserver::selectionEventMask);
    play({press(3, 4, 0, shift), keyInput(true, 0, 0, 500)});
    ASSERT_TRUE(observer->lastMouseDownLocation());
    {
        std::lock_guard guard(seen.mutex());
        EXPECT_EQ(threadName, "app.ferrovel.selection.tap");
    }

    observer->stop();
    EXPECT_FALSE(observer->isRunning());
    EXPECT_EQ(observer->lastMouseDownLocation(), std::nullopt);
    EXPECT_FALSE(observer->shiftHeldAtLastMouseDown());
    EXPECT_FALSE(observer->isTyping(500));
    EXPECT_FALSE(observer->isTyping(1));
    EXPECT_TRUE(events->taps().empty() || !events->taps().front()->isValid());
    observer->stop();

    // Events while stopped reach nobody; a new start watches again.
    EXPECT_EQ(play({press(1, 1, 0), keyInput(true, 0, platform::InputEventFlags::control)}),
              std::vector<Gesture>{});
    observer->start();
    EXPECT_EQ(play({press(1, 1, 0)}), std::vector<Gesture>{Gesture::mouseDown});
}

TEST_F(SelectionTap, WithoutListenAccessOrUnderAUnitTestHostNoTapIsMade) {
    events->setListenEventAccess(false);
    observer->start();
    EXPECT_FALSE(observer->isRunning());
    EXPECT_TRUE(events->taps().empty());
    events->setListenEventAccess(true);
    observer->start();
    EXPECT_TRUE(observer->isRunning());
    observer->stop();

    SystemSelectionEventObserver underTest({events, clock, targets, true});
    underTest.start();
    EXPECT_FALSE(underTest.isRunning());
    EXPECT_TRUE(events->taps().empty() || !events->taps().front()->isValid());
    underTest.stop();
}

class SelectionMonitor : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<FakeSelectionEventObserver> observer = std::make_shared<FakeSelectionEventObserver>();
    std::vector<Gesture> delivered;
};

TEST_F(SelectionMonitor, MainThreadEventsArriveAtOnceAndOthersInOrderOnTheMainQueue) {
    auto monitor = SelectionGestureMonitor::make(observer, queues);
    ASSERT_TRUE(observer->onEvent);
    observer->onEvent(Gesture::mouseDown);  // dropped: nobody listens yet
    monitor->setOnGestureEvent([this](Gesture gesture) { delivered.push_back(gesture); });
    observer->onEvent(Gesture::mouseDown);
    EXPECT_EQ(delivered, std::vector<Gesture>{Gesture::mouseDown}) << "synchronously";

    std::thread tap([this] {
        for (Gesture gesture : {Gesture::mouseDragged, Gesture::mouseUp, Gesture::shiftDown})
            observer->onEvent(gesture);
    });
    tap.join();
    EXPECT_EQ(delivered.size(), 1u) << "not before the main queue runs";
    queues->runUntilIdle();
    EXPECT_EQ(delivered, (std::vector<Gesture>{Gesture::mouseDown, Gesture::mouseDragged, Gesture::mouseUp,
                                               Gesture::shiftDown}));

    observer->mouseDownLocation = Point{4, 5};
    observer->shiftHeld = true;
    observer->typingActive = true;
    observer->typingPID = 12;
    EXPECT_EQ(monitor->lastMouseDownLocation(), (Point{4, 5}));
    EXPECT_TRUE(monitor->shiftHeldAtLastMouseDown());
    EXPECT_TRUE(monitor->isTyping(12));
    EXPECT_FALSE(monitor->isTyping(13));
}

TEST_F(SelectionMonitor, EventsPostedBeforeTheMonitorWentAreDeliveredAndLaterOnesDropped) {
    auto monitor = SelectionGestureMonitor::make(observer, queues);
    monitor->setOnGestureEvent([this](Gesture gesture) { delivered.push_back(gesture); });
    const auto forward = observer->onEvent;
    std::thread([&] { forward(Gesture::cmdADown); }).join();
    monitor.reset();
    queues->runUntilIdle();
    EXPECT_EQ(delivered, std::vector<Gesture>{Gesture::cmdADown});
    EXPECT_FALSE(observer->onEvent) << "the monitor let go of the observer's callback";
    std::thread([&] { forward(Gesture::cmdAUp); }).join();
    forward(Gesture::cmdAUp);
    queues->runUntilIdle();
    EXPECT_EQ(delivered, std::vector<Gesture>{Gesture::cmdADown});
}

}  // namespace
}  // namespace selectioneventobserver
}  // namespace ferrovel
