/*
 * Wraps OpenSSL for SHA-256, HKDF, HMAC, X25519, ChaCha20-Poly1305, random bytes and constant-time
 * comparison. The hasher, the keyed HMAC and the keyed cipher hold OpenSSL contexts as untyped
 * pointers; moving from one leaves null behind, and using it then throws CryptoError. One-shot
 * functions build such an object, use it once and drop it. Misuse and library failures throw,
 * mostly through fail(), while a message that does not authenticate comes back as false or
 * nullopt. Handled OpenSSL errors are cleared from the thread's queue, so that they do not turn up
 * in the text of a later, unrelated failure.
 */
#include "platform/CryptoKit/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <string>

namespace ferrovel::platform {

namespace {

// Reports the oldest queued OpenSSL error and drops the rest. The queue may be empty, for instance
// when only a length check failed; then the message is just the step, such as "HMAC fetch failed".
[[noreturn]] void fail(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string message = std::string(what) + " failed";
    if (code != 0) {
        char buffer[256];
        // Cuts a long text to the buffer and still terminates it.
        ERR_error_string_n(code, buffer, sizeof buffer);
        message += ": ";
        message += buffer;
    }
    throw CryptoError(message);
}

// These deleters let unique_ptr own OpenSSL handles, so that a throw from fail() halfway through a
// function frees what was already allocated.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxDeleter {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// OpenSSL takes int lengths; inputs larger than that are fed in pieces where the API allows.
constexpr size_t maxChunk = static_cast<size_t>(std::numeric_limits<int>::max() / 2);

// OpenSSL never reads through these pointers for a zero length, but some entry points refuse a
// null pointer outright.
const unsigned char* nonNull(CryptoView view) {
    // Static, so the address stays valid after the return.
    static const unsigned char empty = 0;
    return view.empty() ? &empty : view.data();
}

EVP_MD_CTX* md(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

// publicKey() and sharedSecret() rebuild the OpenSSL key from the raw bytes through this on every
// call, so no key handle outlives a call.
PkeyPtr x25519Private(const std::array<uint8_t, 32>& raw) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key) fail("X25519 private key import");
    return key;
}

}  // namespace

// MARK: SHA-256

SHA256::SHA256() {
    // Held by unique_ptr until the init has succeeded: a constructor that throws never gets its
    // destructor run, so a bare ctx_ would leak.
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx) fail("SHA-256 context allocation");
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256 init");
    ctx_ = ctx.release();
}

// Freeing null does nothing, which covers a hasher that was finalized or moved from.
SHA256::~SHA256() { EVP_MD_CTX_free(md(ctx_)); }

SHA256::SHA256(SHA256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

SHA256& SHA256::operator=(SHA256&& other) noexcept {
    // Without this test a self-move would free the context and then keep the dangling pointer.
    if (this != &other) {
        EVP_MD_CTX_free(md(ctx_));
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void SHA256::update(CryptoView data) {
    // Checked before the empty case, so that even an empty update on a spent hasher is reported.
    if (!ctx_) throw CryptoError("SHA-256 hasher used after finalize or move");
    if (data.empty()) return;
    if (EVP_DigestUpdate(md(ctx_), data.data(), data.size()) != 1) fail("SHA-256 update");
}

// Ends the hasher's life: the context is freed and nulled before the result is examined, so
// whether this returns or throws, a later update() or finalize() throws. Hashing again takes a new
// object.
SHA256Digest SHA256::finalize() {
    if (!ctx_) throw CryptoError("SHA-256 hasher used after finalize or move");
    SHA256Digest digest{};
    unsigned int length = 0;
    const int ok = EVP_DigestFinal_ex(md(ctx_), digest.data(), &length);
    EVP_MD_CTX_free(md(ctx_));
    ctx_ = nullptr;
    if (ok != 1 || length != digest.size()) fail("SHA-256 final");
    return digest;
}

// Empty data is valid: update() returns early and finalize() gives the digest of the empty
// message.
SHA256Digest SHA256::hash(CryptoView data) {
    SHA256 hasher;
    hasher.update(data);
    return hasher.finalize();
}

// MARK: HKDF and HMAC

CryptoBytes hkdfSHA256(CryptoView inputKeyMaterial, CryptoView salt, CryptoView info, size_t outputLength) {
    // HKDF numbers its output blocks with one byte, so at most 255 blocks of 32 bytes can be made:
    // 8160 bytes pass, 8161 throw.
    if (outputLength > 255 * 32) throw CryptoError("HKDF-SHA256 output length exceeds 8160 bytes");
    // Asking for nothing is answered here, without a call into OpenSSL.
    if (outputLength == 0) return {};
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) fail("HKDF fetch");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) fail("HKDF context allocation");

    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 given with it below makes OpenSSL measure the string.
    char digestName[] = "SHA256";
    // An empty salt means "a string of HashLen zeros" (RFC 5869 section 2.2); spell it out rather
    // than rely on how the library treats an empty octet string.
    static const unsigned char zeroSalt[32] = {};
    // Room for digest, key, salt, info and the end marker; with an empty info only four slots are
    // filled. The entries point at the caller's bytes and at locals rather than copying them, so
    // all of those must live until the derive call.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(nonNull(inputKeyMaterial)), inputKeyMaterial.size());
    if (salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<unsigned char*>(zeroSalt), sizeof zeroSalt);
    } else {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<unsigned char*>(salt.data()), salt.size());
    }
    // Leaving info out means the same to HKDF as giving an empty one.
    if (!info.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                        const_cast<unsigned char*>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();

    CryptoBytes out(outputLength);
    // No mode parameter is set, so OpenSSL runs its default, extract followed by expand.
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("HKDF-SHA256 derive");
    return out;
}

// Sets up a keyed object for a single message; for many messages under one key, keeping a
// KeyedHMACSHA256 saves the fetch and the key setup.
SHA256Digest hmacSHA256(CryptoView key, CryptoView data) {
    return KeyedHMACSHA256(key).authenticate(data);
}

namespace {
EVP_MAC_CTX* macCtx(void* ctx) { return static_cast<EVP_MAC_CTX*>(ctx); }
}  // namespace

KeyedHMACSHA256::KeyedHMACSHA256(CryptoView key) {
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (!mac) fail("HMAC fetch");
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) fail("HMAC context allocation");
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    // The digest has to be in place before rekey(), whose EVP_MAC_init call passes no parameters
    // of its own.
    if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) fail("HMAC-SHA256 digest");
    mac_ = mac.release();
    ctx_ = ctx.release();
    rekey(key);
}

KeyedHMACSHA256::~KeyedHMACSHA256() { release(); }

// Nulls both handles after freeing them, so a second call does nothing. Move assignment relies on
// this to drop the old handles before taking the new.
void KeyedHMACSHA256::release() {
    EVP_MAC_CTX_free(macCtx(ctx_));
    EVP_MAC_free(static_cast<EVP_MAC*>(mac_));
    ctx_ = nullptr;
    mac_ = nullptr;
}

KeyedHMACSHA256::KeyedHMACSHA256(KeyedHMACSHA256&& other) noexcept : mac_(other.mac_), ctx_(other.ctx_) {
    other.mac_ = nullptr;
    other.ctx_ = nullptr;
}

KeyedHMACSHA256& KeyedHMACSHA256::operator=(KeyedHMACSHA256&& other) noexcept {
    if (this != &other) {
        release();
        mac_ = other.mac_;
        ctx_ = other.ctx_;
        other.mac_ = nullptr;
        other.ctx_ = nullptr;
    }
    return *this;
}

// Replaces the key and keeps the context and its digest. An empty key must go in through
// nonNull(): to EVP_MAC_init a null key means "keep the current one", so a plain null from an
// empty view would leave the previous key in force.
void KeyedHMACSHA256::rekey(CryptoView key) {
    if (!ctx_) throw CryptoError("HMAC-SHA256 used after move");
    if (EVP_MAC_init(macCtx(ctx_), nonNull(key), key.size(), nullptr) != 1) fail("HMAC-SHA256 init");
}

// Can be called any number of times under one key, as each call restarts the message. It works in
// the object's single context, so calls on the same object must not overlap.
SHA256Digest KeyedHMACSHA256::authenticate(CryptoView data) {
    if (!ctx_) throw CryptoError("HMAC-SHA256 used after move");
    // A null key starts a new message under the key already worked in.
    if (EVP_MAC_init(macCtx(ctx_), nullptr, 0, nullptr) != 1) fail("HMAC-SHA256 init");
    // Empty data skips the update, and the result is the MAC of the empty message.
    if (!data.empty() && EVP_MAC_update(macCtx(ctx_), data.data(), data.size()) != 1) fail("HMAC-SHA256 update");
    SHA256Digest out{};
    size_t length = 0;
    if (EVP_MAC_final(macCtx(ctx_), out.data(), &length, out.size()) != 1 || length != out.size()) {
        fail("HMAC-SHA256 final");
    }
    return out;
}

// MARK: X25519

X25519PrivateKey X25519PrivateKey::generate() {
    // Any 32 random bytes will do as a private key, since X25519 fixes the required bits when it
    // uses the scalar, not in the stored form.
    X25519PrivateKey key;
    secureRandomFill(key.raw_);
    return key;
}

X25519PrivateKey X25519PrivateKey::fromRaw(CryptoView raw) {
    // Must come before the copy below, which writes as many bytes as it is given into a 32-byte
    // array.
    if (raw.size() != 32) {
        throw CryptoError("X25519 private key must be 32 bytes, got " + std::to_string(raw.size()));
    }
    X25519PrivateKey key;
    std::copy(raw.begin(), raw.end(), key.raw_.begin());
    return key;
}

std::array<uint8_t, 32> X25519PrivateKey::publicKey() const {
    PkeyPtr key = x25519Private(raw_);
    std::array<uint8_t, 32> out{};
    // Goes in as the room available and comes back as the bytes written, hence the comparison
    // afterwards.
    size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
        fail("X25519 public key export");
    }
    return out;
}

// Gives the raw X25519 output, with no key derivation applied. A peer key of the wrong length, one
// OpenSSL refuses and a failed agreement all throw, so a returned value is always a completed
// agreement.
std::array<uint8_t, 32> X25519PrivateKey::sharedSecret(CryptoView peerPublicKey) const {
    if (peerPublicKey.size() != 32) {
        throw CryptoError("X25519 public key must be 32 bytes, got " + std::to_string(peerPublicKey.size()));
    }
    PkeyPtr ours = x25519Private(raw_);
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!peer) fail("X25519 public key import");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
    if (!ctx) fail("X25519 context allocation");
    if (EVP_PKEY_derive_init(ctx.get()) != 1) fail("X25519 derive init");
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) fail("X25519 set peer");
    std::array<uint8_t, 32> out{};
    size_t length = out.size();
    // OpenSSL refuses a low-order peer key (all-zero result) here; the explicit check below keeps
    // that guarantee whatever the library does.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
        // This path throws a fixed message without going through fail(), so it has to empty the
        // error queue itself.
        ERR_clear_error();
        throw CryptoError("X25519 key agreement failed (low-order or invalid peer key)");
    }
    static const std::array<uint8_t, 32> zero{};
    if (CRYPTO_memcmp(out.data(), zero.data(), out.size()) == 0) {
        throw CryptoError("X25519 key agreement produced the all-zero secret");
    }
    return out;
}

// MARK: ChaCha20-Poly1305

namespace chacha20poly1305 {

namespace {

// Lets the one-shot functions refuse wrong sizes before they allocate a context or a buffer. The
// keyed context repeats the checks, as it can also be used directly.
void checkShapes(CryptoView key, CryptoView nonce) {
    if (key.size() != keySize) {
        throw CryptoError("ChaCha20-Poly1305 key must be 32 bytes, got " + std::to_string(key.size()));
    }
    if (nonce.size() != nonceSize) {
        throw CryptoError("ChaCha20-Poly1305 nonce must be 12 bytes, got " + std::to_string(nonce.size()));
    }
}

// Feeds data through the cipher in int-sized pieces, writing to out (or only authenticating AAD
// when out is null).
bool feed(EVP_CIPHER_CTX* ctx, unsigned char* out, CryptoView data) {
    // A piece is at most 1,073,741,823 bytes, so 2 GiB goes in as two full pieces and a last one
    // of 2 bytes. Empty data never enters the loop and counts as success, so its possibly null
    // pointer is not passed on.
    size_t done = 0;
    while (done < data.size()) {
        const size_t piece = std::min(maxChunk, data.size() - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &written, data.data() + done,
                             static_cast<int>(piece)) != 1) {
            return false;
        }
        // A stream cipher gives out exactly as many bytes as it takes in, so anything else is a
        // failure. For associated data there is no output to compare.
        if (out && static_cast<size_t>(written) != piece) return false;
        done += piece;
    }
    return true;
}

EVP_CIPHER_CTX* cipherContext(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }

}  // namespace

// Does the per-key work once and leaves the nonce open; seal() and open() bring one for each
// message. The direction is fixed here for the life of the context.
KeyedContext::KeyedContext(Direction direction, CryptoView key) : direction_(direction) {
    if (key.size() != keySize) {
        throw CryptoError("ChaCha20-Poly1305 key must be 32 bytes, got " + std::to_string(key.size()));
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("ChaCha20-Poly1305 context allocation");
    const int enc = direction == Direction::seal ? 1 : 0;
    // The order matters: the cipher is chosen first, as the nonce length is a setting of the
    // chosen cipher, and the key goes in last, in a call that passes a null cipher to keep that
    // choice.
    if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, enc) != 1) {
        fail("ChaCha20-Poly1305 init");
    }
    ctx_ = ctx.release();
}

KeyedContext::~KeyedContext() { EVP_CIPHER_CTX_free(cipherContext(ctx_)); }

KeyedContext::KeyedContext(KeyedContext&& other) noexcept : ctx_(other.ctx_), direction_(other.direction_) {
    other.ctx_ = nullptr;
}

KeyedContext& KeyedContext::operator=(KeyedContext&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(cipherContext(ctx_));
        ctx_ = other.ctx_;
        // The direction has to travel with the context, which was set up for sealing or for
        // opening only.
        direction_ = other.direction_;
        other.ctx_ = nullptr;
    }
    return *this;
}

// Puts a new key into the same context. The -1 leaves the direction as it was, and the null nonce
// is filled in by the next seal() or open().
void KeyedContext::rekey(CryptoView key) {
    if (key.size() != keySize) {
        throw CryptoError("ChaCha20-Poly1305 key must be 32 bytes, got " + std::to_string(key.size()));
    }
    if (!ctx_) throw CryptoError("ChaCha20-Poly1305 context used after move");
    if (EVP_CipherInit_ex(cipherContext(ctx_), nullptr, nullptr, key.data(), nullptr, -1) != 1) {
        fail("ChaCha20-Poly1305 rekey");
    }
}

// Writes the ciphertext and then the tag, so out needs plaintext.size() + tagSize bytes: 100 bytes
// of plaintext fill out[0] to out[99] and the tag starts at out + 100. The caller must not use a
// nonce twice under one key; no record of used ones is kept here.
void KeyedContext::seal(CryptoView nonce, CryptoView plaintext, CryptoView associatedData, uint8_t* out) {
    if (nonce.size() != nonceSize) {
        throw CryptoError("ChaCha20-Poly1305 nonce must be 12 bytes, got " + std::to_string(nonce.size()));
    }
    if (!ctx_ || direction_ != Direction::seal) throw CryptoError("ChaCha20-Poly1305 context cannot seal");
    EVP_CIPHER_CTX* ctx = cipherContext(ctx_);
    // A new nonce restarts the cipher and the authenticator under the kept key.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) fail("ChaCha20-Poly1305 nonce");
    // Associated data goes in before the text, the order in which the authenticator takes them.
    // The null output is what marks it as data to authenticate only.
    if (!feed(ctx, nullptr, associatedData)) fail("ChaCha20-Poly1305 AAD");
    if (!feed(ctx, out, plaintext)) fail("ChaCha20-Poly1305 encrypt");
    int finalLength = 0;
    // Finishing adds no bytes for this cipher, so nothing lands where the tag is about to go. The
    // tag can be fetched only after this call.
    if (EVP_CipherFinal_ex(ctx, out + plaintext.size(), &finalLength) != 1 || finalLength != 0) {
        fail("ChaCha20-Poly1305 final");
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), out + plaintext.size()) != 1) {
        fail("ChaCha20-Poly1305 tag");
    }
}

// False means the message was not accepted; a wrong nonce size or a context made for sealing
// throws instead. The plaintext goes to out before the tag has been checked, so out must not be
// read until this returns true.
bool KeyedContext::open(CryptoView nonce, CryptoView ciphertextAndTag, CryptoView associatedData, uint8_t* out) {
    if (nonce.size() != nonceSize) {
        throw CryptoError("ChaCha20-Poly1305 nonce must be 12 bytes, got " + std::to_string(nonce.size()));
    }
    if (!ctx_ || direction_ != Direction::open) throw CryptoError("ChaCha20-Poly1305 context cannot open");
    // Too short to hold a tag. Returning here also keeps the subtraction below from wrapping
    // around.
    if (ciphertextAndTag.size() < tagSize) return false;
    const size_t bodySize = ciphertextAndTag.size() - tagSize;
    unsigned char tag[tagSize];
    // Copied because the control call that takes the tag wants a non-const pointer.
    std::copy(ciphertextAndTag.begin() + static_cast<std::ptrdiff_t>(bodySize), ciphertextAndTag.end(), tag);
    EVP_CIPHER_CTX* ctx = cipherContext(ctx_);
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
        !feed(ctx, nullptr, associatedData) || !feed(ctx, out, ciphertextAndTag.first(bodySize))) {
        ERR_clear_error();
        // Part of the plaintext may already be in out. OPENSSL_cleanse is used because a compiler
        // may drop a plain memset on memory that is not read again.
        if (bodySize > 0) OPENSSL_cleanse(out, bodySize);
        return false;
    }
    // Has to come before the final call, which is where the computed tag is compared with this
    // one.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize), tag) != 1) {
        fail("ChaCha20-Poly1305 set tag");
    }
    int finalLength = 0;
    if (EVP_CipherFinal_ex(ctx, out + bodySize, &finalLength) != 1) {
        // Never hand back unauthenticated plaintext, not even in memory the caller is about to free.
        if (bodySize > 0) OPENSSL_cleanse(out, bodySize);
        ERR_clear_error();
        return false;
    }
    return true;
}

CryptoBytes seal(CryptoView key, CryptoView nonce, CryptoView plaintext, CryptoView associatedData) {
    checkShapes(key, nonce);
    KeyedContext context(KeyedContext::Direction::seal, key);
    // Sized for the ciphertext and the tag that seal() appends.
    CryptoBytes out(plaintext.size() + tagSize);
    context.seal(nonce, plaintext, associatedData, out.data());
    return out;
}

std::optional<CryptoBytes> open(CryptoView key, CryptoView nonce, CryptoView ciphertextAndTag,
                                CryptoView associatedData) {
    checkShapes(key, nonce);
    // Tested ahead of the buffer allocation, whose size would otherwise wrap around to a huge
    // number.
    if (ciphertextAndTag.size() < tagSize) return std::nullopt;
    KeyedContext context(KeyedContext::Direction::open, key);
    CryptoBytes plaintext(ciphertextAndTag.size() - tagSize);
    if (!context.open(nonce, ciphertextAndTag, associatedData, plaintext.data())) return std::nullopt;
    // Input that is only a tag has an empty body; if it authenticates, the result is an empty
    // vector, which differs from nullopt.
    return plaintext;
}

}  // namespace chacha20poly1305

// MARK: Randomness and comparison

void secureRandomFill(std::span<uint8_t> out) {
    // Works in pieces because RAND_bytes takes an int length. If a later piece fails this throws
    // with out only partly filled, so the buffer must not be used then.
    size_t done = 0;
    while (done < out.size()) {
        const size_t piece = std::min(maxChunk, out.size() - done);
        if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) fail("secure random");
        done += piece;
    }
}

CryptoBytes secureRandomBytes(size_t count) {
    CryptoBytes out(count);
    secureRandomFill(out);
    return out;
}

// The time taken does not depend on where the contents differ, but unequal lengths return at once,
// so the lengths themselves are not hidden.
bool constantTimeEqual(CryptoView a, CryptoView b) {
    if (a.size() != b.size()) return false;
    // Two empty views are equal, and their possibly null pointers are not passed to the
    // comparison.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ferrovel::platform
