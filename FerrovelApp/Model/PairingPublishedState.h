#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PendingPairing.h"
#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Status/PeerStatus.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Reachability/MeshFixLayoutTrouble.h"
#include "FerrovelNet/Reachability/NetworkPeerReadings.h"
#include "FerrovelNet/Reachability/TrustTrouble.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

namespace ferrovel {

using PeerStatusMap = std::map<std::string, PeerStatus>;
using MachineIDSet = std::set<std::string>;

// What the app model shows the interface, with the values it starts from. The four settings-backed
// flags are read from the defaults when the model is made. The reachability upkeep's published values
// (discovery's list, scanning, the denied flag, the unresponsive Macs, the connection and trust notices
// and the two layout answers) are copied here each time the upkeep writes them.
struct PairingPublishedState {
    bool isBrowsing = false;
    bool scanning = false;
    std::vector<DiscoveredPeer> discoveredPeers;
    MachineIDSet unreachablePeers;
    // Without this Mac.
    std::vector<PinnedPeer> pairedPeers;
    bool localNetworkDenied = false;
    // Why discovery cannot browse right now (the mDNS service cannot be reached), as discovery says it.
    std::optional<std::string> discoveryUnavailable;
    // Granted until the first permission check says otherwise.
    bool accessibilityGranted = true;
    bool inputMonitoringGranted = true;
    // Why the networking engines could not be built this launch.
    std::optional<std::string> setupError;
    PeerStatusMap peerStatuses;
    // The display name and the machine ID of the Mac driving this one.
    std::optional<std::string> beingDrivenBy;
    std::optional<std::string> beingDrivenByMachineID;
    std::vector<Display> localDisplays;
    std::optional<LayoutPlacement> arrangementPlacement;
    bool arrangementSeatRefused = false;
    std::optional<MeshFixLayoutTrouble> meshFixLayoutTrouble;
    std::optional<std::string> connectionTroublePeer;
    std::optional<std::string> connectionUnreachablePeer;
    std::optional<TrustTrouble::Notice> trustTrouble;
    NetworkLinkContext localNetworkContext = NetworkLinkContext::unknown();
    LocalLinkState localLinkState = LocalLinkState::attached;
    std::optional<std::string> jumpFailureMessage;
    // Why the last pairing failed, until a new one begins.
    std::optional<std::string> pairingFailureMessage;
    MachineIDSet unresponsivePeers;
    bool wakeOnLANEnabled = false;
    bool autoWakeEnabled = false;
    bool inputSharingPaused = false;
    bool pointerLockedToScreen = false;
    std::optional<std::string> pointerHeldByPeerID;
    // The Lock hotkey's glyphs.
    std::string pointerLockHotkeyDisplay;
    std::vector<MeshParticipantSummary> meshParticipants;
    bool meshForceAwake = false;
    // Why this Mac's power control fails now; empty while it works.
    std::string powerControlProblem;
    // The pairing whose words are on screen; none: no comparison is shown.
    std::optional<PendingPairing> pendingPairing;

    bool operator==(const PairingPublishedState&) const = default;
};

}  // namespace ferrovel
