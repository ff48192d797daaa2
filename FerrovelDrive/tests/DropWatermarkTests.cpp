/*
 * Exercises a count of durable bytes that readers can wait on, and the record of which byte ranges
 * of a file were read. Bytes are added with recordAccepted, the transfer ends through markComplete
 * or markFailed, and waits end on progress, on that end or on a time limit. Limits run on a
 * manually driven queue, so no time passes for them until a test calls advance. Where a wait
 * blocks on another thread, the test first waits for the registration hook and then moves the
 * clock, since an advance made earlier would not count towards that wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "FerrovelDrive/Volume/DropWatermark.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Condition.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using State = DropTransferState;

namespace {

using ferrovel::nanoseconds::ms;

// The member order matters: timers is initialised from dispatch, so dispatch has to be declared
// first. Watermarks from one fixture share its queue, and a single advance moves the limits of
// them all.
struct WatermarkFixture {
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<platform::DispatchQueue> timers = dispatch.makeQueue("app.ferrovel.drop-watermark");
    std::shared_ptr<DropWatermark> make(uint64_t total) { return DropWatermark::make(total, timers); }
};

// A reader blocked in awaitDurable on a thread of its own; the test moves the clock.
struct BlockedReader {
    std::atomic<bool> armed{false};
    std::atomic<bool> returned{false};
    std::thread thread;
    // The hook goes in before the thread starts, otherwise the registration could pass unseen. The
    // thread holds its own reference to the watermark, while the hook holds a plain pointer to
    // this reader: start no further wait on the same watermark once the reader is gone.
    BlockedReader(const std::shared_ptr<DropWatermark>& watermark, uint64_t beyond, uint64_t within) {
        watermark->setRegistrationHookForTesting([this] { armed = true; });
        thread = std::thread([this, watermark, beyond, within] {
            watermark->awaitDurable(beyond, within);
            returned = true;
        });
        // Returns to the test once the waiter is registered, so that a following advance counts
        // against its limit.
        EXPECT_TRUE(testsupport::waitFor([this] { return armed.load(); }));
    }
    // Destroying a std::thread that is still joinable ends the process. A test may have joined
    // already, hence the check.
    ~BlockedReader() {
        if (thread.joinable())
            thread.join();
    }
};

}  // namespace

TEST(DropWatermark, CountsAndStates) {
    WatermarkFixture f;
    auto empty = f.make(0);
    // With a total of 0 the five bytes are clamped away, and the empty transfer already has its
    // full count, so markComplete below gives complete and not failed.
    EXPECT_EQ(empty->recordAccepted(5), 0u);
    empty->markComplete();
    EXPECT_EQ(empty->snapshot(), (DropWatermarkSnapshot{0, 0, State::complete}));

    auto w = f.make(100);
    EXPECT_EQ(w->recordAccepted(60), 60u);
    EXPECT_EQ(w->recordAccepted(0), 60u);
    EXPECT_EQ(w->recordAccepted(-4), 60u);
    // 60 + 60 would be 120, but the count stops at the total of 100. Counts after that, however
    // large, leave it there, just as zero and negative counts left it at 60.
    EXPECT_EQ(w->recordAccepted(60), 100u);
    EXPECT_EQ(w->recordAccepted(1), 100u);
    EXPECT_EQ(w->recordAccepted(INT64_MAX), 100u);

    struct Case {
        const char* what;
        int64_t accepted;
        bool complete, failed, failedAgain;
        State expected;
    };
    // markComplete judges by the count: at 40 of 100 it gives failed, at 100 of 100 complete. A
    // later markFailed still turns complete into failed.
    const Case cases[] = {
        {"complete short fails", 40, true, false, false, State::failed},
        {"complete in full", 100, true, false, false, State::complete},
        {"failed after complete", 100, true, true, false, State::failed},
        {"failed twice", 30, false, true, true, State::failed},
        {"still streaming", 30, false, false, false, State::streaming},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = f.make(100);
        m->recordAccepted(c.accepted);
        if (c.complete)
            m->markComplete();
        if (c.failed)
            m->markFailed();
        if (c.failedAgain)
            m->markFailed();
        EXPECT_EQ(m->snapshot().state, c.expected);
        // Bytes count while the transfer is streaming and no longer: 30 streaming becomes 40,
        // whereas the transfer completed short at 40 stays at 40.
        EXPECT_EQ(m->recordAccepted(10), c.expected == State::streaming ? uint64_t(c.accepted + 10)
                                                                        : uint64_t(c.accepted));
    }
    // Nothing leaves failed, not even markComplete.
    auto failed = f.make(10);
    failed->markFailed();
    failed->markComplete();
    EXPECT_EQ(failed->snapshot().state, State::failed);
}

TEST(DropWatermark, WaitReturnsAtOnceWhenReadableOrEnded) {
    WatermarkFixture f;
    auto w = f.make(100);
    w->recordAccepted(40);
    // Forty durable bytes are offsets 0 to 39, so offset 39 is readable and there is nothing to
    // wait for.
    w->awaitDurable(39, 60'000 * ms);  // would block for a minute of virtual time otherwise
    EXPECT_EQ(w->pendingWaiterCount(), 0u);
    auto done = f.make(100);
    done->markFailed();
    // Nothing was accepted and the offset lies past the total, so the ended state alone can
    // release this wait.
    done->awaitDurable(1000, 60'000 * ms);
    EXPECT_EQ(done->pendingWaiterCount(), 0u);
}

// Brings a reader to the edge in both respects, durable at exactly 50 while it waits for more than
// 50, and 99 ms gone of its 100. Each case then supplies one reason to wake.
TEST(DropWatermark, WaiterAtFiftyWokenOnlyPastIt) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; what they act on
        // arrives as arguments.
        void (*wake)(DropWatermark&, platform::ManualDispatchQueueFactory&);
        uint64_t durableAfter;
        State stateAfter;
    };
    // Completion at 50 of 100 is short and therefore ends as failed. Reaching the limit changes
    // neither count nor state: the reader is let go and the transfer streams on.
    const Case cases[] = {
        {"durable past 50", [](DropWatermark& w, auto&) { w.recordAccepted(1); }, 51, State::streaming},
        {"completion", [](DropWatermark& w, auto&) { w.markComplete(); }, 50, State::failed},
        {"failure", [](DropWatermark& w, auto&) { w.markFailed(); }, 50, State::failed},
        {"its limit", [](DropWatermark&, platform::ManualDispatchQueueFactory& d) { d.advance(100 * ms); }, 50,
         State::streaming},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatermarkFixture f;
        auto w = f.make(100);
        w->recordAccepted(40);
        BlockedReader reader(w, 50, 100 * ms);
        w->recordAccepted(10);  // durable 50: not beyond 50
        f.dispatch.advance(99 * ms);
        // The clock is virtual but the reader is a real thread, so it gets 50 ms of real time in
        // which a wrong wake-up would show.
        EXPECT_FALSE(testsupport::waitFor([&] { return reader.returned.load(); }, std::chrono::milliseconds(50)));
        c.wake(*w, f.dispatch);
        EXPECT_TRUE(testsupport::waitFor([&] { return reader.returned.load(); }));
        // After this join the reader has left awaitDurable, so the waiter count below is final.
        // The destructor then finds nothing left to join.
        reader.thread.join();
        EXPECT_EQ(w->snapshot().durable, c.durableAfter);
        EXPECT_EQ(w->snapshot().state, c.stateAfter);
        EXPECT_EQ(w->pendingWaiterCount(), 0u);
    }
}

TEST(DropWatermark, WakeBetweenRegistrationAndSuspensionIsNotLost) {
    // Each wake lands after the waiter is registered and before it suspends; the wait must return at
    // once. The limit's own timer firing in that gap is the case only the signalled flag catches.
    struct Case {
        const char* what;
        void (*wake)(DropWatermark&, platform::ManualDispatchQueueFactory&);
    };
    const Case cases[] = {
        {"its limit", [](DropWatermark&, platform::ManualDispatchQueueFactory& d) { d.advance(10 * ms); }},
        {"durable past it", [](DropWatermark& w, auto&) { w.recordAccepted(20); }},
        {"failure", [](DropWatermark& w, auto&) { w.markFailed(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatermarkFixture f;
        auto w = f.make(100);
        // The hook is stored in the watermark. A shared_ptr captured there would make the
        // watermark keep itself alive, so the hook gets a raw pointer.
        DropWatermark* raw = w.get();
        // Runs inside awaitDurable on this same thread, which puts the wake exactly between
        // registration and suspension without any race between threads.
        w->setRegistrationHookForTesting([&, raw] { c.wake(*raw, f.dispatch); });
        w->awaitDurable(10, 10 * ms);  // on the test's thread: a lost wake would hang here
        EXPECT_EQ(w->pendingWaiterCount(), 0u);
        // Cleared before the loop variables it refers to go out of scope.
        w->setRegistrationHookForTesting(nullptr);
    }
}

// awaitSettlement waits in intervals: one that sees no bytes ends it as stalled with the count so
// far, one that sees bytes leads to another, and the end of the transfer settles it. The hook
// fires once for each interval, which lets the test follow the rounds by counting.
TEST(DropWatermark, SettlementOutcomes) {
    WatermarkFixture f;
    auto complete = f.make(10);
    complete->recordAccepted(10);
    complete->markComplete();
    EXPECT_EQ(complete->awaitSettlement(1000 * ms), DropStallOutcome::settled(State::complete));

    // No bytes during one interval: stalled at the unchanged count.
    auto idle = f.make(100);
    idle->recordAccepted(7);
    std::optional<DropStallOutcome> outcome;
    std::atomic<int> registered{0};
    idle->setRegistrationHookForTesting([&] { ++registered; });
    std::thread watcher([&] { outcome = idle->awaitSettlement(100 * ms); });
    // The clock may move only after the watcher has registered. Advanced earlier, the 100 ms would
    // be spent before the interval began and the watcher would go on waiting.
    ASSERT_TRUE(testsupport::waitFor([&] { return registered.load() == 1; }));
    f.dispatch.advance(100 * ms);
    // outcome is a plain optional written by the watcher; joining makes it visible here and free
    // of a data race.
    watcher.join();
    EXPECT_EQ(outcome, DropStallOutcome::stalled(7));

    // Steady progress: each interval sees bytes, so the wait goes on until the transfer ends.
    auto steady = f.make(30);
    // Both variables can be reused because the first watcher has been joined and nothing else
    // writes them.
    registered = 0;
    outcome.reset();
    steady->setRegistrationHookForTesting([&] { ++registered; });
    std::thread patient([&] { outcome = steady->awaitSettlement(100 * ms); });
    // Each round spends 60 ms of the 100 ms interval and then adds 10 bytes, which starts a new
    // interval. With the advance after the loop that makes 240 ms in all, yet no 100 ms pass
    // without a byte.
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(testsupport::waitFor([&] { return registered.load() == round; }));
        f.dispatch.advance(60 * ms);
        steady->recordAccepted(10);
    }
    // A full count does not settle the transfer: at 30 of 30 the wait registers a fourth time and
    // goes on until markComplete.
    ASSERT_TRUE(testsupport::waitFor([&] { return registered.load() == 4; }));
    f.dispatch.advance(60 * ms);
    steady->markComplete();
    patient.join();
    EXPECT_EQ(outcome, DropStallOutcome::settled(State::complete));
}

TEST(DropWatermark, StallBoundArmingAndDisarming) {
    WatermarkFixture f;
    // Disarmed before the interval: never called, and disarm returns without the interval passing.
    auto w = f.make(100);
    std::atomic<int> first{0}, second{0};
    std::atomic<int> registered{0};
    w->setRegistrationHookForTesting([&] { ++registered; });
    w->armStallBound(100 * ms, [&] { ++first; });
    ASSERT_TRUE(testsupport::waitFor([&] { return registered.load() == 1; }));
    w->disarmStallBound();
    // Twice the interval passes, so a watch that had survived the disarm would have reported by
    // now.
    f.dispatch.advance(200 * ms);
    EXPECT_EQ(first.load(), 0);
    w->disarmStallBound();  // again: nothing

    // Armed twice: only the second watch reports.
    registered = 0;
    w->armStallBound(100 * ms, [&] { ++first; });
    ASSERT_TRUE(testsupport::waitFor([&] { return registered.load() == 1; }));
    // Arming replaces the earlier watch. The second registration must be seen before the clock
    // moves, or the new interval would not yet be running.
    w->armStallBound(100 * ms, [&] { ++second; });
    ASSERT_TRUE(testsupport::waitFor([&] { return registered.load() == 2; }));
    f.dispatch.advance(100 * ms);
    ASSERT_TRUE(testsupport::waitFor([&] { return second.load() == 1; }));
    w->disarmStallBound();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);

    // A settled transfer never reports a stall; the watermark's end joins a watch still waiting.
    auto settled = f.make(5);
    std::atomic<int> calls{0};
    settled->recordAccepted(5);
    settled->markComplete();
    settled->armStallBound(100 * ms, [&] { ++calls; });
    settled->disarmStallBound();
    auto dropped = f.make(5);
    dropped->armStallBound(100 * ms, [&] { ++calls; });
    // This drops the last reference while the watch is pending. The clock stands still, so the
    // watermark has to end the watch itself and cannot wait for the interval to run out.
    dropped.reset();
    EXPECT_EQ(calls.load(), 0);
}

// The watch runs on the timers alone: each interval starts when progress is seen, a whole interval
// without a byte reports once, and a transfer that ends leaves nothing of the watch registered.
TEST(DropWatermark, TheStallWatchCountsEachIntervalFromTheLastProgressAndLeavesWithTheEnd) {
    WatermarkFixture f;
    auto w = f.make(100);
    std::atomic<int> stalls{0};
    w->armStallBound(100 * ms, [&] { ++stalls; });
    for (int round = 0; round < 3; ++round) {
        f.dispatch.advance(60 * ms);
        w->recordAccepted(10);
    }
    // The bytes came at 60, 120 and 180 ms, so the running interval ends at 280. This advance
    // reaches 279, the next one 280.
    f.dispatch.advance(99 * ms);
    EXPECT_EQ(stalls.load(), 0) << "the interval restarted at the last byte";
    f.dispatch.advance(1 * ms);
    EXPECT_EQ(stalls.load(), 1);
    f.dispatch.advance(500 * ms);
    EXPECT_EQ(stalls.load(), 1) << "a stall is reported once";
    w->disarmStallBound();

    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "completed" : "failed");
        auto ending = f.make(10);
        std::atomic<int> calls{0};
        ending->armStallBound(100 * ms, [&] { ++calls; });
        // The watch is registered by the time armStallBound returns, which is why this test moves
        // the clock without waiting for a hook.
        EXPECT_EQ(ending->pendingWaiterCount(), 1u);
        // Ten of ten makes markComplete succeed; four leaves the transfer unfinished for
        // markFailed.
        ending->recordAccepted(complete ? 10 : 4);
        if (complete)
            ending->markComplete();
        else
            ending->markFailed();
        EXPECT_EQ(ending->pendingWaiterCount(), 0u) << "the watch left without a disarm";
        f.dispatch.advance(200 * ms);
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST(DropWatermark, ItsLastOwnerMayLetGoInTheStallCallback) {
    // The owner of a stalled drop fails it from the callback and lets go of the watermark there: the
    // watch thread cannot join itself, and the process must not end for it.
    WatermarkFixture f;
    // The watermark sits in a shared box that the callback also holds. Since the watermark holds
    // the callback, the three form a ring, which holder->reset() in the callback breaks.
    auto holder = std::make_shared<std::shared_ptr<DropWatermark>>(f.make(10));
    std::atomic<int> registered{0};
    std::atomic<bool> called{false};
    (*holder)->setRegistrationHookForTesting([&] { ++registered; });
    (*holder)->armStallBound(100 * ms, [holder, &called] {
        (*holder)->markFailed();
        holder->reset();
        called = true;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return registered.load() == 1; }));
    // Taken while the box still has the watermark: the next line gives up the test's own hold on
    // the box and leaves the callback's as the last one.
    const std::weak_ptr<DropWatermark> weak = *holder;
    holder.reset();
    f.dispatch.advance(100 * ms);
    ASSERT_TRUE(testsupport::waitFor([&] { return called.load(); }));
    // Polled, because the callback sets called while it is still running and the watermark may go
    // a moment later.
    EXPECT_TRUE(testsupport::waitFor([&] { return weak.expired(); }));
}

// Ranges are kept as start and end, the end excluded, in rising order and merged where they touch
// or overlap.
TEST(DropReadCoverage, MergesAndTruncates) {
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Record {
        uint64_t offset;
        int64_t count;
    };
    struct Case {
        const char* what;
        std::vector<Record> records;
        Ranges expected;
    };
    // In the bridge, offset 5 with count 20 spans 5 to 25 and so joins 0-10 and 20-30 into 0-30.
    // In the last case the end would wrap round to 2, below its start, and the record is dropped.
    const Case cases[] = {
        {"touching ranges merge", {{0, 10}, {10, 10}}, {{0, 20}}},
        {"a gap keeps two", {{0, 10}, {20, 10}}, {{0, 10}, {20, 30}}},
        {"a bridge merges all", {{0, 10}, {20, 10}, {5, 20}}, {{0, 30}}},
        {"out of order", {{20, 5}, {0, 5}, {10, 5}}, {{0, 5}, {10, 15}, {20, 25}}},
        {"inside an existing range", {{0, 30}, {5, 5}}, {{0, 30}}},
        {"spanning several", {{10, 2}, {20, 2}, {30, 2}, {0, 100}}, {{0, 100}}},
        {"non-positive counts ignored", {{0, 0}, {5, -3}}, {}},
        {"overflowing end ignored", {{UINT64_MAX - 2, 5}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DropReadCoverage coverage;
        for (const auto& r : c.records)
            coverage.record(r.offset, r.count);
        EXPECT_EQ(coverage.ranges(), c.expected);
        EXPECT_FALSE(coverage.isTruncated());
    }

    DropReadCoverage many;
    // The ranges 0-5, 10-15 and so on up to 640-645 leave gaps and cannot merge. The 65th finds
    // the list full and is left out, so the last one kept starts at 630, and isTruncated tells
    // that something is missing.
    for (uint64_t i = 0; i < 65; ++i)
        many.record(i * 10, 5);
    EXPECT_EQ(many.rangeCount(), DropReadCoverage::maximumRanges);
    EXPECT_TRUE(many.isTruncated());
    EXPECT_EQ(many.ranges().back(), (std::pair<uint64_t, uint64_t>{630, 635}));

    DropReadCoverage whole;
    // With nothing recorded even a length of 0 is not covered.
    EXPECT_FALSE(whole.covers(0));
    whole.record(0, 30);
    EXPECT_TRUE(whole.covers(30));
    EXPECT_FALSE(whole.covers(31));
    DropReadCoverage shifted;
    shifted.record(1, 30);
    // covers(n) asks for the bytes from 0 up to n. Thirty bytes starting at offset 1 are enough in
    // number but miss byte 0.
    EXPECT_FALSE(shifted.covers(30));
}
