#pragma once
// The session bridge's door to the peers' drive channels: one send and the per-peer receive
// handler. The live port is the peer session manager; tests give a recording one.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelCore/Drive/DriveMessage.h"
#include "FerrovelNet/Manager/ManagerDrive.h"

namespace ferrovel {

class DriveChannelPort {
public:
    using Handler = std::function<void(const std::string& peerMachineID, const DriveMessage& message)>;

    virtual ~DriveChannelPort() = default;
    // True when the peer's drive channel took the message.
    virtual bool sendDriveMessage(const std::string& peerMachineID, const DriveMessage& message) = 0;
    // Installs or (with none) removes the peer's handler; messages that waited for one are handed to
    // it before the call returns.
    virtual void setDriveHandler(const std::string& peerMachineID, std::optional<Handler> handler) = 0;
};

// The port over the session manager's drive role.
class ManagerDriveChannelPort final : public DriveChannelPort {
public:
    explicit ManagerDriveChannelPort(std::shared_ptr<ManagerDrive> manager) : manager_(std::move(manager)) {}
    bool sendDriveMessage(const std::string& peerMachineID, const DriveMessage& message) override {
        return manager_->sendDriveMessage(peerMachineID, message);
    }
    void setDriveHandler(const std::string& peerMachineID, std::optional<Handler> handler) override {
        manager_->setDriveHandler(peerMachineID, std::move(handler));
    }

private:
    std::shared_ptr<ManagerDrive> manager_;
};

}  // namespace ferrovel
