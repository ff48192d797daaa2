/*
 * Tests the drag owner's small services on a clock and queues that move only when told to:
 * deadline timers, ID generation, the monotonic clock and the seam committer. Timers are armed
 * under a token and fire as the test advances time, so a deadline is checked to the exact tick.
 * IDs and clock readings pass through an access probe, which either allows or refuses them and
 * records what was asked for. The committer is tested with no driver behind it.
 */
#include <gtest/gtest.h>

#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/DragGestureOwner/DragSeamCommitting.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace {

using namespace ferrovel;

// A factory that remembers the queues it made, so a test can ask which queue a callback ran on.
class QueueNotingFactory final : public platform::DispatchQueueFactory {
public:
    std::shared_ptr<platform::ManualDispatchQueueFactory> inner =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000);
    // Holds queues from makeQueue in the order they were made; the main queue is not noted, so the
    // size tells how many queues the scheduler made for itself.
    std::vector<std::shared_ptr<platform::DispatchQueue>> made;

    std::shared_ptr<platform::DispatchQueue> makeQueue(const std::string& label) override {
        made.push_back(inner->makeQueue(label));
        return made.back();
    }
    std::shared_ptr<platform::DispatchQueue> mainQueue() override { return inner->mainQueue(); }
    bool isMainThread() const override { return inner->isMainThread(); }
    std::shared_ptr<platform::Clock> clock() override { return inner->clock(); }
};

TEST(DragDeadlineScheduler, FiresOnItsOwnQueueAndOnlyTheLatestArmingOfAToken) {
    QueueNotingFactory queues;
    DispatchDragDeadlineScheduler scheduler(queues);
    // The queue is made when the scheduler is constructed, before anything is armed.
    ASSERT_EQ(queues.made.size(), 1u);
    EXPECT_EQ(queues.made[0]->label(), "app.ferrovel.drag.deadline");

    std::vector<std::string> fired;
    bool onItsQueue = false;
    scheduler.schedule(7, 100, [&] { fired.push_back("first"); });
    // Arming token 7 again replaces the first timer. Had the first survived, it would have fired
    // at 100, well inside the advance to 299 below.
    scheduler.schedule(7, 300, [&] {
        fired.push_back("second");
        // Has to be asked inside the callback, as the queue is current only while it runs its
        // work.
        onItsQueue = queues.made[0]->isCurrent();
    });
    scheduler.cancel(99);  // unknown: nothing
    EXPECT_EQ(scheduler.armedCount(), 1u);
    queues.inner->advance(299);
    EXPECT_TRUE(fired.empty());
    // 299 + 1 reaches the second delay exactly, so a timer fires at its deadline and not a tick
    // later.
    queues.inner->advance(1);
    EXPECT_EQ(fired, std::vector<std::string>{"second"});
    EXPECT_TRUE(onItsQueue);
    EXPECT_EQ(scheduler.armedCount(), 0u) << "the fired timer removed its own entry";

    scheduler.schedule(8, 0, [&] { fired.push_back("now"); });
    queues.inner->runUntilIdle();
    EXPECT_EQ(fired.back(), "now") << "a zero delay fires as soon as the queue runs";
}

TEST(DragDeadlineScheduler, CancelAndCancelAllStopTimersAndTokensNeverRepeat) {
    platform::ManualDispatchQueueFactory queues;
    DispatchDragDeadlineScheduler scheduler(queues);
    std::vector<uint64_t> tokens;
    for (int i = 0; i < 4; ++i)
        tokens.push_back(scheduler.nextToken());
    // Tokens start at 1 and go up by one, so timers armed under different tokens do not replace
    // each other.
    EXPECT_EQ(tokens, (std::vector<uint64_t>{1, 2, 3, 4}));

    int fired = 0;
    for (const uint64_t token : tokens)
        scheduler.schedule(token, 50, [&] { ++fired; });
    scheduler.cancel(tokens[0]);
    scheduler.cancel(tokens[0]);  // twice is fine
    // Four armed less one cancelled; the second cancel of the same token takes nothing more away.
    EXPECT_EQ(scheduler.armedCount(), 3u);
    scheduler.cancelAll();
    EXPECT_EQ(scheduler.armedCount(), 0u);
    // Goes well past the delay of 50, so a timer that had survived either kind of cancel would
    // have fired by now.
    queues.advance(100);
    EXPECT_EQ(fired, 0);

    // The scheduler can be used again, and dropping it stops what it armed.
    auto dropped = std::make_unique<DispatchDragDeadlineScheduler>(queues);
    dropped->schedule(1, 10, [&] { ++fired; });
    scheduler.schedule(5, 10, [&] { ++fired; });
    // Destroying a scheduler has to stop its timers, since their callbacks may refer to things
    // that go away with its owner. Of the two timers due at 10, only the one in the surviving
    // scheduler fires.
    dropped.reset();
    queues.advance(10);
    EXPECT_EQ(fired, 1);
}

// The upper half of the high word is a fixed marker and the lower half a nonce drawn once per
// generator. The low word is a counter shared by sessions and hops, so a session and a hop from
// one generator never carry the same number.
TEST(DragIDs, SessionAndHopIDsCarryTheMarkerOverOneNonceAndARisingCounter) {
    const auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    SystemDragIDGenerator ids(probe);
    const DragSessionID first = ids.nextSessionID();
    const DragHopID hop = ids.nextHopID();
    const DragSessionID third = ids.nextSessionID();
    EXPECT_EQ(first.high >> 32, 0x4E445247u);
    EXPECT_EQ(hop.high, first.high);
    EXPECT_EQ(third.high, first.high);
    EXPECT_EQ(first.low, 1u);
    EXPECT_EQ(hop.low, 2u) << "one counter for sessions and hops";
    EXPECT_EQ(third.low, 3u);
    // Request IDs have a counter of their own: this is 1 although the shared one already stands at
    // 3.
    EXPECT_EQ(ids.nextRequestID().rawValue, 1u);
    EXPECT_EQ(ids.nextRequestID().rawValue, 2u);
    // The probe is asked for each session or hop ID, three times here, even though the nonce is
    // the same throughout.
    EXPECT_EQ(probe->entries(),
              (std::vector<DragHostAccessProbe::Boundary>(3, DragHostAccessProbe::Boundary::entropy)))
        << "request IDs ask for no entropy";

    // A second generator (another run) draws its own nonce; its high word still has the marker.
    SystemDragIDGenerator other(probe);
    // Only the marker is compared, because two random nonces could in principle be equal.
    EXPECT_EQ(other.nextSessionID().high >> 32, 0x4E445247u);
}

// A refusal is not an error to the caller: it gets usable values, which are zero or unmarked.
TEST(DragIDs, RefusedProbeGivesZeroTimeAndUnmarkedIDsWithoutMovingTheCounter) {
    const auto deny = DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord);
    SystemDragIDGenerator ids(deny);
    // With entropy refused the high word is 0, without marker or nonce. The session and the hop
    // both get 1, which shows that the counter did not move between them, so these IDs are not
    // unique.
    EXPECT_EQ(ids.nextSessionID(), (DragSessionID{0, 1}));
    EXPECT_EQ(ids.nextHopID(), (DragHopID{0, 1}));
    EXPECT_EQ(ids.nextRequestID().rawValue, 1u);

    const auto clock = std::make_shared<platform::ManualClock>(5'000);
    // Zero comes from the refusal, as the clock behind it stands at 5'000.
    EXPECT_EQ(SystemMonotonicDragClock(deny, clock).nowNanos(), 0u);
    const auto allow = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    SystemMonotonicDragClock live(allow, clock);
    EXPECT_EQ(live.nowNanos(), 5'000u);
    clock->advance(25);
    EXPECT_EQ(live.nowNanos(), 5'025u);
    EXPECT_EQ(allow->entries().back(), DragHostAccessProbe::Boundary::clock);
}

// A missing driver is an ordinary state: commit and rollback return false, the peer's drag note is
// dropped, and there is no cursor.
TEST(EdgeDriverSeamCommitter, WithoutADriverItRefusesAndKnowsNothing) {
    int asked = 0;
    // Counts how often the driver is looked up. A committer that kept the first answer would miss
    // a driver that appears later or hold on to one that is gone.
    EdgeDriverSeamCommitter committer([&] {
        ++asked;
        return std::shared_ptr<EdgeCrossingDriver>();
    });
    EXPECT_FALSE(committer.commitSeam(1));
    EXPECT_FALSE(committer.rollbackSeam(1));
    committer.notePeerTransferableDrag(MachineID("mac-b"), 3, true);
    EXPECT_EQ(committer.localCursor(MachineID("mac-b")), std::nullopt);
    EXPECT_EQ(asked, 4) << "the driver is asked for afresh on every call";
    // An expired or empty weak reference behaves like a lookup that finds no driver.
    EXPECT_FALSE(EdgeDriverSeamCommitter::overWeak({})->commitSeam(2));
}

}  // namespace
