#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// OpenSSL's key type, kept opaque so that headers above this layer need no OpenSSL include.
typedef struct evp_pkey_st EVP_PKEY;

namespace ferrovel::platform {

using KeyBytes = std::vector<uint8_t>;
using KeyView = std::span<const uint8_t>;

class P256PublicKey;

// An ECDSA P-256 private key held in memory.
class P256PrivateKey {
public:
    // A fresh random key. Throws std::runtime_error when the crypto library fails.
    static P256PrivateKey generate();
    // The key from its external representation 04 || X || Y || D (97 bytes). Nothing when the bytes
    // are not a valid P-256 key pair (wrong length, point off the curve, point not matching D).
    static std::optional<P256PrivateKey> fromExternalRepresentation(KeyView bytes);
    // The public point 04 || X || Y that belongs to the raw private scalar D (32 big-endian bytes).
    // Throws CryptoError (platform/CryptoKit/Crypto.h) when the bytes are not a P-256 scalar: not 32
    // bytes, zero, or not below the group order.
    static KeyBytes publicPointOfRawScalar(KeyView scalar);

    // 04 || X || Y || D. The caller should wipe the buffer when done with it.
    KeyBytes externalRepresentation() const;
    P256PublicKey publicKey() const;
    // ECDSA with SHA-256 over the whole message; the X9.62 DER signature, or nothing on failure.
    std::optional<KeyBytes> sign(KeyView message) const;

    EVP_PKEY* evpKey() const { return key_.get(); }

private:
    explicit P256PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// The public half of a P-256 key.
class P256PublicKey {
public:
    // From the raw uncompressed point 04 || X || Y (65 bytes); nothing when it is not on the curve.
    static std::optional<P256PublicKey> fromRawPoint(KeyView point);
    // The raw uncompressed point 04 || X || Y.
    KeyBytes rawPoint() const;
    // Whether a DER ECDSA-SHA256 signature over the message verifies.
    bool verify(KeyView signature, KeyView message) const;

    EVP_PKEY* evpKey() const { return key_.get(); }

private:
    friend class P256PrivateKey;
    explicit P256PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// What a certificate's public key exports as: for an EC key its uncompressed point (65 bytes for
// P-256, 97 for P-384), for an RSA key its PKCS#1 RSAPublicKey DER. Nothing when the key cannot be
// exported.
std::optional<KeyBytes> exportPublicKeyBytes(EVP_PKEY* key);

// A parsed X.509 certificate.
class X509Certificate {
public:
    // Nothing when the bytes are not exactly one DER certificate.
    static std::optional<X509Certificate> fromDER(KeyView der);
    const KeyBytes& der() const { return der_; }
    // The exported bytes of the certificate's public key (see exportPublicKeyBytes).
    std::optional<KeyBytes> publicKeyBytes() const;
    // Whether the private key is the one the certificate names.
    bool matches(const P256PrivateKey& key) const;

private:
    KeyBytes der_;
    std::shared_ptr<void> x509_;
};

// Overwrites a buffer holding secret bytes in a way the compiler may not remove.
void wipeSecret(std::span<uint8_t> bytes);

}  // namespace ferrovel::platform
