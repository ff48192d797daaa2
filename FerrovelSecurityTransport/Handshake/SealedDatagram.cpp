#include "FerrovelSecurityTransport/Handshake/SealedDatagram.h"

#include <mutex>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Security/P256.h"

namespace ferrovel {

namespace {

using Direction = platform::chacha20poly1305::KeyedContext::Direction;

// The key kept beside its context so that a copy can key its own; both are wiped on the way out.
struct KeptCipher {
    KeptCipher(Direction direction, const SealedDatagramKey& key) : key(key), context(direction, key) {}
    ~KeptCipher() { platform::wipeSecret(key); }
    KeptCipher(const KeptCipher&) = delete;
    KeptCipher& operator=(const KeptCipher&) = delete;

    void rekey(const SealedDatagramKey& newKey) {
        context.rekey(newKey);
        key = newKey;
    }

    // The context holds the nonce and running tag of one message at a time.
    std::mutex lock;
    SealedDatagramKey key;
    platform::chacha20poly1305::KeyedContext context;
};

[[noreturn]] void usedAfterMove() {
    throw platform::CryptoError("sealed datagram cipher used after move");
}

}  // namespace

struct SealedDatagramSealer::State : KeptCipher {
    using KeptCipher::KeptCipher;
};

struct SealedDatagramOpener::State : KeptCipher {
    using KeptCipher::KeptCipher;
};

// MARK: Sealer

SealedDatagramSealer::SealedDatagramSealer(const SealedDatagramKey& key)
    : state_(std::make_unique<State>(Direction::seal, key)) {}

SealedDatagramSealer::~SealedDatagramSealer() = default;

SealedDatagramSealer::SealedDatagramSealer(const SealedDatagramSealer& other) {
    if (!other.state_)
        return;
    std::lock_guard guard(other.state_->lock);
    state_ = std::make_unique<State>(Direction::seal, other.state_->key);
}

SealedDatagramSealer& SealedDatagramSealer::operator=(const SealedDatagramSealer& other) {
    if (this != &other)
        *this = SealedDatagramSealer(other);
    return *this;
}

SealedDatagramSealer::SealedDatagramSealer(SealedDatagramSealer&&) noexcept = default;
SealedDatagramSealer& SealedDatagramSealer::operator=(SealedDatagramSealer&&) noexcept = default;

void SealedDatagramSealer::rekey(const SealedDatagramKey& key) {
    if (!state_) {
        state_ = std::make_unique<State>(Direction::seal, key);
        return;
    }
    std::lock_guard guard(state_->lock);
    state_->rekey(key);
}

SealedDatagramKey SealedDatagramSealer::key() const {
    if (!state_)
        return {};
    std::lock_guard guard(state_->lock);
    return state_->key;
}

Bytes SealedDatagramSealer::seal(ByteView plaintext, uint32_t epoch, uint64_t sequence) const {
    Bytes out;
    seal(plaintext, epoch, sequence, out);
    return out;
}

void SealedDatagramSealer::seal(ByteView plaintext, uint32_t epoch, uint64_t sequence, Bytes& out) const {
    if (!state_)
        usedAfterMove();
    out.resize(SealedDatagram::headerSize + plaintext.size() + SealedDatagram::tagSize);
    storeBigEndian(epoch, out.data());
    storeBigEndian(sequence, out.data() + 4);
    const ByteView header(out.data(), SealedDatagram::headerSize);
    std::lock_guard guard(state_->lock);
    state_->context.seal(header, plaintext, header, out.data() + SealedDatagram::headerSize);
}

// MARK: Opener

SealedDatagramOpener::SealedDatagramOpener() = default;

SealedDatagramOpener::SealedDatagramOpener(const SealedDatagramKey& key)
    : state_(std::make_unique<State>(Direction::open, key)) {}

SealedDatagramOpener::~SealedDatagramOpener() = default;

SealedDatagramOpener::SealedDatagramOpener(const SealedDatagramOpener& other) {
    if (!other.state_)
        return;
    std::lock_guard guard(other.state_->lock);
    state_ = std::make_unique<State>(Direction::open, other.state_->key);
}

SealedDatagramOpener& SealedDatagramOpener::operator=(const SealedDatagramOpener& other) {
    if (this != &other)
        *this = SealedDatagramOpener(other);
    return *this;
}

SealedDatagramOpener::SealedDatagramOpener(SealedDatagramOpener&&) noexcept = default;
SealedDatagramOpener& SealedDatagramOpener::operator=(SealedDatagramOpener&&) noexcept = default;

void SealedDatagramOpener::rekey(const SealedDatagramKey& key) {
    if (!state_) {
        state_ = std::make_unique<State>(Direction::open, key);
        return;
    }
    std::lock_guard guard(state_->lock);
    state_->rekey(key);
}

SealedDatagramKey SealedDatagramOpener::key() const {
    if (!state_)
        return {};
    std::lock_guard guard(state_->lock);
    return state_->key;
}

SealedDatagramOpener::Outcome SealedDatagramOpener::open(ByteView datagram, Opened& into) const {
    if (datagram.size() < SealedDatagram::minimumSize)
        return Outcome::malformed;
    if (!state_)
        return Outcome::authenticationFailed;
    const ByteView header = datagram.first(SealedDatagram::headerSize);
    Bytes plaintext(datagram.size() - SealedDatagram::minimumSize);
    bool verified = false;
    try {
        std::lock_guard guard(state_->lock);
        verified = state_->context.open(header, datagram.subspan(SealedDatagram::headerSize), header,
                                        plaintext.data());
    } catch (const platform::CryptoError&) {
        verified = false;
    }
    if (!verified)
        return Outcome::authenticationFailed;
    BinaryReader reader(header);
    into.epoch = reader.readUInt32();
    into.sequence = reader.readUInt64();
    into.plaintext = std::move(plaintext);
    return Outcome::opened;
}

}  // namespace ferrovel
