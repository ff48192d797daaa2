/*
 * Checks the list of transfer rows that a center builds from begin, progress, finish and drag
 * reports, all on a manual queue whose clock moves when a test advances it. Samples pass a 0.1 s
 * gate before they change byte counts and the smoothed rate. A pass every 5.5 s fails or completes
 * rows that have gone quiet for 120 s and removes those that ended at least 5 s earlier. Many
 * tests therefore place their events relative to multiples of 5.5 s.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Transfers/TransferCenter.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;

namespace ferrovel {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of the
// type. The names are indexed by the numeric value of kind and must keep the enum's order. A
// failed state with a reason prints as "failed(stalled)".
void PrintTo(const TransferRow::State& state, std::ostream* out) {
    static const char* const kinds[] = {"failed", "active", "done", "canceled"};
    *out << kinds[static_cast<int>(state.kind)] << (state.reason.empty() ? "" : "(" + state.reason + ")");
}
}  // namespace ferrovel

namespace {

using ferrovel::nanoseconds::ms;
using State = TransferRow::State;
using Direction = TransferRow::Direction;

struct TransferCenterTest : ::testing::Test {
    // Declared before the center, so the queue and clock it was given are destroyed after it.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::unique_ptr<TransferCenter> center =
        std::make_unique<TransferCenter>(queues->mainQueue(), queues->clock());
    const PeerOperationKey key{"m-studio", 7};

    void advance(uint64_t nanos) { queues->advance(nanos); }
    const TransferRow& only() {
        EXPECT_EQ(center->rows().size(), 1u);
        return center->rows().front();
    }
    // Peer ids in list order, oldest row first.
    std::vector<std::string> peers() const {
        std::vector<std::string> ids;
        for (const TransferRow& row : center->rows())
            ids.push_back(row.id.peerID);
        return ids;
    }
};

}  // namespace

TEST_F(TransferCenterTest, SamplesCloserThanATenthOfASecondAreDroppedWhole) {
    center->begin(key, "Studio", 0, Direction::down, 0);
    center->recordProgress(key, 0, 100, 1'000);
    advance(50 * ms);
    center->recordProgress(key, 0, 400, 1'000);
    EXPECT_EQ(only().bytesDone, 100u) << "0.05 s after the last sample";
    advance(50 * ms);
    center->recordProgress(key, 0, 500, 1'000);
    EXPECT_EQ(only().bytesDone, 500u) << "0.1 s after the last accepted sample";
    // 400 bytes in 0.1 s, counted from the accepted 100. Had the dropped sample become the
    // baseline, the result would be 100 bytes in 0.05 s, or 2,000.
    EXPECT_DOUBLE_EQ(only().bytesPerSec, 4'000) << "the first rate is the measured one";
}

TEST_F(TransferCenterTest, ADroppedSampleIsStillASignOfLife) {
    center->begin(key, "Studio", 0, Direction::down, 0);
    advance(11'990 * ms);
    center->recordProgress(key, 0, 10, 1'000);
    advance(60 * ms);
    // Comes 0.06 s after the accepted sample, so its count is dropped, but it still resets the
    // stall clock to 12.05 s.
    center->recordProgress(key, 0, 20, 1'000);
    EXPECT_EQ(only().bytesDone, 10u);
    // Passes run every 5.5 s; the one at 132 s is 119.95 s after the dropped sample.
    advance((132'000 - 12'050) * ms);
    // Counted from the accepted sample at 11.99 s, the quiet time would be 120.01 s and the row
    // would already have failed.
    EXPECT_TRUE(only().state.isActive());
    advance(5'500 * ms);
    EXPECT_EQ(only().state, State::failed("stalled"));
}

TEST_F(TransferCenterTest, FilesAreSummedAndTheTotalNeverShrinks) {
    center->begin(key, "Studio", 0, Direction::up, 0);
    center->recordProgress(key, 0, 100, 100);
    advance(100 * ms);
    // Samples are kept per file: 100 + 50 done and 100 + 200 total. The row began with a file
    // count of 0, which the second file index raises.
    center->recordProgress(key, 1, 50, 200);
    EXPECT_EQ(only().bytesDone, 150u);
    EXPECT_EQ(only().bytesTotal, 300u);
    EXPECT_GE(only().fileCount, 2);
    // A file re-reported with a smaller total leaves the total where it was.
    advance(100 * ms);
    // File 1 now counts 60, so 160 are done. The totals would add up to 100 + 10 = 110, and the
    // row keeps 300.
    center->recordProgress(key, 1, 60, 10);
    EXPECT_EQ(only().bytesDone, 160u);
    EXPECT_EQ(only().bytesTotal, 300u);
}

TEST_F(TransferCenterTest, RateIsSmoothedAndCountsGoingBackKeepItAndMakeANewBaseline) {
    center->begin(key, "Studio", 0, Direction::down, 0);
    center->recordProgress(key, 0, 0, 10'000);
    EXPECT_EQ(only().bytesPerSec, 0);
    advance(1'000 * ms);
    center->recordProgress(key, 0, 1'000, 10'000);
    // The first measured rate is taken as it is; blending it with the initial 0 would show 350.
    EXPECT_DOUBLE_EQ(only().bytesPerSec, 1'000);
    advance(1'000 * ms);
    center->recordProgress(key, 0, 3'000, 10'000);
    // Old rate weighted 0.65, new one 0.35: 0.65 * 1,000 + 0.35 * 2,000 = 1,350.
    EXPECT_DOUBLE_EQ(only().bytesPerSec, 1'350);
    advance(1'000 * ms);
    center->recordProgress(key, 0, 2'000, 10'000);
    EXPECT_EQ(only().bytesDone, 2'000u) << "the lower sum is shown";
    EXPECT_DOUBLE_EQ(only().bytesPerSec, 1'350) << "no negative rate";
    advance(1'000 * ms);
    center->recordProgress(key, 0, 3'000, 10'000);
    // 877.5 + 350 = 1,227.5. Measured from the earlier 3,000, the step would be 0 bytes and the
    // rate would fall to 877.5.
    EXPECT_DOUBLE_EQ(only().bytesPerSec, 0.65 * 1'350 + 0.35 * 1'000) << "measured from 2,000";
}

TEST_F(TransferCenterTest, SumsWrapInsteadOfFailing) {
    const uint64_t top = UINT64_MAX;
    center->begin(key, "Studio", 0, Direction::down, 0);
    center->recordProgress(key, 0, top, top);
    advance(100 * ms);
    center->recordProgress(key, 1, 2, 2);
    // UINT64_MAX + 2 wraps to 1. The summed total wraps to 1 as well, and loses to the larger
    // value already held.
    EXPECT_EQ(only().bytesDone, 1u);
    EXPECT_EQ(only().bytesTotal, top) << "the total keeps its larger value";
}

TEST_F(TransferCenterTest, BeginForAListedKeyChangesNothingAndProgressWithoutARowAddsNone) {
    center->recordProgress(key, 0, 10, 10);
    EXPECT_TRUE(center->rows().empty());
    center->begin(key, "Studio", 3, Direction::up, 30);
    EXPECT_EQ(only(), (TransferRow{key, "Studio", 3, Direction::up, 0, 30, State::active(), 0}));
    // The stall clock keeps the first begin: a second begin is no sign of life.
    advance(60'000 * ms);
    center->begin(key, "Other", 9, Direction::down, 99);
    EXPECT_EQ(only().name, "Studio");
    advance(61'000 * ms);  // the pass at 121 s
    // Pass 22 of the 5.5 s cycle finds the row quiet for 121 s since the first begin; counted from
    // the second it would be 61 s and still active.
    EXPECT_EQ(only().state, State::failed("stalled"));
}

TEST_F(TransferCenterTest, TheListKeepsAtMost24RowsDroppingTheOldestFinishedElseTheOldest) {
    const auto fill = [&] {
        for (int i = 0; i < 24; ++i)
            center->begin({"p" + std::to_string(i), 1}, "", 0, Direction::up, 0);
    };
    fill();
    center->finish({"p5", 1}, State::done());
    center->finish({"p9", 1}, State::canceled());
    center->begin({"new", 1}, "", 0, Direction::up, 0);
    ASSERT_EQ(center->rows().size(), 24u);
    // With p5 gone, each later row moves up one place, so p6 is at index 5 and p9, finished but
    // younger in the list, at index 8.
    EXPECT_EQ(peers()[5], "p6") << "the oldest finished row went";
    EXPECT_EQ(peers()[8], "p9");
    EXPECT_EQ(peers().back(), "new");

    // A new center, so the second fill starts from an empty list with no finished rows to prefer.
    center = std::make_unique<TransferCenter>(queues->mainQueue(), queues->clock());
    fill();
    center->begin({"new", 1}, "", 0, Direction::up, 0);
    ASSERT_EQ(center->rows().size(), 24u);
    EXPECT_EQ(peers().front(), "p1") << "all active: the oldest went";
}

TEST_F(TransferCenterTest, FinishedRowsGoWithThePrunePassAtLeastFiveSecondsAfterTheyEnded) {
    // Finishing a key that has no row adds one, already ended, with an empty name and zero counts.
    center->finish(key, State::canceled());
    EXPECT_EQ(only(), (TransferRow{key, "", 0, Direction::up, 0, 0, State::canceled(), 0}));
    EXPECT_TRUE(center->pruneScheduled());
    advance(5'500 * ms);
    EXPECT_TRUE(center->rows().empty());
    EXPECT_FALSE(center->pruneScheduled()) << "the cycle stops with an empty list";
    // No timer remains on the queue, so an idle center causes no wakeups.
    EXPECT_FALSE(queues->nextDeadlineNanos().has_value());

    // A row that ends 1 s before a pass outlives it and goes with the next one.
    const PeerOperationKey other{"m-air", 2};
    center->begin(other, "Air", 1, Direction::up, 0);
    // The new row began at 5.5 s, which restarts the cycle with passes at 11 s and 16.5 s. It ends
    // at 10 s, so it is 1 s old at the first pass and 6.5 s old at the second.
    advance(4'500 * ms);
    center->recordProgress(other, 0, 40, 80);
    center->finish(other, State::failed("disk full"));
    EXPECT_EQ(only().bytesPerSec, 0);
    EXPECT_EQ(only().bytesDone, 40u) << "counts stay as the last sample left them";
    advance(1'000 * ms);
    ASSERT_EQ(center->rows().size(), 1u);
    advance(5'500 * ms);
    EXPECT_TRUE(center->rows().empty());
}

TEST_F(TransferCenterTest, StalledRowsFinishDoneWhenCompleteElseFailed) {
    struct Case {
        const char* what;
        uint64_t done, total;
        uint64_t quietMs;
        State expected;
    };
    // Exactly 120 s of quiet already counts as stalled, while 119.9 s does not. An unknown total
    // of 0 cannot prove completeness, so that row fails.
    const Case cases[] = {
        {"all bytes", 80, 80, 120'000, State::done()},
        {"short", 40, 80, 120'000, State::failed("stalled")},
        {"no total", 40, 0, 120'000, State::failed("stalled")},
        {"119.9 s", 40, 80, 119'900, State::active()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto factory = std::make_shared<platform::ManualDispatchQueueFactory>();
        TransferCenter stalling(factory->mainQueue(), factory->clock());
        stalling.begin(key, "Studio", 1, Direction::down, 0);
        // The pass that looks runs at 126.5 s (5.5 s apart): be quiet for the case's span before it.
        factory->advance((126'500 - c.quietMs) * ms);
        stalling.recordProgress(key, 0, c.done, c.total);
        factory->advance(c.quietMs * ms);
        // The pass that ends a stalled row does not remove it as well, so its outcome can be seen
        // until a later pass.
        ASSERT_EQ(stalling.rows().size(), 1u);
        EXPECT_EQ(stalling.rows().front().state, c.expected);
    }
}

TEST_F(TransferCenterTest, DragReportsListUnderTheDragKeyAndFinishOnACompletePart) {
    const DragSessionID session{7, 9};
    // A drag needs no begin: its first report adds the row, an empty name becomes "Native drag",
    // and a full part finishes it at once.
    center->reportDragProgress(session, 0, "", 10, 10);
    EXPECT_EQ(only(),
              (TransferRow{{"drag-7-9", 0}, "Native drag", 1, Direction::up, 10, 10, State::done(), 0}));

    const DragSessionID secondOne{1, 2};
    center->reportDragProgress(secondOne, 0, "photo.heic", 5, 10);
    advance(100 * ms);
    // The row as a whole has 8 of 13 bytes, yet this report's own part is full at 3 of 3, and that
    // ends the row.
    center->reportDragProgress(secondOne, 1, "photo.heic", 3, 3);
    const TransferRow& row = center->rows().back();
    EXPECT_EQ(row.id, (PeerOperationKey{"drag-1-2", 0}));
    EXPECT_EQ(row.name, "photo.heic");
    EXPECT_EQ(row.state, State::done()) << "judged on the report's own part";
    EXPECT_EQ(row.bytesDone, 8u);
    EXPECT_EQ(row.fileCount, 2);
}

TEST(TransferCenterDragKey, ADragRowsKeyNamesItsDragAndNoOtherKeyDoes) {
    // The largest 64-bit halves are included to show that the text form of the key loses no
    // digits.
    for (const DragSessionID session : {DragSessionID{7, 9}, DragSessionID{0, 0}, DragSessionID{~0ull, ~0ull}})
        EXPECT_EQ(TransferCenter::dragSession(TransferCenter::dragKey(session)), session);
    // Near misses the parser must refuse: an operation id other than 0, a missing or extra part, a
    // space, a sign, a capital letter, and 18446744073709551616, one more than 64 bits can hold.
    const PeerOperationKey notDrags[] = {
        {"machine-b", 0},  {"drag-7-9", 1},           {"drag-7", 0},     {"drag-7-", 0},
        {"drag--9", 0},    {"drag-7-9-1", 0},         {"drag-7-9 ", 0},  {"drag-+7-9", 0},
        {"drag-7--9", 0},  {"drag-18446744073709551616-1", 0},           {"Drag-7-9", 0},
    };
    for (const auto& key : notDrags)
        EXPECT_FALSE(TransferCenter::dragSession(key)) << key.peerID << " " << key.operationID;
}

TEST_F(TransferCenterTest, APassPendingWhenTheCenterGoesTouchesNothing) {
    // Finishing schedules a pass for 5.5 s, which is still pending when the center is destroyed.
    center->finish(key, State::done());
    int changes = 0;
    QObject::connect(center.get(), &TransferCenter::rowsChanged, [&] { ++changes; });
    center.reset();
    advance(6'000 * ms);  // would crash or report on a gone center
    EXPECT_EQ(changes, 0);
}

TEST_F(TransferCenterTest, CancelReachesOnlyTheInstalledHandlerWithTheKey) {
    center->begin(key, "Studio", 1, Direction::up, 0);
    center->requestCancel("m-studio", "7");  // no handler: nothing
    std::vector<PeerOperationKey> asked;
    center->setOnCancel([&](const PeerOperationKey& k) { asked.push_back(k); });
    // The id arrives as decimal text and is parsed over the full 64-bit range. The key needs no
    // row: this one is not listed and still reaches the handler, while text that is no number is
    // dropped.
    center->requestCancel("m-studio", "18446744073709551615");
    center->requestCancel("m-studio", "not a number");
    EXPECT_EQ(asked, (std::vector<PeerOperationKey>{{"m-studio", UINT64_MAX}}));
    EXPECT_TRUE(only().state.isActive()) << "the center cancels nothing itself";
}

TEST_F(TransferCenterTest, EveryChangeNotifies) {
    int changes = 0;
    QObject::connect(center.get(), &TransferCenter::rowsChanged, [&] { ++changes; });
    center->begin(key, "Studio", 1, Direction::up, 0);
    center->recordProgress(key, 0, 1, 2);
    center->recordProgress(key, 0, 2, 2);  // dropped: no change
    center->finish(key, State::done());
    // The three are begin, the first sample and finish; the second sample came with no time
    // elapsed and was gated out.
    EXPECT_EQ(changes, 3);
    advance(5'500 * ms);
    EXPECT_EQ(changes, 4) << "the pass removed the row";
}
