#include "FerrovelNet/Motion/MotionKeys.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ferrovel {

namespace {

ByteView textBytes(std::string_view text) {
    return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

MotionKeys::Key expand(ByteView secret, ByteView salt, std::string_view info) {
    const auto okm = platform::hkdfSHA256(secret, salt, textBytes(info), 32);
    MotionKeys::Key key{};
    std::copy(okm.begin(), okm.end(), key.begin());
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

void writeHeader(uint8_t* out, uint32_t epoch, uint64_t sequence) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(epoch >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i)
        out[4 + i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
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
    std::fill(secret.begin(), secret.end(), 0);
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
    std::fill(secret.begin(), secret.end(), 0);
    return completion;
}

}  // namespace SessionKeyNegotiation

Bytes MotionSealer::seal(ByteView plaintext, uint32_t epoch, uint64_t sequence) const {
    uint8_t header[SealedDatagram::headerSize];
    writeHeader(header, epoch, sequence);
    const ByteView headerView(header, sizeof header);
    const auto sealed = platform::chacha20poly1305::seal(keys.sendKey, headerView, plaintext, headerView);
    Bytes out(sizeof header + sealed.size());
    std::memcpy(out.data(), header, sizeof header);
    std::memcpy(out.data() + sizeof header, sealed.data(), sealed.size());
    return out;
}

MotionOpener::Opened MotionOpener::open(ByteView datagram) const {
    if (datagram.size() < SealedDatagram::minimumSize)
        throw MotionCryptoError(MotionCryptoError::Kind::malformed);
    const ByteView header = datagram.first(SealedDatagram::headerSize);
    std::optional<Bytes> plaintext;
    try {
        plaintext = platform::chacha20poly1305::open(keys.recvKey, header,
                                                     datagram.subspan(SealedDatagram::headerSize), header);
    } catch (const platform::CryptoError&) {
        plaintext.reset();
    }
    if (!plaintext)
        throw MotionCryptoError(MotionCryptoError::Kind::openFailed);
    Opened opened;
    for (int i = 0; i < 4; ++i)
        opened.epoch = (opened.epoch << 8) | header[i];
    for (int i = 4; i < 12; ++i)
        opened.sequence = (opened.sequence << 8) | header[i];
    opened.plaintext = std::move(*plaintext);
    return opened;
}

}  // namespace ferrovel
