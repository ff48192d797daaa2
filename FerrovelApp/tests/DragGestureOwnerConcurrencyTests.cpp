/*
 * Runs the deadline scheduler and the gesture owner on real threads, where the checks hang on what
 * may overlap and not on an exact schedule. The first test arms and cancels timers from three
 * threads, then holds the timer queue still to see what cancelAll leaves behind. The second runs
 * effect lists on a live main queue while another thread polls the tap gate and deadlines come
 * due. Results are awaited through waitFor on atomics, since nothing here controls time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FerrovelApp/DragGestureOwner/DragGestureOwner.h"
#include "FerrovelApp/tests/DragStackDoubles.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

namespace {

using namespace ferrovel;
using namespace ferrovel::drag_doubles;
using E = DragGestureEffect;

// Live queues with the main queue driven by a thread of the test's own, joined at the end.
struct LiveDragQueues {
    platform::LiveDispatchQueueFactory factory{2};
    // Stays empty until start is called. The scheduler test never calls it, because its timer
    // callbacks are counted without the main queue.
    std::thread mainThread;

    void start() {
        mainThread = std::thread([this] { factory.runMainLoop(); });
    }
    // Runs the task on the main queue and waits for it.
    void onMain(const std::function<void()>& task) { factory.mainQueue()->sync(task); }
    // The order matters: the loop has to be told to stop before the join, or the join would wait
    // for a loop that keeps running, and the queues are shut down after that thread has left them.
    ~LiveDragQueues() {
        factory.stopMainLoop();
        // Joining a thread that was never started throws, and destroying one that is still
        // joinable ends the process, so both cases pass through this check.
        if (mainThread.joinable())
            mainThread.join();
        factory.shutDown();
    }
};

TEST(DragDeadlineSchedulerLive, TimersArmedAndCancelledFromSeveralThreads) {
    LiveDragQueues queues;
    DispatchDragDeadlineScheduler scheduler(queues.factory);
    constexpr int perThread = 200;
    std::atomic<int> fired{0};
    std::atomic<int> cancelledFired{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                const uint64_t keep = scheduler.nextToken();
                const uint64_t drop = scheduler.nextToken();
                // Each round leaves one timer of 1 ms and cancels one of 50 ms, so three threads
                // with 200 rounds should give 600 fires and no cancelled ones.
                scheduler.schedule(keep, 1'000'000, [&] { ++fired; });
                scheduler.schedule(drop, 50'000'000, [&] { ++cancelledFired; });
                scheduler.cancel(drop);
            }
        });
    }
    for (auto& c : clients)
        c.join();
    EXPECT_TRUE(testsupport::waitFor([&] { return fired.load() == 3 * perThread; }));
    EXPECT_EQ(cancelledFired.load(), 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return scheduler.armedCount() == 0; }));

    // Once cancelAll has returned, no earlier timer's callback starts: while one callback holds the
    // queue, fifty more come due behind it and are cancelled before the queue reaches them.
    std::atomic<bool> blocking{false};
    std::atomic<bool> release{false};
    std::atomic<int> late{0};
    scheduler.schedule(scheduler.nextToken(), 0, [&] {
        blocking = true;
        testsupport::waitFor([&] { return release.load(); });
    });
    // Without this wait the fifty timers could run before the blocking callback had taken the
    // queue, and the test would prove nothing about cancelAll.
    ASSERT_TRUE(testsupport::waitFor([&] { return blocking.load(); }));
    for (int i = 0; i < 50; ++i)
        scheduler.schedule(scheduler.nextToken(), 0, [&] { ++late; });
    scheduler.cancelAll();
    release = true;
    std::atomic<bool> probeFired{false};
    // The probe is armed after cancelAll, so it shows that the scheduler still works, and by the
    // time it has run a surviving earlier callback would have had its turn.
    scheduler.schedule(scheduler.nextToken(), 0, [&] { probeFired = true; });
    EXPECT_TRUE(testsupport::waitFor([&] { return probeFired.load(); }));
    EXPECT_EQ(late.load(), 0);
}

TEST(DragGestureOwnerConcurrency, TapThreadReadsTheGateWhileTheMainQueuePublishesAndDeadlinesFire) {
    testsupport::TraceCapture trace;
    LiveDragQueues queues;
    const MachineID self("mac-a");
    auto scheduler = std::make_shared<DispatchDragDeadlineScheduler>(queues.factory);
    auto gate = std::make_shared<DragGestureTapGate>();
    auto transport = std::make_shared<RecordingDragTransport>(self);
    auto payload = std::make_shared<RecordingPayloadHost>(self);
    auto authority = std::make_shared<RecordingInputAuthority>();
    std::shared_ptr<DragGestureOwner> owner =
        DragGestureOwner::make({self, std::make_shared<CountingDragIDs>(), transport, payload,
                                std::make_shared<RecordingSeamCommitter>(), authority, authority, scheduler,
                                gate, std::make_shared<RecordingFeedbackPresenter>(),
                                [](const MachineID& m) { return m.raw; }, queues.factory.mainQueue()});
    queues.start();

    // The input tap: reads the gate as an Escape key-down would, until told to stop.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> torn{0};
    std::thread tap([&] {
        while (!stop.load()) {
            const DragGestureTapState s = gate->bits();
            // Every state published has all five bits equal: a mixed one was read half-written.
            const int set =
                s.gestureLive + s.hopPending + s.holdsGhost + s.controlsGesture + s.primaryButtonHeld;
            if (set != 0 && set != 5)
                ++torn;
            ++reads;
        }
    });

    constexpr int gestures = 40;
    const DragGestureTapState open{true, true, true, true, true};
    // Even rounds end open and odd rounds end closed, so the gate keeps flipping while the tap
    // reads it. With 40 rounds the last one, i = 39, leaves it closed.
    for (int i = 0; i < gestures; ++i) {
        queues.onMain([&, i] {
            // A fresh gesture ID for each round keeps a new deadline from replacing the one
            // before, so all 40 must fire.
            const DragSessionID g{7, uint64_t(i + 1)};
            owner->perform({E::TapGate{i % 2 ? open : DragGestureTapState::closed()},
                            E::ArmDeadline{g, DragGestureDeadline::hopPrepare, 200'000},
                            E::TapGate{i % 2 ? DragGestureTapState::closed() : open}});
        });
    }
    const auto deadlineTurns = [&] {
        size_t n = 0;
        for (const std::string& line : trace.messages(DragGestureOwner::traceCategory))
            n += line.rfind("deadline(hopPrepare)", 0) == 0;
        return n;
    };
    EXPECT_TRUE(testsupport::waitFor([&] { return deadlineTurns() == size_t(gestures); }));
    // Makes sure the tap thread really ran; with few reads, a torn count of zero would say little.
    EXPECT_TRUE(testsupport::waitFor([&] { return reads.load() > 1000; }));
    stop = true;
    tap.join();
    EXPECT_EQ(torn.load(), 0u);

    // The owner is used and released on its own main queue, so neither can overlap a deadline turn
    // still running there.
    queues.onMain([&] {
        owner->retireAllGestures();
        EXPECT_TRUE(owner->armedDeadlines().empty());
        owner.reset();
    });
    scheduler->cancelAll();
    EXPECT_EQ(gate->bits(), DragGestureTapState::closed());
}

}  // namespace
