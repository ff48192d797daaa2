#include <gtest/gtest.h>

#include "FerrovelNet/Motion/MotionGates.h"
#include "FerrovelNet/Motion/ReliableAdmissionGate.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

// A frame told apart by its number and by a marker byte in its event.
ReliableInputFrame f(uint8_t seq, uint8_t marker = 0) {
    return ReliableInputFrame{seq, 0, 0, 0, 0, Bytes{seq, marker}};
}
std::vector<ReliableInputFrame> frames(std::initializer_list<uint8_t> seqs) {
    std::vector<ReliableInputFrame> out;
    for (auto s : seqs)
        out.push_back(f(s));
    return out;
}
std::vector<uint64_t> keys(const ReliableAdmissionGate& gate) {
    std::vector<uint64_t> out;
    for (const auto& [k, v] : gate.buffered)
        out.push_back(k);
    return out;
}

TEST(ReliableAdmissionGate, MergesTwoCopiesIntoOneOrderedStream) {
    ReliableAdmissionGate gate;
    EXPECT_EQ(gate.admit(7, f(7)), frames({7}));
    EXPECT_EQ(gate.nextExpected, 8u);
    EXPECT_TRUE(gate.admit(10, f(10)).empty());
    EXPECT_TRUE(gate.admit(9, f(9)).empty());
    EXPECT_EQ(gate.bufferedCount(), 2u);
    EXPECT_EQ(gate.admit(8, f(8)), frames({8, 9, 10}));
    EXPECT_EQ(gate.nextExpected, 11u);
    EXPECT_TRUE(gate.admit(8, f(8)).empty());
    EXPECT_EQ(gate.bufferedCount(), 0u);
}

TEST(ReliableAdmissionGate, HoldsAtMostFourAndDropsTheHighest) {
    ReliableAdmissionGate gate;
    gate.reset(11);
    for (uint8_t s : {12, 13, 14, 16})
        EXPECT_TRUE(gate.admit(s, f(s)).empty());
    EXPECT_TRUE(gate.admit(15, f(15)).empty());
    EXPECT_EQ(keys(gate), (std::vector<uint64_t>{12, 13, 14, 15}));
    EXPECT_TRUE(gate.admit(17, f(17)).empty());
    EXPECT_EQ(keys(gate), (std::vector<uint64_t>{12, 13, 14, 15}));
    // A second copy keeps the first.
    EXPECT_TRUE(gate.admit(12, f(12, 0xEE)).empty());
    EXPECT_EQ(gate.buffered.at(12), f(12));
    EXPECT_EQ(gate.admit(11, f(11)), frames({11, 12, 13, 14, 15}));
    // The dropped 16 is admitted normally once it is next.
    EXPECT_EQ(gate.admit(16, f(16)), frames({16}));
}

TEST(ReliableAdmissionGate, ForceAdvanceSkipsTheGap) {
    ReliableAdmissionGate gate;
    gate.reset(8);
    for (uint8_t s : {9, 12, 13})
        gate.admit(s, f(s));
    EXPECT_EQ(gate.forceAdvanceAdmitting(11, f(11)), frames({9, 11, 12, 13}));
    EXPECT_EQ(gate.nextExpected, 14u);
    EXPECT_TRUE(gate.admit(10, f(10)).empty());
    // On a fresh gate it starts the stream.
    ReliableAdmissionGate fresh;
    EXPECT_EQ(fresh.forceAdvanceAdmitting(3, f(3)), frames({3}));
    EXPECT_EQ(fresh.nextExpected, 4u);
}

TEST(ReliableAdmissionGate, ResetToNothingMakesANewBaseline) {
    ReliableAdmissionGate gate;
    gate.admit(100, f(100));
    gate.admit(105, f(105));
    gate.reset(std::nullopt);
    EXPECT_EQ(gate, ReliableAdmissionGate{});
    EXPECT_EQ(gate.admit(3, f(3)), frames({3}));
    EXPECT_EQ(gate.nextExpected, 4u);
}

// After a reset only the ordered stream starts the order: a datagram copy that overtook it waits, and
// copies of frames the stream delivered before the reset are let go when it starts.
TEST(ReliableAdmissionGate, AfterAResetADatagramCopyWaitsForTheOrderedStream) {
    ReliableAdmissionGate gate;
    for (uint8_t s : {1, 2, 3})
        gate.admit(s, f(s));
    gate.reset(std::nullopt);
    EXPECT_TRUE(gate.admitCopy(5, f(5)).empty());
    EXPECT_TRUE(gate.admitCopy(3, f(3)).empty());  // late copy of a frame applied before the reset
    EXPECT_EQ(gate.admit(4, f(4)), frames({4, 5}));
    EXPECT_EQ(gate.nextExpected, 6u);
    EXPECT_EQ(gate.bufferedCount(), 0u);
    EXPECT_EQ(gate.admit(5, f(5)), frames({}));  // its ordered copy
    EXPECT_EQ(gate.droppedBelowBaseline, 0u);
    // Once the order runs, a copy is admitted like any frame.
    EXPECT_EQ(gate.admitCopy(6, f(6)), frames({6}));
    // TLS motion starting the order takes the copies above it too, and none below.
    ReliableAdmissionGate fresh;
    fresh.admitCopy(2, f(2));
    fresh.admitCopy(6, f(6));
    EXPECT_EQ(fresh.forceAdvanceAdmitting(5, f(5)), frames({5, 6}));
    EXPECT_EQ(fresh.bufferedCount(), 0u);
}

TEST(MotionSequenceGate, AcceptsOnlyNewerMotion) {
    MotionSequenceGate gate;
    EXPECT_TRUE(gate.accept(1, 5));
    EXPECT_FALSE(gate.accept(1, 5));
    EXPECT_TRUE(gate.isRedundantCopyOfLatest(1, 5));
    EXPECT_TRUE(gate.accept(1, 9));
    EXPECT_EQ(gate.gaps, 3u);
    EXPECT_FALSE(gate.isRedundantCopyOfLatest(1, 5));
    EXPECT_FALSE(gate.accept(1, 7));
    EXPECT_TRUE(gate.accept(2, 1));
    EXPECT_EQ(gate.gaps, 3u);  // a new epoch adds no gap
    EXPECT_FALSE(gate.accept(1, 100));
    EXPECT_FALSE(gate.isRedundantCopyOfLatest(1, 1));
    EXPECT_FALSE(MotionSequenceGate{}.isRedundantCopyOfLatest(0, 0));
}

TEST(MotionSequenceGate, EstimatedLossDiscountsNonMotionSequences) {
    MotionSequenceGate gate;
    gate.accept(1, 1);
    gate.accept(1, 4);  // 2 and 3 missing
    EXPECT_EQ(gate.estimatedLoss(), 2u);
    gate.noteNonMotionSequence();
    EXPECT_EQ(gate.estimatedLoss(), 1u);
    gate.noteNonMotionSequence();
    gate.noteNonMotionSequence();
    EXPECT_EQ(gate.nonMotionSequences, 3u);
    EXPECT_EQ(gate.estimatedLoss(), 0u);
}

TEST(MotionCoalescer, HoldsWithinTheGapAndSendsTheWholeDistance) {
    std::vector<std::tuple<Bytes, int64_t, int64_t>> rebuilt;
    MotionCoalescer coalescer(10 * ms,
                              [&](const Bytes& event, int64_t dx, int64_t dy) -> std::optional<Bytes> {
                                  rebuilt.emplace_back(event, dx, dy);
                                  Bytes out = event;
                                  out.push_back(static_cast<uint8_t>(dx));
                                  out.push_back(static_cast<uint8_t>(dy));
                                  return out;
                              });
    EXPECT_EQ(coalescer.offer(Bytes{0}, 1, 1, 0), (Bytes{0, 1, 1}));
    EXPECT_FALSE(coalescer.offer(Bytes{3}, 2, 3, 3 * ms));
    EXPECT_FALSE(coalescer.offer(Bytes{6}, 4, 5, 6 * ms));
    EXPECT_EQ(coalescer.pendingBytes(), Bytes{6});
    EXPECT_FALSE(coalescer.tick(9 * ms));
    EXPECT_EQ(coalescer.tick(10 * ms), (Bytes{6, 6, 8}));
    EXPECT_FALSE(coalescer.pendingBytes());
    EXPECT_EQ(coalescer.accDx(), 0);
    EXPECT_FALSE(coalescer.tick(30 * ms));  // nothing pending
    EXPECT_EQ(rebuilt.size(), 2u);
}

TEST(MotionCoalescer, WithoutRebuildTheEventLeavesAsIsAndAnEarlierClockSends) {
    MotionCoalescer coalescer(10 * ms,
                              [](const Bytes&, int64_t, int64_t) -> std::optional<Bytes> { return {}; });
    EXPECT_EQ(coalescer.offer(Bytes{1}, 1, 0, 100 * ms), Bytes{1});
    // A clock that went backwards counts as a long interval.
    EXPECT_EQ(coalescer.offer(Bytes{2}, 1, 0, 50 * ms), Bytes{2});
    coalescer.setMinGapNanos(16 * ms);
    EXPECT_EQ(coalescer.minGapNanos(), 16 * ms);
    EXPECT_FALSE(coalescer.offer(Bytes{3}, 1, 0, 60 * ms));
    EXPECT_EQ(coalescer.offer(Bytes{4}, 1, 0, 66 * ms), Bytes{4});
    MotionCoalescer plain(10 * ms);
    EXPECT_EQ(plain.offer(Bytes{9}, 5, 5, 0), Bytes{9});
}

TEST(MotionLatencyFilter, MeasuresAgainstTheFastestSample) {
    MotionLatencyFilter filter;
    EXPECT_EQ(filter.age(1000, 0), 0u);
    EXPECT_EQ(filter.age(1640, 0), 640u);
    EXPECT_EQ(filter.minOffset, 1010);
    EXPECT_EQ(filter.typicalAgeNanos(), 10u);
    EXPECT_EQ(filter.age(900, 0), 0u);
    EXPECT_EQ(filter.minOffset, 900);
    EXPECT_EQ(filter.typicalAgeNanos(), 10u - 10u / 64);
    // A sender clock ahead of ours gives negative offsets, handled as signed values.
    MotionLatencyFilter ahead;
    EXPECT_EQ(ahead.age(5, 1005), 0u);
    EXPECT_EQ(ahead.minOffset, -1000);
    EXPECT_EQ(ahead.age(105, 1005), 100u);
}

TEST(MotionTelemetrySnapshot, IdleIsAllZero) {
    EXPECT_EQ(
        MotionTelemetrySnapshot::idle,
        (MotionTelemetrySnapshot{false, MotionTelemetrySnapshot::PathState::idle, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto changed = MotionTelemetrySnapshot::idle;
    changed.rttSecondarySampleCount = 1;
    EXPECT_NE(changed, MotionTelemetrySnapshot::idle);
}

}  // namespace
}  // namespace ferrovel
