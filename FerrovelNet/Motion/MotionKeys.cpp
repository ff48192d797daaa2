#include "FerrovelNet/Motion/MotionKeys.h"

#include "platform/Security/P256.h"

#include <algorithm>
#include <string_view>

namespace ferrovel {

namespace {

ByteView textBytes(std::string_view text) {
    return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

MotionKeys::Key expand(ByteView secret, ByteView salt, std::string_view info) {
    auto okm = platform::hkdfSHA256(secret, salt, textBytes(info), 32);
    MotionKeys::Key key{};
    std::copy(okm.begin(), okm.end(), key.begin());
    platform::wipeSecret(okm);
    return key;
}

MotionKeys deriveWith(ByteView secret, ByteView salt, bool isInitiator, std::string_view a2bInfo,
                      std::string_view b2aInfo) {
    const auto a2b = expand(secret, salt, a2bInfo);
    const auto b2a = expand(secret, salt, b2aInfo);
    return isInitiator ? MotionKeys{a2b, b2a} : MotionKeys{b2a, a2b};
}

std::array<uint8_t, 32> agree(const platform::X25519PrivateKey& key, ByteView peerPublicKey) {
    if (peerPublicKey.size() != 32)
        throw SessionKeyError();
    try {
        return key.sharedSecret(peerPublicKey);
    } catch (const platform::CryptoError&) {
        throw SessionKeyError();
    }
}

}  // namespace

MotionKeys MotionKeys::derive(ByteView sharedSecret, ByteView salt, bool isInitiator) {
    return deriveWith(sharedSecret, salt, isInitiator, "ferrovel-motion-a2b", "ferrovel-motion-b2a");
}

MotionKeys MotionKeys::deriveReliableFast(ByteView sharedSecret, ByteView salt, bool isInitiator) {
    return deriveWith(sharedSecret, salt, isInitiator, "ferrovel-reliable-a2b", "ferrovel-reliable-b2a");
}

const char* MotionCryptoError::what() const noexcept {
    return kind_ == Kind::openFailed ? "openFailed" : "malformed";
}

namespace SessionKeyNegotiation {

Bytes salt(ByteView offerPublicKey, ByteView acceptPublicKey) {
    platform::SHA256 hasher;
    hasher.update(offerPublicKey);
    hasher.update(acceptPublicKey);
    const auto digest = hasher.finalize();
    return Bytes(digest.begin(), digest.begin() + 16);
}

Offer makeOffer() {
    auto key = platform::X25519PrivateKey::generate();
    const auto publicKey = key.publicKey();
    return Offer{std::move(key),
                 ControlMessage(control::SessionKeyOffer{Bytes(publicKey.begin(), publicKey.end())})};
}

Acceptance accept(ByteView offerPublicKey) {
    if (offerPublicKey.size() != 32)
        throw SessionKeyError();
    const auto key = platform::X25519PrivateKey::generate();
    auto secret = agree(key, offerPublicKey);
    const auto publicKey = key.publicKey();
    const Bytes s = salt(offerPublicKey, publicKey);
    Acceptance acceptance{
        MotionKeys::derive(secret, s, false), MotionKeys::deriveReliableFast(secret, s, false),
        ControlMessage(control::SessionKeyAccept{Bytes(publicKey.begin(), publicKey.end())})};
    platform::wipeSecret(secret);
    return acceptance;
}

Completion complete(const platform::X25519PrivateKey& privateKey, ByteView acceptPublicKey) {
    if (acceptPublicKey.size() != 32)
        throw SessionKeyError();
    auto secret = agree(privateKey, acceptPublicKey);
    const auto offerPublicKey = privateKey.publicKey();
    const Bytes s = salt(offerPublicKey, acceptPublicKey);
    Completion completion{MotionKeys::derive(secret, s, true),
                          MotionKeys::deriveReliableFast(secret, s, true)};
    platform::wipeSecret(secret);
    return completion;
}

}  // namespace SessionKeyNegotiation

MotionOpener::Opened MotionOpener::open(ByteView datagram) const {
    SealedDatagramOpener::Opened opened;
    switch (cipher_.open(datagram, opened)) {
        case SealedDatagramOpener::Outcome::opened:
            return Opened{opened.epoch, opened.sequence, std::move(opened.plaintext)};
        case SealedDatagramOpener::Outcome::malformed:
            throw MotionCryptoError(MotionCryptoError::Kind::malformed);
        case SealedDatagramOpener::Outcome::authenticationFailed:
            break;
    }
    throw MotionCryptoError(MotionCryptoError::Kind::openFailed);
}

bool MotionOpener::tryOpen(ByteView datagram, Opened& into) const {
    SealedDatagramOpener::Opened opened;
    if (cipher_.open(datagram, opened) != SealedDatagramOpener::Outcome::opened)
        return false;
    into = Opened{opened.epoch, opened.sequence, std::move(opened.plaintext)};
    return true;
}

}  // namespace ferrovel
