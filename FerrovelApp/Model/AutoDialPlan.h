#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Status/PeerStatus.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

namespace ferrovel {

// Which paired Macs this Mac dials on its own: those discovery sees that have no session, from the
// side whose machine ID sorts first, unless the peer keeps taking this Mac's dials without answering
// (one-way pin backoff) or this Mac is still pairing with it (its pin written here on this side's Pair
// press, the other Mac's press awaited: a dial now would replace the link that carries the answer).
// Nothing is dialled while this Mac's own sleep announcement holds. Pure.
struct AutoDialPlan {
    struct Inputs {
        std::string selfMachineID;
        std::vector<PinnedPeer> pairedPeers;
        std::map<std::string, PeerStatus> peerStatuses;
        std::vector<DiscoveredPeer> discoveredPeers;
        // Whether the backoff holds the peer back; none: it never does.
        std::function<bool(const std::string&)> oneWayPinBackoff;
        // Whether a pairing with the peer is still under way here; none: never.
        std::function<bool(const std::string&)> pairingUnderWay;
        // The age of this Mac's own sleep announcement while it holds.
        std::optional<double> sleepAnnouncementAgeSeconds;
    };
    struct Decision {
        std::string peer;
        std::optional<PeerStatus> status;
        bool online = false;
        bool designated = false;
        bool noSession = false;
        bool oneWayPinBackoff = false;
        bool pairingUnderWay = false;
        bool dial = false;
        bool operator==(const Decision&) const = default;
        // "auto-dial peer=… status=… online=… designated=… noSession=… oneWayPinBackoff=… -> DIAL|skip",
        // with " pairingUnderWay=true" before the arrow while a pairing holds the peer back
        std::string trace() const;
    };

    // Set when this Mac's sleep announcement suspends every dial; there are no decisions then.
    std::optional<double> suspendedBySleepAgeSeconds;
    // One per paired Mac, in the paired list's order.
    std::vector<Decision> decisions;

    static AutoDialPlan make(const Inputs& inputs);
    // "auto-dial suspended — our own sleep is announced 42s ago (expires at 300s)"
    std::string suspensionTrace() const;
};

}  // namespace ferrovel
