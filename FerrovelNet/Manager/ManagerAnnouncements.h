#pragma once
// What this Mac tells every peer beyond single transfers: its wake-on-LAN endpoints (and the filing
// of the peers' endpoints under their pins), the features it serves, and the login-window identity
// the allowed peers may trust.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Session/Roles/PairingRole.h"
#include "FerrovelNet/Session/Roles/PowerPresenceRole.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class ManagerAnnouncements : public virtual PowerPresenceRole,
                             public virtual PairingRole,
                             protected virtual ManagerPart {
public:
    // Sends this Mac's endpoints to every established peer that advertises wake-on-LAN; an empty list
    // (it withdraws them) while the wake feature is off.
    void publishLocalWakeEndpoints();
    // What the pinned peer's identity last sent, or none.
    std::optional<StoredWakeEndpoints> wakeEndpoints(const PinnedPeer& pin);
    // Filed under the peer's pin; dropped when the peer has none.
    void storePeerWakeEndpoints(const std::vector<WireWakeEndpoint>& endpoints,
                                const std::string& peerMachineID) override;

    // Sends the advertised flags on every registered session's control channel, whatever its phase.
    void refreshAdvertisedCapabilities();

    // Stores the identity and who may use it, then tells every session's peer: the fingerprint to an
    // allowed peer, an empty one (withdrawing it) to the others.
    void setLoginWindowKey(std::optional<TLSFingerprint> fingerprint, std::set<std::string> allowed);
    // None while the login-window key flag is withheld.
    std::optional<Bytes> loginWindowKeyAnnouncement(const std::string& peerMachineID) override;

private:
    platform::Logger announceLog_{"app.ferrovel", "session"};
};

}  // namespace ferrovel
