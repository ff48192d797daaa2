/*
 * Runs a CrossedDropProgressCenter against hand-set transfer rows and a clock that moves only when
 * a test says so, and checks what it publishes, which drop end it decides and whom it tells.
 * CenterRig wires the center to a ManualQueue, a FakeSource and a RecordingNotifier, and counts
 * the callbacks. A test sets the source's rows, binds the source, then lets the center look again
 * through refresh(), an advanced clock or a gesture end. Queued or delayed work runs inside
 * ManualQueue::advance(), so results that depend on it show up after that call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressCenter.h"
#include "FerrovelApp/Transfers/TransferNotifier.h"

using namespace ferrovel;
using S = DropTransferState;
using Kind = CrossedDropEnd::Reason::Kind;

namespace {

// Hands out a copy of rows, so a test changes what the center sees next by assigning to rows.
// cancel() leaves the rows as they are.
struct FakeSource final : CrossedDropProgressReporting {
    std::vector<CrossedDropProgress> rows;
    int cancels = 0;
    std::vector<CrossedDropProgress> progressSnapshot() override { return rows; }
    void cancel() override { ++cancels; }
};

// Flattens a failure to "name count" and a notice to "key: sentence", so that whole vectors can be
// compared. Calls to the empty overrides leave no trace.
struct RecordingNotifier final : TransferNotifier {
    std::vector<std::string> failed;
    void notifyReceived(const std::string&, int64_t) override {}
    void notifyDropFailed(const std::string& name, int64_t count) override {
        failed.push_back(name + " " + std::to_string(count));
    }
    void notifyStillArriving(const std::string&) override {}
    std::vector<std::string> notices;
    void notifyDragNotice(const std::string& sentence, const std::string& key) override {
        notices.push_back(key + ": " + sentence);
    }
    void requestAuthorizationIfEnabled() override {}
};

// Work queued on a manual clock; run() drains what is due now, advance() moves the clock.
struct ManualQueue {
    struct Item {
        double due;
        std::function<void()> work;
    };
    double now = 0;
    std::vector<Item> items;
    int ticksArmed = 0;
    void add(double seconds, std::function<void()> work) {
        if (seconds > 0)
            ++ticksArmed;
        items.push_back({now + seconds, std::move(work)});
    }
    // Moves the clock in one jump and then drains. Work that re-arms itself with a delay is timed
    // from the new now, so advance(1) runs a 0.1 second poll once, not ten times. Due items run in
    // the order they were added, not by due time. Zero-delay work added meanwhile runs in the same
    // call, so work that kept requeuing itself with no delay would never let this return.
    void advance(double seconds = 0) {
        now += seconds;
        for (bool ran = true; ran;) {
            ran = false;
            for (size_t i = 0; i < items.size(); ++i) {
                // The tolerance lets an item run when its due time and now were reached by
                // different sums and differ by rounding.
                if (items[i].due <= now + 1e-9) {
                    // The work is moved out and its item erased before the call, because work()
                    // may add items and reallocate the vector. The scan then starts over, since
                    // the old index no longer means anything.
                    auto work = std::move(items[i].work);
                    items.erase(items.begin() + static_cast<long>(i));
                    work();
                    ran = true;
                    break;
                }
            }
        }
    }
};

// A complete row stands at 10 of 10, other states at 4 of 10. The id follows from the name, so two
// rows built alike compare equal, which the unchanged-rows check relies on.
CrossedDropProgress crossedRow(const std::string& name, S state) {
    return CrossedDropProgress{"id-" + name, name, state == S::complete ? 10u : 4u, 10u, state};
}

// The callbacks capture this, so a rig must stay where it was built. notifier is declared ahead of
// center because center's initializer reads it.
struct CenterRig {
    ManualQueue queue;
    // Read through a callback whenever the center asks, so a test may set it after the rig is
    // built.
    bool notchShowsFailures = false;
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::vector<CrossedDropEnd> ends;
    int snapshots = 0;
    int landed = 0;
    int leftWithoutLanding = 0;
    std::shared_ptr<CrossedDropProgressCenter> center = CrossedDropProgressCenter::make(
        [this](double seconds, std::function<void()> work) { queue.add(seconds, std::move(work)); },
        [this] { return notchShowsFailures; }, notifier);

    CenterRig() {
        center->onSnapshot = [this](const std::vector<CrossedDropProgress>&) { ++snapshots; };
        center->onEnded = [this](const CrossedDropEnd& end) { ends.push_back(end); };
        center->onDropLanded = [this] { ++landed; };
        center->onGhostLeftWithoutLanding = [this] { ++leftWithoutLanding; };
    }
    // Drains the queue after the gesture end, so zero-delay work it leads to has run by the time
    // this returns.
    void ended(bool abandoned, std::vector<std::string> names = {}) {
        center->gestureEnded(abandoned, std::move(names));
        queue.advance();
    }
};

}  // namespace

TEST(CrossedDropProgressCenter, PollsWhileStreamingAndStopsWithoutAnEndWhenAllComplete) {
    CenterRig rig;
    rig.source->rows = {crossedRow("a.png", S::streaming), crossedRow("b.png", S::streaming)};
    rig.center->bind(rig.source);
    EXPECT_TRUE(rig.center->polling());
    EXPECT_EQ(rig.snapshots, 1);
    rig.queue.advance(0.1);
    EXPECT_EQ(rig.snapshots, 1);  // unchanged rows are not published again
    rig.source->rows = {crossedRow("a.png", S::complete), crossedRow("b.png", S::complete)};
    rig.queue.advance(0.1);
    EXPECT_FALSE(rig.center->polling());
    EXPECT_EQ(rig.snapshots, 2);
    EXPECT_EQ(rig.center->published(), rig.source->rows);
    rig.queue.advance(1);
    // bind() armed the first tick and the first poll the second; the poll that found both rows
    // complete armed none, so a further second changes nothing.
    EXPECT_EQ(rig.queue.ticksArmed, 2);
    EXPECT_TRUE(rig.ends.empty());

    // A refresh while a poll is armed arms no second one.
    rig.source->rows = {crossedRow("c.png", S::streaming)};
    rig.center->refresh();
    rig.center->refresh();
    EXPECT_EQ(rig.queue.items.size(), 1u);
}

// Each case binds an empty source, sets the rows and notes, refreshes, and then ends the gesture
// if the case asks for it. The reported name differs by path: rows that all failed on refresh give
// the first row, b.png of {b, a}, while a gesture end gives the alphabetically first, a.png, for
// {b, a} and {a, b} alike.
TEST(CrossedDropProgressCenter, DecidesEachEndOnce) {
    struct Case {
        const char* name;
        std::vector<CrossedDropProgress> rows;
        bool cancelledByUser;
        bool carriedBack;
        std::optional<bool> abandoned;  // a gesture end, when given
        std::vector<std::string> names;
        std::optional<CrossedDropEnd::Reason> reason;
        std::string endName;
        int64_t count;
    };
    const std::vector<Case> cases = {
        {"all failed",
         {crossedRow("b.png", S::failed), crossedRow("a.png", S::failed)},
         false,
         false,
         std::nullopt,
         {},
         CrossedDropEnd::Reason::transferFailed(),
         "b.png",
         2},
        {"all failed after the user cancelled",
         {crossedRow("a.png", S::failed)},
         true,
         false,
         std::nullopt,
         {},
         CrossedDropEnd::Reason::cancelledByUser(),
         "a.png",
         1},
        {"abandoned after a carry-back",
         {crossedRow("a.png", S::streaming)},
         false,
         true,
         true,
         {},
         std::nullopt,
         "",
         0},
        {"abandoned with every row complete",
         {crossedRow("b.png", S::complete), crossedRow("a.png", S::complete)},
         false,
         false,
         true,
         {},
         CrossedDropEnd::Reason::nothingAccepted(),
         "a.png",
         2},
        {"abandoned with one row streaming",
         {crossedRow("a.png", S::complete), crossedRow("b.png", S::streaming)},
         false,
         false,
         true,
         {},
         CrossedDropEnd::Reason::transferFailed(),
         "a.png",
         2},
        {"abandoned with no rows but names",
         {},
         false,
         false,
         true,
         {"b.png", "a.png"},
         CrossedDropEnd::Reason::transferFailed(),
         "a.png",
         2},
        {"abandoned with nothing at all", {}, false, false, true, {}, std::nullopt, "", 0},
        {"cancelled without the user",
         {crossedRow("a.png", S::streaming)},
         false,
         false,
         false,
         {},
         std::nullopt,
         "",
         0},
        {"cancelled by the user",
         {crossedRow("a.png", S::streaming)},
         true,
         false,
         false,
         {"b.png", "a.png"},
         CrossedDropEnd::Reason::cancelledByUser(),
         "a.png",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CenterRig rig;
        rig.center->bind(rig.source);
        rig.source->rows = c.rows;
        // The notes go in ahead of refresh() because a refresh that finds all rows failed decides
        // the end right there; a cancel noted later could not turn transferFailed into
        // cancelledByUser.
        if (c.cancelledByUser)
            rig.center->noteCancelledByUser();
        if (c.carriedBack)
            rig.center->noteCarriedBack();
        rig.center->refresh();
        if (c.abandoned)
            rig.ended(*c.abandoned, c.names);
        if (!c.reason) {
            EXPECT_TRUE(rig.ends.empty());
            continue;
        }
        ASSERT_EQ(rig.ends.size(), 1u);
        EXPECT_EQ(rig.ends[0], (CrossedDropEnd{*c.reason, c.endName, c.count, std::nullopt}));
        // A second end for the same drop is ignored.
        rig.ended(true, {"z.png"});
        EXPECT_EQ(rig.ends.size(), 1u);
    }
}

TEST(CrossedDropProgressCenter, ANewBindReportsAgain) {
    CenterRig rig;
    rig.source->rows = {crossedRow("a.png", S::failed)};
    rig.center->bind(rig.source);
    rig.ended(true);
    ASSERT_EQ(rig.ends.size(), 1u);
    auto next = std::make_shared<FakeSource>();
    next->rows = {crossedRow("c.png", S::complete)};
    rig.center->bind(next);
    rig.ended(true);
    // The new bind clears the decided state. A complete row alone ends nothing, so this end comes
    // from the abandoned gesture.
    ASSERT_EQ(rig.ends.size(), 2u);
    EXPECT_EQ(rig.ends[1].reason, CrossedDropEnd::Reason::nothingAccepted());

    // A source that is gone publishes nothing, and ends nothing.
    next.reset();
    rig.center->bind(rig.source);
    // This frees the source only if the center holds it weakly; refresh() must then drop the a.png
    // row that the bind published.
    rig.source.reset();
    rig.center->refresh();
    EXPECT_TRUE(rig.center->published().empty());
}

TEST(CrossedDropProgressCenter, NotifiesOnlyWhileTheNotchHidesFailures) {
    for (const bool notchShows : {false, true}) {
        SCOPED_TRACE(notchShows);
        CenterRig rig;
        rig.notchShowsFailures = notchShows;
        rig.source->rows = {crossedRow("a.png", S::failed), crossedRow("b.png", S::failed)};
        rig.center->bind(rig.source);
        // The end reaches onEnded in both passes; the flag decides only whether the notifier is
        // called too.
        EXPECT_EQ(rig.ends.size(), 1u);
        EXPECT_EQ(rig.notifier->failed, notchShows ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"a.png 2"});
        // A user's cancel reaches the notch but never notifies.
        auto cancelled = std::make_shared<FakeSource>();
        cancelled->rows = {crossedRow("c.png", S::streaming)};
        rig.center->bind(cancelled);
        rig.center->noteCancelledByUser();
        rig.center->cancelSource();
        EXPECT_EQ(cancelled->cancels, 1);
        rig.ended(false);
        EXPECT_EQ(rig.ends.size(), 2u);
        EXPECT_EQ(rig.notifier->failed.size(), notchShows ? 0u : 1u);
    }
}

// A file the drop target did not get is shown and notified with its sentence at once; the drop's own
// end is still decided and reported afterwards.
TEST(CrossedDropProgressCenter, AFileNotDeliveredIsShownAndNotifiedBesideTheDropsEnd) {
    CenterRig rig;
    // With this flag set, transfer failures are kept from the notifier, yet the notice below still
    // has to reach it.
    rig.notchShowsFailures = true;
    rig.source->rows = {crossedRow("big.bin", S::streaming)};
    rig.center->bind(rig.source);
    rig.center->noteFileNotDelivered("big.bin did not reach where it was dropped.");
    ASSERT_EQ(rig.ends.size(), 1u);
    EXPECT_EQ(rig.ends[0].reason, CrossedDropEnd::Reason::notice("big.bin did not reach where it was dropped."));
    EXPECT_EQ(rig.notifier->notices, std::vector<std::string>{"drag: big.bin did not reach where it was dropped."});
    rig.source->rows = {crossedRow("big.bin", S::failed)};
    // The refresh decides the end from the failed row; the abandoned gesture after it must not add
    // a third entry.
    rig.center->refresh();
    rig.ended(true);
    ASSERT_EQ(rig.ends.size(), 2u);
    EXPECT_EQ(rig.ends[1].reason, CrossedDropEnd::Reason::transferFailed());
}

TEST(CrossedDropProgressCenter, ReleaseGateTellsAGhostThatLeftWithoutLanding) {
    {
        SCOPED_TRACE("announced, never landed: called when hosting stops");
        CenterRig rig;
        rig.center->setHostsLocalGhost(true);
        rig.center->noteArrived();
        rig.center->setHostsLocalGhost(false);
        EXPECT_EQ(rig.leftWithoutLanding, 1);
    }
    {
        SCOPED_TRACE("announced and landed: not called");
        CenterRig rig;
        rig.center->setHostsLocalGhost(true);
        rig.center->noteArrived();
        rig.center->noteDropLanded();
        rig.center->noteDropLanded();
        EXPECT_EQ(rig.landed, 1);
        rig.center->setHostsLocalGhost(false);
        EXPECT_EQ(rig.leftWithoutLanding, 0);
    }
    {
        SCOPED_TRACE("a new ghost after a landed drop that was never announced: called");
        CenterRig rig;
        rig.center->setHostsLocalGhost(true);
        rig.center->noteDropLanded();
        // The landing was not announced by noteArrived(), so it does not settle this ghost: by the
        // time the next one is hosted, its leaving must have been reported once. Hosting again
        // also clears the landed flag.
        rig.center->setHostsLocalGhost(false);
        rig.center->setHostsLocalGhost(true);
        EXPECT_EQ(rig.leftWithoutLanding, 1);
        EXPECT_FALSE(rig.center->release().landed);
    }
    {
        SCOPED_TRACE("a new ghost after an announced landed drop: not called");
        CenterRig rig;
        rig.center->setHostsLocalGhost(true);
        rig.center->noteArrived();
        rig.center->noteDropLanded();
        rig.center->setHostsLocalGhost(false);
        rig.center->setHostsLocalGhost(true);
        EXPECT_EQ(rig.leftWithoutLanding, 0);
    }
    {
        SCOPED_TRACE("a landing without a hosted ghost is not one");
        CenterRig rig;
        rig.center->noteDropLanded();
        EXPECT_EQ(rig.landed, 0);
        EXPECT_FALSE(rig.center->release().landed);
    }
}

TEST(CrossedDropProgressCenter, CoordinatorCallsAreTakenToTheMainQueue) {
    CenterRig rig;
    rig.center->bind(rig.source);
    rig.source->rows = {crossedRow("a.png", S::complete)};
    rig.center->activityChanged();
    EXPECT_EQ(rig.snapshots, 0);  // nothing happens before the main queue runs it
    std::weak_ptr<CrossedDropProgressCenter> weak = rig.center;
    rig.queue.advance();
    EXPECT_EQ(rig.snapshots, 1);
    rig.center->activityChanged();
    // The rig's pointer is the last strong one. Had the queued work captured the center strongly,
    // weak would not be expired; had it captured a plain this, the pointer would dangle when the
    // work runs below.
    rig.center.reset();
    EXPECT_TRUE(weak.expired());
    rig.queue.advance();  // queued work holds the center weakly
}
