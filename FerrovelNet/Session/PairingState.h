#pragma once
// The pairing inside a session: the unpinned link, the exchange on it and both sides' confirmations.
// The session's lock guards it.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "FerrovelSecurityTransport/Pairing/PairingSession.h"
#include "platform/Network/Connection.h"

namespace ferrovel {

class SecurityHandshakeChannel;
class UnpinnedPairingAttempt;

struct PairingState {
    // The unpinned link that carries the commit-reveal exchange, and the exchange itself.
    std::shared_ptr<SecurityHandshakeChannel> pairingChannel;
    std::shared_ptr<PairingSession> pairing;
    // This Mac's user pressed Pair and the peer's pin was written; the peer's confirm was accepted.
    bool localSasConfirmed = false;
    bool peerSasConfirmed = false;
    bool localPinPersistenceInFlight = false;
    // The pin written during this pairing, kept so that it can be taken back off.
    std::optional<std::string> locallyPinnedMachineID;
    bool peerRefusedDuringPinPersistence = false;
    // The pivot to a pin-verified session is decided at most once.
    bool pinVerifiedReconnectStarted = false;
    // The pin roster last sent to this peer.
    std::optional<std::set<std::string>> lastMeshRosterSent;
    // Whether both sides confirmed: the pivot takes the slot out and happens once; otherwise why not.
    struct ConfirmationVerdict {
        bool pivot = false;
        std::shared_ptr<UnpinnedPairingAttempt> attempt;
        std::optional<std::string> reason;
    };
    // The pairing link is done: back to a fresh pin-verified establishment. Hands out what must be
    // cancelled after the lock.
    struct PivotLeftovers {
        std::shared_ptr<SecurityHandshakeChannel> pairingChannel;
        std::shared_ptr<platform::Connection> controlConn;
    };
};

}  // namespace ferrovel
