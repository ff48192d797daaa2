/*
 * Pins down the byte-level rules of pairing: what goes into the commitment, the short
 * authentication string and the PIN confirmation tag, and how values turn into words and digits.
 * Expected values are mostly rebuilt by hand from SHA-256, HKDF or the word list, so a change of
 * field order or encoding shows up even when both ends would still agree with each other. Bad peer
 * keys, shortened tags and malformed PINs are checked for the exact way in which they are refused.
 */
#include <gtest/gtest.h>

#include <set>

#include "FerrovelSecurityTransport/Pairing/PairingCrypto.h"
#include "FerrovelSecurityTransport/Pairing/WordList.h"

namespace ferrovel {
namespace {

Bytes filled(size_t n, uint8_t v) {
    return Bytes(n, v);
}

PairingReveal revealFor(const PairingKeyPair& key, DeviceRole role, const std::string& id,
                        const std::string& name) {
    return {key.publicKeyRawRepresentation(),
            PairingSAS::randomNonce(),
            filled(32, role == DeviceRole::host ? 0xA1 : 0xB2),
            id,
            name,
            role};
}

std::string word(uint8_t i) {
    return std::string(pairingWordList()[i]);
}

// The expected hash is built by hand from 32 key bytes, 16 nonce bytes, 32 fingerprint bytes,
// "macDesk" and one role byte, 2 for the client: 88 bytes in all. The order is part of the format,
// since both sides must hash the same bytes.
TEST(PairingCrypto, CommitmentIsSha256OverTheFieldsWithoutLengths) {
    PairingReveal reveal{filled(32, 1), filled(16, 2), filled(32, 3), "mac", "Desk", DeviceRole::client};
    Bytes concatenated = reveal.ephPublicKey;
    concatenated.insert(concatenated.end(), reveal.nonce.begin(), reveal.nonce.end());
    concatenated.insert(concatenated.end(), reveal.tlsFingerprint.begin(), reveal.tlsFingerprint.end());
    for (char c : std::string("macDesk"))
        concatenated.push_back(static_cast<uint8_t>(c));
    concatenated.push_back(2);
    auto digest = platform::SHA256::hash(concatenated);
    EXPECT_EQ(PairingSAS::commitment(reveal), Bytes(digest.begin(), digest.end()));

    EXPECT_TRUE(PairingSAS::verifyCommitment(PairingSAS::commitment(reveal), reveal));
    auto asHost = reveal;
    asHost.role = DeviceRole::host;
    EXPECT_FALSE(PairingSAS::verifyCommitment(PairingSAS::commitment(reveal), asHost));
    auto shortened = PairingSAS::commitment(reveal);
    shortened.pop_back();
    EXPECT_FALSE(PairingSAS::verifyCommitment(shortened, reveal));
    auto flipped = PairingSAS::commitment(reveal);
    flipped[31] ^= 1;
    EXPECT_FALSE(PairingSAS::verifyCommitment(flipped, reveal));
}

TEST(PairingCrypto, KeyPairAgreesAndRefusesBadPeerKeys) {
    PairingKeyPair a, b;
    EXPECT_EQ(a.publicKeyRawRepresentation().size(), 32u);
    EXPECT_EQ(a.sharedSecret(b.publicKeyRawRepresentation()), b.sharedSecret(a.publicKeyRawRepresentation()));
    auto rebuilt = PairingKeyPair::fromRawPrivateKey(a.privateKeyRawRepresentation());
    EXPECT_EQ(rebuilt.publicKeyRawRepresentation(), a.publicKeyRawRepresentation());
    EXPECT_THROW(PairingKeyPair::fromRawPrivateKey(filled(31, 1)), PairingError);

    // Two distinct refusals: a key of the wrong length is invalid as such, while 32 zero bytes
    // have the right length and fail only in the agreement.
    try {
        a.sharedSecret(filled(31, 9));
        FAIL();
    } catch (const PairingError& e) {
        EXPECT_EQ(e.kind(), PairingError::Kind::invalidPublicKey);
    }
    try {
        a.sharedSecret(filled(32, 0));  // a low-order point: no secret
        FAIL();
    } catch (const PairingError& e) {
        EXPECT_EQ(e.kind(), PairingError::Kind::keyAgreementFailed);
    }
}

TEST(ShortAuthString, BothMacsDeriveTheSameValueAndEveryInputMatters) {
    PairingKeyPair hostKey, clientKey;
    auto host = revealFor(hostKey, DeviceRole::host, "host-id", "Studio");
    auto client = revealFor(clientKey, DeviceRole::client, "client-id", "");
    // Each side passes its own key pair and the other's public key, but both pass the host's
    // reveal before the client's. With the order fixed by role and not by caller, the two
    // transcripts agree.
    const uint32_t value = PairingSAS::sasValue(hostKey, client.ephPublicKey, host, client, 1);
    EXPECT_EQ(PairingSAS::sasValue(clientKey, host.ephPublicKey, host, client, 1), value);
    EXPECT_LT(value, 1u << 24);

    std::set<uint32_t> seen{value};
    // Works on copies, so changes do not pile up. The keys used for the agreement stay the same,
    // so a new value can come only from the changed reveals or version.
    auto variant = [&](auto mutate) {
        auto h = host;
        auto c = client;
        uint16_t version = 1;
        mutate(h, c, version);
        return PairingSAS::sasValue(hostKey, client.ephPublicKey, h, c, version);
    };
    std::vector<uint32_t> values = {
        variant([](auto& h, auto&, auto&) { h.ephPublicKey[0] ^= 1; }),
        variant([](auto&, auto& c, auto&) { c.ephPublicKey[31] ^= 1; }),
        variant([](auto& h, auto&, auto&) { h.nonce[5] ^= 1; }),
        variant([](auto&, auto& c, auto&) { c.nonce[15] ^= 1; }),
        variant([](auto& h, auto&, auto&) { h.tlsFingerprint[0] ^= 1; }),
        variant([](auto&, auto& c, auto&) { c.tlsFingerprint[9] ^= 1; }),
        variant([](auto& h, auto&, auto&) { h.machineID = "host-iD"; }),
        variant([](auto&, auto& c, auto&) { c.machineID += "x"; }),
        variant([](auto& h, auto&, auto&) { h.deviceName = "studio"; }),
        variant([](auto&, auto& c, auto&) { c.deviceName = " "; }),
        variant([](auto&, auto&, auto& v) { v = 2; }),
        variant([](auto& h, auto& c, auto&) { std::swap(h, c); }),
        // Same characters, boundary moved: the commitment cannot tell, the transcript can.
        variant([](auto& h, auto&, auto&) {
            h.machineID = "host-i";
            h.deviceName = "dStudio";
        }),
    };
    for (auto v : values)
        EXPECT_TRUE(seen.insert(v).second) << v;

    // "host-id" with "Studio" and "host-i" with "dStudio" both join to "host-idStudio", so a hash
    // without lengths is the same for both.
    auto moved = host;
    moved.machineID = "host-i";
    moved.deviceName = "dStudio";
    EXPECT_EQ(PairingSAS::commitment(moved), PairingSAS::commitment(host));
}

TEST(ShortAuthString, RefusesPeerKeysItCannotAgreeWith) {
    PairingKeyPair key;
    auto host = revealFor(key, DeviceRole::host, "h", "");
    // sasValue reports failures as PairingSASFailure, not as the PairingError that sharedSecret
    // throws. The peer key is its own argument, so the host reveal can fill both reveal places
    // here.
    auto expectError = [&](const Bytes& peer, PairingSASError expected) {
        try {
            PairingSAS::sasValue(key, peer, host, host, 1);
            ADD_FAILURE() << "no error";
        } catch (const PairingSASFailure& e) {
            EXPECT_EQ(e.error(), expected);
        }
    };
    expectError(filled(33, 7), PairingSASError::invalidPublicKey);
    expectError({}, PairingSASError::invalidPublicKey);
    expectError(filled(32, 0), PairingSASError::keyAgreementFailed);
}

// Only the low 24 bits count: 0xABCDEF gives the words for EF, CD and AB. Digits are padded to
// eight places, the width of the largest value, 16777215; 0xFF000001 loses its top byte and prints
// as 00000001.
TEST(ShortAuthString, WordsTakeTheLowByteFirstAndIgnoreTheTopByte) {
    EXPECT_EQ(PairingSAS::words(0xABCDEF), (std::vector<std::string>{word(0xEF), word(0xCD), word(0xAB)}));
    EXPECT_EQ(PairingSAS::words(0xFFABCDEF), PairingSAS::words(0x00ABCDEF));
    EXPECT_EQ(PairingSAS::words(0), (std::vector<std::string>{word(0), word(0), word(0)}));
    EXPECT_EQ(PairingSAS::digits(0xFF000001), "00000001");
    EXPECT_EQ(PairingSAS::digits(0xFFFFFF), "16777215");
    EXPECT_TRUE(PairingSAS::matches(0x123456, 0x123456));
    EXPECT_FALSE(PairingSAS::matches(0x123456, 0x123457));
}

TEST(PairingCrypto, FingerprintWordsCoverTheFirstFiveBytes) {
    Bytes fingerprint(32);
    for (size_t i = 0; i < 32; ++i)
        fingerprint[i] = static_cast<uint8_t>(200 + i);
    auto words = FingerprintWords::render(fingerprint);
    EXPECT_EQ(words, (std::vector<std::string>{word(200), word(201), word(202), word(203), word(204)}));
    // Missing bytes are rendered as word 0, so {9, 10} reads the same as {9, 10, 0, 0, 0}.
    // Decoding does not pad: four words or an unknown word give no result.
    EXPECT_EQ(FingerprintWords::render(Bytes{9, 10}),
              (std::vector<std::string>{word(9), word(10), word(0), word(0), word(0)}));
    EXPECT_EQ(FingerprintWords::render(Bytes{}), std::vector<std::string>(5, word(0)));

    EXPECT_EQ(FingerprintWords::decode(words), (std::array<uint8_t, 5>{200, 201, 202, 203, 204}));
    EXPECT_EQ(FingerprintWords::decode({word(1), word(2), word(3), word(4)}), std::nullopt);
    EXPECT_EQ(FingerprintWords::decode({word(1), word(2), word(3), word(4), "nope"}), std::nullopt);
}

TEST(PairingCrypto, PinsAreSixDigitsAndTagsBindPinAndKeys) {
    EXPECT_EQ(PairingPIN::make("012345").digits, "012345");
    // The last entry is six bytes long, but its first two are not ASCII digits, so a length check
    // alone would accept it. Its literal is split because the hex escape would otherwise swallow
    // the digits that follow.
    for (const char* bad : {"12345", "1234567", "12a456", " 12345", "-12345",
                            "\xd9\xa1"
                            "2345"})
        EXPECT_THROW(PairingPIN::make(bad), PairingError) << bad;

    EXPECT_EQ(PairingPIN::random([] { return uint64_t{42}; }).digits, "000042");
    // A value from the uneven top of the 64-bit range is drawn again.
    int calls = 0;
    // 2^64 divided by 1,000,000 leaves 551,616, so keeping the topmost values would make some PINs
    // likelier than others. The second value is accepted and reduced to its last six digits:
    // 1999999 becomes 999999.
    auto pin = PairingPIN::random([&]() -> uint64_t { return calls++ == 0 ? UINT64_MAX : 1999999; });
    EXPECT_EQ(pin.digits, "999999");
    EXPECT_EQ(calls, 2);
    auto drawn = PairingPIN::random();
    EXPECT_NO_THROW(PairingPIN::make(drawn.digits));

    Bytes secret(32, 5), hostKey(32, 1), targetKey(32, 2);
    auto pin1 = PairingPIN::make("111111");
    auto tag = Pairing::confirmationTag(secret, pin1, hostKey, targetKey);
    EXPECT_EQ(tag.size(), 32u);
    // Rebuilds the tag from its parts: the PIN goes in as six ASCII characters, and info is the
    // label, the host key and the target key in that order. Swapping the keys therefore gives
    // another tag, as checked below.
    Bytes info(Pairing::confirmationLabel.begin(), Pairing::confirmationLabel.end());
    info.insert(info.end(), hostKey.begin(), hostKey.end());
    info.insert(info.end(), targetKey.begin(), targetKey.end());
    EXPECT_EQ(tag, platform::hkdfSHA256(secret, Bytes{'1', '1', '1', '1', '1', '1'}, info, 32));
    EXPECT_TRUE(Pairing::verify(tag, Pairing::confirmationTag(secret, pin1, hostKey, targetKey)));
    EXPECT_FALSE(Pairing::verify(
        tag, Pairing::confirmationTag(secret, PairingPIN::make("111112"), hostKey, targetKey)));
    EXPECT_FALSE(Pairing::verify(tag, Pairing::confirmationTag(secret, pin1, targetKey, hostKey)));
    EXPECT_FALSE(Pairing::verify(Bytes(tag.begin(), tag.end() - 1), tag));
}

// The confirmation label opens the HKDF info, so a lost character or an included terminator would
// change every tag.
TEST(PairingCrypto, LabelsHaveTheirFixedLengths) {
    EXPECT_EQ(PairingSAS::sasLabel.size(), 23u);
    EXPECT_EQ(Pairing::confirmationLabel.size(), 19u);
}

}  // namespace
}  // namespace ferrovel
