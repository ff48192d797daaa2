/*
 * Checks the hash, key derivation, message authentication, key agreement and authenticated
 * encryption wrappers against published vectors, then against each other. Inputs and expected
 * outputs are written as hex or ASCII and converted by the helpers below. Where a primitive has
 * both a one-shot function and a reusable object, the tests feed both the same data and expect
 * equal bytes, also after a failure or a new key. Two kinds of failure are kept apart throughout:
 * misuse, such as a wrong key size or a spent object, throws CryptoError, while data that does not
 * authenticate gives an empty or false result.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/CryptoKit/Crypto.h"

using namespace ferrovel::platform;

namespace {

// Reads two digits per byte, high half first: "4f" gives 4 << 4 | 15 = 0x4f. A last digit without
// a partner is not read.
CryptoBytes fromHex(std::string_view text) {
    CryptoBytes out;
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        // Marks the running test as failed but does not stop it; the digit then counts as 0.
        ADD_FAILURE() << "bad hex digit " << c;
        return 0;
    };
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    }
    return out;
}

// A template, so that it takes a fixed-size digest as well as a byte vector. Elements are read as
// uint8_t, which keeps `b >> 4` within 0 to 15 and so inside the digit table.
template <typename Container>
std::string cryptoHex(const Container& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

// The string_view made from a literal ends before the terminating NUL, so that byte never becomes
// part of a message or key.
CryptoBytes ascii(std::string_view text) { return CryptoBytes(text.begin(), text.end()); }

}  // namespace

TEST(SHA256, KnownDigestsAndIncrementalMatchesOneShot) {
    EXPECT_EQ(cryptoHex(SHA256::hash(ascii("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(cryptoHex(SHA256::hash({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // 56 bytes long: with the padding byte and the 8-byte length it no longer fits one 64-byte
    // block, so finishing has to process a second one.
    const CryptoBytes message = ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(cryptoHex(SHA256::hash(message)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Every split point, including empty pieces, gives the same digest.
    for (size_t split = 0; split <= message.size(); ++split) {
        ferrovel::platform::SHA256 hasher;
        hasher.update(CryptoView(message).first(split));
        hasher.update({});
        hasher.update(CryptoView(message).subspan(split));
        EXPECT_EQ(hasher.finalize(), SHA256::hash(message)) << "split at " << split;
    }
}

TEST(SHA256, SpentOrMovedFromHasherRefusesFurtherUse) {
    ferrovel::platform::SHA256 hasher;
    hasher.update(ascii("abc"));
    // Moves a hash that is already under way. The "abc" fed before the move must come out of the
    // new object, and the old one must throw instead of starting afresh.
    ferrovel::platform::SHA256 moved = std::move(hasher);
    EXPECT_THROW(hasher.update(ascii("x")), CryptoError);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(cryptoHex(moved.finalize()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Finalising spends the hasher: a second call throws and does not repeat the digest.
    EXPECT_THROW(moved.finalize(), CryptoError);
}

// The 42 bytes asked for are one whole 32-byte block and 10 bytes of a second, so both the
// chaining of blocks and the cut at the end are exercised.
TEST(HKDF, PublishedVectors) {
    // RFC 5869 test case 1.
    EXPECT_EQ(
        cryptoHex(hkdfSHA256(fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                             fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"), 42)),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // RFC 5869 test case 3: empty salt and info.
    EXPECT_EQ(cryptoHex(hkdfSHA256(fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// HKDF numbers its blocks with one byte starting at 1, so 255 blocks of 32 bytes, 8160 in all, is
// the most it can give. One byte more throws; zero bytes is a valid request with an empty result.
TEST(HKDF, OutputLengthBounds) {
    const CryptoBytes ikm = fromHex("0b0b0b0b");
    EXPECT_EQ(hkdfSHA256(ikm, {}, {}, 255 * 32).size(), 255u * 32u);
    EXPECT_TRUE(hkdfSHA256(ikm, {}, {}, 0).empty());
    EXPECT_THROW(hkdfSHA256(ikm, {}, {}, 255 * 32 + 1), CryptoError);
    // A shorter output is a prefix of a longer one.
    const CryptoBytes longer = hkdfSHA256(ikm, ascii("salt"), ascii("info"), 64);
    const CryptoBytes shorter = hkdfSHA256(ikm, ascii("salt"), ascii("info"), 20);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
}

TEST(HMAC, PublishedVector) {
    // RFC 4231 test case 2.
    EXPECT_EQ(cryptoHex(hmacSHA256(ascii("Jefe"), ascii("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HMAC, OneKeyedContextTagsMessageAfterMessageAndTakesANewKey) {
    // RFC 4231 test cases 1, 2 and 6 (a key longer than the block), each message tagged twice in a
    // row under the one context, beside the one-shot function.
    struct Case {
        CryptoBytes key;
        const char* message;
        const char* tag;
    };
    const std::vector<Case> cases = {
        {CryptoBytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {ascii("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {CryptoBytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // Starts with the first case's key, so the first rekey below sets the key already in use, and
    // the later ones change it.
    KeyedHMACSHA256 keyed(cases.front().key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        keyed.rekey(c.key);
        EXPECT_EQ(cryptoHex(keyed.authenticate(ascii(c.message))), c.tag);
        EXPECT_EQ(cryptoHex(keyed.authenticate(ascii(c.message))), c.tag);
        // An empty message between two tags of the same text: anything left over from the message
        // before would alter this tag or the next.
        EXPECT_EQ(keyed.authenticate({}), hmacSHA256(c.key, {}));
        EXPECT_EQ(cryptoHex(keyed.authenticate(ascii(c.message))), c.tag);
    }
    // The moved context keeps the last key set in the loop, which is why the last case's tag is
    // expected. The source is then unusable and throws.
    KeyedHMACSHA256 moved(std::move(keyed));
    EXPECT_EQ(cryptoHex(moved.authenticate(ascii(cases.back().message))), cases.back().tag);
    EXPECT_THROW(keyed.authenticate({}), CryptoError);
}

TEST(X25519, ScalarMultiplicationVectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    // RFC 7748 section 5.2.
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    // These inputs also cover the bit masking that X25519 demands. The first scalar starts with
    // 0xa5, whose low three bits must be cleared, and the second u ends in 0x93, whose top bit
    // must be ignored. Both are passed in raw, so the wrapper or its library has to do it.
    for (const Case& c : cases) {
        EXPECT_EQ(cryptoHex(X25519PrivateKey::fromRaw(fromHex(c.scalar)).sharedSecret(fromHex(c.u))), c.out);
    }
}

TEST(X25519, IteratedLadder) {
    // RFC 7748 section 5.2: k and u start at the base point 9; each round k, u = X25519(k, u), k.
    std::array<uint8_t, 32> k{9};
    // Values are little-endian: the 9 goes into the first byte and the other 31 are zero.
    std::array<uint8_t, 32> u{9};
    for (int round = 1; round <= 1000; ++round) {
        const auto next = X25519PrivateKey::fromRaw(k).sharedSecret(u);
        // The order matters: u takes the old k before k is overwritten, and `next` was computed
        // from both old values.
        u = k;
        k = next;
        if (round == 1) {
            EXPECT_EQ(cryptoHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(cryptoHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, DiffieHellmanExample) {
    // RFC 7748 section 6.1.
    const auto alice = X25519PrivateKey::fromRaw(
        fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = X25519PrivateKey::fromRaw(
        fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(cryptoHex(alice.publicKey()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(cryptoHex(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both must arrive at
    // the same published secret.
    EXPECT_EQ(cryptoHex(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(cryptoHex(bob.sharedSecret(alice.publicKey())), shared);
}

TEST(X25519, GeneratedKeysAgreeAndBadKeysAreRefused) {
    const auto a = X25519PrivateKey::generate();
    const auto b = X25519PrivateKey::generate();
    EXPECT_NE(a.rawRepresentation(), b.rawRepresentation());
    EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
    // Round trip through the raw form.
    EXPECT_EQ(X25519PrivateKey::fromRaw(a.rawRepresentation()).publicKey(), a.publicKey());

    // One byte below and one above the 32 that a key must have: a wrong length is refused, not
    // padded or cut.
    EXPECT_THROW(X25519PrivateKey::fromRaw(CryptoBytes(31)), CryptoError);
    EXPECT_THROW(X25519PrivateKey::fromRaw(CryptoBytes(33)), CryptoError);
    EXPECT_THROW(a.sharedSecret(CryptoBytes(31)), CryptoError);
    // Low-order points (zero, one) give the all-zero secret and must not be accepted.
    EXPECT_THROW(a.sharedSecret(CryptoBytes(32, 0)), CryptoError);
    // The number one in little-endian form, so only the first byte is set.
    CryptoBytes one(32, 0);
    one[0] = 1;
    EXPECT_THROW(a.sharedSecret(one), CryptoError);
}

namespace {

// The test vector as default member values. Each test builds its own copy and changes copies of
// single fields, so no test affects another.
struct AeadVector {
    CryptoBytes key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    CryptoBytes nonce = fromHex("070000004041424344454647");
    CryptoBytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    CryptoBytes plaintext = ascii(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.");
    // RFC 8439 section 2.8.2: ciphertext then tag.
    std::string sealedHex =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
};

}  // namespace

TEST(ChaCha20Poly1305, PublishedVectorSealsAndOpens) {
    const AeadVector v;
    const CryptoBytes sealed = chacha20poly1305::seal(v.key, v.nonce, v.plaintext, v.aad);
    EXPECT_EQ(cryptoHex(sealed), v.sealedHex);
    const auto opened = chacha20poly1305::open(v.key, v.nonce, sealed, v.aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, v.plaintext);
}

TEST(ChaCha20Poly1305, AnyFlippedBitIsRefused) {
    const AeadVector v;
    // 130 bytes, of which 114 are ciphertext and 16 tag. Index 57 below is thus the middle of the
    // ciphertext, 114 the first byte of the tag and 129 the last.
    const CryptoBytes sealed = fromHex(v.sealedHex);
    // A bit in the ciphertext, in the tag, and in every byte of the associated data and nonce.
    for (size_t index : {size_t{0}, size_t{57}, sealed.size() - 16, sealed.size() - 1}) {
        CryptoBytes tampered = sealed;
        tampered[index] ^= 0x01;
        // A refusal is an empty optional and not an exception, so a caller has to test the result
        // before using it.
        EXPECT_FALSE(chacha20poly1305::open(v.key, v.nonce, tampered, v.aad)) << "byte " << index;
    }
    for (size_t index = 0; index < v.aad.size(); ++index) {
        CryptoBytes aad = v.aad;
        aad[index] ^= 0x80;
        EXPECT_FALSE(chacha20poly1305::open(v.key, v.nonce, sealed, aad)) << "aad byte " << index;
    }
    for (size_t index = 0; index < v.nonce.size(); ++index) {
        CryptoBytes nonce = v.nonce;
        nonce[index] ^= 0x02;
        EXPECT_FALSE(chacha20poly1305::open(v.key, nonce, sealed, v.aad)) << "nonce byte " << index;
    }
    CryptoBytes key = v.key;
    key[31] ^= 0x40;
    EXPECT_FALSE(chacha20poly1305::open(key, v.nonce, sealed, v.aad));
    // Missing AAD, truncation, and input shorter than a tag.
    EXPECT_FALSE(chacha20poly1305::open(v.key, v.nonce, sealed, {}));
    EXPECT_FALSE(chacha20poly1305::open(v.key, v.nonce, CryptoView(sealed).first(sealed.size() - 1), v.aad));
    // With 15 bytes there is not even room for a tag. Input too short is treated like input that
    // fails to authenticate, not like a key of the wrong size.
    EXPECT_FALSE(chacha20poly1305::open(v.key, v.nonce, CryptoView(sealed).first(15), v.aad));
    EXPECT_FALSE(chacha20poly1305::open(v.key, v.nonce, {}, v.aad));
}

TEST(ChaCha20Poly1305, EmptyMessagesAndShapeErrors) {
    const AeadVector v;
    const CryptoBytes sealed = chacha20poly1305::seal(v.key, v.nonce, {}, {});
    ASSERT_EQ(sealed.size(), chacha20poly1305::tagSize);
    // An empty message seals to the tag alone and opens to an optional holding an empty vector.
    // `has_value` is what tells this apart from a refusal, so callers must not test for emptiness.
    const auto opened = chacha20poly1305::open(v.key, v.nonce, sealed, {});
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());

    // Keys are 32 bytes and nonces 12. Other sizes are errors of the caller and throw, in both
    // directions.
    EXPECT_THROW(chacha20poly1305::seal(CryptoBytes(31), v.nonce, v.plaintext, {}), CryptoError);
    EXPECT_THROW(chacha20poly1305::seal(v.key, CryptoBytes(8), v.plaintext, {}), CryptoError);
    EXPECT_THROW(chacha20poly1305::open(v.key, CryptoBytes(24), sealed, {}), CryptoError);
}

// A kept context must give, message after message, exactly what a fresh one gives: a nonce change
// restarts both the cipher and the authenticator, and a failed open leaves nothing behind.
TEST(ChaCha20Poly1305, KeptContextMatchesOneShotAcrossMessagesFailuresAndRekeying) {
    const AeadVector v;
    // A context is made for one direction and refuses the other, hence a pair that must be rekeyed
    // together.
    chacha20poly1305::KeyedContext sealer(chacha20poly1305::KeyedContext::Direction::seal, v.key);
    chacha20poly1305::KeyedContext opener(chacha20poly1305::KeyedContext::Direction::open, v.key);
    CryptoBytes key = v.key;
    for (int message = 0; message < 40; ++message) {
        SCOPED_TRACE(message);
        if (message == 20) {
            // Changes the local key as well, since the one-shot call below uses it as the
            // reference. From message 20 on, the contexts must give what the new key gives, with
            // no trace of the old.
            key[0] ^= 0x55;
            sealer.rekey(key);
            opener.rekey(key);
        }
        CryptoBytes nonce = v.nonce;
        nonce[11] = static_cast<uint8_t>(message);
        // Lengths run from 0 to 273 in steps of 7, so they include an empty message and both
        // partial and multiple 64-byte cipher blocks. The associated data runs from 0 to 12 bytes
        // and is empty again at messages 13, 26 and 39.
        const CryptoBytes plaintext(static_cast<size_t>(message * 7), static_cast<uint8_t>(message));
        const CryptoBytes aad(static_cast<size_t>(message % 13), 0xA5);
        // The context writes into memory of the caller, which must have room for the tag behind
        // the ciphertext.
        CryptoBytes sealed(plaintext.size() + chacha20poly1305::tagSize);
        sealer.seal(nonce, plaintext, aad, sealed.data());
        ASSERT_EQ(sealed, chacha20poly1305::seal(key, nonce, plaintext, aad));

        CryptoBytes tampered = sealed;
        tampered.back() ^= 0x01;
        // Filled with 0xEE so that the check after the failed open can tell a buffer that was
        // wiped to zero from one that was never written.
        CryptoBytes out(plaintext.size(), 0xEE);
        EXPECT_FALSE(opener.open(nonce, tampered, aad, out.data()));
        EXPECT_EQ(out, CryptoBytes(plaintext.size(), 0)) << "unauthenticated plaintext left behind";
        // The same context right after its failure, with the same nonce: it must open the genuine
        // message without being rekeyed.
        ASSERT_TRUE(opener.open(nonce, sealed, aad, out.data()));
        EXPECT_EQ(out, plaintext);
    }
    // The published vector, sealed in place.
    CryptoBytes inPlace = v.plaintext;
    // Makes room for the tag first: input and output start at the same address, and the tag lands
    // behind the 114 bytes of text.
    inPlace.resize(v.plaintext.size() + chacha20poly1305::tagSize);
    chacha20poly1305::KeyedContext fresh(chacha20poly1305::KeyedContext::Direction::seal, v.key);
    fresh.seal(v.nonce, CryptoView(inPlace).first(v.plaintext.size()), v.aad, inPlace.data());
    EXPECT_EQ(cryptoHex(inPlace), v.sealedHex);

    uint8_t scratch[64];
    // 16 bytes are long enough to hold a tag, so what throws here is the direction and not the
    // length.
    EXPECT_THROW(sealer.open(v.nonce, CryptoBytes(16), {}, scratch), CryptoError);
    EXPECT_THROW(opener.seal(v.nonce, {}, {}, scratch), CryptoError);
    EXPECT_THROW(sealer.seal(CryptoBytes(8), {}, {}, scratch), CryptoError);
    EXPECT_THROW(sealer.rekey(CryptoBytes(31)), CryptoError);
    EXPECT_THROW(chacha20poly1305::KeyedContext(chacha20poly1305::KeyedContext::Direction::seal, CryptoBytes(16)),
                 CryptoError);
    // Too short for a tag gives false, as in the one-shot form, even though a wrong direction or
    // size throws.
    EXPECT_FALSE(opener.open(v.nonce, CryptoBytes(15), {}, scratch));
}

TEST(SecureRandom, FillsAndDiffers) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    const CryptoBytes a = secureRandomBytes(64);
    const CryptoBytes b = secureRandomBytes(64);
    ASSERT_EQ(a.size(), 64u);
    // Two draws of 64 random bytes match with a chance of 1 in 2^512, so a match means the source
    // is not random.
    EXPECT_NE(a, b);
    EXPECT_NE(a, CryptoBytes(64, 0));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    EXPECT_TRUE(constantTimeEqual(ascii("abc"), ascii("abc")));
    EXPECT_TRUE(constantTimeEqual({}, {}));
    EXPECT_FALSE(constantTimeEqual(ascii("abc"), ascii("abd")));
    // Equal up to the end of the shorter one: a common prefix is not enough.
    EXPECT_FALSE(constantTimeEqual(ascii("abc"), ascii("abcd")));
}
