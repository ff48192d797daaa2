/*
 * Runs one pairing attempt as a state machine that turns incoming messages into lists of events
 * for its owner. The host's start sends a version and a commitment; the client answers with its
 * own commitment, the host then reveals, and the client checks that reveal before sending its own.
 * A verified reveal leads to a SAS for the user to compare, and userConfirmed then pins the peer.
 * The flags record what was sent and seen, so repeated messages do not repeat a step. A separate
 * filter decides which messages should reach the session at all.
 */
#include "FerrovelSecurityTransport/Pairing/PairingSession.h"

namespace ferrovel {
using Msg = SecurityHandshakeMessage;

PairingSession::PairingSession(DeviceRole role, std::string selfMachineID, std::string selfDeviceName,
                               const TLSFingerprint& selfFingerprint, PairingKeyPair localKeyPair,
                               TLSFingerprint presentedPeerFingerprint)
    : role_(role),
      selfMachineID_(std::move(selfMachineID)),
      presentedPeerFingerprint_(std::move(presentedPeerFingerprint)),
      localKeyPair_(std::move(localKeyPair)),
      selfDeviceName_(std::move(selfDeviceName)) {
    // Reads the members, not the parameters, because the initializer list has already moved from
    // those. The reveal is filled once and then stays fixed, since the commitment sent early must
    // match the reveal sent later.
    ownReveal_.ephPublicKey = localKeyPair_.publicKeyRawRepresentation();
    ownReveal_.nonce = PairingSAS::randomNonce();
    ownReveal_.tlsFingerprint = selfFingerprint.bytes;
    ownReveal_.machineID = selfMachineID_;
    ownReveal_.deviceName = selfDeviceName_;
    ownReveal_.role = role_;
}

PairingEvent PairingEvent::send(SecurityHandshakeMessage m) {
    return {Send{std::move(m)}};
}
PairingEvent PairingEvent::displaySAS(uint32_t v) {
    return {DisplaySAS{v}};
}
PairingEvent PairingEvent::pinPeer(std::string id, TLSFingerprint fp, std::string name) {
    return {PinPeer{std::move(id), std::move(fp), std::move(name)}};
}
PairingEvent PairingEvent::failed(PairingSASError e) {
    return {Failed{e}};
}

std::vector<PairingEvent> PairingSession::fail(PairingSASError error) {
    // Ends the attempt: start and the later commit and reveal steps then return nothing.
    finished_ = true;
    return {PairingEvent::failed(error)};
}

Msg PairingSession::revealMessage() const {
    return Msg::pairReveal(ownReveal_.ephPublicKey, ownReveal_.nonce, ownReveal_.tlsFingerprint,
                           ownReveal_.machineID, ownReveal_.deviceName);
}

std::vector<PairingEvent> PairingSession::start() {
    if (sentNegotiation_ || finished_)
        return {};
    sentNegotiation_ = true;
    std::vector<PairingEvent> events{PairingEvent::send(Msg::negotiate(SecurityHandshakeProtocol::version))};
    // Only the host commits unasked. A client waits for the host's commitment and answers it in
    // handle.
    if (role_ == DeviceRole::host && !sentCommit_) {
        sentCommit_ = true;
        events.push_back(PairingEvent::send(Msg::pairCommit(PairingSAS::commitment(ownReveal_))));
    }
    return events;
}

std::vector<PairingEvent> PairingSession::handle(const Msg& message) {
    // Confirmations are examined before the finished check because they normally arrive after the
    // reveal has set finished_. Below that check, a peer's refusal would be silently dropped.
    if (auto* confirm = message.as<Msg::PairSasConfirm>()) {
        if (!confirm->accepted)
            return fail(PairingSASError::peerRejected);
        // An accepted confirmation needs no event here; it is valid only once this side has
        // verified the peer's reveal.
        if (peerNegotiated_ && verifiedPeerMachineID_)
            return {};
        return fail(PairingSASError::unexpectedMessage);
    }
    if (finished_)
        return {};
    switch (message.kind()) {
        case Msg::Kind::negotiate:
            // The version must match exactly; there is no fallback to a lower one.
            if (message.as<Msg::Negotiate>()->version != SecurityHandshakeProtocol::version)
                return fail(PairingSASError::unsupportedProtocolVersion);
            peerNegotiated_ = true;
            return {};
        case Msg::Kind::pairCommit: {
            if (!peerNegotiated_)
                return fail(PairingSASError::unexpectedMessage);
            // The first commitment binds the peer; a later one must not replace it.
            if (storedPeerCommitment_)
                return {};
            storedPeerCommitment_ = message.as<Msg::PairCommit>()->commitment;
            // This is normally the client's branch: it answers with its commitment and holds its
            // reveal back until the host's has been verified.
            if (!sentCommit_) {
                sentCommit_ = true;
                return {PairingEvent::send(Msg::pairCommit(PairingSAS::commitment(ownReveal_)))};
            }
            // This is normally the host's branch: it committed in start, and with the peer's
            // commitment now stored it may disclose its own fields. Revealing earlier would let
            // the peer choose its values after seeing them.
            if (!sentReveal_) {
                sentReveal_ = true;
                return {PairingEvent::send(revealMessage())};
            }
            return {};
        }
        case Msg::Kind::pairReveal:
            if (!peerNegotiated_)
                return fail(PairingSASError::unexpectedMessage);
            return handleReveal(*message.as<Msg::PairReveal>());
        case Msg::Kind::failure:
            return fail(PairingSASError::peerRejected);
        case Msg::Kind::sessionKeyOffer:
        case Msg::Kind::sessionKeyAccept:
        case Msg::Kind::complete:
            return fail(PairingSASError::unexpectedMessage);
        case Msg::Kind::pairSasConfirm:
            break;  // handled above
    }
    return {};
}

std::vector<PairingEvent> PairingSession::handleReveal(const Msg::PairReveal& message) {
    // A reveal before the peer's commitment proves nothing; it is dropped and the attempt goes on.
    if (finished_ || !storedPeerCommitment_)
        return {};
    // The message carries no role, so the opposite of the local one is filled in. If this side's
    // own commitment and reveal were echoed back, the role byte would differ and the commitment
    // check would fail.
    PairingReveal peer{
        message.ephPublicKey,   message.nonce,
        message.tlsFingerprint, message.machineID,
        message.deviceName,     role_ == DeviceRole::host ? DeviceRole::client : DeviceRole::host};
    if (!PairingSAS::verifyCommitment(*storedPeerCommitment_, peer))
        return fail(PairingSASError::commitmentMismatch);
    // The revealed identity must be the one this very TLS connection authenticated.
    if (!platform::constantTimeEqual(peer.tlsFingerprint, presentedPeerFingerprint_.bytes))
        return fail(PairingSASError::fingerprintMismatch);
    // Maps local and peer onto host and client, so both Macs feed sasValue the same transcript.
    const PairingReveal& initiator = role_ == DeviceRole::host ? ownReveal_ : peer;
    const PairingReveal& responder = role_ == DeviceRole::host ? peer : ownReveal_;
    uint32_t value = 0;
    try {
        value = PairingSAS::sasValue(localKeyPair_, peer.ephPublicKey, initiator, responder,
                                     SecurityHandshakeProtocol::version);
    } catch (const PairingSASFailure& e) {
        return fail(e.error());
    } catch (...) {
        return fail(PairingSASError::keyAgreementFailed);
    }
    // Set only after every check has passed, together with the verified name and ID that unlock
    // userConfirmed. A repeated reveal is then ignored.
    finished_ = true;
    verifiedPeerMachineID_ = peer.machineID;
    verifiedPeerDeviceName_ = peer.deviceName;
    std::vector<PairingEvent> events;
    // True for a client, which has not revealed yet. Its reveal goes ahead of the SAS in the list,
    // because the host needs it to derive the same value.
    if (!sentReveal_) {
        sentReveal_ = true;
        events.push_back(PairingEvent::send(revealMessage()));
    }
    events.push_back(PairingEvent::displaySAS(value));
    return events;
}

std::vector<PairingEvent> PairingSession::userConfirmed() {
    // A call before verification, or a second one, yields no events, so the peer is pinned at most
    // once per session.
    if (!verifiedPeerMachineID_ || locallyConfirmed_)
        return {};
    locallyConfirmed_ = true;
    // The pin precedes the confirmation in the list. It uses the fingerprint from the TLS
    // connection, which handleReveal has already found equal to the revealed one.
    return {PairingEvent::pinPeer(*verifiedPeerMachineID_, presentedPeerFingerprint_,
                                  verifiedPeerDeviceName_.value_or(std::string())),
            PairingEvent::send(Msg::pairSasConfirm(true))};
}

PairingIngressDecision PairingIngress::decide(const Msg& message, bool pairingActive) {
    // Without an active pairing every message is turned away, whatever its kind.
    if (!pairingActive)
        return PairingIngressDecision::reject();
    switch (message.kind()) {
        case Msg::Kind::negotiate:
        case Msg::Kind::pairCommit:
        case Msg::Kind::pairReveal:
        case Msg::Kind::failure:
            return PairingIngressDecision::drive();
        case Msg::Kind::pairSasConfirm:
            // Only an accepting answer passes as a peerConfirmation; a declining one comes out as
            // a plain reject.
            return message.as<Msg::PairSasConfirm>()->accepted
                       ? PairingIngressDecision::peerConfirmation(true)
                       : PairingIngressDecision::reject();
        case Msg::Kind::sessionKeyOffer:
        case Msg::Kind::sessionKeyAccept:
        case Msg::Kind::complete:
            return PairingIngressDecision::reject();
    }
    return PairingIngressDecision::reject();
}

}  // namespace ferrovel
