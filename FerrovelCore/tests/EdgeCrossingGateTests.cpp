/*
 * Feeds timed samples of an optional peer to EdgeCrossingGate and checks each answer: idle without
 * a peer, approaching while the dwell towards one peer runs, cross once it has elapsed. Time is
 * passed in with every sample, so dwells play out without a clock or sleeping. An answer depends
 * on the pin left by earlier samples, so runSamples drives one gate through its list strictly in
 * order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "FerrovelCore/Geometry/EdgeCrossingGate.h"

using namespace ferrovel;

namespace {

using Output = EdgeCrossingGate::Output;
constexpr uint64_t ms = 1'000'000;
const MachineID P("peer-p");
const MachineID Q("peer-q");

struct Sample {
    std::optional<MachineID> peer;
    uint64_t now;
    Output expected;
};

void runSamples(EdgeCrossingGate& gate, const std::vector<Sample>& samples) {
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "sample " << i << " at " << samples[i].now << " ns");
        EXPECT_EQ(gate.sample(samples[i].peer, samples[i].now), samples[i].expected);
        // Pinned peer and start time are present together or absent together.
        EXPECT_EQ(gate.pinnedPeer.has_value(), gate.pinnedSinceNanos.has_value());
    }
}

}  // namespace

// With a dwell of 0 an elapsed time of 0 is already enough, so the first sample crosses and leaves
// no pin behind.
TEST(EdgeCrossingGate, ZeroDwellCrossesAtOnceAndStaysIdle) {
    EdgeCrossingGate gate(EdgeCrossingGate::Config{0});
    runSamples(gate, {{P, 5, Output::cross(P)},
                      {P, 5, Output::cross(P)},
                      {Q, 6, Output::cross(Q)},
                      {std::nullopt, 7, Output::idle()}});
    EXPECT_FALSE(gate.pinnedPeer.has_value());
}

TEST(EdgeCrossingGate, DwellMustElapseTowardsTheSamePeer) {
    struct Case {
        const char* what;
        std::vector<Sample> samples;
    };
    // After a crossing the next dwell counts from the following sample, not from the crossing: 260
    // + 250 gives 510 ms. Elapsed time is an unsigned difference, so it survives the wrap of the
    // clock: from a pin at UINT64_MAX - 10 to 250 ms - 12 it is 250 ms - 1, one nanosecond short.
    const Case cases[] = {
        {"crosses at exactly the dwell, then starts a new dwell",
         {{P, 0, Output::approaching(P)},
          {P, 100 * ms, Output::approaching(P)},
          {P, 249'900'000, Output::approaching(P)},
          {P, 250 * ms, Output::cross(P)},
          {P, 260 * ms, Output::approaching(P)},
          {P, 509 * ms, Output::approaching(P)},
          {P, 510 * ms, Output::cross(P)}}},
        {"switching peers restarts the dwell",
         {{P, 0, Output::approaching(P)},
          {Q, 200 * ms, Output::approaching(Q)},
          {Q, 449 * ms, Output::approaching(Q)},
          {Q, 450 * ms, Output::cross(Q)}}},
        {"a sample without a peer restarts the dwell",
         {{P, 0, Output::approaching(P)},
          {std::nullopt, 100 * ms, Output::idle()},
          {P, 200 * ms, Output::approaching(P)},
          {P, 300 * ms, Output::approaching(P)},
          {P, 450 * ms, Output::cross(P)}}},
        {"a clock reading before the pin wraps to a huge difference and crosses",
         {{P, 1000 * ms, Output::approaching(P)}, {P, 999 * ms, Output::cross(P)}}},
        {"the wrap works at the top of the clock too",
         {{P, UINT64_MAX - 10, Output::approaching(P)},
          {P, UINT64_MAX, Output::approaching(P)},
          {P, 250 * ms - 12, Output::approaching(P)},
          {P, 250 * ms - 11, Output::cross(P)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EdgeCrossingGate gate(EdgeCrossingGate::Config{250 * ms});
        runSamples(gate, c.samples);
    }
}

TEST(EdgeCrossingGate, ResetReturnsToIdle) {
    EdgeCrossingGate gate(EdgeCrossingGate::Config{250 * ms});
    EXPECT_EQ(gate.sample(P, 0), Output::approaching(P));
    EXPECT_EQ(gate.pinnedPeer, P);
    // Time 0 is a valid start, distinct from having no pin.
    EXPECT_EQ(gate.pinnedSinceNanos, 0u);
    gate.reset();
    EXPECT_FALSE(gate.pinnedPeer.has_value());
    EXPECT_FALSE(gate.pinnedSinceNanos.has_value());
    // The dwell starts over from the next push.
    EXPECT_EQ(gate.sample(P, 240 * ms), Output::approaching(P));
    // This sample proves the reset: a pin surviving from 0 would be 260 ms old and cross, while
    // the new one is 20 ms old.
    EXPECT_EQ(gate.sample(P, 260 * ms).kind(), Output::Kind::approaching);
}
