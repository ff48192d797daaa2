#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshSleepConsensus.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

constexpr uint64_t consensusNow = 10'000 * second;

MeshParticipantSample sample(std::string id, uint32_t idleMs, uint64_t receivedAt, uint32_t threshold = 300,
                             bool force = false) {
    return MeshParticipantSample::validating(std::move(id), idleMs, receivedAt, threshold, force);
}

TEST(MeshSleepConsensus, DecidesEachParticipantAgainstItsOwnThreshold) {
    using D = MeshSleepDecision;
    struct Case {
        const char* what;
        MeshParticipantSample self;
        std::vector<MeshParticipantSample> peers;
        uint64_t nowNanos;
        MeshSleepDecision expected;
    };
    const Case cases[] = {
        {"self idle just under its threshold",
         sample("me", 299'999, consensusNow),
         {},
         consensusNow,
         D::holdAwake({"me"}, {})},
        {"self idle exactly its threshold",
         sample("me", 300'000, consensusNow),
         {},
         consensusNow,
         D::allowSleep()},
        {"self forcing awake past its threshold",
         sample("me", 900'000, consensusNow, 300, true),
         {},
         consensusNow,
         D::holdAwake({}, {"me"})},
        {"self measured against 900 s, not 300 s",
         sample("me", 600'000, consensusNow, 900),
         {},
         consensusNow,
         D::holdAwake({"me"}, {})},
        {"peer active 60 s ago is stale but still active",
         sample("me", 400'000, consensusNow),
         {sample("peer", 0, consensusNow - 60 * second)},
         consensusNow,
         D::holdAwake({"peer"}, {})},
        {"peer active 301 s ago is gone",
         sample("me", 400'000, consensusNow),
         {sample("peer", 0, consensusNow - 301 * second)},
         consensusNow,
         D::allowSleep()},
        {"peer forcing awake exactly 30 s ago counts",
         sample("me", 400'000, consensusNow),
         {sample("peer", 500'000, consensusNow - 30 * second, 300, true)},
         consensusNow,
         D::holdAwake({}, {"peer"})},
        {"peer forcing awake 30 s and 1 ns ago no longer counts",
         sample("me", 400'000, consensusNow),
         {sample("peer", 500'000, consensusNow - 30 * second - 1, 300, true)},
         consensusNow,
         D::allowSleep()},
        {"stale forcing peer still counts by its idle",
         sample("me", 400'000, consensusNow),
         {sample("peer", 100'000, consensusNow - 31 * second, 300, true)},
         consensusNow,
         D::holdAwake({"peer"}, {})},
        {"receive time after now is age 0",
         sample("me", 400'000, consensusNow),
         {sample("peer", 299'000, consensusNow + 100 * second)},
         consensusNow,
         D::holdAwake({"peer"}, {})},
        {"receive time after now, reported idle alone past the threshold",
         sample("me", 400'000, consensusNow),
         {sample("peer", 300'000, consensusNow + 100 * second)},
         consensusNow,
         D::allowSleep()},
        {"peer on 3600 s held by its own threshold",
         sample("me", 400'000, consensusNow),
         {sample("a", 3'000'000, consensusNow - 500 * second, 3600),
          sample("b", 0, consensusNow - 400 * second)},
         consensusNow,
         D::holdAwake({"a"}, {})},
        {"extrapolated idle saturates instead of wrapping",
         sample("me", 400'000, consensusNow),
         {sample("peer", UINT32_MAX, 0, 3600)},
         UINT64_MAX,
         D::allowSleep()},
        {"everyone active and forcing",
         sample("me", 0, consensusNow, 300, true),
         {sample("a", 0, consensusNow, 300, true), sample("b", 0, consensusNow)},
         consensusNow,
         D::holdAwake({"me", "a", "b"}, {"me", "a"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MeshSleepConsensus::decide(c.self, c.peers, c.nowNanos), c.expected);
    }
}

TEST(MeshSleepConsensus, SamplesRefuseAnEmptyIDFirstThenABadThreshold) {
    EXPECT_EQ(sample("me", 1, 2, 1800, true), (MeshParticipantSample{"me", 1, 2, 1800, true}));
    struct Case {
        const char* what;
        std::string id;
        uint32_t threshold;
        MeshSleepConsensusError expected;
    };
    const Case cases[] = {
        {"empty ID with a bad threshold", "", 600, MeshSleepConsensusError::emptyParticipantID()},
        {"empty ID", "", 300, MeshSleepConsensusError::emptyParticipantID()},
        {"600 s", "peer", 600, MeshSleepConsensusError::invalidThreshold(600)},
        {"0 s", "peer", 0, MeshSleepConsensusError::invalidThreshold(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            MeshParticipantSample::validating(c.id, 0, 0, c.threshold, false);
            ADD_FAILURE() << "built";
        } catch (const MeshSleepConsensusError& error) {
            EXPECT_EQ(error, c.expected);
        }
    }
    EXPECT_STREQ(MeshSleepConsensusError::invalidThreshold(600).what(), "invalidThreshold(600)");
}

}  // namespace
}  // namespace ferrovel
