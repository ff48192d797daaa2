/*
 * Exercises the DER of self-signed certificates and the life of the identity key behind them. The
 * first tests compare raw bytes from the certificate helpers and makeSelfSigned, then let the
 * openssl tool judge a whole certificate. The FactoryFixture tests put several factories on one
 * in-memory keychain: a new factory stands for a restart, because only the keychain carries over.
 * Failures are scripted on the keychain before the factory runs, and results are read from the
 * public key, the keys under each label, call counts and the log. The last tests repeat the
 * restart with key files on disk.
 */
#include <gtest/gtest.h>

#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "TestSupport.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {
namespace {

using platform::InMemoryKeychain;
using platform::KeychainOperation;
using testing::hex;
using platform::LogCapture;
using testing::TempDir;

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Builds one DER element: tag, length, content. The length is a single byte, so this holds only
// for content shorter than 128 bytes.
Bytes tagged(uint8_t tag, const std::string& s) {
    Bytes out{tag, static_cast<uint8_t>(s.size())};
    auto a = ascii(s);
    out.insert(out.end(), a.begin(), a.end());
    return out;
}

// 2026-12-15 00:27:34 UTC
constexpr int64_t december2026 = 1797294454;

TEST(SelfSignedCertificate, EncodesValidityInTheCalendar) {
    EXPECT_EQ(certificate::encodeTime(december2026), tagged(0x17, "261215002734Z"));
    EXPECT_EQ(certificate::encodeTime(certificate::twentyYearsLater(december2026)), tagged(0x17, "461215002734Z"));

    struct Case {
        const char* what;
        int64_t start;
        Bytes notBefore;
        Bytes notAfter;
    };
    // Each row sits on an edge. 2031 plus twenty is 2051, so only the end changes form. 29
    // February 2024 lands on 29 February 2044, but 2080 lands on 2100, which is no leap year, so
    // the day falls back to the 28th. One second before 1950 starts in GeneralizedTime and ends in
    // 1969, in UTCTime.
    const Case cases[] = {
        {"2031 start ends in GeneralizedTime", 1924992000 /* 2031-01-01 */, tagged(0x17, "310101000000Z"),
         tagged(0x18, "20510101000000Z")},
        {"29 February to a leap year", 1709164800 /* 2024-02-29 */, tagged(0x17, "240229000000Z"),
         tagged(0x17, "440229000000Z")},
        {"29 February to a common century year", 3476390400 /* 2080-02-29 */, tagged(0x18, "20800229000000Z"),
         tagged(0x18, "21000228000000Z")},
        {"before 1950", -631152000 /* 1950-01-01 */ - 1, tagged(0x18, "19491231235959Z"),
         tagged(0x17, "691231235959Z")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(certificate::encodeTime(c.start), c.notBefore);
        EXPECT_EQ(certificate::encodeTime(certificate::twentyYearsLater(c.start)), c.notAfter);
    }
}

// A DER INTEGER is negative when the top bit of its first byte is set, and a zero first byte is
// not minimal before a byte below 0x80. The expected values clear the top bit and then turn zero
// into one: 0x92 becomes 0x12, while 0x80 first becomes 0x00 and so ends as 0x01.
TEST(SelfSignedCertificate, SerialIsPositiveWithoutLeadingZero) {
    const std::pair<uint8_t, uint8_t> cases[] = {{0x00, 0x01}, {0x01, 0x01}, {0x80, 0x01}, {0x81, 0x01},
                                                 {0xFF, 0x7F}, {0x02, 0x02}, {0x92, 0x12}};
    for (auto [in, out] : cases) {
        std::array<uint8_t, 16> serial{};
        serial.fill(0xEE);
        serial[0] = in;
        EXPECT_EQ(certificate::adjustSerial(serial)[0], out) << int(in);
    }
}

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(SelfSignedCertificate, BuildsACertificateOpenSSLAcceptsForTheKey) {
    auto key = platform::P256PrivateKey::generate();
    auto first = IdentityFactory::makeSelfSigned("dev.torvek.ferrovel.identity", key, december2026);
    auto second = IdentityFactory::makeSelfSigned("dev.torvek.ferrovel.identity", key, december2026 + 1);
    EXPECT_EQ(first.spkiDER, SPKI::der(key.publicKey().rawPoint()));
    EXPECT_EQ(first.spkiDER, second.spkiDER);
    EXPECT_EQ(SPKI::der(*first.identity.certificate.publicKeyBytes()), first.spkiDER);
    EXPECT_TRUE(first.identity.certificate.matches(key));
    EXPECT_NE(first.identity.certificate.der(), second.identity.certificate.der());
    // serial: 02 10 then 16 bytes at a fixed place after the version
    const Bytes& a = first.identity.certificate.der();
    const Bytes& b = second.identity.certificate.der();
    // A0 03 02 01 02 is the version field for v3, and 02 10 opens an INTEGER of 16 bytes. The
    // pattern is seven bytes long, hence the 7 added below to reach the serial.
    const Bytes versionAndSerialTag = hex("A0 03 02 01 02 02 10");
    auto at = std::search(a.begin(), a.end(), versionAndSerialTag.begin(), versionAndSerialTag.end());
    ASSERT_NE(at, a.end());
    size_t offset = static_cast<size_t>(at - a.begin()) + 7;
    // The offset found in the first certificate also serves the second, which holds as long as
    // everything before the serial has the same length in both.
    EXPECT_NE(Bytes(a.begin() + offset, a.begin() + offset + 16), Bytes(b.begin() + offset, b.begin() + offset + 16));
    EXPECT_TRUE(contains(a, tagged(0x17, "261215002734Z")));
    EXPECT_TRUE(contains(b, tagged(0x17, "261215002735Z")));
}

TEST(SelfSignedCertificate, NamesTheLabelWithLongAndEmptyForms) {
    auto key = platform::P256PrivateKey::generate();
    std::string identityLabel(200, 'x');
    auto der = IdentityFactory::makeSelfSigned(identityLabel, key).identity.certificate.der();
    // Lengths from 128 up need the extra 81 byte, and each layer adds to the next. The string
    // takes 3 + 200 = 203 bytes; the five-byte commonName identifier makes that 208, or D0; the
    // next header makes it 211, or D3; and one more makes it 214, or D6.
    Bytes longName = hex("30 81 D6 31 81 D3 30 81 D0 06 03 55 04 03 0C 81 C8");
    EXPECT_TRUE(contains(der, longName));
    auto empty = IdentityFactory::makeSelfSigned("", key).identity.certificate.der();
    // An empty label still gives a complete name around a zero-length string, with layers of 7, 9
    // and 11 bytes.
    EXPECT_TRUE(contains(empty, hex("30 0B 31 09 30 07 06 03 55 04 03 0C 00")));
}

// Each step runs the openssl tool and leaves a file for the next: DER to PEM, PEM to public key,
// public key to DER. The conversions are asserted, so a failed one ends the test instead of
// feeding a missing file onward.
TEST(SelfSignedCertificate, OpenSSLToolsParseVerifyAndAgreeOnTheFingerprint) {
    TempDir dir;
    auto key = platform::P256PrivateKey::generate();
    auto identity = IdentityFactory::makeSelfSigned("dev.torvek.ferrovel.identity", key);
    auto derPath = dir.path / "cert.der", pemPath = dir.path / "cert.pem", pubPath = dir.path / "pub.pem",
         pubDer = dir.path / "pub.der";
    testing::writeFile(derPath, identity.identity.certificate.der());

    auto parsed = platform::runProcess({"openssl", "x509", "-inform", "DER", "-in", derPath.string(), "-noout",
                                       "-subject"});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.standardError;
    EXPECT_NE(parsed.standardOutput.find("CN = dev.torvek.ferrovel.identity"), std::string::npos) << parsed.standardError;
    ASSERT_EQ(platform::runProcess({"openssl", "x509", "-inform", "DER", "-in", derPath.string(), "-out", pemPath.string()})
                  .exitCode,
              0);
    // The certificate is passed as its own CA file, so that it can be the trust anchor that ends
    // its own chain.
    auto verified = platform::runProcess({"openssl", "verify", "-CAfile", pemPath.string(), pemPath.string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.standardError;
    EXPECT_NE(verified.standardOutput.find(": OK"), std::string::npos) << verified.standardError;

    ASSERT_EQ(platform::runProcess({"openssl", "x509", "-in", pemPath.string(), "-pubkey", "-noout", "-out",
                                   pubPath.string()})
                  .exitCode,
              0);
    ASSERT_EQ(platform::runProcess({"openssl", "pkey", "-pubin", "-in", pubPath.string(), "-outform", "DER", "-out",
                                   pubDer.string()})
                  .exitCode,
              0);
    Bytes spkiFromOpenSSL = testing::readFile(pubDer);
    EXPECT_EQ(spkiFromOpenSSL, identity.spkiDER);
    auto digest = platform::SHA256::hash(spkiFromOpenSSL);
    EXPECT_EQ(TLSFingerprint::ofSPKI(identity.spkiDER).bytes, Bytes(digest.begin(), digest.end()));
}

const std::string identityLabel = "dev.torvek.ferrovel.identity";
const std::string legacyLabel = "app.ferrovel.identity";

// Every factory from make() shares this test's keychain but has its own cache. The injected sleep
// returns at once, checks its argument and counts the call. It captures the fixture, so a factory
// must not outlive the test object.
struct FactoryFixture : ::testing::Test {
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    int sleeps = 0;
    IdentityFactory make() {
        return IdentityFactory(keychain, [this](uint64_t n) {
            EXPECT_EQ(n, 20'000'000u);
            ++sleeps;
        });
    }
    size_t keysUnder(const std::string& l) { return keychain->findKeys(l).value.size(); }
};

TEST_F(FactoryFixture, CreatesOnceCachesAndFindsTheSameKeyAfterARestart) {
    auto factory = make();
    auto first = factory.loadOrCreateSelfSigned(identityLabel, {legacyLabel});
    EXPECT_EQ(keysUnder(identityLabel), 1u);
    // Taken after keysUnder, which searches too. An unchanged count after the second load shows
    // that it came from the factory's cache.
    int finds = keychain->callCount(KeychainOperation::findKeys);
    auto again = factory.loadOrCreateSelfSigned(identityLabel, {legacyLabel});
    EXPECT_EQ(keychain->callCount(KeychainOperation::findKeys), finds);
    EXPECT_EQ(again.spkiDER, first.spkiDER);
    // detached is true when the key was exported and is used apart from the keychain item; the
    // test with a failing export shows the other case.
    EXPECT_TRUE(factory.identityKey(identityLabel, {legacyLabel}).detached);

    auto restarted = make().loadOrCreateSelfSigned(identityLabel, {legacyLabel});
    EXPECT_EQ(restarted.spkiDER, first.spkiDER);
    EXPECT_EQ(keysUnder(identityLabel), 1u);
}

TEST_F(FactoryFixture, MigratesAKeyFromTheOlderLabel) {
    auto old = platform::P256PrivateKey::generate();
    keychain->addKey(legacyLabel, old, platform::accessibleAfterFirstUnlockThisDeviceOnly);
    LogCapture log;
    // The current label also stands in the list of older ones. It must not count as a migration of
    // its own, so exactly one message is expected.
    auto identity = make().loadOrCreateSelfSigned(identityLabel, {identityLabel, legacyLabel});
    EXPECT_EQ(identity.spkiDER, SPKI::der(old.publicKey().rawPoint()));
    EXPECT_EQ(keysUnder(identityLabel), 1u);
    EXPECT_EQ(keysUnder(legacyLabel), 0u);
    EXPECT_EQ(testing::countMessage(log, "identity key migrated from legacy keychain label"), 1);
}

// A key that is found but cannot be moved is still the identity. It is used from under its old
// label, because a new key would change the fingerprint that peers have pinned.
TEST_F(FactoryFixture, AFailedRelabelKeepsTheOldKeyAndRetriesAtTheNextStart) {
    auto old = platform::P256PrivateKey::generate();
    keychain->addKey(legacyLabel, old, platform::accessibleAfterFirstUnlockThisDeviceOnly);
    keychain->failOperation(KeychainOperation::relabelKeys, -25308, 1);
    LogCapture log;
    auto identity = make().loadOrCreateSelfSigned(identityLabel, {legacyLabel});
    EXPECT_EQ(identity.spkiDER, SPKI::der(old.publicKey().rawPoint()));
    EXPECT_EQ(keysUnder(identityLabel), 0u) << "no second identity may be created";
    EXPECT_EQ(keysUnder(legacyLabel), 1u);
    EXPECT_TRUE(log.contains("identity key migration failed: OSStatus -25308"));

    auto later = make().loadOrCreateSelfSigned(identityLabel, {legacyLabel});
    EXPECT_EQ(later.spkiDER, identity.spkiDER);
    EXPECT_EQ(keysUnder(identityLabel), 1u);
    EXPECT_EQ(keysUnder(legacyLabel), 0u);
}

TEST_F(FactoryFixture, UsesTheFirstOfSeveralKeysAndLogsTheCount) {
    auto a = platform::P256PrivateKey::generate();
    keychain->addKey(identityLabel, a, "");
    keychain->addKey(identityLabel, platform::P256PrivateKey::generate(), "");
    LogCapture log;
    EXPECT_EQ(make().loadOrCreateSelfSigned(identityLabel, {}).spkiDER, SPKI::der(a.publicKey().rawPoint()));
    EXPECT_EQ(testing::countMessage(log, "identity: 2 keys share the identity label; using the first"), 1);
}

TEST_F(FactoryFixture, RetriesKeyCreationAndReportsTheLastStatus) {
    // Two failures and then a success make three attempts, with a pause after each failed one,
    // hence two sleeps.
    keychain->failOperation(KeychainOperation::addKey, -34018, 2);
    auto factory = make();
    EXPECT_NO_THROW(factory.loadOrCreateSelfSigned(identityLabel, {}));
    EXPECT_EQ(sleeps, 2);

    auto other = std::make_shared<InMemoryKeychain>();
    // Scripted failures are used up in order: three with one status, then one with another. That
    // covers all four attempts, with pauses only between them, so three sleeps. The different last
    // status shows that the error carries the final result and not the first.
    other->failOperation(KeychainOperation::addKey, -25308, 3);
    other->failOperation(KeychainOperation::addKey, -61, 1);
    int otherSleeps = 0;
    IdentityFactory failing(other, [&](uint64_t) { ++otherSleeps; });
    try {
        failing.identityKey(identityLabel, {});
        FAIL() << "expected keyGenerationFailed";
    } catch (const TrustStoreError& e) {
        EXPECT_EQ(e, TrustStoreError(TrustStoreError::Kind::keyGenerationFailed, -61));
    }
    EXPECT_EQ(otherSleeps, 3);
    // Nothing was cached: a later call tries again and succeeds.
    EXPECT_NO_THROW(failing.identityKey(identityLabel, {}));
}

// A failed search does not say whether a key exists. Treating it like an empty result could create
// a second identity beside the first, so the call throws before addKey is reached.
TEST_F(FactoryFixture, AKeychainThatCannotBeSearchedGetsNoNewKey) {
    keychain->failOperation(KeychainOperation::findKeys, -25308, 1, identityLabel);
    auto factory = make();
    EXPECT_THROW(factory.identityKey(identityLabel, {legacyLabel}), TrustStoreError);
    EXPECT_EQ(keychain->callCount(KeychainOperation::addKey), 0);
    EXPECT_NO_THROW(factory.identityKey(identityLabel, {legacyLabel}));
}

TEST_F(FactoryFixture, AKeyThatCannotBeExportedIsUsedFromTheKeychain) {
    keychain->failOperation(KeychainOperation::exportKey, -25308);
    LogCapture log;
    auto factory = make();
    auto identity = factory.loadOrCreateSelfSigned(identityLabel, {});
    EXPECT_FALSE(factory.identityKey(identityLabel, {}).detached);
    EXPECT_TRUE(log.contains("identity key detach export failed; using legacy reference: code=-25308"));
    EXPECT_TRUE(identity.identity.certificate.matches(identity.identity.privateKey));
}

TEST(IdentityFactoryFiles, TheFingerprintSurvivesARestartOnDisk) {
    TempDir dir;
    auto folder = dir.path / "ferrovel" / "keychain";
    Bytes spki;
    {
        // The inner scope destroys this factory and its keychain object, so the second pair can
        // learn of the key only from the files in the folder.
        IdentityFactory factory(std::make_shared<platform::FileKeychain>(folder));
        spki = factory.loadOrCreateSelfSigned(identityLabel, {legacyLabel}).spkiDER;
    }
    IdentityFactory restarted(std::make_shared<platform::FileKeychain>(folder));
    EXPECT_EQ(restarted.loadOrCreateSelfSigned(identityLabel, {legacyLabel}).spkiDER, spki);
}

TEST(IdentityFactoryFiles, ATruncatedKeyFileIsReportedAndNeverReplaced) {
    TempDir dir;
    auto folder = dir.path / "ferrovel" / "keychain";
    Bytes spki;
    {
        IdentityFactory factory(std::make_shared<platform::FileKeychain>(folder));
        spki = factory.loadOrCreateSelfSigned(identityLabel, {legacyLabel}).spkiDER;
    }
    auto keyFiles = [&] {
        std::vector<std::filesystem::path> found;
        for (auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind("key-", 0) == 0) found.push_back(entry.path());
        return found;
    };
    ASSERT_EQ(keyFiles().size(), 1u);
    // Copied by value, because the vector from keyFiles() is gone at the end of the statement.
    const auto keyFile = keyFiles().front();
    const Bytes intact = testing::readFile(keyFile);
    std::filesystem::resize_file(keyFile, intact.size() / 2);

    // A new factory has nothing cached and must read the shortened file.
    IdentityFactory damaged(std::make_shared<platform::FileKeychain>(folder));
    try {
        damaged.loadOrCreateSelfSigned(identityLabel, {legacyLabel});
        ADD_FAILURE() << "a damaged keychain gave an identity";
    } catch (const TrustStoreError& e) {
        EXPECT_EQ(e, TrustStoreError(TrustStoreError::Kind::keychainUnavailable, platform::keychainStatus::decodeError));
    }
    EXPECT_EQ(keyFiles().size(), 1u) << "no replacement key was made";

    // Once the file is whole again the Mac still has its old fingerprint.
    testing::writeFile(keyFile, intact);
    // The same factory object is used again, so this also shows that the earlier failure was not
    // remembered.
    EXPECT_EQ(damaged.loadOrCreateSelfSigned(identityLabel, {legacyLabel}).spkiDER, spki);
}

}  // namespace
}  // namespace ferrovel
