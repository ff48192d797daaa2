/*
 * Feeds made-up nanosecond times into the motion statistics and checks the windows, percentiles,
 * congestion verdict and summary text they produce. Receipts, redundant copies and send drains
 * each go into a bounded sample window, and the percentiles are read from sorted copies so that
 * arrival order survives. Redundant copies are measured against the latest receipt, so the order
 * of calls matters. Resetting clears some windows and the largest gap but keeps the counters and
 * the time of the last receipt.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "FerrovelNet/Motion/MotionDebugStats.h"

namespace ferrovel {
namespace {

TEST(MotionDebugStats, FullWindowDropsItsOldestSample) {
    MotionDebugStats stats;
    for (uint64_t i = 0; i < SampleWindow::capacity; ++i)
        stats.noteReceive(i * 10, 1000 + i);
    ASSERT_EQ(stats.latencyWindow.size(), 4096u);
    EXPECT_EQ(stats.latencyWindow[0], 1000u);

    // The window is full, so this sample pushes out 1000. Index 0 must then mean the oldest
    // remaining sample, 1001, wherever the storage has wrapped to.
    stats.noteReceive(4096 * 10, 99);
    EXPECT_EQ(stats.latencyWindow.size(), 4096u);
    EXPECT_EQ(stats.latencyWindow[0], 1001u);
    EXPECT_EQ(stats.latencyWindow[4095], 99u);
    const auto ordered = stats.latencyWindow.inArrivalOrder();
    EXPECT_EQ(ordered.front(), 1001u);
    EXPECT_EQ(ordered.back(), 99u);
}

TEST(MotionDebugStats, ReceiptsKeepTheLargestGapAndRedundantCopiesNeedAnEarlierReceipt) {
    MotionDebugStats stats;
    // There is no receipt yet to measure against, so the copy is dropped and no lag is recorded.
    stats.noteRedundantCopy(500);
    EXPECT_TRUE(stats.redundantLagWindow.empty());

    stats.noteReceive(1000, 7);
    EXPECT_EQ(stats.recvGapMaxNanos, 0u);
    stats.noteReceive(1300, 7);
    // The gaps are 300 and then 100; the smaller, newer one must not replace the maximum.
    stats.noteReceive(1400, 7);
    EXPECT_EQ(stats.recvGapMaxNanos, 300u);

    stats.noteRedundantCopy(1400);  // not later than the receipt
    stats.noteRedundantCopy(1350);
    EXPECT_TRUE(stats.redundantLagWindow.empty());
    // Lag runs from the latest receipt: 1450 - 1400 = 50. The copies at 1400 and 1350 left no
    // sample, not even a zero.
    stats.noteRedundantCopy(1450);
    EXPECT_EQ(stats.redundantLagWindow.inArrivalOrder(), std::vector<uint64_t>{50});

    // A clock reading behind the previous receipt wraps to a huge gap, kept as the largest.
    stats.noteReceive(1200, 7);
    // Unsigned subtraction wraps modulo 2^64, so the expected gap is 2^64 - 200.
    EXPECT_EQ(stats.recvGapMaxNanos, uint64_t(1200) - uint64_t(1400));
}

TEST(MotionDebugStats, DrainsOfThreeMillisecondsCongest) {
    struct Case {
        const char* what;
        std::vector<uint64_t> drains;
        bool congested;
        uint64_t counted;
    };
    // In a window of 200 the 99th percentile is the second largest sample; in one of 100, the largest.
    std::vector<uint64_t> oneSlowIn200(199, 1'000'000);
    oneSlowIn200.push_back(5'000'000);
    std::vector<uint64_t> twoSlowIn200 = oneSlowIn200;
    // The second slow sample goes to the front, so the verdict cannot depend on where in the
    // window slow drains sit.
    twoSlowIn200.front() = 4'000'000;
    std::vector<uint64_t> oneSlowIn100(99, 1'000'000);
    oneSlowIn100.push_back(5'000'000);
    // The last column counts single drains of at least 3 ms, apart from the verdict: one slow
    // drain in 200 is counted although the window is not congested.
    const Case cases[] = {
        {"no drain yet", {}, false, 0},
        {"exactly 3 ms", {3'000'000}, true, 1},
        {"2.999999 ms", {2'999'999}, false, 0},
        {"one slow drain in 200 stays below the 99th percentile", oneSlowIn200, false, 1},
        {"two slow drains in 200 reach it", twoSlowIn200, true, 2},
        {"one slow drain in 100 is the 99th percentile", oneSlowIn100, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MotionDebugStats stats;
        uint64_t t = 1'000'000'000;
        for (uint64_t d : c.drains) {
            stats.noteSendDrain(t, t + d);
            // The next drain starts 10 ns after the previous one ends, so the intervals do not
            // overlap.
            t += d + 10;
        }
        EXPECT_EQ(stats.isSendDrainCongested(), c.congested);
        EXPECT_EQ(stats.tcpCongestionCount, c.counted);
    }
}

TEST(MotionDebugStats, CongestionVerdictMatchesTheSortedWindow) {
    // The fixed seed makes each run draw the same sequence, so a failure can be repeated.
    std::mt19937_64 rng(17);
    MotionDebugStats stats;
    int verdicts[2] = {0, 0};
    for (int i = 0; i < 12000; ++i) {
        // Phases of clean, borderline (about 1% slow) and slow drains, so the verdict flips both ways
        // as the ring turns over.
        const uint64_t spread[] = {2'900'000, 3'030'000, 6'000'000, 2'000'000};
        // Each phase lasts 1500 drains, so 12000 drains pass through the four spreads twice. In
        // the borderline phase 30,000 of 3,030,000 values reach 3 ms, about 0.99%, which keeps the
        // 99th percentile near the limit.
        const uint64_t d = rng() % spread[(i / 1500) % 4];
        stats.noteSendDrain(0, d);
        // Sorting the window after every drain would be slow, so checks are sampled, with extra
        // ones at multiples of 4096, where a ring of that capacity starts a new turn.
        if (i % 97 == 0 || i % 4096 < 3) {
            const auto sorted = stats.sendDrainWindow.sortedCopy();
            const bool expected =
                MotionDebugStats::percentile(0.99, sorted) >= MotionDebugStats::congestedDrainNanos;
            ASSERT_EQ(stats.isSendDrainCongested(), expected) << "after " << i + 1 << " drains";
            ++verdicts[expected];
        }
        if (i == 9000) {
            // Resetting partway through checks that no slow drain from before still weighs on
            // later verdicts.
            stats.resetWindows();
            EXPECT_FALSE(stats.isSendDrainCongested());
        }
    }
    // Both outcomes must have occurred more than ten times, otherwise a verdict stuck at one value
    // could pass.
    EXPECT_GT(verdicts[0], 10);
    EXPECT_GT(verdicts[1], 10);
}

TEST(MotionDebugStats, PercentilesOfSortedWindows) {
    SampleWindow one;
    one.append(42);
    EXPECT_EQ(MotionDebugStats::medianAndP99(one), (MotionDebugStats::Percentiles{42, 42, 42}));
    EXPECT_EQ(MotionDebugStats::medianAndP99(SampleWindow{}), (MotionDebugStats::Percentiles{0, 0, 0}));

    SampleWindow hundred;
    for (uint64_t v = 100; v >= 1; --v)
        hundred.append(v);
    // The three values are median, 99th percentile and maximum. The results fit a zero-based index
    // of p times n, rounded down: 0.5 * 100 = 50 picks 51 from the sorted values 1 to 100.
    EXPECT_EQ(MotionDebugStats::medianAndP99(hundred), (MotionDebugStats::Percentiles{51, 100, 100}));
    EXPECT_EQ(hundred[0], 100u);  // the window itself stays in arrival order

    const std::vector<uint64_t> sorted{1, 2, 3, 4};
    EXPECT_EQ(MotionDebugStats::percentile(0.5, sorted), 3u);
    EXPECT_EQ(MotionDebugStats::percentile(0.99, sorted), 4u);
    // Here p times n is 4, one past the end, so the index has to be capped at the last element.
    EXPECT_EQ(MotionDebugStats::percentile(1.0, sorted), 4u);
    EXPECT_EQ(MotionDebugStats::percentile(0.0, sorted), 1u);
}

TEST(MotionDebugStats, SummaryLineOfAFilledRecordAndAfterReset) {
    MotionDebugStats stats;
    stats.sentUDP = 1;
    stats.sentUDP2 = 2;
    stats.sentTCP = 3;
    stats.sentReliableFastUDP = 4;
    stats.sentReliableFastUDP2 = 5;
    stats.udpFallback = 6;
    stats.injectedUDP = 7;
    stats.injected = 8;
    stats.staleDropped = 9;
    stats.sendGated = 10;
    stats.udpReadyDelayNanos = 12'345'678;
    stats.motionRetrySuccess = 11;
    stats.gaps = 12;
    stats.nonMotionSeq = 13;
    stats.fallbackActiveNanos = 1'500'000;
    stats.noteReceive(1'000'000'000, 2'000'000);
    // This 30 ms gap is the largest of the receipts, and worstFps is its inverse: 1000 / 30 =
    // 33.3.
    stats.noteReceive(1'030'000'000, 4'000'000);
    stats.noteReceive(1'040'000'000, 6'000'000);
    // The copy comes 1.5 ms after the receipt at 1,040 ms, which gives the pathLag figures.
    stats.noteRedundantCopy(1'041'500'000);
    stats.noteSendDrain(0, 1'000'000);
    // Of the three drains only this one reaches the 3 ms limit, hence tcpCongest=1.
    stats.noteSendDrain(0, 3'000'000);
    stats.noteSendDrain(0, 2'000'000);
    stats.rttPrimaryWindow.append(250'000);
    stats.rttPrimaryWindow.append(750'000);

    EXPECT_EQ(
        stats.summaryLine(),
        "sentUDP=1 sentUDP2=2 sentTCP=3 rfUDP=4 rfUDP2=5 udpFallback=6 injectedUDP=7 injected=8 staleDrop=9 "
        "sendGated=10 udpReadyDelay(ms)=12.35 tcpCongest=1 udpRetry=11 seqSkips=12 nonMotionSeq=13 "
        "fbActive(ms)=1.50 worstFps=33.3 lat(ms) p50=4.00 p99=6.00 max=6.00 n=3 pathLag(ms) p99=1.50 "
        "max=1.50 n=1 sendDrain(ms) p50=2.00 p99=3.00 max=3.00 n=3 rttP(ms) p50=0.75 p99=0.75 n=2 "
        "rttS(ms) p50=0.00 p99=0.00 n=0");

    // The rttP samples and the counters, tcpCongest included, must outlive this call. The ready
    // delay is an optional cleared separately below, and it then prints as n/a.
    stats.resetWindows();
    stats.udpReadyDelayNanos.reset();
    EXPECT_EQ(
        stats.summaryLine(),
        "sentUDP=1 sentUDP2=2 sentTCP=3 rfUDP=4 rfUDP2=5 udpFallback=6 injectedUDP=7 injected=8 staleDrop=9 "
        "sendGated=10 udpReadyDelay(ms)=n/a tcpCongest=1 udpRetry=11 seqSkips=12 nonMotionSeq=13 "
        "fbActive(ms)=1.50 worstFps=n/a lat(ms) p50=0.00 p99=0.00 max=0.00 n=0 pathLag(ms) p99=0.00 "
        "max=0.00 n=0 sendDrain(ms) p50=0.00 p99=0.00 max=0.00 n=0 rttP(ms) p50=0.75 p99=0.75 n=2 "
        "rttS(ms) p50=0.00 p99=0.00 n=0");
    // The last receipt survives the reset, so the next one measures its gap from it.
    stats.noteReceive(1'050'000'000, 1);
    // 1,050 ms - 1,040 ms = 10 ms. The earlier maximum of 30 ms must be gone, or it would still be
    // reported here.
    EXPECT_EQ(stats.recvGapMaxNanos, 10'000'000u);
}

}  // namespace
}  // namespace ferrovel
