#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Mesh/MeshReachability.h"
#include "FerrovelCore/Mesh/ScreenID.h"
#include "FerrovelNet/Mesh/MeshArrangementCoordinator.h"
#include "FerrovelNet/Mesh/MeshIntroductionPolicy.h"
#include "FerrovelNet/Status/PeerStatus.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel {

// The members of the peer session manager that the reachability upkeep calls. The queries are synchronous
// and take the manager's own locks; the dials only start work and report nothing back.
class ReachabilitySessionManager {
public:
    virtual ~ReachabilitySessionManager() = default;

    // The age in seconds of this Mac's own going-to-sleep announcement while it is younger than 300 s;
    // none when there is none (an expired one is cleared).
    virtual std::optional<double> localSleepAnnouncementAgeSeconds() = 0;
    // True when an inbound dial from the Mac arrived less than 10 s ago.
    virtual bool peerHasRecentlyDialedUs(const std::string& peerMachineID) = 0;
    // Creates and starts a new session dialing the control endpoint (and the direct one when given),
    // tearing down an existing session first.
    virtual void connect(const std::string& peerMachineID, const platform::NetworkEndpoint& control,
                         const std::optional<platform::NetworkEndpoint>& direct) = 0;
    // Tears down the Mac's session, if any.
    virtual void disconnect(const std::string& peerMachineID) = 0;

    // The status of the Mac's current session as the manager sees it; none without a session.
    virtual std::optional<PeerStatus> localStatus(const std::string& peerMachineID) = 0;
    // Dials the Mac afresh, tearing its session down but keeping its reconnect backoff.
    virtual void reconnectRediscovered(const std::string& peerMachineID,
                                       const platform::NetworkEndpoint& control,
                                       const std::optional<platform::NetworkEndpoint>& direct) = 0;
    // True when the Mac's session is established and nothing has arrived from it for olderThanNanos.
    virtual bool isSessionUnresponsive(const std::string& peerMachineID, uint64_t olderThanNanos) = 0;
    // True when the Mac's session started a control-channel dial less than 8 s ago.
    virtual bool controlDialInFlight(const std::string& peerMachineID) = 0;
    // True while the one-way-pin backoff holds automatic dials to the Mac back.
    virtual bool autoDialSuppressedByOneWayPin(const std::string& peerMachineID) = 0;
    // True while the Mac's session is still pairing: once this side's Pair press wrote the pin it is
    // registered under the Mac's machine ID and shows it as paired until the other Mac's user answers,
    // and a dial then would replace the link that carries that answer.
    virtual bool pairingUnderWay(const std::string& peerMachineID) = 0;
    // Asks the Mac, over its session, to wake its display.
    virtual void sendWakeDisplay(const std::string& peerMachineID) = 0;
    // Whether the Mac keeps taking our dials without ever answering (it no longer has us paired).
    virtual OneWayPinDetector::Outcome troubleOutcome(const std::string& peerMachineID) = 0;
    // Advertises this Mac's wake endpoints afresh (the network path changed).
    virtual void publishLocalWakeEndpoints() = 0;

    // The pair arrangement currently known for the Mac; none when there is none.
    virtual std::optional<LayoutPlacement> currentPlacement(const std::string& peerMachineID) = 0;
    // Whether the shared layout lets this Mac's pointer reach a paired Mac.
    virtual MeshReachability::Verdict meshReachabilityVerdict() = 0;
    // The user's request to dock this Mac's screens against a reachable neighbour.
    virtual MeshArrangementCoordinator::ReachabilityFix fixMeshLayoutForReachability() = 0;
    // Commits a dragged screen's new origin in the shared plane; false when the layout refused it.
    virtual bool commitMeshSeat(const ScreenID& screenID, Point point) = 0;
};

}  // namespace ferrovel
