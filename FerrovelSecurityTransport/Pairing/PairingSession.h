#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeMessage.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "FerrovelSecurityTransport/Pairing/PairingCrypto.h"

namespace ferrovel {

// What the owner of a pairing session must do, in list order.
struct PairingEvent {
    struct Send {
        SecurityHandshakeMessage message;
        bool operator==(const Send&) const = default;
    };
    struct DisplaySAS {
        uint32_t value = 0;  // below 2^24; shown with PairingSAS::words
        bool operator==(const DisplaySAS&) const = default;
    };
    struct PinPeer {
        std::string machineID;
        TLSFingerprint fingerprint;
        std::string deviceName;
        bool operator==(const PinPeer&) const = default;
    };
    struct Failed {
        PairingSASError error;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Send, DisplaySAS, PinPeer, Failed> value;
    bool operator==(const PairingEvent&) const = default;

    // Defined out of line: every session header includes this one.
    static PairingEvent send(SecurityHandshakeMessage m);
    static PairingEvent displaySAS(uint32_t v);
    static PairingEvent pinPeer(std::string id, TLSFingerprint fp, std::string name);
    static PairingEvent failed(PairingSASError e);
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
};

// The commit/reveal state machine of one pairing attempt, seen from one Mac. A pure reducer: it
// returns what to do and touches no network, keychain or screen. The owner calls one operation at a
// time and carries out each returned list before the next call.
class PairingSession {
public:
    // Builds this Mac's reveal with a fresh nonce. presentedPeerFingerprint is the fingerprint the
    // peer presented in the TLS handshake of the connection carrying this pairing.
    PairingSession(DeviceRole role, std::string selfMachineID, std::string selfDeviceName,
                   const TLSFingerprint& selfFingerprint, PairingKeyPair localKeyPair,
                   TLSFingerprint presentedPeerFingerprint);

    std::vector<PairingEvent> start();
    std::vector<PairingEvent> handle(const SecurityHandshakeMessage& message);
    // The local user accepted the words: once, and only after the peer was verified.
    std::vector<PairingEvent> userConfirmed();

    DeviceRole role() const { return role_; }
    const PairingReveal& ownReveal() const { return ownReveal_; }
    bool finished() const { return finished_; }
    bool locallyConfirmed() const { return locallyConfirmed_; }
    const std::optional<std::string>& pairedPeerMachineID() const { return verifiedPeerMachineID_; }
    const std::optional<std::string>& pairedPeerDeviceName() const { return verifiedPeerDeviceName_; }

private:
    std::vector<PairingEvent> fail(PairingSASError error);
    std::vector<PairingEvent> handleReveal(const SecurityHandshakeMessage::PairReveal& reveal);
    SecurityHandshakeMessage revealMessage() const;

    DeviceRole role_;
    std::string selfMachineID_;
    TLSFingerprint presentedPeerFingerprint_;
    PairingKeyPair localKeyPair_;
    PairingReveal ownReveal_;
    std::optional<Bytes> storedPeerCommitment_;
    bool sentNegotiation_ = false;
    bool peerNegotiated_ = false;
    bool sentCommit_ = false;
    bool sentReveal_ = false;
    bool finished_ = false;
    bool locallyConfirmed_ = false;
    std::string selfDeviceName_;
    std::optional<std::string> verifiedPeerMachineID_;
    std::optional<std::string> verifiedPeerDeviceName_;
};

// Which arriving handshake message may reach the pairing session.
struct PairingIngressDecision {
    enum class Kind : uint8_t { peerConfirmation, drive, reject };
    Kind kind = Kind::reject;
    bool confirmation = false;  // the peer's answer, for peerConfirmation
    bool operator==(const PairingIngressDecision&) const = default;

    static PairingIngressDecision peerConfirmation(bool accepted) {
        return {Kind::peerConfirmation, accepted};
    }
    static PairingIngressDecision drive() { return {Kind::drive, false}; }
    static PairingIngressDecision reject() { return {Kind::reject, false}; }
};

namespace PairingIngress {
PairingIngressDecision decide(const SecurityHandshakeMessage& message, bool pairingActive);
}  // namespace PairingIngress

}  // namespace ferrovel
