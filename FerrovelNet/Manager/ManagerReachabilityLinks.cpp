// The session manager as the reachability upkeep reaches it: the dials, the questions asked before a
// dial, the wake request and the mesh layout getters, each answered by the part that owns it.
#include "FerrovelNet/Manager/PeerSessionManager.h"

namespace ferrovel {

std::optional<double> PeerSessionManager::localSleepAnnouncementAgeSeconds() {
    return ManagerDialing::localSleepAnnouncementAgeSeconds();
}

bool PeerSessionManager::peerHasRecentlyDialedUs(const std::string& peerMachineID) {
    return ManagerDialing::peerHasRecentlyDialedUs(peerMachineID);
}

void PeerSessionManager::connect(const std::string& peerMachineID, const platform::NetworkEndpoint& control,
                                 const std::optional<platform::NetworkEndpoint>& direct) {
    ManagerDialing::connect(peerMachineID, control, direct);
}

void PeerSessionManager::disconnect(const std::string& peerMachineID) {
    ManagerRetirement::disconnect(peerMachineID);
}

std::optional<PeerStatus> PeerSessionManager::localStatus(const std::string& peerMachineID) {
    return ManagerStatus::localStatus(peerMachineID);
}

void PeerSessionManager::reconnectRediscovered(const std::string& peerMachineID,
                                               const platform::NetworkEndpoint& control,
                                               const std::optional<platform::NetworkEndpoint>& direct) {
    ManagerDialing::reconnectRediscovered(peerMachineID, control, direct);
}

bool PeerSessionManager::isSessionUnresponsive(const std::string& peerMachineID, uint64_t olderThanNanos) {
    return ManagerDialing::isSessionUnresponsive(peerMachineID, olderThanNanos);
}

bool PeerSessionManager::controlDialInFlight(const std::string& peerMachineID) {
    return ManagerDialing::controlDialInFlight(peerMachineID);
}

bool PeerSessionManager::autoDialSuppressedByOneWayPin(const std::string& peerMachineID) {
    return ManagerDialing::autoDialSuppressedByOneWayPin(peerMachineID);
}

bool PeerSessionManager::pairingUnderWay(const std::string& peerMachineID) {
    return ManagerDialing::pairingUnderWay(peerMachineID);
}

void PeerSessionManager::sendWakeDisplay(const std::string& peerMachineID) {
    ManagerControlRequests::sendWakeDisplay(peerMachineID);
}

OneWayPinDetector::Outcome PeerSessionManager::troubleOutcome(const std::string& peerMachineID) {
    return ManagerDialing::troubleOutcome(peerMachineID);
}

void PeerSessionManager::publishLocalWakeEndpoints() {
    ManagerAnnouncements::publishLocalWakeEndpoints();
}

std::optional<LayoutPlacement> PeerSessionManager::currentPlacement(const std::string& peerMachineID) {
    return ManagerArrangement::currentPlacement(peerMachineID);
}

MeshReachability::Verdict PeerSessionManager::meshReachabilityVerdict() {
    return ManagerMeshArrangement::meshReachabilityVerdict();
}

MeshArrangementCoordinator::ReachabilityFix PeerSessionManager::fixMeshLayoutForReachability() {
    return ManagerMeshArrangement::fixMeshLayoutForReachability();
}

bool PeerSessionManager::commitMeshSeat(const ScreenID& screenID, Point point) {
    return ManagerMeshArrangement::commitMeshSeat(screenID, point);
}

}  // namespace ferrovel
