#pragma once
// The sealed datagram that the session's messages and the motion path share: a 12-byte header (the
// epoch, 32 bits, then the sequence, 64 bits, big-endian), which is both the ChaCha20-Poly1305 nonce
// and the authenticated data, then the ciphertext and the 16-byte tag. A sender never reuses an
// (epoch, sequence) pair under one key.

#include <array>
#include <cstdint>
#include <memory>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// The fixed overhead of a sealed datagram and its minimum size.
struct SealedDatagram {
    static constexpr size_t headerSize = 12;
    static constexpr size_t tagSize = 16;
    static constexpr size_t minimumSize = headerSize + tagSize;
};

using SealedDatagramKey = std::array<uint8_t, 32>;

// Seals under one key with a cipher context keyed once and kept; safe to share between threads. The
// key and the context are wiped when the sealer is re-keyed or dropped. A copy keys a context of its
// own; a moved-from sealer refuses to seal.
class SealedDatagramSealer {
public:
    explicit SealedDatagramSealer(const SealedDatagramKey& key);
    ~SealedDatagramSealer();
    SealedDatagramSealer(const SealedDatagramSealer& other);
    SealedDatagramSealer& operator=(const SealedDatagramSealer& other);
    SealedDatagramSealer(SealedDatagramSealer&&) noexcept;
    SealedDatagramSealer& operator=(SealedDatagramSealer&&) noexcept;

    // Seals with `key` from now on.
    void rekey(const SealedDatagramKey& key);
    // The key it seals with.
    SealedDatagramKey key() const;
    // header || ciphertext || tag. Throws platform::CryptoError when the cipher fails.
    Bytes seal(ByteView plaintext, uint32_t epoch, uint64_t sequence) const;
    // The same into `out`, which it resizes to the datagram and whose memory it reuses: a caller that
    // keeps `out` from one datagram to the next allocates nothing per datagram. `plaintext` must not
    // lie in `out`.
    void seal(ByteView plaintext, uint32_t epoch, uint64_t sequence, Bytes& out) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Opens under one key with a kept cipher context; safe to share between threads. An opener made
// without a key opens nothing.
class SealedDatagramOpener {
public:
    enum class Outcome : uint8_t { opened, malformed, authenticationFailed };
    struct Opened {
        uint32_t epoch = 0;
        uint64_t sequence = 0;
        Bytes plaintext;
    };

    SealedDatagramOpener();
    explicit SealedDatagramOpener(const SealedDatagramKey& key);
    ~SealedDatagramOpener();
    SealedDatagramOpener(const SealedDatagramOpener& other);
    SealedDatagramOpener& operator=(const SealedDatagramOpener& other);
    SealedDatagramOpener(SealedDatagramOpener&&) noexcept;
    SealedDatagramOpener& operator=(SealedDatagramOpener&&) noexcept;

    // Opens with `key` from now on.
    void rekey(const SealedDatagramKey& key);
    // The key it opens with; all zeros for an opener made without one.
    SealedDatagramKey key() const;
    // Fills `into` and answers opened; malformed below the minimum size; authenticationFailed for
    // anything that does not verify (`into` is left untouched). Never throws for what a peer sends.
    Outcome open(ByteView datagram, Opened& into) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ferrovel
