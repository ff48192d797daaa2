#pragma once
// The manager as the shared drive's only door to the peers' drive channels: sending one message,
// which peers hold a channel, the per-peer receive handler, and the rule by which the two Macs of a
// pair mint drive operation IDs that never collide.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Drive/DriveMessage.h"
#include "FerrovelCore/Drive/DriveWire.h"
#include "FerrovelNet/Manager/ManagerLifeCycle.h"

namespace ferrovel {

class ManagerDrive : public virtual ManagerLifeCycle {
public:
    using DriveHandler = std::function<void(const std::string& peerMachineID, const DriveMessage& message)>;

    // True only means the peer's drive channel took the message; false without a session or channel.
    bool sendDriveMessage(const std::string& peerMachineID, const DriveMessage& message);
    // The peers whose session holds a drive channel now, in no particular order.
    std::vector<std::string> peersWithReadyDriveChannel();
    // Installs (or, with none, removes) the peer's handler; what waited for one is delivered on this
    // thread before the call returns. Nothing without a session.
    void setDriveHandler(const std::string& peerMachineID, std::optional<DriveHandler> handler);

    // 2^63 on the Mac whose peer's ID sorts first, else 0 (also for equal IDs).
    static uint64_t driveDirectionBit(const std::string& selfMachineID, const std::string& peerMachineID);
    // Moves the caller's counter on by one (wrapping) and mints the ID: the direction bit over the
    // counter's low 63 bits.
    static DriveOperationID nextDriveID(uint64_t& counter, uint64_t directionBit);
};

}  // namespace ferrovel
