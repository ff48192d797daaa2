/*
 * Checks the P-256 keys and the certificate decoder. The keys are generated afresh, so the tests
 * compare lengths, prefixes and round trips instead of fixed outputs. A private key's external
 * form is the 65-byte public point followed by the 32-byte scalar, 97 bytes in all, and the tests
 * cut and splice it at that boundary.
 */
#include <gtest/gtest.h>

#include "platform/CryptoKit/Crypto.h"
#include "platform/Security/P256.h"

namespace ferrovel::platform {
namespace {

KeyBytes text(const char* s) { return KeyBytes(s, s + std::char_traits<char>::length(s)); }

TEST(P256, SignsAndVerifiesWholeMessages) {
    auto key = P256PrivateKey::generate();
    auto pub = key.publicKey();
    auto message = text("pin record");
    auto signature = key.sign(message);
    ASSERT_TRUE(signature);
    // A DER signature is a SEQUENCE, tag 0x30, of two integers. Each takes at most 33 bytes and a
    // 2-byte header, so the limit is 2 + 2 * 35 = 72.
    EXPECT_EQ((*signature)[0], 0x30);
    EXPECT_LE(signature->size(), 72u);
    EXPECT_TRUE(pub.verify(*signature, message));
    EXPECT_FALSE(pub.verify(*signature, text("pin recorD")));
    auto bent = *signature;
    // The last byte is the low end of the second integer. The encoding stays well formed, so the
    // refusal has to come from the signature check itself.
    bent.back() ^= 1;
    EXPECT_FALSE(pub.verify(bent, message));
    EXPECT_FALSE(P256PrivateKey::generate().publicKey().verify(*signature, message));
    EXPECT_FALSE(pub.verify({}, message));
}

TEST(P256, ExternalRepresentationRoundTripsAndIsChecked) {
    auto key = P256PrivateKey::generate();
    auto external = key.externalRepresentation();
    ASSERT_EQ(external.size(), 97u);
    EXPECT_EQ(external[0], 0x04);
    auto copy = P256PrivateKey::fromExternalRepresentation(external);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->publicKey().rawPoint(), key.publicKey().rawPoint());
    auto signature = copy->sign(text("m"));
    EXPECT_TRUE(key.publicKey().verify(*signature, text("m")));

    auto otherPoint = P256PrivateKey::generate().publicKey().rawPoint();
    KeyBytes mismatched = external;
    // Puts another key's valid point before this key's scalar. Each half is fine alone; only
    // comparing the two can tell.
    std::copy(otherPoint.begin(), otherPoint.end(), mismatched.begin());
    KeyBytes offCurve = external;
    offCurve[10] ^= 0x55;
    for (const KeyBytes& bad : {mismatched, offCurve, KeyBytes(external.begin(), external.end() - 1), KeyBytes{}})
        EXPECT_FALSE(P256PrivateKey::fromExternalRepresentation(bad));
    wipeSecret(external);
    EXPECT_EQ(external, KeyBytes(97, 0));
}

TEST(P256, TheRawScalarGivesItsOwnPointAndNothingElseIsAScalar) {
    auto key = P256PrivateKey::generate();
    auto external = key.externalRepresentation();
    const KeyBytes scalar(external.begin() + 65, external.end());
    EXPECT_EQ(P256PrivateKey::publicPointOfRawScalar(scalar), key.publicKey().rawPoint());
    // The group order n, n - 1 (the largest scalar) and 1 (the generator itself).
    const KeyBytes order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    KeyBytes largest = order;
    // The last byte is not zero, so subtracting one needs no borrow.
    largest.back() -= 1;
    KeyBytes one(32, 0);
    one.back() = 1;
    EXPECT_EQ(P256PrivateKey::publicPointOfRawScalar(one).size(), 65u);
    EXPECT_EQ(P256PrivateKey::publicPointOfRawScalar(largest).size(), 65u);
    // A scalar is 32 bytes long and lies from 1 to n - 1. The first three values are out of range;
    // the others are 31, 33 and 0 bytes long.
    for (const KeyBytes& bad : {order, KeyBytes(32, 0), KeyBytes(32, 0xFF), KeyBytes(scalar.begin() + 1, scalar.end()),
                                KeyBytes(33, 1), KeyBytes{}})
        EXPECT_THROW(P256PrivateKey::publicPointOfRawScalar(bad), CryptoError);
    wipeSecret(external);
}

TEST(P256, RawPointsImportOnlyWhenOnTheCurve) {
    auto point = P256PrivateKey::generate().publicKey().rawPoint();
    ASSERT_EQ(point.size(), 65u);
    auto pub = P256PublicKey::fromRawPoint(point);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->rawPoint(), point);
    KeyBytes off = point;
    off[64] ^= 1;
    EXPECT_FALSE(P256PublicKey::fromRawPoint(off));
    // 33 bytes is the length of a compressed point, but the prefix here is still that of an
    // uncompressed one.
    EXPECT_FALSE(P256PublicKey::fromRawPoint(KeyBytes(point.begin(), point.begin() + 33)));
}

TEST(X509CertificateDecoder, RefusesWhatIsNotExactlyOneCertificate) {
    EXPECT_FALSE(X509Certificate::fromDER({}));
    // Well-formed DER, a SEQUENCE holding the integer 1, yet no certificate.
    EXPECT_FALSE(X509Certificate::fromDER(KeyBytes{0x30, 0x03, 0x02, 0x01, 0x01}));
    EXPECT_FALSE(X509Certificate::fromDER(KeyBytes(100, 0x30)));
}

}  // namespace
}  // namespace ferrovel::platform
