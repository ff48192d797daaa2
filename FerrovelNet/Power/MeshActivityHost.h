#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "FerrovelCore/Mesh/MeshActivityFrame.h"

namespace ferrovel {

class MeshActivityCoordinator;

// What the mesh activity coordinator needs of the peer session manager: its clock, this Mac's ID, a
// place to register, and the two ways out for a frame. Each send goes only to established sessions
// whose peer advertises mesh sleep sync and is dropped silently otherwise.
class MeshActivityHost {
public:
    virtual ~MeshActivityHost() = default;
    // The manager's clock, in nanoseconds; every time handed to the coordinator comes from it.
    virtual uint64_t now() = 0;
    virtual std::string selfMachineID() = 0;
    // Keeps the coordinator weakly, for the sessions to reach it.
    virtual void setMeshCoordinator(std::weak_ptr<MeshActivityCoordinator> coordinator) = 0;
    // Sends the frame on the control channel of the session to one peer.
    virtual void sendMeshActivity(const std::string& peerID, const MeshActivityFrame& frame) = 0;
    // Sends the frame on the control channel of every established session.
    virtual void broadcastMeshActivityFrame(const MeshActivityFrame& frame) = 0;
};

}  // namespace ferrovel
