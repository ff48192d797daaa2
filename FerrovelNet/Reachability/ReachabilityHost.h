#pragma once
#include <map>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/Machine.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Power/WakePolicyEvent.h"
#include "FerrovelNet/Status/PeerStatus.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

namespace ferrovel {

// What the reachability upkeep asks of the central app model that owns it: the values the model
// publishes, read on the main queue, and a notice before the upkeep writes one of its own published values.
class ReachabilityHost {
public:
    virtual ~ReachabilityHost() = default;

    // The paired Macs, in the model's order.
    virtual std::vector<PinnedPeer> pairedPeers() const = 0;
    // What discovery sees now: in the app, the list the upkeep itself publishes from each report.
    virtual std::vector<DiscoveredPeer> discoveredPeers() const = 0;
    // The coalesced status the model has published for each Mac.
    virtual std::map<std::string, PeerStatus> peerStatuses() const = 0;
    // Called before any published value of the upkeep changes, so that the model can tell its observers.
    virtual void reachabilityWillChange() = 0;
    // Called once the values announced by the last reachabilityWillChange() are written.
    virtual void reachabilityDidChange() = 0;

    // The name to show for a Mac: its discovered, last advertised or pinned name, else a fallback label.
    virtual std::string macName(const std::string& machineID, const std::string& pinnedName) const = 0;
    // The name to show for a Mac known only by its machine ID: as above through its pinned entry when it
    // is paired, else the fallback label.
    virtual std::string macName(const std::string& machineID) const = 0;
    // Feeds one event to the wake policy and carries out what it decides.
    virtual void feedWakePolicy(const WakePolicyEvent& event) = 0;
    // Recomposes the live mesh from the connected paired Macs (reading the upkeep's wake-unresponsive set).
    virtual void reconcileMeshEdges() = 0;
    // Recomputes the seams toward offline or unresponsive Macs.
    virtual void refreshOfflineWakeSeams() = 0;
    // Recomputes whether a control session is active and reports a change.
    virtual void reportControlSessionActivity() = 0;
    // Whether a Mac heard again after this Mac resumed should be asked to wake its display.
    virtual bool postResumeWakeDisplayGateOpen() const = 0;
    // A Mac that was quiet is ready again: ends the wake attempt running for it, marks it online and
    // reports the attempt's token to whoever waits for it being ready.
    virtual void wakeAttemptPeerReady(const std::string& machineID) = 0;
    // Dials each online paired Mac that has no session when this Mac is its designated dialer.
    virtual void autoDialPairedPeers() = 0;
    // A Mac discovery lost came back: gives a running wake attempt for it its reappearance grace.
    virtual void wakePeerReappeared(const std::string& machineID) = 0;
    // Whether discovery was refused access to the local network.
    virtual bool localNetworkDenied() const = 0;
    // Why discovery cannot browse right now (its DNS-SD service cannot be reached); none while it can.
    virtual std::optional<std::string> discoveryUnavailable() const = 0;

    // This Mac with its displays as they are at this moment.
    virtual Machine localMachine() const = 0;
    // Whether the user paused input sharing.
    virtual bool inputSharingPaused() const = 0;
    // Whether pointer routing across Macs is set up: the edge-crossing driver holds a crossing engine
    // (read under the driver's lock); false without a driver.
    virtual bool crossingEngineActive() const = 0;
    // The anonymous label of a Mac derived only from its machine ID.
    virtual std::string fallbackMacLabel(const std::string& machineID) const = 0;
};

}  // namespace ferrovel
