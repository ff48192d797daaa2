// Two app models pair through their own pending pairings, over loopback TLS, then part again.
#include <gtest/gtest.h>

#include <algorithm>

#include "FerrovelApp/tests/TwoModelsPairingFixture.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"

namespace ferrovel {
namespace {

using TwoModelsPairing = modeltest::TwoModelsPairingFixture;

bool pins(KeychainPinStore& store, const std::string& machineID) {
    const auto all = store.load();
    return std::any_of(all.begin(), all.end(),
                       [&](const PinnedPeer& peer) { return peer.machineID == machineID; });
}

TEST_F(TwoModelsPairing, BothUsersAcceptTheSameWordsThenOneSideUnpairs) {
    ASSERT_TRUE(startPairing());
    const PendingPairing onA = *a->pendingPairing();
    const PendingPairing onB = *b->pendingPairing();
    EXPECT_EQ(onA.deviceName, "Bravo");
    EXPECT_EQ(onB.deviceName, "Alpha");
    EXPECT_EQ(onA.words.size(), 3u);
    EXPECT_EQ(onA.words, onB.words) << "both Macs show the same words";

    a->acceptPendingPairing();
    b->acceptPendingPairing();
    ASSERT_TRUE(paired());
    EXPECT_FALSE(a->pendingPairing());
    EXPECT_FALSE(b->pendingPairing());

    const PinnedPeer bravo = a->pairedPeers().front();
    a->unpair(bravo);
    EXPECT_TRUE(a->pairedPeers().empty());
    EXPECT_FALSE(pins(*a->pinStore(), "m-bravo"));
    EXPECT_TRUE(pumpUntil([&] {
        return !b->sessionManager()->session("m-alpha") &&
               b->sessionManager()->localStatus("m-alpha") != PeerStatus::inputReady;
    })) << "the unpaired Mac's session is retired";
    EXPECT_TRUE(pumpUntil([&] { return !status(*b, "m-alpha") && !lists(*b, "m-alpha"); }))
        << "B forgets the Mac that unpaired it";
    EXPECT_FALSE(pins(*b->pinStore(), "m-alpha"));
}

TEST_F(TwoModelsPairing, DenyingAfterTheOtherMacAcceptedMakesItTakeBackItsPin) {
    ASSERT_TRUE(startPairing());
    b->acceptPendingPairing();
    ASSERT_TRUE(pumpUntil([&] { return pins(*b->pinStore(), "m-alpha"); }))
        << "B pins A when its user accepts";

    a->abandonPendingPairing();
    EXPECT_FALSE(a->pendingPairing());
    EXPECT_TRUE(pumpUntil([&] {
        return !pins(*b->pinStore(), "m-alpha") && b->sessionManager()->registeredSessions().empty();
    })) << "a plain disconnect would leave B with a one-way pin";
    EXPECT_FALSE(pins(*a->pinStore(), "m-bravo"));
    EXPECT_TRUE(pumpUntil([&] { return a->sessionManager()->registeredSessions().empty(); }));
}

// The Mac that dials its paired Macs itself (its machine ID sorts first) accepts first: its pin is
// written and the other Mac listed as paired while that Mac's user has still to answer. Its own
// auto-dial leaves the pairing link alone, so the answer that comes later still pairs the two.
TEST_F(TwoModelsPairing, TheDialingSideAcceptingFirstStillPairsWhenTheOtherAcceptsLater) {
    ASSERT_TRUE(PeerSession::isDesignatedDialer("m-alpha", "m-bravo"));
    ASSERT_TRUE(startPairing());
    a->acceptPendingPairing();
    ASSERT_TRUE(pumpUntil([&] {
        return pins(*a->pinStore(), "m-bravo") && lists(*a, "m-bravo") && status(*a, "m-bravo") == PeerStatus::paired;
    })) << "A pins B on its user's press";
    const std::shared_ptr<PeerSession> pairing = a->sessionManager()->session("m-bravo");
    ASSERT_TRUE(pairing);
    a->autoDialPairedPeers();
    pump();
    EXPECT_EQ(a->sessionManager()->session("m-bravo"), pairing) << "a dial replaced the pairing link";
    ASSERT_TRUE(b->pendingPairing()) << "B's user can still answer";
    b->acceptPendingPairing();
    EXPECT_TRUE(paired());
}

// The other Mac accepts first and its user then waits: its health check finds the Mac it has just
// pinned online with no pinned session for well past the 25 s after which the side that is not the
// designated dialer dials on its own. It must leave the pairing link alone, so the late answer still
// pairs the two.
TEST_F(TwoModelsPairing, TheOtherSideAcceptingFirstStillPairsWhenTheDialingSideAcceptsMuchLater) {
    ASSERT_FALSE(PeerSession::isDesignatedDialer("m-bravo", "m-alpha"));
    ASSERT_TRUE(startPairing());
    b->startBrowsing();
    const std::string alphaName = DiscoveryTXT::serviceInstanceName("m-alpha");
    ASSERT_TRUE(pumpUntil([&] {
        return std::any_of(b->discoveredPeers().begin(), b->discoveredPeers().end(),
                           [&](const DiscoveredPeer& peer) { return peer.machineIDHash == alphaName; });
    })) << "B sees A online";
    b->acceptPendingPairing();
    ASSERT_TRUE(pumpUntil([&] {
        return pins(*b->pinStore(), "m-alpha") && lists(*b, "m-alpha") &&
               status(*b, "m-alpha") == PeerStatus::paired;
    })) << "B pins A on its user's press";
    const std::shared_ptr<PeerSession> pairing = b->sessionManager()->session("m-alpha");
    ASSERT_TRUE(pairing);

    b->connectionHealthTick();
    clockB->advance(std::chrono::seconds(40));
    b->connectionHealthTick();
    pump();
    EXPECT_EQ(b->sessionManager()->session("m-alpha"), pairing) << "a dial replaced the pairing link";
    ASSERT_TRUE(a->pendingPairing()) << "A's user can still answer";
    a->acceptPendingPairing();
    EXPECT_TRUE(paired());
}

TEST_F(TwoModelsPairing, ThePairedMacsNetworkReadingCountsItsConnectedTime) {
    ASSERT_TRUE(startPairing());
    a->acceptPendingPairing();
    b->acceptPendingPairing();
    ASSERT_TRUE(paired());
    std::vector<NetworkPeerReading> first;
    ASSERT_TRUE(pumpUntil([&] {
        first = a->networkPeerReadings();
        return !first.empty();
    })) << "B's motion path connects";
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].machineID, "m-bravo");
    EXPECT_EQ(first[0].name, a->displayName("m-bravo"));
    ASSERT_TRUE(first[0].connectedSeconds);
    const LinkHealth health = a->sessionManager()->linkHealthSnapshot().at("m-bravo");
    EXPECT_EQ(first[0].drops, health.drops);
    EXPECT_EQ(first[0].redials, health.redials);
    EXPECT_EQ(a->connectedPairedPeerCount(), 1u);
    EXPECT_TRUE(pumpUntil([&] {
        const auto later = a->networkPeerReadings();
        return later.size() == 1 && later[0].connectedSeconds > first[0].connectedSeconds;
    })) << "the open run keeps counting";
}

}  // namespace
}  // namespace ferrovel
