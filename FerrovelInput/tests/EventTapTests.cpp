#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>

#include "FerrovelInput/Injection/EventPoster.h"
#include "FerrovelInput/InputConstants.h"
#include "FerrovelInput/Tap/CGTapEventTap.h"
#include "FerrovelInput/tests/TestSupport.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

namespace {

constexpr uint64_t kTapIdle = 5'000'000'000;

struct TapFixture {
    std::shared_ptr<platform::SimulatedEventSystem> system = platform::SimulatedEventSystem::make();
    std::shared_ptr<CGTapEventTap> tap;
    std::mutex mutex;
    std::vector<InputEvent> handled;
    std::atomic<int> reenables{0};
    explicit TapFixture(bool active = true, bool removeAll = false) {
        tap = CGTapEventTap::make(active, system);
        tap->handle = [this, removeAll](InputEvent& e) -> InputEvent* {
            std::lock_guard lock(mutex);
            handled.push_back(e);
            return removeAll ? nullptr : &e;
        };
        tap->onReenable = [this] { ++reenables; };
    }
    ~TapFixture() { tap->stop(); }
    size_t handledCount() {
        std::lock_guard lock(mutex);
        return handled.size();
    }
};

}  // namespace

TEST(CGTapEventTap, RunsOnItsOwnThreadWithABigStackAndTheCrashAltStack) {
    TapFixture f;
    struct Seen {
        std::string name;
        size_t stack = 0;
        bool altStack = false;
        bool onRunLoop = false;
    };
    auto seen = std::make_shared<Seen>();
    std::atomic<bool> done{false};
    f.tap->handle = [&, seen](InputEvent& e) -> InputEvent* {
        auto thread = platform::Thread::current();
        seen->name = thread ? thread->name() : "";
        seen->stack = platform::Thread::currentStackSize();
        stack_t alt{};
        seen->altStack = sigaltstack(nullptr, &alt) == 0 && alt.ss_sp && (alt.ss_flags & SS_DISABLE) == 0;
        seen->onRunLoop = platform::RunLoop::current()->isCurrent();
        done = true;
        return &e;
    };
    f.tap->start();
    EXPECT_EQ(f.system->taps().size(), 1u);
    f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 1));
    ASSERT_TRUE(support::waitFor([&] { return done.load(); }));
    EXPECT_EQ(seen->name, "app.ferrovel.input.tap");
    EXPECT_GE(seen->stack, 8u * 1024 * 1024);
    EXPECT_TRUE(seen->altStack);
    EXPECT_TRUE(seen->onRunLoop);
}

TEST(CGTapEventTap, AsksForTheTappedTypesOnly) {
    EXPECT_EQ(CGTapEventTap::eventMask, 0x1EE445CFEull);
    TapFixture f;
    f.tap->start();
    f.system->injectHardwareEvent(InputEvent(InputEventType::tabletPointer));
    f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyUp, 2));
    ASSERT_TRUE(f.system->waitUntilIdle(kTapIdle));
    ASSERT_EQ(f.handledCount(), 1u);
    EXPECT_EQ(f.system->delivered().size(), 2u);
}

TEST(CGTapEventTap, ActiveTapsRemoveAndListenOnlyTapsDoNot) {
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "listen-only");
        TapFixture f(active, /*removeAll=*/true);
        f.tap->start();
        f.tap->setSwallow(true);  // no effect on this tap
        f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 3));
        ASSERT_TRUE(f.system->waitUntilIdle(kTapIdle));
        EXPECT_EQ(f.handledCount(), 1u);
        EXPECT_EQ(f.system->delivered().size(), active ? 0u : 1u);
    }
}

TEST(CGTapEventTap, DefaultHandlePassesEverything) {
    auto system = platform::SimulatedEventSystem::make();
    auto tap = CGTapEventTap::make(true, system);
    tap->start();
    system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 3));
    ASSERT_TRUE(system->waitUntilIdle(kTapIdle));
    EXPECT_EQ(system->delivered().size(), 1u);
    tap->stop();
    InertEventTap inert;
    InputEvent e;
    EXPECT_EQ(inert.handle(e), &e);
}

TEST(CGTapEventTap, StartWithoutPermissionThrowsPromptly) {
    TapFixture f;
    f.system->setListenEventAccess(false);
    try {
        f.tap->start();
        FAIL() << "expected tapCreationFailed";
    } catch (const InputError& e) {
        EXPECT_EQ(e, InputError::tapCreationFailed());
    }
    EXPECT_EQ(f.tap->portForTest(), nullptr);
    f.tap->stop();
    // Access granted later: start again.
    f.system->setListenEventAccess(true);
    f.tap->start();
    EXPECT_NE(f.tap->portForTest(), nullptr);
}

TEST(CGTapEventTap, EveryDisableIsAnsweredByAnEnableAndOnReenable) {
    TapFixture f;
    f.tap->start();
    auto port = f.tap->portForTest();
    f.system->timeOutTap(port);
    f.system->disableTapByUserInput(port);
    ASSERT_TRUE(support::waitFor([&] { return f.reenables.load() == 2; }));
    EXPECT_TRUE(port->isEnabled());
    EXPECT_EQ(f.handledCount(), 0u);  // the notices never reach handle
    f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 1));
    ASSERT_TRUE(f.system->waitUntilIdle(kTapIdle));
    EXPECT_EQ(f.handledCount(), 1u);
}

TEST(CGTapEventTap, SlowHandleGetsTheTapDisabledThenReenabled) {
    TapFixture f;
    f.system->setTapTimeoutNanos(20'000'000);
    std::atomic<bool> slow{true};
    f.tap->handle = [&](InputEvent& e) -> InputEvent* {
        // Slow until the system has given up on the tap.
        if (slow.exchange(false))
            support::waitFor([&] { return !f.tap->portForTest()->isEnabled(); });
        return &e;
    };
    f.tap->start();
    f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 1));
    ASSERT_TRUE(support::waitFor([&] { return f.reenables.load() == 1; }));
    EXPECT_TRUE(f.tap->portForTest()->isEnabled());
}

TEST(CGTapEventTap, AnInvalidatedPortIsRecreated) {
    TapFixture f;
    f.tap->start();
    auto first = f.tap->portForTest();
    platform::LogCapture logs;
    f.system->invalidateTap(first);
    ASSERT_TRUE(support::waitFor([&] {
        auto now = f.tap->portForTest();
        return now && now != first;
    }));
    EXPECT_TRUE(logs.contains("event tap port invalidated — recreating"));
    f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 1));
    ASSERT_TRUE(f.system->waitUntilIdle(kTapIdle));
    EXPECT_EQ(f.handledCount(), 1u);
    EXPECT_EQ(f.system->taps().size(), 1u);
}

TEST(CGTapEventTap, AFailedRecreationIsReportedAndRetriedUntilItWorks) {
    TapFixture f;
    std::atomic<unsigned> failures{0};
    f.tap->onRecreateFailed = [&](unsigned attempt) { failures = attempt; };
    f.tap->start();
    auto first = f.tap->portForTest();
    platform::LogCapture logs;
    f.system->setListenEventAccess(false);
    f.system->invalidateTap(first);
    ASSERT_TRUE(support::waitFor([&] { return failures.load() >= 2; }));
    EXPECT_TRUE(logs.contains("event tap recreation failed (attempt 1)"));
    f.system->setListenEventAccess(true);
    ASSERT_TRUE(support::waitFor([&] {
        auto now = f.tap->portForTest();
        return now && now != first;
    }));
    f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 1));
    ASSERT_TRUE(f.system->waitUntilIdle(kTapIdle));
    EXPECT_EQ(f.handledCount(), 1u);
}

TEST(CGTapEventTap, InvalidationAfterStopCannotRecreateAndStopIsSafeTwice) {
    TapFixture f;
    f.tap->stop();  // before start: nothing to release
    f.tap->start();
    auto port = f.tap->portForTest();
    f.tap->stop();
    f.tap->stop();
    platform::LogCapture logs;
    f.system->invalidateTap(port);
    EXPECT_TRUE(logs.contains("event tap invalidated before tap runloop stored — cannot recreate"));
    EXPECT_EQ(f.tap->portForTest(), nullptr);
    f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 1));
    ASSERT_TRUE(f.system->waitUntilIdle(kTapIdle));
    EXPECT_EQ(f.handledCount(), 0u);
    // Started again after a stop: a new thread and a new tap.
    f.tap->start();
    f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 2));
    ASSERT_TRUE(f.system->waitUntilIdle(kTapIdle));
    EXPECT_EQ(f.handledCount(), 1u);
}

TEST(CGTapEventTap, SwallowMakesThePortExclusiveBeforeStartAndAcrossRecreation) {
    TapFixture f;
    f.tap->setSwallow(true);
    f.tap->start();
    auto first = f.tap->portForTest();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isExclusive());
    // The session sees nothing the swallowing tap stops, though handle lets it pass.
    f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 3));
    ASSERT_TRUE(f.system->waitUntilIdle(kTapIdle));
    EXPECT_EQ(f.handledCount(), 1u);
    EXPECT_TRUE(f.system->delivered().empty());

    f.system->invalidateTap(first);
    ASSERT_TRUE(support::waitFor([&] {
        auto now = f.tap->portForTest();
        return now && now != first;
    }));
    EXPECT_TRUE(f.tap->portForTest()->isExclusive());
    f.tap->setSwallow(false);
    EXPECT_FALSE(f.tap->portForTest()->isExclusive());
    f.system->injectHardwareEvent(support::keyEvent(InputEventType::keyDown, 4));
    ASSERT_TRUE(f.system->waitUntilIdle(kTapIdle));
    EXPECT_EQ(f.system->delivered().size(), 1u);
}
