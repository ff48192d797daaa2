#pragma once
// What a session asks of its manager while it pairs, announces its capabilities and login-window key,
// or hears that the peer unpaired.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelNet/Session/PairingFailure.h"

namespace ferrovel {

class PeerSession;
class UnpairTombstoneBook;

class PairingRole {
public:
    using PeerCallback = std::function<void(const std::string& machineID)>;

    virtual ~PairingRole() = default;

    // This Mac's capability flags as sent in `capabilities`.
    virtual uint64_t advertisedCapabilities() = 0;
    // The login-window key to announce to this peer: none when the key is withheld (nothing is sent),
    // else its fingerprint, empty when no key is set or the peer may not use it (which withdraws it).
    virtual std::optional<Bytes> loginWindowKeyAnnouncement(const std::string& peerMachineID) = 0;
    // The tombstones of earlier unpairs (none when not kept).
    virtual std::shared_ptr<UnpairTombstoneBook> unpairTombstones() = 0;
    // Moves a session that finished pairing from its provisional key to the verified machine ID.
    virtual void adoptPinVerifiedSession(const std::shared_ptr<PeerSession>& session, const std::string& from,
                                         const std::string& as) = 0;
    // Shows the short authentication string both users compare.
    virtual void displaySAS(const std::string& machineID, uint32_t code, const std::string& deviceName,
                            const std::string& verifiedMachineID) = 0;
    // A pairing of the session filed under `key` ended without pairing; `deviceName` is the name the
    // other Mac announced, empty when none came.
    virtual void pairingFailed(const std::string& key, const std::string& deviceName, PairingFailure why) = 0;
    // The callbacks as they are at the moment of the call; an empty one is skipped.
    virtual PeerCallback onPeerUnpaired() = 0;
    virtual PeerCallback onPairingRefusedByPeer() = 0;
};

}  // namespace ferrovel
