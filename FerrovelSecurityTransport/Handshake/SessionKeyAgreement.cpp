/*
 * Turns an X25519 exchange into two one-way AEAD channels. The initiator makes an offer, the
 * responder accepts it and answers with its own public key, and the initiator completes the same
 * offer with that answer. Both sides derive the same two keys, and each sends with the key the
 * other receives with. Sealing draws a fresh nonce per datagram from a counter under a lock, while
 * opening keeps no state.
 */
#include "FerrovelSecurityTransport/Handshake/SessionKeyAgreement.h"

#include <limits>

#include "platform/Security/P256.h"

namespace ferrovel {
namespace {
ByteView view(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

SessionKey toKey(Bytes&& bytes) {
    SessionKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    platform::wipeSecret(bytes);
    return key;
}

// A wrong length and a CryptoError from the library become the same error, so callers see one kind
// for a bad peer key.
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
    // Both sides must hash the keys in this order; swapping them on one side changes the salt, and
    // neither direction would open.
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

// The sealer holds a mutex and cannot be copied, so copies of a context share one sealer and with
// it one nonce counter. A second sealer starting at zero under the same key would repeat nonces.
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
    // After {0, 2^64-1} comes {1, 0}. The very last pair is still handed out, and a separate flag
    // marks the end because every pair is itself a valid nonce.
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
        // Only the draw is locked, so threads encrypt in parallel and datagrams may finish out of
        // nonce order. If the cipher then throws, the nonce stays spent.
        std::lock_guard guard(lock_);
        nonce = nonces_.next();
    }
    return cipher_.seal(plaintext, nonce.epoch, nonce.sequence);
}

SessionAEADOpener::Opened SessionAEADOpener::open(ByteView sealed) const {
    SealedDatagramOpener::Opened opened;
    switch (cipher_.open(sealed, opened)) {
        case SealedDatagramOpener::Outcome::opened:
            return Opened{opened.epoch, opened.sequence, std::move(opened.plaintext)};
        case SealedDatagramOpener::Outcome::malformed:
            throw SessionCryptoError(SessionCryptoError::Kind::malformedCiphertext);
        case SealedDatagramOpener::Outcome::authenticationFailed:
            break;
    }
    throw SessionCryptoError(SessionCryptoError::Kind::authenticationFailed);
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
    // The public key in the offer must be the bytes the responder received, since it hashed those
    // into its salt.
    auto keys = deriveInitiatorKeys(secret, offer.ephemeralPublicKey, responsePublicKey);
    platform::wipeSecret(secret);
    return contextFor(keys.sendKey, keys.receiveKey);
}

}  // namespace ferrovel
