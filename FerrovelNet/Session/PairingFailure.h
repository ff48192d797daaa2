#pragma once
// Why a pairing this Mac started, or one whose words it showed, ended without pairing.
#include <cstdint>

namespace ferrovel {

enum class PairingFailure : uint8_t {
    // The other Mac closed the pairing link before both sides confirmed.
    peerClosed,
    // The other Mac sent what the exchange does not allow, or proved no usable identity.
    handshakeViolation,
    // The other Mac's user declined the words.
    declinedByPeer,
    // The exchange did not finish within its lifetime.
    timedOut,
    // The pairing link never came up.
    unreachable,
};

inline const char* pairingFailureName(PairingFailure failure) {
    switch (failure) {
        case PairingFailure::peerClosed:
            return "peerClosed";
        case PairingFailure::handshakeViolation:
            return "handshakeViolation";
        case PairingFailure::declinedByPeer:
            return "declinedByPeer";
        case PairingFailure::timedOut:
            return "timedOut";
        case PairingFailure::unreachable:
            return "unreachable";
    }
    return "unknown";
}

}  // namespace ferrovel
