#pragma once
// How a peer leaves: the user's disconnect (the peer stays paired) and unpair, what is cleared with
// them, and the farewell a session sends before it goes.
#include <memory>
#include <string>

#include "FerrovelNet/Manager/ManagerLifeCycle.h"
#include "FerrovelNet/Session/Roles/ArrangementRole.h"

namespace ferrovel {

class ManagerRetirement : public virtual ManagerLifeCycle, public virtual ArrangementRole {
public:
    static constexpr uint64_t farewellFallbackNanos = 3'000'000'000ull;

    // Ends the link: the peer's screens and inbound-dial stamp go, its session stops with
    // notification (which clears its status); without a session the status is cleared here.
    void disconnect(const std::string& peerMachineID);
    // The user unpaired the peer: its wake endpoints, dial cycles, screens, remembered layouts and
    // status are forgotten, then its session says farewell and retires. The caller keeps the pins.
    void unpairAndDisconnect(const std::string& peerMachineID);
    // Sends unpair on the session's control channel and retires the session once the send completed,
    // or 3 s later when it never does; at once without a channel or when the send is refused.
    void sendUnpairAndRetire(const std::shared_ptr<PeerSession>& session);

private:
    // Drops the peer's screen entries; the mesh is recomputed only when any were held.
    void removePeerScreens(const std::string& peerMachineID);
};

}  // namespace ferrovel
