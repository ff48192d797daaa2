// The main queue driven by Qt's loop as the program drives it: each wakeup posts a drain to the loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/QtEventPump.h"

namespace {

using namespace std::chrono_literals;

// Work that takes a few microseconds of the loop's thread, as a main-queue task does.
void mainQueueLoopBusyFor(std::chrono::microseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A burst of main-queue work (each task posting two more, up to a budget) must leave Qt's loop its
// own sources between drains: its timers here, and the window system's events (a drag's messages,
// input) in the program. With a drain posted for every task, one turn of the loop ran the drains
// posted before it, each taking whatever had come meanwhile, and the turn lasted as long as the burst.
TEST(MainQueueOnQtLoop, ABurstOfMainQueueWorkLeavesTheLoopItsOwnTimers) {
    ferrovel::platform::LiveDispatchQueueFactory factory(1);
    factory.setMainQueueWakeup([&factory] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&factory] { factory.drainMainQueue(); }, Qt::QueuedConnection);
    });
    const auto main = factory.mainQueue();
    constexpr int budget = 100000;
    int posted = 1, ran = 0;
    std::optional<int> ranWhenTheTimerFired;
    std::function<void()> spread = [&] {
        // The timer is set once the burst is under way.
        if (++ran == 64)
            QTimer::singleShot(1ms, QCoreApplication::instance(), [&] { ranWhenTheTimerFired = ran; });
        mainQueueLoopBusyFor(5us);
        if (posted < budget) {
            posted += 2;
            main->async(spread);
            main->async(spread);
        }
    };
    main->async(spread);

    const ferrovel::testsupport::QtEventPump pump(60s);
    EXPECT_TRUE(pump([&] { return ranWhenTheTimerFired && ran == posted; })) << ran << " of " << posted << " ran";
    ASSERT_TRUE(ranWhenTheTimerFired) << "the loop's timer never fired";
    // Once due, the timer waits for one drain at most: a few times what ran in its first millisecond.
    EXPECT_LT(*ranWhenTheTimerFired, budget / 10)
        << "the loop's timer waited for " << *ranWhenTheTimerFired << " of the burst's " << posted << " tasks";

    factory.setMainQueueWakeup(nullptr);
    // Drains still posted run (on nothing) before the factory goes.
    QCoreApplication::processEvents();
    factory.shutDown();
}

}  // namespace
