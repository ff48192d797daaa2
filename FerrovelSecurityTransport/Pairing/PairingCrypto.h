#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Support/DeviceRole.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

// The failures of the key pair and of PIN pairing.
class PairingError : public std::exception {
public:
    enum class Kind : uint8_t { invalidPublicKey, keyAgreementFailed, confirmationMismatch, invalidPIN };
    explicit PairingError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const PairingError&) const = default;

private:
    Kind kind_;
};

// Every way a pairing exchange can fail.
enum class PairingSASError : uint8_t {
    commitmentMismatch,
    fingerprintMismatch,
    invalidPublicKey,
    keyAgreementFailed,
    unsupportedProtocolVersion,
    unexpectedMessage,
    peerRejected,
};
const char* PairingSASErrorName(PairingSASError error);

// Raised by sasValue with the reason.
class PairingSASFailure : public std::exception {
public:
    explicit PairingSASFailure(PairingSASError error) : error_(error) {}
    PairingSASError error() const { return error_; }
    const char* what() const noexcept override { return PairingSASErrorName(error_); }

private:
    PairingSASError error_;
};

using SharedSecret = std::array<uint8_t, 32>;

// The ephemeral X25519 key pair of one pairing attempt; never stored.
class PairingKeyPair {
public:
    // A fresh random key.
    PairingKeyPair();
    // From a 32-byte raw private key; throws PairingError(invalidPublicKey) for another length.
    static PairingKeyPair fromRawPrivateKey(ByteView raw);

    Bytes publicKeyRawRepresentation() const;
    Bytes privateKeyRawRepresentation() const;
    // The X25519 secret shared with the peer's raw public key. Throws PairingError: invalidPublicKey
    // for bytes that are not a 32-byte key, keyAgreementFailed when the agreement yields no secret.
    SharedSecret sharedSecret(ByteView peerPublicKey) const;

private:
    explicit PairingKeyPair(platform::X25519PrivateKey key) : privateKey_(std::move(key)) {}
    platform::X25519PrivateKey privateKey_;
};

// What one Mac commits to and later reveals.
struct PairingReveal {
    Bytes ephPublicKey;
    Bytes nonce;
    Bytes tlsFingerprint;
    std::string machineID;
    std::string deviceName;
    DeviceRole role = DeviceRole::host;
    bool operator==(const PairingReveal&) const = default;
};

// The commitment, the 24-bit short authentication string and its words.
namespace PairingSAS {
// 23 bytes that keep the SAS derivation apart from every other use of the shared secret.
inline constexpr std::string_view sasLabel = "ferrovel-pairing-sas-v1";

// 16 bytes from the secure random source.
Bytes randomNonce();
// SHA-256 over the six fields of the reveal, concatenated without lengths (peers depend on this layout).
Bytes commitment(const PairingReveal& reveal);
// Constant time; a commitment of another length never verifies.
bool verifyCommitment(ByteView commitment, const PairingReveal& reveal);
// The SAS value (below 2^24) both Macs derive; initiator is the host's reveal, responder the
// client's. Throws PairingSASFailure (invalidPublicKey or keyAgreementFailed).
uint32_t sasValue(const PairingKeyPair& localKeyPair, ByteView peerEphPublicKey,
                  const PairingReveal& initiatorReveal, const PairingReveal& responderReveal,
                  uint16_t protocolVersion);
// Three words: the low byte first; bits above 24 are ignored.
std::vector<std::string> words(uint32_t value);
// The low 24 bits as 8 decimal digits with leading zeros.
std::string digits(uint32_t value);
// Compares two SAS values in constant time.
bool matches(uint32_t a, uint32_t b);
}  // namespace PairingSAS

// A TLS fingerprint shown as five words (its first 40 bits).
namespace FingerprintWords {
std::vector<std::string> render(ByteView fingerprint);
inline std::vector<std::string> render(const TLSFingerprint& fingerprint) {
    return render(fingerprint.bytes);
}
// The 5 bytes behind exactly 5 words of the list; nothing otherwise.
std::optional<std::array<uint8_t, 5>> decode(const std::vector<std::string>& words);
}  // namespace FingerprintWords

// A six-digit pairing PIN.
struct PairingPIN {
    std::string digits;
    bool operator==(const PairingPIN&) const = default;

    // Throws PairingError(invalidPIN) unless the text is exactly 6 ASCII digits.
    static PairingPIN make(const std::string& digits);
    // Uniform over 000000 to 999999, from the secure random source or the given generator
    // (which returns uniformly random 64-bit values).
    static PairingPIN random();
    static PairingPIN random(const std::function<uint64_t()>& generator);
};

// The PIN confirmation tag.
namespace Pairing {
// 19 bytes naming pairing and its version.
inline constexpr std::string_view confirmationLabel = "ferrovel-pairing-v1";
// HKDF-SHA256(secret, salt = PIN digits, info = label || host key || target key), 32 bytes.
Bytes confirmationTag(ByteView sharedSecret, const PairingPIN& pin, ByteView hostPublicKey,
                      ByteView targetPublicKey);
// Constant time; true only for equal tags.
bool verify(ByteView receivedTag, ByteView expectedTag);
}  // namespace Pairing

}  // namespace ferrovel
