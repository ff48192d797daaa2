#pragma once
// The manager's side of pairing: the capabilities this owner advertises, the pairing callbacks and the
// move of a session that finished pairing.
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/PairingRole.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class ManagerPairing : public virtual PairingRole, protected virtual ManagerPart {
public:
    // The flags this manager keeps back from every peer; each manager has its own.
    void setWithheldCapabilities(uint64_t withheld);
    uint64_t withheldCapabilities();

    uint64_t advertisedCapabilities() override;
    std::shared_ptr<UnpairTombstoneBook> unpairTombstones() override;
    void adoptPinVerifiedSession(const std::shared_ptr<PeerSession>& session, const std::string& from,
                                 const std::string& as) override;
    void displaySAS(const std::string& machineID, uint32_t code, const std::string& deviceName,
                    const std::string& verifiedMachineID) override;
    void pairingFailed(const std::string& key, const std::string& deviceName, PairingFailure why) override;
    PeerCallback onPeerUnpaired() override;
    PeerCallback onPairingRefusedByPeer() override;

private:
    platform::Logger pairingLog_{"app.ferrovel", "manager"};
};

}  // namespace ferrovel
