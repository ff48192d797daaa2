#include "platform/Security/P256.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel::platform {
namespace {

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

struct ParamsDeleter {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BuilderDeleter {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};

constexpr size_t pointSize = 65;
constexpr size_t scalarSize = 32;

// Builds a key from an OSSL parameter set: the group, the public point and optionally the scalar.
EVP_PKEY* keyFromData(KeyView point, const BIGNUM* scalar) {
    std::unique_ptr<OSSL_PARAM_BLD, BuilderDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0)) return nullptr;
    if (!OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return nullptr;
    if (scalar && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)) return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    // fromdata trusts what it is given: check the point lies on the curve and matches the scalar.
    std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    int ok = check ? (scalar ? EVP_PKEY_pairwise_check(check.get()) : EVP_PKEY_public_check(check.get())) : 0;
    if (ok != 1) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

bool isP256(EVP_PKEY* key) {
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char group[64] = {};
    size_t len = 0;
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len)) return false;
    return std::string(group) == "prime256v1";
}

}  // namespace

void wipeSecret(std::span<uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

P256PrivateKey P256PrivateKey::generate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("P-256 key generation failed");
    return P256PrivateKey(own(key));
}

std::optional<P256PrivateKey> P256PrivateKey::fromExternalRepresentation(KeyView bytes) {
    if (bytes.size() != pointSize + scalarSize || bytes[0] != 0x04) return std::nullopt;
    std::unique_ptr<BIGNUM, BnDeleter> scalar(
        BN_bin2bn(bytes.data() + pointSize, static_cast<int>(scalarSize), BN_secure_new()));
    if (!scalar) return std::nullopt;
    EVP_PKEY* key = keyFromData(bytes.first(pointSize), scalar.get());
    if (!key) return std::nullopt;
    return P256PrivateKey(own(key));
}

KeyBytes P256PrivateKey::publicPointOfRawScalar(KeyView scalar) {
    if (scalar.size() != scalarSize) throw CryptoError("a P-256 private key is 32 bytes");
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                               EC_GROUP_free);
    std::unique_ptr<BIGNUM, BnDeleter> d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), BN_secure_new()));
    if (!group || !d) throw CryptoError("P-256 key derivation failed");
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        throw CryptoError("the bytes are not a P-256 private key");
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_clear_free)> point(EC_POINT_new(group.get()), EC_POINT_clear_free);
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1)
        throw CryptoError("P-256 key derivation failed");
    KeyBytes out(pointSize);
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
        pointSize)
        throw CryptoError("P-256 key derivation failed");
    return out;
}

KeyBytes P256PrivateKey::externalRepresentation() const {
    KeyBytes out = publicKey().rawPoint();
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw)) return {};
    std::unique_ptr<BIGNUM, BnDeleter> scalar(raw);
    out.resize(pointSize + scalarSize);
    if (BN_bn2binpad(scalar.get(), out.data() + pointSize, static_cast<int>(scalarSize)) != int(scalarSize)) {
        wipeSecret(out);
        return {};
    }
    return out;
}

P256PublicKey P256PrivateKey::publicKey() const {
    KeyBytes point(pointSize);
    size_t len = 0;
    if (!EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) ||
        len != pointSize)
        throw std::runtime_error("P-256 public key export failed");
    EVP_PKEY* pub = keyFromData(point, nullptr);
    if (!pub) throw std::runtime_error("P-256 public key import failed");
    return P256PublicKey(own(pub));
}

std::optional<KeyBytes> P256PrivateKey::sign(KeyView message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1)
        return std::nullopt;
    size_t len = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) return std::nullopt;
    KeyBytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) return std::nullopt;
    sig.resize(len);
    return sig;
}

std::optional<P256PublicKey> P256PublicKey::fromRawPoint(KeyView point) {
    if (point.size() != pointSize || point[0] != 0x04) return std::nullopt;
    EVP_PKEY* key = keyFromData(point, nullptr);
    if (!key) return std::nullopt;
    return P256PublicKey(own(key));
}

KeyBytes P256PublicKey::rawPoint() const {
    auto bytes = exportPublicKeyBytes(key_.get());
    return bytes ? *bytes : KeyBytes{};
}

bool P256PublicKey::verify(KeyView signature, KeyView message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<KeyBytes> exportPublicKeyBytes(EVP_PKEY* key) {
    if (!key) return std::nullopt;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        unsigned char* buf = nullptr;
        size_t len = EVP_PKEY_get1_encoded_public_key(key, &buf);
        if (len == 0 || !buf) return std::nullopt;
        KeyBytes out(buf, buf + len);
        OPENSSL_free(buf);
        return out;
    }
    unsigned char* buf = nullptr;
    int len = i2d_PublicKey(key, &buf);
    if (len <= 0 || !buf) return std::nullopt;
    KeyBytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

std::optional<X509Certificate> X509Certificate::fromDER(KeyView der) {
    if (der.empty() || der.size() > (1u << 20)) return std::nullopt;
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return std::nullopt;
    if (p != der.data() + der.size()) {
        X509_free(cert);
        return std::nullopt;
    }
    X509Certificate out;
    out.der_.assign(der.begin(), der.end());
    out.x509_ = std::shared_ptr<void>(cert, [](void* c) { X509_free(static_cast<X509*>(c)); });
    return out;
}

std::optional<KeyBytes> X509Certificate::publicKeyBytes() const {
    return exportPublicKeyBytes(X509_get0_pubkey(static_cast<X509*>(x509_.get())));
}

bool X509Certificate::matches(const P256PrivateKey& key) const {
    auto* cert = static_cast<X509*>(x509_.get());
    return isP256(X509_get0_pubkey(cert)) && X509_check_private_key(cert, key.evpKey()) == 1;
}

}  // namespace ferrovel::platform
