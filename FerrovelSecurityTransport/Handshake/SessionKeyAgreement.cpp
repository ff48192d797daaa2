#include "FerrovelSecurityTransport/Handshake/SessionKeyAgreement.h"

#include <limits>

#include "platform/Security/P256.h"

namespace ferrovel {
namespace {
constexpr size_t headerBytes = 12;
constexpr size_t tagBytes = 16;

ByteView view(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

SessionKey toKey(const Bytes& bytes) {
    SessionKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::array<uint8_t, 32> agree(const platform::X25519PrivateKey& own, ByteView peer) {
    if (peer.size() != 32)
        throw SessionCryptoError(SessionCryptoError::Kind::invalidPublicKey);
    try {
        return own.sharedSecret(peer);
    } catch (const platform::CryptoError&) {
        throw SessionCryptoError(SessionCryptoError::Kind::invalidPublicKey);
    }
}

// The keys as the initiator uses them: the salt is the digest of both public keys, initiator first.
SecuritySessionKeys deriveInitiatorKeys(ByteView sharedSecret, ByteView initiatorPublicKey,
                                        ByteView responderPublicKey) {
    platform::SHA256 transcript;
    transcript.update(initiatorPublicKey);
    transcript.update(responderPublicKey);
    const auto salt = transcript.finalize();
    SecuritySessionKeys keys;
    keys.sendKey = toKey(
        platform::hkdfSHA256(sharedSecret, salt, view(SessionKeyAgreement::initiatorToResponderLabel), 32));
    keys.receiveKey = toKey(
        platform::hkdfSHA256(sharedSecret, salt, view(SessionKeyAgreement::responderToInitiatorLabel), 32));
    return keys;
}

SecuritySessionContext contextFor(const SessionKey& sendKey, const SessionKey& receiveKey) {
    return {std::make_shared<SessionAEADSealer>(sendKey), SessionAEADOpener{receiveKey}};
}
}  // namespace

const char* SessionCryptoError::what() const noexcept {
    switch (kind_) {
        case Kind::invalidPublicKey:
            return "invalid session public key";
        case Kind::malformedCiphertext:
            return "malformed ciphertext";
        case Kind::authenticationFailed:
            return "authentication failed";
        case Kind::nonceExhausted:
            return "session nonces exhausted";
    }
    return "session crypto error";
}

SessionNonceSequence::Nonce SessionNonceSequence::next() {
    if (exhausted)
        throw SessionCryptoError(SessionCryptoError::Kind::nonceExhausted);
    Nonce current{epoch, sequence};
    if (sequence < std::numeric_limits<uint64_t>::max()) {
        ++sequence;
    } else if (epoch == std::numeric_limits<uint32_t>::max()) {
        exhausted = true;
    } else {
        ++epoch;
        sequence = 0;
    }
    return current;
}

Bytes SessionAEADSealer::seal(ByteView plaintext) {
    SessionNonceSequence::Nonce nonce;
    {
        std::lock_guard guard(lock_);
        nonce = nonces_.next();
    }
    Bytes out(headerBytes);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(nonce.epoch >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i)
        out[4 + i] = static_cast<uint8_t>(nonce.sequence >> (56 - 8 * i));
    const ByteView header(out.data(), headerBytes);
    Bytes sealed = platform::chacha20poly1305::seal(key_, header, plaintext, header);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

SessionAEADOpener::Opened SessionAEADOpener::open(ByteView sealed) const {
    if (sealed.size() < headerBytes + tagBytes)
        throw SessionCryptoError(SessionCryptoError::Kind::malformedCiphertext);
    const ByteView header = sealed.first(headerBytes);
    auto plaintext = platform::chacha20poly1305::open(key, header, sealed.subspan(headerBytes), header);
    if (!plaintext)
        throw SessionCryptoError(SessionCryptoError::Kind::authenticationFailed);
    Opened opened;
    for (int i = 0; i < 4; ++i)
        opened.epoch = (opened.epoch << 8) | header[i];
    for (int i = 4; i < 12; ++i)
        opened.sequence = (opened.sequence << 8) | header[i];
    opened.plaintext = std::move(*plaintext);
    return opened;
}

SecuritySessionKeyOffer SessionKeyAgreement::makeOffer() {
    auto key = platform::X25519PrivateKey::generate();
    auto pub = key.publicKey();
    return {std::move(key), Bytes(pub.begin(), pub.end())};
}

SessionKeyAgreement::Acceptance SessionKeyAgreement::accept(ByteView offerPublicKey) {
    auto key = platform::X25519PrivateKey::generate();
    auto secret = agree(key, offerPublicKey);
    auto pub = key.publicKey();
    auto keys = deriveInitiatorKeys(secret, offerPublicKey, pub);
    platform::wipeSecret(secret);
    // The responder sends with the responder-to-initiator key.
    return {contextFor(keys.receiveKey, keys.sendKey), Bytes(pub.begin(), pub.end())};
}

SecuritySessionContext SessionKeyAgreement::complete(const SecuritySessionKeyOffer& offer,
                                                     ByteView responsePublicKey) {
    auto secret = agree(offer.privateKey, responsePublicKey);
    auto keys = deriveInitiatorKeys(secret, offer.ephemeralPublicKey, responsePublicKey);
    platform::wipeSecret(secret);
    return contextFor(keys.sendKey, keys.receiveKey);
}

}  // namespace ferrovel
