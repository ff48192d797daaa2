#pragma once
#include <cstdint>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Wire/ControlKind.h"
#include "FerrovelCore/Support/DeviceRole.h"
#include "FerrovelCore/Wire/WireSession.h"

// Payloads of the kinds that open, keep, pair and end a session.
namespace ferrovel::control {

// The sender's protocol version, role, device identifier and name, and a public key.
struct Hello {
    uint16_t version = 0;
    DeviceRole role = DeviceRole::host;
    std::string deviceID;    // at most 1,024 bytes
    std::string deviceName;  // at most 1,024 bytes
    Bytes publicKey;
    FERROVEL_CONTROL_KIND(Hello, hello);
};

struct PairRequest {
    Bytes hostPublicKey;
    FERROVEL_CONTROL_KIND(PairRequest, pairRequest);
};

struct PairResponse {
    Bytes targetPublicKey;
    FERROVEL_CONTROL_KIND(PairResponse, pairResponse);
};

struct PairConfirm {
    Bytes tag;
    FERROVEL_CONTROL_KIND(PairConfirm, pairConfirm);
};

struct PairResult {
    bool accepted = false;
    FERROVEL_CONTROL_KIND(PairResult, pairResult);
};

// The features the sender supports: a CapabilityFlags set.
struct Capabilities {
    uint64_t flags = 0;
    FERROVEL_CONTROL_KIND(Capabilities, capabilities);
};

// A liveness token.
struct Heartbeat {
    uint64_t token = 0;
    FERROVEL_CONTROL_KIND(Heartbeat, heartbeat);
};

struct PairCommit {
    Bytes commitment;
    FERROVEL_CONTROL_KIND(PairCommit, pairCommit);
};

// The revealed ephemeral key, nonce, TLS fingerprint, machine ID and device name.
struct PairReveal {
    Bytes ephPublicKey;
    Bytes nonce;
    Bytes tlsFingerprint;
    std::string machineID;   // at most 128 bytes; the character rule is not applied here
    std::string deviceName;  // at most 1,024 bytes
    FERROVEL_CONTROL_KIND(PairReveal, pairReveal);
};

// Whether the user accepted the short authentication string.
struct PairSasConfirm {
    bool accepted = false;
    FERROVEL_CONTROL_KIND(PairSasConfirm, pairSasConfirm);
};

struct SessionKeyOffer {
    Bytes ephPublicKey;
    FERROVEL_CONTROL_KIND(SessionKeyOffer, sessionKeyOffer);
};

struct SessionKeyAccept {
    Bytes ephPublicKey;
    FERROVEL_CONTROL_KIND(SessionKeyAccept, sessionKeyAccept);
};

// The sender has removed the pairing.
struct Unpair {
    FERROVEL_CONTROL_KIND(Unpair, unpair);
};

// The sender is about to quit.
struct PeerWillQuit {
    FERROVEL_CONTROL_KIND(PeerWillQuit, peerWillQuit);
};

// The peer will not pair, with a reason.
struct PairingRefused {
    WirePairingRefusal reason = WirePairingRefusal::unspecified;
    FERROVEL_CONTROL_KIND(PairingRefused, pairingRefused);
};

// The fingerprint of the key the sender uses at the login window: empty, or exactly 32 bytes.
struct LoginWindowKey {
    Bytes fingerprint;
    FERROVEL_CONTROL_KIND(LoginWindowKey, loginWindowKey);
};

}  // namespace ferrovel::control
