/*
 * Reaches the peers' drive channels through their sessions and mints drive operation IDs; an
 * absent session turns a send into false and a handler change into nothing.
 */
#include "FerrovelNet/Manager/ManagerDrive.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

bool ManagerDrive::sendDriveMessage(const std::string& peerMachineID, const DriveMessage& message) {
    // Stays false when withSession finds no session and so never runs the callback.
    bool taken = false;
    withSession(peerMachineID, [&](const std::shared_ptr<PeerSession>& session) {
        taken = session->sendDriveMessage(message);
    });
    return taken;
}

std::vector<std::string> ManagerDrive::peersWithReadyDriveChannel() {
    std::vector<std::string> peers;
    for (const auto& session : core().sessions.sessions()) {
        // Channel and peer ID are read in one hold of the session lock; the channel may be gone by
        // the time the caller uses the list.
        auto ready = session->withLock([](PeerSession::Core& state) -> std::optional<std::string> {
            if (!state.drive.channel)
                return std::nullopt;
            return state.peerID;
        });
        if (ready)
            peers.push_back(std::move(*ready));
    }
    return peers;
}

void ManagerDrive::setDriveHandler(const std::string& peerMachineID, std::optional<DriveHandler> handler) {
    withSession(peerMachineID, [&](const std::shared_ptr<PeerSession>& session) {
        session->setDriveHandler(std::move(handler));
    });
}

uint64_t ManagerDrive::driveDirectionBit(const std::string& selfMachineID, const std::string& peerMachineID) {
    // The same rule as every other ID minted per link.
    return PeerSession::bulkSideBit(selfMachineID, peerMachineID);
}

// With the counter at 0, the side whose bit is 2^63 gets 2^63 + 1 and the other side gets 1. The
// mask keeps a large counter from reaching the top bit: 2^63 + 5 contributes only 5.
DriveOperationID ManagerDrive::nextDriveID(uint64_t& counter, uint64_t directionBit) {
    constexpr uint64_t counterBits = ~(1ull << 63);
    counter += 1;  // unsigned: wraps at 2^64
    return DriveOperationID{directionBit | (counter & counterBits)};
}

}  // namespace ferrovel
