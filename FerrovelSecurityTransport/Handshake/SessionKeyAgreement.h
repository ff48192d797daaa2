#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "FerrovelCore/Bytes.h"
#include "FerrovelSecurityTransport/Handshake/SealedDatagram.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

class SessionCryptoError : public std::exception {
public:
    enum class Kind : uint8_t { invalidPublicKey, malformedCiphertext, authenticationFailed, nonceExhausted };
    explicit SessionCryptoError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const SessionCryptoError&) const = default;

private:
    Kind kind_;
};

using SessionKey = std::array<uint8_t, 32>;

// The nonces of one send direction: (epoch, sequence) pairs in order, each used once.
struct SessionNonceSequence {
    uint32_t epoch = 0;
    uint64_t sequence = 0;
    bool exhausted = false;
    bool operator==(const SessionNonceSequence&) const = default;

    struct Nonce {
        uint32_t epoch;
        uint64_t sequence;
    };
    // The current pair, then advances; throws nonceExhausted once the last pair of the last epoch is used.
    Nonce next();
};

// Seals with the send key through one kept cipher context; may be shared between threads.
class SessionAEADSealer {
public:
    explicit SessionAEADSealer(const SessionKey& key, SessionNonceSequence start = {})
        : cipher_(key), nonces_(start) {}
    // A sealed datagram: 12-byte header (epoch, sequence; the nonce and the authenticated data),
    // ciphertext, 16-byte tag. Throws SessionCryptoError(nonceExhausted) or the cipher's own error.
    Bytes seal(ByteView plaintext);

private:
    SealedDatagramSealer cipher_;
    std::mutex lock_;
    SessionNonceSequence nonces_;
};

// Opens with the receive key through one kept cipher context. Keeps no state of the stream: no order
// check, no replay window. One made without a key opens nothing.
class SessionAEADOpener {
public:
    struct Opened {
        uint32_t epoch = 0;
        uint64_t sequence = 0;
        Bytes plaintext;
        bool operator==(const Opened&) const = default;
    };
    SessionAEADOpener() = default;
    explicit SessionAEADOpener(const SessionKey& key) : cipher_(key) {}
    // The receive key.
    SessionKey key() const { return cipher_.key(); }
    // Throws SessionCryptoError: malformedCiphertext below 28 bytes, authenticationFailed otherwise.
    Opened open(ByteView sealed) const;

private:
    SealedDatagramOpener cipher_;
};

// The initiator's half of an agreement, kept until the answer arrives.
struct SecuritySessionKeyOffer {
    platform::X25519PrivateKey privateKey;
    Bytes ephemeralPublicKey;
};

struct SecuritySessionKeys {
    SessionKey sendKey{};
    SessionKey receiveKey{};
};

// A completed agreement.
struct SecuritySessionContext {
    std::shared_ptr<SessionAEADSealer> sealer;
    SessionAEADOpener opener;
};

// X25519 offer and accept, then one HKDF-SHA256 key per direction.
namespace SessionKeyAgreement {
// 32-byte infos of the two directions, fixed on every Mac.
inline constexpr std::string_view initiatorToResponderLabel = "ferrovel-session-v1-initiator-tx";
inline constexpr std::string_view responderToInitiatorLabel = "ferrovel-session-v1-responder-tx";

SecuritySessionKeyOffer makeOffer();
struct Acceptance {
    SecuritySessionContext context;
    Bytes responsePublicKey;
};
// The responder's side. Throws SessionCryptoError(invalidPublicKey).
Acceptance accept(ByteView offerPublicKey);
// The initiator's side, with the responder's key. Throws SessionCryptoError(invalidPublicKey).
SecuritySessionContext complete(const SecuritySessionKeyOffer& offer, ByteView responsePublicKey);
}  // namespace SessionKeyAgreement

}  // namespace ferrovel
