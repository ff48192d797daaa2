#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace ferrovel::platform {

using CryptoBytes = std::vector<uint8_t>;
using CryptoView = std::span<const uint8_t>;

// A failure inside the crypto library, or a key of the wrong shape.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using SHA256Digest = std::array<uint8_t, 32>;

// SHA-256, one-shot or incremental.
class SHA256 {
public:
    SHA256();
    ~SHA256();
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;
    SHA256(SHA256&&) noexcept;
    SHA256& operator=(SHA256&&) noexcept;

    void update(CryptoView data);
    // The digest of everything given so far; the hasher is spent afterwards.
    SHA256Digest finalize();
    static SHA256Digest hash(CryptoView data);

private:
    void* ctx_ = nullptr;
};

// HKDF with SHA-256 (extract then expand), outputLength at most 255 * 32.
CryptoBytes hkdfSHA256(CryptoView inputKeyMaterial, CryptoView salt, CryptoView info, size_t outputLength);

// HMAC-SHA256.
SHA256Digest hmacSHA256(CryptoView key, CryptoView data);

// HMAC-SHA256 under one key for many messages: the algorithm is looked up in the library and the key
// worked in once, so each message costs only its own hashing. Not safe for concurrent use; the owner
// serialises. The library wipes the key when it is replaced or dropped.
class KeyedHMACSHA256 {
public:
    // Throws CryptoError when the library cannot make the context.
    explicit KeyedHMACSHA256(CryptoView key);
    ~KeyedHMACSHA256();
    KeyedHMACSHA256(KeyedHMACSHA256&&) noexcept;
    KeyedHMACSHA256& operator=(KeyedHMACSHA256&&) noexcept;
    KeyedHMACSHA256(const KeyedHMACSHA256&) = delete;
    KeyedHMACSHA256& operator=(const KeyedHMACSHA256&) = delete;

    void rekey(CryptoView key);
    // The tag of data under the key; the same as hmacSHA256(key, data).
    SHA256Digest authenticate(CryptoView data);

private:
    void release();
    void* mac_ = nullptr;
    void* ctx_ = nullptr;
};

// X25519 key agreement with raw 32-byte keys.
class X25519PrivateKey {
public:
    static X25519PrivateKey generate();
    // Throws CryptoError unless raw holds 32 bytes.
    static X25519PrivateKey fromRaw(CryptoView raw);
    const std::array<uint8_t, 32>& rawRepresentation() const { return raw_; }
    std::array<uint8_t, 32> publicKey() const;
    // The shared secret with a peer's raw 32-byte public key. Throws CryptoError for a key of the
    // wrong size or one that yields the all-zero secret.
    std::array<uint8_t, 32> sharedSecret(CryptoView peerPublicKey) const;

private:
    std::array<uint8_t, 32> raw_{};
};

// ChaCha20-Poly1305 (RFC 8439) with a caller-chosen 12-byte nonce.
namespace chacha20poly1305 {
constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;
// Ciphertext followed by the 16-byte tag. Throws CryptoError for a bad key or nonce size.
CryptoBytes seal(CryptoView key, CryptoView nonce, CryptoView plaintext, CryptoView associatedData);
// The plaintext, or nothing when the tag does not verify or the input is shorter than the tag.
std::optional<CryptoBytes> open(CryptoView key, CryptoView nonce, CryptoView ciphertextAndTag,
                                CryptoView associatedData);

// One cipher context keyed once and used for many messages, each with its own nonce: keying costs
// several times more than sealing a short message. Not safe for concurrent use; the owner serialises.
// The library wipes the key schedule when the context is re-keyed or dropped.
class KeyedContext {
public:
    enum class Direction : uint8_t { seal, open };
    // Throws CryptoError for a key that is not 32 bytes or a context the library cannot make.
    KeyedContext(Direction direction, CryptoView key);
    ~KeyedContext();
    KeyedContext(KeyedContext&&) noexcept;
    KeyedContext& operator=(KeyedContext&&) noexcept;
    KeyedContext(const KeyedContext&) = delete;
    KeyedContext& operator=(const KeyedContext&) = delete;

    // Replaces the key. Throws CryptoError for a key that is not 32 bytes.
    void rekey(CryptoView key);
    // Writes the ciphertext then the 16-byte tag to out, which holds plaintext.size() + 16 bytes (out may
    // be plaintext.data()). Throws CryptoError for a bad nonce, the wrong direction or a cipher failure.
    void seal(CryptoView nonce, CryptoView plaintext, CryptoView associatedData, uint8_t* out);
    // Writes ciphertextAndTag.size() - 16 bytes of plaintext to out and answers true when the tag
    // verifies; on false, out holds nothing of the plaintext. Throws CryptoError for a bad nonce or the
    // wrong direction.
    bool open(CryptoView nonce, CryptoView ciphertextAndTag, CryptoView associatedData, uint8_t* out);

private:
    void* ctx_ = nullptr;
    Direction direction_;
};
}  // namespace chacha20poly1305

// Bytes from the system's secure random source. Throws CryptoError if it cannot deliver.
void secureRandomFill(std::span<uint8_t> out);
CryptoBytes secureRandomBytes(size_t count);

// Constant-time comparison of two equal-length byte strings (false when lengths differ).
bool constantTimeEqual(CryptoView a, CryptoView b);

}  // namespace ferrovel::platform
