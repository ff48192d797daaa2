#include <gtest/gtest.h>

#include <set>

#include "FerrovelNet/Reachability/NetworkPeerReadings.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

PinnedPeer pin(const std::string& id) {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, 1)}, "Mac " + id};
}

LinkHealth health(uint64_t established, std::optional<uint64_t> since, uint64_t drops, uint64_t redials) {
    LinkHealth record;
    record.establishedNanos = established;
    record.establishedSinceNanos = since;
    record.drops = drops;
    record.redials = redials;
    return record;
}

TEST(NetworkPeerReadings, OnlyConnectedMotionPathsInPairedOrderWithTheirLinkFigures) {
    const uint64_t clock = 100 * second;
    const std::unordered_map<std::string, LinkHealth> snapshot{
        {"m-open", health(20 * second, 70 * second, 2, 5)},     // up since 70 s
        {"m-closed", health(12 * second, std::nullopt, 1, 3)},  // down now
        {"m-future", health(8 * second, 140 * second, 0, 1)},   // a start later than the clock
        {"m-idle", health(50 * second, 90 * second, 4, 4)},     // figures, but no motion path
    };
    const std::set<std::string> connected{"m-open", "m-closed", "m-future", "m-bare"};
    const auto telemetry = [&](const std::string& peer) {
        MotionTelemetrySnapshot motion = MotionTelemetrySnapshot::idle;
        motion.connected = connected.count(peer) > 0;
        motion.latSampleCount = static_cast<int64_t>(peer.size());
        return motion;
    };
    const auto name = [](const std::string& peer) { return "name of " + peer; };

    const auto readings = NetworkPeerReadings::make(
        {pin("m-future"), pin("m-idle"), pin("m-open"), pin("m-bare"), pin("m-closed")}, snapshot, clock,
        telemetry, name);
    struct Row {
        const char* id;
        std::optional<double> seconds;
        std::optional<uint64_t> drops;
        std::optional<uint64_t> redials;
    };
    const Row rows[] = {
        {"m-future", 8.0, 0, 1},
        {"m-open", 50.0, 2, 5},
        {"m-bare", std::nullopt, std::nullopt, std::nullopt},
        {"m-closed", 12.0, 1, 3},
    };
    ASSERT_EQ(readings.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(readings[i].machineID, rows[i].id);
        EXPECT_EQ(readings[i].name, std::string("name of ") + rows[i].id);
        EXPECT_EQ(readings[i].motion, telemetry(rows[i].id));
        EXPECT_EQ(readings[i].connectedSeconds, rows[i].seconds);
        EXPECT_EQ(readings[i].drops, rows[i].drops);
        EXPECT_EQ(readings[i].redials, rows[i].redials);
    }
    EXPECT_TRUE(NetworkPeerReadings::make({}, snapshot, clock, telemetry, name).empty());
}

}  // namespace
}  // namespace ferrovel
