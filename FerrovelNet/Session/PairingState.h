#pragma once
// The pairing inside a session: the unpinned link, the exchange on it and both sides' confirmations.
// The session's lock guards it.
#include <cassert>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "FerrovelNet/Session/PairingStep.h"
#include "FerrovelSecurityTransport/Pairing/PairingSession.h"
#include "platform/Network/Connection.h"

namespace ferrovel {

class SecurityHandshakeChannel;
class UnpinnedPairingAttempt;

struct PairingState {
    // The unpinned link that carries the commit-reveal exchange, and the exchange itself.
    std::shared_ptr<SecurityHandshakeChannel> pairingChannel;
    std::shared_ptr<PairingSession> pairing;
    // Both sides' confirmations, this Mac's pin write and the pivot; it changes only through
    // advancePairing.
    PairingStep pairingStep = PairingStep::confirming;
    // An impossible pairing step met in a build without assertions, for the session to log after the lock.
    std::optional<std::pair<PairingStep, PairingStepEvent>> refusedPairingStep;
    // The pin written during this pairing, kept so that it can be taken back off.
    std::optional<std::string> locallyPinnedMachineID;
    // The words of this pairing were shown here, and the name the other Mac announced with them.
    bool pairingWordsShown = false;
    std::string pairingPeerDeviceName;
    // How this pairing ended is settled: its failure was reported, or this Mac ended it itself.
    bool pairingOutcomeSettled = false;

    // Moves the pairing by one event; false (and the step kept) when the table names no such step, which
    // stops a build with assertions.
    bool advancePairing(PairingStepEvent event) {
        if (auto next = pairingTransition(pairingStep, event)) {
            pairingStep = *next;
            return true;
        }
        assert(!"impossible pairing transition");
        refusedPairingStep = std::pair{pairingStep, event};
        return false;
    }
    // This Mac's user pressed Pair and the peer's pin was written.
    bool localSasConfirmed() const {
        return isOneOf(PairingStep::localConfirmed, PairingStep::bothConfirmed, PairingStep::pivoting);
    }
    // The peer's confirm was accepted.
    bool peerSasConfirmed() const {
        return isOneOf(PairingStep::pinningPeerConfirmed, PairingStep::peerConfirmed,
                       PairingStep::bothConfirmed, PairingStep::pivoting);
    }
    bool localPinPersistenceInFlight() const {
        return isOneOf(PairingStep::pinning, PairingStep::pinningPeerConfirmed,
                       PairingStep::pinningPeerRefused);
    }
    bool peerRefusedDuringPinPersistence() const {
        return isOneOf(PairingStep::pinningPeerRefused, PairingStep::refusedMidPin);
    }
    // The pivot to a pin-verified session is decided at most once; an expired attempt counts as
    // decided, so no late confirm can start one.
    bool pinVerifiedReconnectStarted() const { return isOneOf(PairingStep::pivoting, PairingStep::expired); }
    // Whether this Mac's confirmation may start writing the pin now.
    bool pinWriteAllowed() const { return isOneOf(PairingStep::confirming, PairingStep::peerConfirmed); }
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

private:
    template <typename... Steps>
    bool isOneOf(Steps... steps) const {
        return ((pairingStep == steps) || ...);
    }
};

}  // namespace ferrovel
