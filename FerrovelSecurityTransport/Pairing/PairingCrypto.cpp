/*
 * Supplies the cryptographic steps of pairing: ephemeral X25519 keys, commitments to a reveal, and
 * the short string or PIN tag that two devices compare. In the SAS path, a reveal is hashed into a
 * commitment, checked against it once disclosed, and then mixed with the shared secret into a
 * 24-bit value that people read as words or digits. The PIN path instead feeds the PIN and both
 * public keys into a 32-byte tag. Both sides must pass the same fields in the same order, or their
 * results differ.
 */
#include "FerrovelSecurityTransport/Pairing/PairingCrypto.h"

#include <cstdio>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelSecurityTransport/Pairing/WordList.h"
#include "platform/Security/P256.h"

namespace ferrovel {
namespace {
// Borrows the characters without copying, so the text must outlive the returned view.
ByteView view(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string wordAt(uint8_t index) {
    return std::string(pairingWordList()[index]);
}
}  // namespace

const char* PairingError::what() const noexcept {
    switch (kind_) {
        case Kind::invalidPublicKey:
            return "invalid public key";
        case Kind::keyAgreementFailed:
            return "key agreement failed";
        case Kind::confirmationMismatch:
            return "confirmation mismatch";
        case Kind::invalidPIN:
            return "invalid PIN";
    }
    return "pairing error";
}

const char* PairingSASErrorName(PairingSASError error) {
    switch (error) {
        case PairingSASError::commitmentMismatch:
            return "commitmentMismatch";
        case PairingSASError::fingerprintMismatch:
            return "fingerprintMismatch";
        case PairingSASError::invalidPublicKey:
            return "invalidPublicKey";
        case PairingSASError::keyAgreementFailed:
            return "keyAgreementFailed";
        case PairingSASError::unsupportedProtocolVersion:
            return "unsupportedProtocolVersion";
        case PairingSASError::unexpectedMessage:
            return "unexpectedMessage";
        case PairingSASError::peerRejected:
            return "peerRejected";
    }
    return "unknown";
}

PairingKeyPair::PairingKeyPair() : privateKey_(platform::X25519PrivateKey::generate()) {}

PairingKeyPair PairingKeyPair::fromRawPrivateKey(ByteView raw) {
    if (raw.size() != 32)
        throw PairingError(PairingError::Kind::invalidPublicKey);
    return PairingKeyPair(platform::X25519PrivateKey::fromRaw(raw));
}

Bytes PairingKeyPair::publicKeyRawRepresentation() const {
    auto key = privateKey_.publicKey();
    return Bytes(key.begin(), key.end());
}

Bytes PairingKeyPair::privateKeyRawRepresentation() const {
    const auto& raw = privateKey_.rawRepresentation();
    return Bytes(raw.begin(), raw.end());
}

SharedSecret PairingKeyPair::sharedSecret(ByteView peerPublicKey) const {
    if (peerPublicKey.size() != 32)
        throw PairingError(PairingError::Kind::invalidPublicKey);
    try {
        return privateKey_.sharedSecret(peerPublicKey);
    } catch (const platform::CryptoError&) {
        // A low-order point gives the all-zero secret, which the agreement refuses.
        throw PairingError(PairingError::Kind::keyAgreementFailed);
    }
}

// The nonce is hashed into the commitment, so guesses at the other reveal fields cannot be tested
// against the digest before the reveal arrives.
Bytes PairingSAS::randomNonce() {
    return platform::secureRandomBytes(16);
}

Bytes PairingSAS::commitment(const PairingReveal& reveal) {
    platform::SHA256 hasher;
    hasher.update(reveal.ephPublicKey);
    hasher.update(reveal.nonce);
    hasher.update(reveal.tlsFingerprint);
    hasher.update(view(reveal.machineID));
    hasher.update(view(reveal.deviceName));
    // Hashing the role as a final byte makes the same five other fields commit differently for a
    // host and a client.
    const uint8_t role = static_cast<uint8_t>(reveal.role);
    hasher.update(ByteView(&role, 1));
    auto digest = hasher.finalize();
    return Bytes(digest.begin(), digest.end());
}

bool PairingSAS::verifyCommitment(ByteView commitment, const PairingReveal& reveal) {
    // Recomputes the digest from the revealed fields, so a change in one field, even the device
    // name, makes the check fail.
    return platform::constantTimeEqual(commitment, PairingSAS::commitment(reveal));
}

uint32_t PairingSAS::sasValue(const PairingKeyPair& localKeyPair, ByteView peerEphPublicKey,
                              const PairingReveal& initiator, const PairingReveal& responder,
                              uint16_t protocolVersion) {
    SharedSecret secret;
    try {
        secret = localKeyPair.sharedSecret(peerEphPublicKey);
    } catch (const PairingError& e) {
        // Translates key pair errors into the SAS error set: a wrong key length stays
        // invalidPublicKey, and any other failure becomes keyAgreementFailed.
        throw PairingSASFailure(e.kind() == PairingError::Kind::invalidPublicKey
                                    ? PairingSASError::invalidPublicKey
                                    : PairingSASError::keyAgreementFailed);
    } catch (...) {
        throw PairingSASFailure(PairingSASError::keyAgreementFailed);
    }
    // Unlike the commitment, every transcript field carries its length.
    BinaryWriter transcript;
    // The order is by protocol role, initiator first, and not by local and peer. Both Macs
    // therefore build identical bytes; swapping a pair on one side would give it a different SAS.
    transcript.writeData(initiator.ephPublicKey);
    transcript.writeData(responder.ephPublicKey);
    transcript.writeData(initiator.nonce);
    transcript.writeData(responder.nonce);
    transcript.writeData(initiator.tlsFingerprint);
    transcript.writeData(responder.tlsFingerprint);
    transcript.writeString(initiator.machineID);
    transcript.writeString(responder.machineID);
    transcript.writeString(initiator.deviceName);
    transcript.writeString(responder.deviceName);
    transcript.writeUInt16(protocolVersion);
    // The transcript serves as the HKDF salt and the label as its info, so the value depends on
    // the secret and on what both sides revealed.
    auto derived = platform::hkdfSHA256(secret, transcript.bytes(), view(sasLabel), 4);
    // The secret has no use after the derivation, so it is erased before the function goes on.
    platform::wipeSecret(secret);
    const uint32_t value = loadUInt32BE(derived.data());
    // Drops the first of the four derived bytes: AA 01 02 03 loads as 0xAA010203 and leaves
    // 0x010203.
    return value & 0xFFFFFF;
}

std::vector<std::string> PairingSAS::words(uint32_t value) {
    // For 0x010203 the list indexes are 3, 2 and 1, in that order.
    return {wordAt(value & 0xFF), wordAt((value >> 8) & 0xFF), wordAt((value >> 16) & 0xFF)};
}

std::string PairingSAS::digits(uint32_t value) {
    char text[16];
    // The largest 24-bit value, 16777215, has exactly eight digits, so the width is constant;
    // 0x010203 prints as "00066051".
    std::snprintf(text, sizeof text, "%08u", static_cast<unsigned>(value & 0xFFFFFF));
    return text;
}

bool PairingSAS::matches(uint32_t a, uint32_t b) {
    uint8_t x[4];
    uint8_t y[4];
    // Gives both numbers the same fixed four-byte form for the constant-time comparison. All 32
    // bits count here, unlike in words and digits: 0x01000000 does not match 0.
    storeBigEndian(a, x);
    storeBigEndian(b, y);
    return platform::constantTimeEqual(x, y);
}

std::vector<std::string> FingerprintWords::render(ByteView fingerprint) {
    std::vector<std::string> out;
    // Always yields five words. Bytes past the fifth are ignored, and a shorter fingerprint is
    // padded with index 0, so an empty one gives the first word five times.
    for (size_t i = 0; i < 5; ++i)
        out.push_back(wordAt(i < fingerprint.size() ? fingerprint[i] : 0));
    return out;
}

std::optional<std::array<uint8_t, 5>> FingerprintWords::decode(const std::vector<std::string>& words) {
    if (words.size() != 5)
        return std::nullopt;
    std::array<uint8_t, 5> out{};
    for (size_t i = 0; i < 5; ++i) {
        auto index = pairingWordIndex(words[i]);
        // One unknown word rejects the whole list, so a caller never receives a partly filled
        // result.
        if (!index)
            return std::nullopt;
        out[i] = *index;
    }
    return out;
}

PairingPIN PairingPIN::make(const std::string& digits) {
    if (digits.size() != 6)
        throw PairingError(PairingError::Kind::invalidPIN);
    for (char c : digits)
        if (c < '0' || c > '9')
            throw PairingError(PairingError::Kind::invalidPIN);
    return PairingPIN{digits};
}

PairingPIN PairingPIN::random() {
    // Fills all eight bytes, because the rejection step below expects values spread over the full
    // 64-bit range.
    return random([] {
        uint64_t v = 0;
        platform::secureRandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
        return v;
    });
}

PairingPIN PairingPIN::random(const std::function<uint64_t()>& generator) {
    // Rejection sampling keeps every PIN equally likely.
    constexpr uint64_t range = 1000000;
    // The largest accepted value, one below a multiple of 1000000. 2^64 leaves a remainder of
    // 551616, so the top 551616 values are redrawn; keeping them would make the PINs 000000 to
    // 551615 slightly likelier.
    constexpr uint64_t limit = UINT64_MAX - (UINT64_MAX % range + 1) % range;
    uint64_t v = generator();
    while (v > limit)
        v = generator();
    char text[8];
    // Zero padding keeps the six-digit form that make demands: 1000042 leaves 42 and prints as
    // "000042". The buffer has room for that and the terminator.
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % range));
    return PairingPIN{text};
}

Bytes Pairing::confirmationTag(ByteView sharedSecret, const PairingPIN& pin, ByteView hostPublicKey,
                               ByteView targetPublicKey) {
    // The host key goes first whichever side computes the tag; ordering by local and peer would
    // give the two sides different tags.
    Bytes info(confirmationLabel.begin(), confirmationLabel.end());
    info.insert(info.end(), hostPublicKey.begin(), hostPublicKey.end());
    info.insert(info.end(), targetPublicKey.begin(), targetPublicKey.end());
    return platform::hkdfSHA256(sharedSecret, view(pin.digits), info, 32);
}

bool Pairing::verify(ByteView receivedTag, ByteView expectedTag) {
    return platform::constantTimeEqual(receivedTag, expectedTag);
}

}  // namespace ferrovel
