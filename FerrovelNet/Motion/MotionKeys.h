#pragma once
#include <array>
#include <cstdint>
#include <exception>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Wire/ControlMessage.h"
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

// The 12-byte header of a sealed datagram (epoch, sequence), its fixed overhead and its minimum size.
struct SealedDatagram {
    static constexpr size_t headerSize = 12;
    static constexpr size_t tagSize = 16;
    static constexpr size_t minimumSize = headerSize + tagSize;
};

// Seals datagrams under the send key: header || ciphertext || tag, the header being both the nonce
// and the authenticated data. A sender never reuses an (epoch, sequence) pair under one key.
struct MotionSealer {
    MotionKeys keys;
    // Throws platform::CryptoError when the cipher fails (not expected in practice).
    Bytes seal(ByteView plaintext, uint32_t epoch, uint64_t sequence) const;
};

// Opens datagrams under the receive key. Keeps no state, so a failure leaves nothing behind.
struct MotionOpener {
    struct Opened {
        uint32_t epoch = 0;
        uint64_t sequence = 0;
        Bytes plaintext;
        bool operator==(const Opened&) const = default;
    };
    MotionKeys keys;
    // Throws MotionCryptoError: malformed below 28 bytes, openFailed for anything that does not verify.
    Opened open(ByteView datagram) const;
};

}  // namespace ferrovel
