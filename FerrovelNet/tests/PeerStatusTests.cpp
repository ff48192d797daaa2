/*
 * Checks the conversions from raw bytes to peer states and the up-time bookkeeping of LinkHealth.
 * Neither needs a clock or a network: bytes and nanosecond times are passed in as literals, so
 * each expected value can be worked out from the lines above it. In the LinkHealth test the order
 * matters, since one object carries its totals from step to step.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/Status/LinkHealth.h"
#include "FerrovelNet/Status/PeerStatus.h"

namespace ferrovel {
namespace {

TEST(PeerStatus, RawValuesNamesAndEstablishment) {
    struct Case {
        uint8_t raw;
        const char* name;
        bool established;
    };
    // Establishment starts at inputReady: a peer that is merely connected (3) does not count as
    // established.
    const Case cases[] = {{0, "discovered", false}, {1, "pairing", false},   {2, "paired", false},
                          {3, "connected", false},  {4, "inputReady", true}, {5, "remote", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = peerStatusFromRaw(c.raw);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(static_cast<uint8_t>(*status), c.raw);
        EXPECT_STREQ(peerStatusName(*status), c.name);
        EXPECT_EQ(isEstablished(*status), c.established);
    }
    // 6 is the first value past the table, so it must give no status instead of a cast to an
    // undefined one.
    EXPECT_EQ(peerStatusFromRaw(6), std::nullopt);
}

// The FromRaw functions report an unlisted byte as nullopt, while the FromHeartbeat ones turn it
// into unknown: byte 3 as a display state gives nullopt from the first and unknown from the
// second.
TEST(PeerStatus, HeartbeatStatesDecodeUnknownForOtherBytes) {
    EXPECT_EQ(peerDisplayStateFromRaw(2), PeerDisplayState::asleep);
    EXPECT_EQ(peerDisplayStateFromRaw(3), std::nullopt);
    EXPECT_EQ(peerDisplayStateFromRaw(255), std::nullopt);
    EXPECT_EQ(peerDisplayStateFromHeartbeat(1), PeerDisplayState::awake);
    EXPECT_EQ(peerDisplayStateFromHeartbeat(3), PeerDisplayState::unknown);
    EXPECT_EQ(peerInputSharingStateFromHeartbeat(2), PeerInputSharingState::paused);
    EXPECT_EQ(peerInputSharingStateFromHeartbeat(9), PeerInputSharingState::unknown);
    EXPECT_EQ(peerInputSharingStateFromRaw(3), std::nullopt);
    EXPECT_STREQ(peerDisplayStateName(PeerDisplayState::asleep), "asleep");
    EXPECT_STREQ(peerInputSharingStateName(PeerInputSharingState::active), "active");
}

TEST(LinkHealth, AccountsUpIntervalsDropsAndTheirReasons) {
    LinkHealth health;
    EXPECT_EQ(health, LinkHealth{});
    EXPECT_EQ(health.trace("peer-1", 5'000'000'000),
              "link peer=peer-1 established=no up=0s drops=0 redials=0 lastDrop=none");

    // note() returns true only when the link goes up or down. A fresh link is already down, so the
    // first call changes nothing; the one at 3 s finds it already up and leaves the start of the
    // interval at 2 s.
    EXPECT_FALSE(health.note(false, 1'000'000'000, "status→discovered"));
    EXPECT_TRUE(health.note(true, 2'000'000'000, "status→inputReady"));
    EXPECT_FALSE(health.note(true, 3'000'000'000, "status→remote"));
    EXPECT_EQ(health.establishedSinceNanos, 2'000'000'000u);
    // The total includes the interval still open: 4.5 s - 2 s = 2.5 s.
    EXPECT_EQ(health.totalEstablishedNanos(4'500'000'000), 2'500'000'000u);
    EXPECT_EQ(health.totalEstablishedNanos(1'000'000'000), 0u);  // asked before the interval began
    // 4.6 s - 2 s = 2.6 s is printed as 3s, so the trace rounds where it could have cut off.
    EXPECT_EQ(health.trace("p", 4'600'000'000),
              "link peer=p established=yes up=3s drops=0 redials=0 lastDrop=none");

    // Going down closes the interval, adding 12 s - 2 s = 10 s to the stored total, and keeps this
    // call's reason as the last drop's.
    EXPECT_TRUE(health.note(false, 12'000'000'000, "peerReadiness=notReady"));
    EXPECT_EQ(health.establishedNanos, 10'000'000'000u);
    EXPECT_EQ(health.drops, 1u);
    EXPECT_EQ(health.lastDropReason, "peerReadiness=notReady");
    EXPECT_FALSE(health.isEstablished());

    // An interval whose end reads earlier than its start adds nothing but still counts a drop.
    EXPECT_TRUE(health.note(true, 20'000'000'000, "status→inputReady"));
    EXPECT_TRUE(health.note(false, 19'000'000'000, "status→discovered"));
    EXPECT_EQ(health.establishedNanos, 10'000'000'000u);
    EXPECT_EQ(health.drops, 2u);
    health.redials = 3;
    // With the link down only the stored total counts, so asking at time 0 still gives 10s.
    EXPECT_EQ(health.trace("p", 0),
              "link peer=p established=no up=10s drops=2 redials=3 lastDrop=status→discovered");
}

}  // namespace
}  // namespace ferrovel
