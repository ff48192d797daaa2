/*
 * Checks how a peer is picked from a discovery list and how its status is turned into yes or no
 * answers. The table of lookup cases runs against each list in both orders, because the pick must
 * depend on the entries and not on where they stand. The status table and the dialer checks call
 * static functions and need no setup.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/Reachability/PeerPresence.h"

using namespace ferrovel;
using platform::NetworkEndpoint;

namespace {

DiscoveredPeer seen(const std::string& hash, const std::string& name, NetworkEndpoint endpoint) {
    return DiscoveredPeer{hash, name, std::move(endpoint), std::nullopt};
}

NetworkEndpoint service(const std::string& name) {
    return NetworkEndpoint::service(name, "_ferrovel._tcp");
}

}  // namespace

TEST(PeerPresence, TheLookupPicksOneEntryWhateverTheListOrder) {
    // The hash is derived from machine ID B, so the lookup by hash and the lookup by machine ID
    // must return the same entry.
    const std::string hash = DiscoveryTXT::serviceInstanceName("B");
    struct Case {
        const char* what;
        std::vector<DiscoveredPeer> peers;
        std::optional<std::string> expectedName;
    };
    const DiscoveredPeer other = seen("0000000000000000", "other", service("a"));
    // Matches are ordered by service name, then by the endpoint's description. A host-and-port
    // endpoint counts as an empty name, so direct comes before service a.
    const Case cases[] = {
        {"none matches", {other}, std::nullopt},
        {"one", {other, seen(hash, "only", service("z"))}, "only"},
        {"the smaller service name",
         {seen(hash, "wifi", service("mac-b")), seen(hash, "wired", service("mac-a"))},
         "wired"},
        {"a host-and-port endpoint sorts as an empty service name",
         {seen(hash, "service", service("a")),
          seen(hash, "direct", NetworkEndpoint::hostPort("10.0.0.9", 1))},
         "direct"},
        {"then the endpoint's description",
         {seen(hash, "nine", NetworkEndpoint::hostPort("10.0.0.9", 1)),
          seen(hash, "eight", NetworkEndpoint::hostPort("10.0.0.8", 1))},
         "eight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DiscoveredPeer> reversed(c.peers.rbegin(), c.peers.rend());
        for (const auto& peers : {c.peers, reversed}) {
            const std::optional<DiscoveredPeer> found = PeerPresence::discoveredPeer(hash, peers);
            EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, c.expectedName);
            EXPECT_EQ(PeerPresence::discoveredPeerForMachineID("B", peers), found);
        }
    }
    // Equal keys: the earlier entry.
    const std::vector<DiscoveredPeer> twins{seen(hash, "first", service("m")),
                                            seen(hash, "second", service("m"))};
    // Run in one order, since with equal keys it is the position that decides.
    EXPECT_EQ(PeerPresence::discoveredPeer(hash, twins)->name, "first");
}

TEST(PeerPresence, StatusTermsAndTheDesignatedDialer) {
    struct Case {
        std::optional<PeerStatus> status;
        bool ready, connectedOrBetter, noSession, engaged;
    };
    // In these rows no session and engaged are opposites, and ready implies connected. Paired
    // counts as having no session, the same as no status at all.
    const Case cases[] = {
        {std::nullopt, false, false, true, false},
        {PeerStatus::discovered, false, false, false, true},
        {PeerStatus::pairing, false, false, false, true},
        {PeerStatus::paired, false, false, true, false},
        {PeerStatus::connected, false, true, false, true},
        {PeerStatus::inputReady, true, true, false, true},
        {PeerStatus::remote, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status ? peerStatusName(*c.status) : "none");
        EXPECT_EQ(PeerPresence::isReady(c.status), c.ready);
        EXPECT_EQ(PeerPresence::isConnectedOrBetter(c.status), c.connectedOrBetter);
        EXPECT_EQ(PeerPresence::hasNoSession(c.status), c.noSession);
        EXPECT_EQ(PeerPresence::isEngaged(c.status), c.engaged);
    }
    // The Mac whose ID sorts first dials, so two Macs never both take the role; with equal IDs
    // neither does.
    EXPECT_TRUE(PeerPresence::isDesignatedDialer("A1", "B2"));
    EXPECT_FALSE(PeerPresence::isDesignatedDialer("B2", "A1"));
    EXPECT_FALSE(PeerPresence::isDesignatedDialer("A1", "A1"));
}
