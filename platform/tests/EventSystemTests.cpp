/*
 * Tests event taps, their chain, displays, notifications, run loops and threads, with a simulated
 * event system in place of real input. Tap callbacks are attached to the loop of a helper thread
 * while the test body injects or routes events, and the two sides meet through locks, condition
 * variables and atomics. Tests on the whole system call waitUntilIdle before they look at what was
 * delivered; tests on a bare chain read the outcome that route returns. A callback held shut on
 * purpose tells waiting from not waiting, since a route that waited would run into the tap
 * timeout.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/CoreGraphics/RunLoop.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/CoreGraphics/TapChain.h"
#include "platform/CoreGraphics/Thread.h"
#include "platform/Dispatch/ThreadReaper.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using namespace std::chrono_literals;

namespace {

using ferrovel::nanoseconds::second;

InputEvent key(InputEventType type, uint16_t keycode) {
    InputEvent e(type);
    e.setIntegerField(InputEventField::keyboardKeycode, keycode);
    return e;
}

// A run loop on a thread of its own, for the taps of one test.
struct LoopThread {
    std::shared_ptr<RunLoop> loop;
    std::thread thread;
    // The loop has to be fetched on the new thread, because current() answers for the thread that
    // calls it. The constructor blocks on the future until the loop is known, so a tap can be
    // added to it as soon as the object exists.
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
    // Stop comes before join, since run() would otherwise keep the thread alive and join would
    // wait forever. The stop may even arrive before the thread has entered run(); a stop that
    // early is kept, as the RunLoop test below checks.
    ~LoopThread() {
        loop->stop();
        thread.join();
    }
};

// Puts the tap at the head, so of two taps added this way the later one sees an event first. The
// default mask has every bit set and lets all event types through. A tap is not served until it
// has a loop to run its callback on, hence addToRunLoop before the port is handed back.
std::shared_ptr<EventTapPort> addTap(EventSystem& system, LoopThread& loop, EventTapOptions options,
                                     EventTapPort::Callback callback, EventMask mask = ~EventMask{0}) {
    auto port = system.createTap(EventTapLocation::hid, EventTapPlacement::headInsert, options, mask,
                                 std::move(callback));
    port->addToRunLoop(loop.loop);
    return port;
}

}  // namespace

TEST(EventSystem, TapsSeeEventsHeadFirstAndActiveTapsRemove) {
    auto system = SimulatedEventSystem::make();
    LoopThread loop;
    std::vector<std::string> seen;
    std::mutex mutex;
    auto older =
        addTap(*system, loop, EventTapOptions::defaultTap, [&](uint32_t, InputEvent& e) -> InputEvent* {
            std::lock_guard lock(mutex);
            seen.push_back("older");
            // Key 2 is removed here by the null answer and key 1 passes. Both events still reach
            // both taps, because the newer tap stands ahead of this one: four entries in seen, but
            // one delivered event.
            return e.integerField(InputEventField::keyboardKeycode) == 2 ? nullptr : &e;
        });
    auto newer =
        addTap(*system, loop, EventTapOptions::listenOnly, [&](uint32_t, InputEvent&) -> InputEvent* {
            std::lock_guard lock(mutex);
            seen.push_back("newer");
            return nullptr;  // ignored: a listen-only tap cannot remove
        });
    system->injectHardwareEvent(key(InputEventType::keyDown, 1));
    system->injectHardwareEvent(key(InputEventType::keyDown, 2));
    ASSERT_TRUE(system->waitUntilIdle(5 * second));
    EXPECT_EQ(seen, (std::vector<std::string>{"newer", "older", "newer", "older"}));
    const auto delivered = system->delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].integerField(InputEventField::keyboardKeycode), 1);
    // Physical state follows the hardware whatever the taps did.
    EXPECT_TRUE(system->keyIsDown(1));
    // Key 2 was removed before delivery and still counts as down, so key state is taken from the
    // injected event and not from what came out of the taps.
    EXPECT_TRUE(system->keyIsDown(2));
}

TEST(EventSystem, MaskDisabledAndInvalidatedTapsSeeNothing) {
    auto system = SimulatedEventSystem::make();
    LoopThread loop;
    std::atomic<int> calls{0};
    bool invalidated = false;
    // The callback would remove whatever it saw, so a call that slipped through shows twice: in
    // the counter and as an event missing from delivered().
    auto port = addTap(
        *system, loop, EventTapOptions::defaultTap,
        [&](uint32_t, InputEvent&) -> InputEvent* {
            ++calls;
            return nullptr;
        },
        eventMaskBit(rawValue(InputEventType::keyDown)));
    port->setInvalidationCallback([&] { invalidated = true; });
    system->injectHardwareEvent(key(InputEventType::keyUp, 1));  // not in the mask
    port->setEnabled(false);
    system->injectHardwareEvent(key(InputEventType::keyDown, 1));
    ASSERT_TRUE(system->waitUntilIdle(5 * second));
    EXPECT_EQ(calls.load(), 0);
    system->invalidateTap(port);
    // The flag is a plain bool read right after invalidateTap returns, so the test relies on the
    // invalidation callback having run by then, within the call.
    EXPECT_TRUE(invalidated);
    // Invalidation is final: enabling the port afterwards must leave it disabled, and the system
    // no longer lists it.
    port->setEnabled(true);
    EXPECT_FALSE(port->isEnabled());
    EXPECT_TRUE(system->taps().empty());
    system->injectHardwareEvent(key(InputEventType::keyDown, 1));
    ASSERT_TRUE(system->waitUntilIdle(5 * second));
    EXPECT_EQ(calls.load(), 0);
    // The three are the key-up outside the mask, the key-down while the tap was disabled and the
    // key-down after it was invalidated. None of them was held back.
    EXPECT_EQ(system->delivered().size(), 3u);
}

TEST(EventSystem, SlowTapIsDisabledAndToldSoAndTheEventGoesOn) {
    auto system = SimulatedEventSystem::make();
    // The limit is 50 ms, far below the 5 s that waitUntilIdle allows, so the system gives up on
    // the stuck callback well before the test does.
    system->setTapTimeoutNanos(50'000'000);
    LoopThread loop;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::vector<uint32_t> types;
    auto port =
        addTap(*system, loop, EventTapOptions::defaultTap, [&](uint32_t type, InputEvent&) -> InputEvent* {
            std::unique_lock lock(mutex);
            types.push_back(type);
            // Only the key-down blocks. The notice that follows has another type and must run
            // straight through, or the second entry in types would depend on release as well.
            // Waiting on the condition variable lets go of the mutex, which is what allows the
            // test body to take it and set release.
            if (type == rawValue(InputEventType::keyDown))
                cv.wait(lock, [&] { return release; });
            cv.notify_all();
            return nullptr;
        });
    system->injectHardwareEvent(key(InputEventType::keyDown, 7));
    ASSERT_TRUE(system->waitUntilIdle(5 * second));
    EXPECT_FALSE(port->isEnabled());
    ASSERT_EQ(system->delivered().size(), 1u);  // removal came too late to count
    {
        std::unique_lock lock(mutex);
        release = true;
        cv.notify_all();
        // The two entries are the key-down, recorded before its callback blocked, and the notice.
        // The notice can only run once the first callback has returned, because both use the same
        // loop thread; so release must be set before this wait.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return types.size() == 2; }));
    }
    EXPECT_EQ(types[1], rawValue(InputEventType::tapDisabledByTimeout));
}

// A listen-only callback that holds each event until let go, recording the keycodes and notices
// it saw.
struct HeldListener {
    std::mutex mutex;
    std::condition_variable changed;
    bool letGo = false;
    std::vector<int64_t> seen;  // keycodes; -1 for a tap-disabled notice
    // What the callback answers once let go: by default nothing, which a listen-only tap's answer
    // may be, since it is ignored.
    std::function<InputEvent*(InputEvent&)> answer = [](InputEvent&) -> InputEvent* { return nullptr; };
    // Waits before it records, so an empty seen proves that no callback has got past the gate.
    // Once letGo is set it stays set, and later calls run through without stopping. The keycode is
    // recorded before answer runs, so a change made by answer does not show in seen. The mutex is
    // still held during answer, which therefore must not call release, waitForCount or values:
    // std::mutex cannot be locked twice by one thread.
    InputEvent* callback(uint32_t type, InputEvent& e) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return letGo; });
        seen.push_back(type == rawValue(InputEventType::tapDisabledByTimeout)
                           ? -1
                           : e.integerField(InputEventField::keyboardKeycode));
        changed.notify_all();
        return answer(e);
    }
    void release() {
        std::lock_guard lock(mutex);
        letGo = true;
        changed.notify_all();
    }
    // Waits for at least count entries, so it also returns true when there are too many; tests
    // compare values() afterwards to catch extras. False means that 5 s passed first.
    bool waitForCount(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return seen.size() >= count; });
    }
    std::vector<int64_t> values() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

TEST(TapChain, UnawaitedListenOnlyTapsSeeEachEventInOrderAsItStoodAtTheirPlaceWhileTheStreamGoesOn) {
    TapChain chain;
    chain.setAwaitsListenOnlyTaps(false);
    chain.setTimeoutNanos(10 * second);  // a route that waited would give up on the held listener
    LoopThread listenerLoop, activeLoop;
    HeldListener listener;
    auto listening = chain.add(EventTapPlacement::tailAppend, EventTapOptions::listenOnly, ~EventMask{0},
                               [&](uint32_t type, InputEvent& e) { return listener.callback(type, e); });
    // The listener and the changing tap get a loop thread each. On a shared one, the held listener
    // would block the changing tap too, and route would have to wait for it.
    listening->addToRunLoop(listenerLoop.loop);
    // Ahead of the listener, a tap that changes every key it passes.
    auto changing = chain.add(EventTapPlacement::headInsert, EventTapOptions::defaultTap, ~EventMask{0},
                              [](uint32_t, InputEvent& e) -> InputEvent* {
                                  e.setIntegerField(InputEventField::keyboardKeycode,
                                                    e.integerField(InputEventField::keyboardKeycode) + 100);
                                  return &e;
                              });
    changing->addToRunLoop(activeLoop.loop);
    for (uint16_t keycode = 1; keycode <= 4; ++keycode) {
        auto event = key(InputEventType::keyDown, keycode);
        // The event is a local that ends with each pass, while the listener reads its keycode only
        // after release(). What is queued for the listener therefore has to outlive the caller's
        // object.
        const auto outcome = chain.route(event, true);
        EXPECT_TRUE(outcome.reachedSession);  // the listener's null answer removes nothing
        EXPECT_EQ(event.integerField(InputEventField::keyboardKeycode), keycode + 100);
    }
    EXPECT_TRUE(listener.values().empty());  // all four routed while the listener holds the first
    listener.release();
    ASSERT_TRUE(listener.waitForCount(4));
    // The listener stands at the tail, behind the tap that adds 100, so key 1 arrives as 101 and
    // key 4 as 104. Seeing 1 to 4 would mean that the events were captured before the changing tap
    // had its turn.
    EXPECT_EQ(listener.values(), (std::vector<int64_t>{101, 102, 103, 104}));
    EXPECT_TRUE(listening->isEnabled());
}

TEST(TapChain, AnUnawaitedListenOnlyTapStuckPastTheTimeoutIsDisabledAtItsNextEventAndToldAfterTheRest) {
    TapChain chain;
    chain.setAwaitsListenOnlyTaps(false);
    // With a limit of 20 ms, the repeated routing below soon finds a listener that has waited too
    // long.
    chain.setTimeoutNanos(20'000'000);
    LoopThread loop;
    HeldListener listener;
    auto port = chain.add(EventTapPlacement::headInsert, EventTapOptions::listenOnly, ~EventMask{0},
                          [&](uint32_t type, InputEvent& e) { return listener.callback(type, e); });
    port->addToRunLoop(loop.loop);
    // The first event waits for the held listener; each later one asks again how long it has waited.
    uint16_t keycode = 0;
    // Nothing disables the tap while no events come, so the test keeps routing new ones until the
    // port reports itself disabled. Each pass uses the next keycode, which leaves keycode at the
    // number of the event that found the tap stuck. That event must still reach the session.
    ASSERT_TRUE(ferrovel::testsupport::waitFor([&] {
        auto event = key(InputEventType::keyDown, ++keycode);
        EXPECT_TRUE(chain.route(event, true).reachedSession);
        return !port->isEnabled();
    }));
    // The first event starts the wait and cannot itself find the tap overdue, so at least a second
    // one is needed.
    ASSERT_GE(keycode, 2);
    // A disabled tap sees nothing more.
    auto after = key(InputEventType::keyDown, 999);
    chain.route(after, true);
    listener.release();
    // Every event handed over before the one that found it stuck, then the notice.
    std::vector<int64_t> expected;
    // The bound is exclusive because the event that found the tap stuck is not handed to it. If
    // that was event 3, the expected list is 1, 2, -1. Key 999 was routed to a tap already
    // disabled and must not appear.
    for (int64_t k = 1; k < keycode; ++k)
        expected.push_back(k);
    expected.push_back(-1);
    ASSERT_TRUE(listener.waitForCount(expected.size()));
    EXPECT_EQ(listener.values(), expected);
}

TEST(TapChain, ATapIsNotAwaitedForThePostsOfThisProcessItLetsPassButForEverythingElse) {
    TapChain chain;
    chain.setTimeoutNanos(10 * second);  // a route that waited would give up on the held tap
    LoopThread activeLoop, listenerLoop;
    // An active tap that lets this process's posts pass and adds 100 to the key of any other event.
    HeldListener active;
    const auto ownProcess = static_cast<int64_t>(::getpid());
    // The answer is told apart by the process id stored in the event. It returns the event in both
    // cases, so this tap changes events but removes none.
    active.answer = [&](InputEvent& e) -> InputEvent* {
        if (e.integerField(InputEventField::sourceUnixProcessID) != ownProcess)
            e.setIntegerField(InputEventField::keyboardKeycode, e.integerField(InputEventField::keyboardKeycode) + 100);
        return &e;
    };
    auto activePort = chain.add(EventTapPlacement::headInsert, EventTapOptions::defaultTap, ~EventMask{0},
                                [&](uint32_t type, InputEvent& e) { return active.callback(type, e); });
    // This setting is the promise that lets route go on without an answer for events marked with
    // this process's id. The callback above has to keep to it, since a change it made to such an
    // event would come after the event had moved on.
    activePort->setPassesOwnPosts(true);
    activePort->addToRunLoop(activeLoop.loop);
    // Behind it, an awaited listener that records what reaches its place.
    std::mutex seenMutex;
    std::vector<int64_t> behind;
    auto listening = chain.add(EventTapPlacement::tailAppend, EventTapOptions::listenOnly, ~EventMask{0},
                               [&](uint32_t, InputEvent& e) -> InputEvent* {
                                   std::lock_guard lock(seenMutex);
                                   behind.push_back(e.integerField(InputEventField::keyboardKeycode));
                                   return nullptr;
                               });
    listening->addToRunLoop(listenerLoop.loop);
    auto posted = [](uint16_t keycode, int64_t process) {
        auto event = key(InputEventType::keyDown, keycode);
        event.setIntegerField(InputEventField::sourceUnixProcessID, process);
        return event;
    };
    // Three posts of this process go through while the tap still holds the first.
    for (uint16_t keycode = 1; keycode <= 3; ++keycode) {
        auto event = posted(keycode, ownProcess);
        // The callback is still held, so a true result with an unchanged keycode shows that route
        // did not wait for it. The tap gets the event all the same, as the list of five below
        // confirms.
        EXPECT_TRUE(chain.route(event, false).reachedSession);
        EXPECT_EQ(event.integerField(InputEventField::keyboardKeycode), keycode);
    }
    EXPECT_TRUE(active.values().empty());
    // Must come before the next loop: those events are awaited, and a route would otherwise stand
    // still until the 10 s limit.
    active.release();
    // Another process's post and a hardware event are waited for: the tap's change is what goes
    // on, and what the listener sees.
    struct Case {
        uint16_t keycode;
        int64_t process;
        bool hardware;
    };
    // Key 4 carries another process id, key 5 is hardware with process id 0. Neither matches this
    // process, so the callback adds 100 and route has to return with 104 and 105.
    for (const Case c : {Case{4, ownProcess + 1, false}, Case{5, 0, true}}) {
        auto event = posted(c.keycode, c.process);
        EXPECT_TRUE(chain.route(event, c.hardware).reachedSession);
        EXPECT_EQ(event.integerField(InputEventField::keyboardKeycode), c.keycode + 100) << c.keycode;
    }
    ASSERT_TRUE(active.waitForCount(5));
    // The active tap recorded each key before its answer changed it, so 4 and 5 appear here as
    // they came in, while the listener behind it has 104 and 105.
    EXPECT_EQ(active.values(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(behind, (std::vector<int64_t>{1, 2, 3, 104, 105}));
    EXPECT_TRUE(activePort->isEnabled());
}

// Unawaited, an exclusive tap stops each hardware event at once while its callback still holds an
// earlier one, sees them all in order, and the taps behind it see none; an event from another client
// (not hardware) still waits for its answer.
TEST(TapChain, AnUnawaitedExclusiveTapStopsEachHardwareEventAtOnceAndSeesThemInOrder) {
    TapChain chain;
    chain.setAwaitsExclusiveTaps(false);
    chain.setTimeoutNanos(10 * second);  // a route that waited would give up on the held tap
    LoopThread exclusiveLoop, behindLoop;
    HeldListener held;  // its null answer would remove each event; exclusive, it stops them anyway
    auto exclusive = chain.add(EventTapPlacement::headInsert, EventTapOptions::defaultTap, ~EventMask{0},
                               [&](uint32_t type, InputEvent& e) { return held.callback(type, e); });
    exclusive->addToRunLoop(exclusiveLoop.loop);
    exclusive->setExclusive(true);
    std::atomic<int> behindSaw{0};
    auto behind = chain.add(EventTapPlacement::tailAppend, EventTapOptions::defaultTap, ~EventMask{0},
                            [&](uint32_t, InputEvent& e) -> InputEvent* {
                                ++behindSaw;
                                return &e;
                            });
    behind->addToRunLoop(behindLoop.loop);
    for (uint16_t keycode = 1; keycode <= 4; ++keycode) {
        auto event = key(InputEventType::keyDown, keycode);
        // False here means stopped by the tap. It is known without the callback's answer, which
        // cannot come while the callback is held.
        EXPECT_FALSE(chain.route(event, true).reachedSession);
    }
    EXPECT_TRUE(held.values().empty());  // all four stopped while the tap holds the first
    held.release();
    ASSERT_TRUE(held.waitForCount(4));
    EXPECT_EQ(held.values(), (std::vector<int64_t>{1, 2, 3, 4}));
    // Another client's event is removed by the tap's answer, once the tap gave it.
    auto synthetic = key(InputEventType::keyDown, 5);
    const auto outcome = chain.route(synthetic, false);
    EXPECT_FALSE(outcome.reachedSession);
    // No waitForCount is needed here: route returned only after the callback had answered, and the
    // callback records the key before it answers.
    EXPECT_EQ(held.values().size(), 5u);
    EXPECT_TRUE(exclusive->isEnabled());
    EXPECT_EQ(behindSaw.load(), 0);
}

TEST(EventSystem, PostedEventsKeepTheirMarksAndDoNotChangeKeyState) {
    auto system = SimulatedEventSystem::make();
    auto e = key(InputEventType::keyDown, 9);
    e.setIntegerField(InputEventField::sourceUnixProcessID, 1234);
    e.setIntegerField(InputEventField::sourceUserData, 99);
    system->post(EventTapLocation::hid, e);
    system->post(EventTapLocation::hid, *InputEvent::makeMouseEvent(InputEventType::mouseMoved, {40, 50}, 0));
    ASSERT_TRUE(system->waitUntilIdle(5 * second));
    const auto delivered = system->delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], e);
    // A posted key-down is delivered but leaves the key up, unlike an injected one. The posted
    // mouse move, by contrast, does set the cursor location checked next.
    EXPECT_FALSE(system->keyIsDown(9));
    EXPECT_EQ(system->cursorLocation(), (InputEventLocation{40, 50}));
    system->warpCursor({1, 2});
    EXPECT_EQ(system->cursorLocation(), (InputEventLocation{1, 2}));
}

TEST(EventSystem, HardwareButtonsAndFlags) {
    auto system = SimulatedEventSystem::make();
    system->injectHardwareEvent(*InputEvent::makeMouseEvent(InputEventType::otherMouseDown, {0, 0}, 4));
    auto flags = InputEvent(InputEventType::flagsChanged);
    flags.setFlags(InputEventFlags::shift);
    system->injectHardwareEvent(flags);
    system->injectHardwareEvent(*InputEvent::makeMouseEvent(InputEventType::rightMouseDown, {0, 0}, 1));
    system->injectHardwareEvent(*InputEvent::makeMouseEvent(InputEventType::rightMouseUp, {0, 0}, 1));
    ASSERT_TRUE(system->waitUntilIdle(5 * second));
    EXPECT_TRUE(system->buttonIsDown(4));
    // Button 1 went down and up again, while button 4 was never let go, so only the latter still
    // counts as down.
    EXPECT_FALSE(system->buttonIsDown(1));
    EXPECT_EQ(system->currentFlags(), InputEventFlags::shift);
}

TEST(EventSystem, TapCreationNeedsListenAccessAndPermissionsAreSwitches) {
    auto system = SimulatedEventSystem::make();
    system->setListenEventAccess(false);
    EXPECT_EQ(system->createTap(EventTapLocation::hid, EventTapPlacement::headInsert,
                                EventTapOptions::listenOnly, 1, [](uint32_t, InputEvent& e) { return &e; }),
              nullptr);
    system->requestListenEventAccess();
    EXPECT_EQ(system->listenAccessRequestCount(), 1u);
    system->setAccessibilityTrust(false);
    EXPECT_FALSE(system->accessibilityTrusted(true));
    EXPECT_FALSE(system->accessibilityTrusted(false));
    // Two queries but one prompt: only the call that passes true asks the user, and the answer is
    // false either way while trust is withheld.
    EXPECT_EQ(system->accessibilityPromptCount(), 1u);
    system->setSecureEventInput(true);
    EXPECT_TRUE(system->secureEventInputEnabled());
}

TEST(EventSystem, DisplayChangesCallBackBeginThenEnd) {
    auto system = SimulatedEventSystem::make();
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    const auto token =
        system->registerReconfigurationCallback([&](uint32_t d, uint32_t f) { calls.emplace_back(d, f); });
    EventSystem::DisplayInfo a{1, 0, 0, 1440, 900, EventSystem::DisplayMode{2880, 1440}, 0, true};
    EventSystem::DisplayInfo b{2, 1440, 0, 1920, 1080, std::nullopt, 0, false};
    system->setDisplays({a, b});
    // Every display gets its begin call before any display gets its result, so a callback can tell
    // when a change is under way.
    EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{{1, DisplayChangeFlags::beginConfiguration},
                                                                 {2, DisplayChangeFlags::beginConfiguration},
                                                                 {1, DisplayChangeFlags::added},
                                                                 {2, DisplayChangeFlags::added}}));
    EXPECT_EQ(system->activeDisplayList(), std::vector<uint32_t>{1});
    EXPECT_EQ(system->onlineDisplayList(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(system->displayBounds(2), (std::array<double, 4>{1440, 0, 1920, 1080}));
    EXPECT_EQ(system->displayMode(1), (EventSystem::DisplayMode{2880, 1440}));
    calls.clear();
    a.x = -1440;
    system->setDisplays({a});
    // The new set holds display 1 at another x and leaves out display 2. That gives four calls, of
    // which the last two are the results: 1 moved, 2 removed.
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], (std::pair<uint32_t, uint32_t>{1, DisplayChangeFlags::moved}));
    EXPECT_EQ(calls[3], (std::pair<uint32_t, uint32_t>{2, DisplayChangeFlags::removed}));
    system->removeReconfigurationCallback(token);
    calls.clear();
    system->setDisplays({});
    EXPECT_TRUE(calls.empty());
}

TEST(EventSystem, NotificationCenterObserversUntilRemoved) {
    NotificationCenter center;
    int wakes = 0;
    const auto token = center.addObserver("a", [&](const std::string&) { ++wakes; });
    center.post("a");
    center.post("b");
    center.removeObserver(token);
    // Removing the same token again must do no harm. Of the three posts only the first counts, as
    // the second has another name and the third comes after the removal.
    center.removeObserver(token);
    center.post("a");
    EXPECT_EQ(wakes, 1);
}

TEST(RunLoop, RunsBlocksInOrderAndTimedBlocksWhenDue) {
    auto loop = std::make_shared<RunLoop>();
    std::vector<int> order;
    // Added first but due last, after 20 ms, which shows that due time and not the order of adding
    // decides. It also stops the loop; without that, the join below would never return.
    loop->performAfter(20'000'000, [&] {
        order.push_back(4);
        loop->stop();
    });
    // Already due when the loop starts, as any timer is on a late start: the queued blocks still go first.
    loop->performAfter(0, [&] { order.push_back(3); });
    loop->perform([&] { order.push_back(1); });
    loop->perform([&] { order.push_back(2); });
    std::thread runner([&] { loop->run(); });
    runner.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    // A stop that comes before run is kept.
    auto early = std::make_shared<RunLoop>();
    early->stop();
    // Returns at once only because the earlier stop was remembered. Nobody else would stop this
    // loop, so a forgotten stop would hang the test here.
    early->run();
    EXPECT_TRUE(early->isStopped());
}

TEST(Thread, RunsWithItsStackSizeAndNameAndSeesCancellation) {
    std::promise<std::pair<size_t, std::string>> seen;
    auto go = std::make_shared<std::atomic<bool>>(false);
    auto thread = Thread::make("app.ferrovel.test.thread", 8 * 1024 * 1024, [&seen, go] {
        auto self = Thread::current();
        seen.set_value({Thread::currentStackSize(), self ? self->name() : ""});
        // The body stays alive until go is set, so the second start() and the cancel() below both
        // meet a running thread. Cancelling only raises a flag; this body does not look at it and
        // ends through go alone.
        while (!*go)
            std::this_thread::yield();
    });
    ASSERT_TRUE(thread->start());
    EXPECT_FALSE(thread->start());
    const auto [stack, name] = seen.get_future().get();
    // At least 8 MiB, not exactly, since the system may give a thread more stack than it asked
    // for.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_EQ(name, "app.ferrovel.test.thread");
    thread->cancel();
    EXPECT_TRUE(thread->isCancelled());
    *go = true;
}

namespace {
// Whether the calling thread is still joinable (true) or was detached (false).
bool callingThreadIsJoinable() {
    pthread_attr_t attr;
    // This GNU call reads the attributes of a running thread and sets up attr itself, which is why
    // attr is destroyed only when the call succeeded. A failure counts as not joinable and so
    // fails the caller's check.
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return false;
    int state = PTHREAD_CREATE_DETACHED;
    pthread_attr_getdetachstate(&attr, &state);
    pthread_attr_destroy(&attr);
    return state == PTHREAD_CREATE_JOINABLE;
}
}  // namespace

TEST(Thread, IsJoinedByJoinAndByItsLastOwnerNeverDetached) {
    for (bool explicitJoin : {true, false}) {
        SCOPED_TRACE(explicitJoin ? "join()" : "last owner lets go");
        // Both flags are locals that the body writes through references, so the thread has to be
        // finished before a pass of the loop ends.
        std::atomic<bool> joinable{false};
        std::atomic<bool> ended{false};
        auto thread = Thread::make("app.ferrovel.test.join", 0, [&] {
            joinable = callingThreadIsJoinable();
            while (!Thread::current()->isCancelled())
                std::this_thread::yield();
            // Work after the request to end, which a detached thread would still be doing below.
            for (int i = 0; i < 1000; ++i)
                std::this_thread::yield();
            ended = true;
        });
        ASSERT_TRUE(thread->start());
        thread->cancel();
        if (explicitJoin) {
            EXPECT_TRUE(thread->join());
            EXPECT_TRUE(ended.load());
            EXPECT_TRUE(thread->join()) << "twice is fine";
        } else {
            thread.reset();
            // Read straight after reset(), with no wait of its own, so letting go of the pointer
            // has to block until the body is done, just as join() does.
            EXPECT_TRUE(ended.load());
        }
        EXPECT_TRUE(joinable.load());
    }
    auto never = Thread::make("app.ferrovel.test.never", 0, [] {});
    EXPECT_TRUE(never->join()) << "a thread never started has nothing to wait for";
}

TEST(Thread, ReleasedFromItsOwnBodyItIsHandedToTheReaper) {
    // The count belongs to the whole process and other tests may have raised it, so only the
    // growth from here on means anything.
    const size_t joinedBefore = detail::ThreadReaper::process().joinedCount();
    auto owner = std::make_shared<std::shared_ptr<Thread>>();
    // (join() refused on itself, current() null once released); shared, as the setter may still be
    // inside set_value when the waiter returns.
    auto seen = std::make_shared<std::promise<std::pair<bool, bool>>>();
    auto answer = seen->get_future();
    std::atomic<bool> go{false};
    *owner = Thread::make("app.ferrovel.test.self", 0, [owner, seen, &go] {
        while (!go)
            std::this_thread::yield();
        // A thread that joined itself would wait for its own end forever, so the call has to
        // refuse and return false.
        const bool refused = !Thread::current()->join();
        owner->reset();  // the last owner lets go on the thread itself
        seen->set_value({refused, Thread::current() == nullptr});
    });
    ASSERT_TRUE((*owner)->start());
    // Set only after start() has returned. Until then the body must not drop the owner, because
    // start() is still working on the thread object. From here on the test leaves *owner alone.
    go = true;
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const auto [refused, currentGone] = answer.get();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(currentGone);
    // The thread can be joined only after its body has returned, which is later than the answer
    // received above, so the count is polled and not read once.
    EXPECT_TRUE(ferrovel::testsupport::waitFor(
        [&] { return detail::ThreadReaper::process().joinedCount() > joinedBefore; }));
    EXPECT_GT(detail::ThreadReaper::process().joinedCount(), joinedBefore) << "nothing joined the thread";
}
