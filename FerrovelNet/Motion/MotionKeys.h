#pragma once
#include <array>
#include <cstdint>
#include <exception>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelSecurityTransport/Handshake/SealedDatagram.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

// One 256-bit key per direction for sealed datagrams. Lives only in memory: never logged or stored.
struct MotionKeys {
    using Key = std::array<uint8_t, 32>;
    Key sendKey{};
    Key recvKey{};
    bool operator==(const MotionKeys&) const = default;

    // The motion keys (motion frames and probes) agreed with `sharedSecret`; the initiator is the side
    // that made the offer, and each side's send key is the other side's receive key.
    static MotionKeys derive(ByteView sharedSecret, ByteView salt, bool isInitiator);
    // The keys of the datagram copies of reliable input, from the same agreement.
    static MotionKeys deriveReliableFast(ByteView sharedSecret, ByteView salt, bool isInitiator);
};

// A key agreement that could not be completed with what the peer sent.
class SessionKeyError : public std::exception {
public:
    enum class Kind : uint8_t { invalidPublicKey };
    explicit SessionKeyError(Kind kind = Kind::invalidPublicKey) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return "invalidPublicKey"; }
    bool operator==(const SessionKeyError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// A datagram that does not open.
class MotionCryptoError : public std::exception {
public:
    enum class Kind : uint8_t { openFailed, malformed };
    explicit MotionCryptoError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const MotionCryptoError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// The X25519 agreement run over the authenticated control channel: offer, accept, complete.
namespace SessionKeyNegotiation {

struct Offer {
    platform::X25519PrivateKey privateKey;  // kept by the offering side until the answer arrives
    ControlMessage message;                 // sessionKeyOffer with the raw 32-byte public key
};
struct Acceptance {
    MotionKeys keys;
    MotionKeys reliableFastKeys;
    ControlMessage message;  // sessionKeyAccept with this side's raw 32-byte public key
};
struct Completion {
    MotionKeys keys;
    MotionKeys reliableFastKeys;
};

Offer makeOffer();
// Throws SessionKeyError for a key that is not 32 bytes or gives no usable shared secret.
Acceptance accept(ByteView offerPublicKey);
Completion complete(const platform::X25519PrivateKey& privateKey, ByteView acceptPublicKey);

// The first 16 bytes of SHA-256(offer public key || accept public key).
Bytes salt(ByteView offerPublicKey, ByteView acceptPublicKey);

}  // namespace SessionKeyNegotiation

// Seals datagrams under the send key: header || ciphertext || tag, the header (epoch, sequence) being
// both the nonce and the authenticated data. A sender never reuses an (epoch, sequence) pair under one
// key. Keeps one keyed cipher context, so sealing costs the cipher and little more; safe to share
// between threads.
class MotionSealer {
public:
    explicit MotionSealer(const MotionKeys& keys) : cipher_(keys.sendKey) {}
    // Seals under the new keys' send key from now on.
    void setKeys(const MotionKeys& keys) { cipher_.rekey(keys.sendKey); }
    // Throws platform::CryptoError when the cipher fails (not expected in practice).
    Bytes seal(ByteView plaintext, uint32_t epoch, uint64_t sequence) const {
        return cipher_.seal(plaintext, epoch, sequence);
    }
    // The same into `out`, reusing its memory (see SealedDatagramSealer).
    void seal(ByteView plaintext, uint32_t epoch, uint64_t sequence, Bytes& out) const {
        cipher_.seal(plaintext, epoch, sequence, out);
    }

private:
    SealedDatagramSealer cipher_;
};

// Opens datagrams under the receive key. Keeps no state of the stream (no order, no replay window), so
// a failure leaves nothing behind; keeps one keyed cipher context; safe to share between threads.
class MotionOpener {
public:
    struct Opened {
        uint32_t epoch = 0;
        uint64_t sequence = 0;
        Bytes plaintext;
        bool operator==(const Opened&) const = default;
    };
    explicit MotionOpener(const MotionKeys& keys) : cipher_(keys.recvKey) {}
    // Opens under the new keys' receive key from now on.
    void setKeys(const MotionKeys& keys) { cipher_.rekey(keys.recvKey); }
    // Throws MotionCryptoError: malformed below 28 bytes, openFailed for anything that does not verify.
    Opened open(ByteView datagram) const;
    // The same without throwing, for the receive path where datagrams of the other key are routine:
    // false (and `into` untouched) for anything that does not open.
    bool tryOpen(ByteView datagram, Opened& into) const;

private:
    SealedDatagramOpener cipher_;
};

}  // namespace ferrovel
