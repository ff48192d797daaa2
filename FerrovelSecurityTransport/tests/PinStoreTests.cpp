/*
 * Checks how pins are encoded, signed and kept in a keychain. The first tests cover the record and
 * envelope formats, including randomly damaged input. The fixture tests then open several
 * KeychainPinStore objects over one in-memory keychain, so that each open() acts as a new launch
 * that sees only what earlier ones saved. Much of the behaviour turns on the anchor, a signed item
 * listing digests of unsigned pins that may still be adopted: once it exists, other unsigned pins
 * are ignored. Injected keychain errors and an unreachable key show what survives a failure, and
 * the last test repeats the basics on disk.
 */
#include <gtest/gtest.h>

#include <random>

#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "TestSupport.h"

namespace ferrovel {
namespace {

using platform::InMemoryKeychain;
using platform::KeychainOperation;
using platform::LogCapture;

const std::string service = "dev.torvek.ferrovel.pin";
const std::string legacyService = "app.ferrovel.pin";
// Has to equal the name the store builds for itself, because the fixture reads, alters and deletes
// the anchor directly.
const std::string anchorService = service + ".signed-anchor";

PinnedPeer storedPeer(const std::string& id, uint8_t fill, const std::string& name = "Mac") {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, fill)}, name};
}

TEST(PinRecordDecoder, RecordDataRoundTripsAndRefusesMalformedItems) {
    // The explicit length of 8 keeps the NUL and what follows it; built from the literal alone,
    // the string would end at "Desk".
    std::string nulName("Desk\0top", 8);
    Bytes data = pinrecord::recordData(storedPeer("m1", 9, nulName));
    // The writer removes the NUL from the name, so "Desk", NUL, "top" comes back as "Desktop". A
    // NUL ends both the machine ID and the name, so one inside the name would make the record
    // ambiguous.
    EXPECT_EQ(pinrecord::parseItem("m1", data), storedPeer("m1", 9, "Desktop"));
    EXPECT_EQ(pinrecord::parseItem("m1", pinrecord::recordData(storedPeer("m1", 9, ""))),
              storedPeer("m1", 9, ""));

    LogCapture log;
    Bytes noSeparator = data;
    // The last 32 bytes are the fingerprint, so this index is the NUL that closes the name. Here
    // the record is 2 + 1 + 7 + 1 + 32 = 43 bytes and the index is 10.
    noSeparator[data.size() - 33] = 'x';
    // 34 bytes, one less than the 2 + 33 that the length check requires.
    Bytes shortData(data.begin(), data.begin() + 2 + 32);
    // "m1", NUL, then the fingerprint: the name and its closing NUL are missing.
    Bytes noSecondNUL{'m', '1', 0x00};
    // Now 35 bytes long, which satisfies the length check, and the byte before the fingerprint is
    // a NUL. The record must still be refused, because that one NUL cannot close both the ID and
    // the name.
    noSecondNUL.insert(noSecondNUL.end(), 32, 9);
    Bytes badUTF8 = pinrecord::recordData(storedPeer("m1", 9));
    // The byte 0xFF cannot occur anywhere in valid UTF-8.
    badUTF8[0] = 0xFF;
    // "m1", NUL, "Desk", NUL, "top", NUL, the fingerprint: the writer never puts a NUL in a name.
    Bytes nulInName{'m', '1', 0x00, 'D', 'e', 's', 'k', 0x00, 't', 'o', 'p', 0x00};
    nulInName.insert(nulInName.end(), 32, 9);
    struct Case {
        const char* what;
        std::string account;
        Bytes data;
        bool logged;
    };
    // Records with a broken layout are refused silently, while a readable one whose machine ID is
    // empty or belongs to another account leaves one log line. An empty ID is refused even though
    // it matches its account.
    const Case cases[] = {
        {"no NUL at all", "m1", Bytes{'m', '1'}, false},
        {"byte before the fingerprint is not NUL", "m1", noSeparator, false},
        {"shorter than machine ID plus 33", "m1", shortData, false},
        {"no NUL after the device name", "m1", noSecondNUL, false},
        {"device name holds a NUL", "m1", nulInName, false},
        {"machine ID is not UTF-8", "m1", badUTF8, false},
        {"machine ID differs from account", "m2", data, true},
        {"empty machine ID", "", pinrecord::recordData(storedPeer("", 1)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One capture spans all the cases, so each case counts only the lines added since this
        // point.
        size_t before = log.lines().size();
        EXPECT_EQ(pinrecord::parseItem(c.account, c.data), std::nullopt);
        EXPECT_EQ(log.lines().size() - before, c.logged ? 1u : 0u);
    }
}

TEST(PinRecordDecoder, SignatureAndEnvelopeShapes) {
    auto withSize = [](size_t n, uint8_t first = 0x01, uint8_t second = 0x30) {
        Bytes b(n, 0x00);
        if (n > 0) b[0] = first;
        if (n > 1) b[1] = second;
        return b;
    };
    // No value at all stands for an item that carries no signature.
    EXPECT_FALSE(pinrecord::hasSignatureShape(std::nullopt));
    EXPECT_FALSE(pinrecord::hasSignatureShape(withSize(8)));
    // Sizes from 9 to 73 bytes are accepted, both ends included, and the first two bytes must be
    // 0x01 and 0x30.
    EXPECT_TRUE(pinrecord::hasSignatureShape(withSize(9)));
    EXPECT_TRUE(pinrecord::hasSignatureShape(withSize(73)));
    EXPECT_FALSE(pinrecord::hasSignatureShape(withSize(74)));
    EXPECT_FALSE(pinrecord::hasSignatureShape(withSize(20, 0x02)));
    EXPECT_FALSE(pinrecord::hasSignatureShape(withSize(20, 0x01, 0x31)));

    Bytes sig(70, 0x30);
    Bytes body(64, 0xAA);
    auto envelope = pinrecord::buildEnvelope(sig, body);
    auto parsed = pinrecord::parseEnvelope(envelope);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->signature, sig);
    EXPECT_EQ(parsed->body, body);
    // The body must be a whole number of 32-byte digests; one extra byte makes it 65.
    Bytes ragged = envelope;
    ragged.push_back(0);
    Bytes shortSig = pinrecord::buildEnvelope(Bytes(7, 0x30), {});
    Bytes badVersion = envelope;
    badVersion[0] = 2;
    // The last two inputs stop after one and two bytes, so the parser must check the length before
    // it reads further.
    for (const Bytes& bad : {ragged, shortSig, badVersion, Bytes{0x01}, Bytes{0x01, 0x50}})
        EXPECT_EQ(pinrecord::parseEnvelope(bad), std::nullopt);
}

TEST(PinRecordFuzz, MutatedItemsAndEnvelopesNeverCrash) {
    // The fixed seed repeats the same edits on every run, so a failing round can be reproduced.
    std::mt19937 rng(1234);
    Bytes record = pinrecord::recordData(storedPeer("machine-1", 3, "Studio"));
    Bytes envelope = pinrecord::buildEnvelope(Bytes(71, 0x30), Bytes(96, 0x11));
    for (int i = 0; i < 4000; ++i) {
        Bytes a = record, b = envelope;
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
                // An earlier truncation may have emptied a buffer, and a remainder by zero is
                // undefined, hence the size checks here and in the next case.
                case 0: if (!a.empty()) a[rng() % a.size()] = static_cast<uint8_t>(rng()); if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
                case 1: if (!a.empty()) a.resize(rng() % a.size()); if (!b.empty()) b.resize(rng() % b.size()); break;
                // The record grows at its end, which shifts where the fingerprint starts; the
                // envelope grows at its front, which displaces the version byte.
                default: a.push_back(static_cast<uint8_t>(rng())); b.insert(b.begin(), static_cast<uint8_t>(rng())); break;
            }
        }
        LogCapture quiet;
        auto p = pinrecord::parseItem("machine-1", a);
        // Some damaged items still parse, for example when an edit touches only fingerprint bytes,
        // so success is allowed and just the size rule is checked.
        if (p) {
            EXPECT_EQ(p->fingerprint.bytes.size(), 32u);
        }
        auto env = pinrecord::parseEnvelope(b);
        if (env) {
            EXPECT_EQ(env->body.size() % 32, 0u);
        }
        (void)pinrecord::hasSignatureShape(b);
    }
}

// A pin store over an in-memory keychain with a key the test controls.
struct StoreFixture : ::testing::Test {
    // Shared by the stores a test opens, which is what lets a second open() stand for a restart.
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    std::shared_ptr<const PinRecordKey> key = std::make_shared<P256PinRecordKey>(platform::P256PrivateKey::generate());
    // Read each time the key provider runs, not when the store is opened, because the lambda
    // captures the fixture.
    bool keyReachable = true;

    std::unique_ptr<KeychainPinStore> open(std::optional<std::string> legacy = legacyService) {
        return std::make_unique<KeychainPinStore>(
            service, legacy, [this]() { return keyReachable ? key : nullptr; }, keychain);
    }
    // Writes past the store, with no signature. Depending on whether an anchor exists, such an
    // item plays an old pin to be adopted or one slipped in later.
    void putUnsigned(const std::string& svc, const PinnedPeer& p) {
        keychain->putItem({svc, p.machineID, "", std::nullopt, pinrecord::recordData(p), ""});
    }
    // An empty optional means that the anchor is missing or unreadable, while empty Bytes mean an
    // anchor that lists no pending pin. The tests depend on the difference. The anchor's signature
    // is not checked here.
    std::optional<Bytes> anchorBody() {
        auto item = keychain->item(anchorService, "anchor");
        if (!item) return std::nullopt;
        auto env = pinrecord::parseEnvelope(item->generic);
        if (!env) return std::nullopt;
        return env->body;
    }
    // The signature is checked against the service and account as well as the data.
    bool isSigned(const std::string& account) {
        auto item = keychain->item(service, account);
        return item && item->generic &&
               pinrecord::signatureVerifies(*key, service, account, item->data, *item->generic);
    }
    // Sorted, so the comparisons do not depend on the order in which the keychain lists items.
    static std::vector<std::string> ids(std::vector<PinnedPeer> peers) {
        std::vector<std::string> out;
        for (auto& p : peers) out.push_back(p.machineID);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(StoreFixture, FirstLoadWritesAnEmptyAnchorAndLaterPinsAreSigned) {
    LogCapture log;
    auto store = open();
    EXPECT_TRUE(store->load().empty());
    // The anchor is written even with no pins to sign, so an unsigned item added after the first
    // launch is not taken for an old one.
    EXPECT_EQ(anchorBody(), Bytes{});
    EXPECT_EQ(testing::countMessage(log, "pinstore signed 0 existing pin(s); 0 left for a later launch"), 1);
    EXPECT_TRUE(store->requiresSignatures());
    EXPECT_TRUE(store->addPersisting(storedPeer("m1", 1)));
    EXPECT_TRUE(isSigned("m1"));
    EXPECT_EQ(open()->pinnedPeer("m1"), storedPeer("m1", 1));
}

TEST_F(StoreFixture, SignsExistingPinsAndKeepsTheOnesItCouldNotSignPending) {
    for (auto& p : {storedPeer("a", 1), storedPeer("b", 2), storedPeer("c", 3)})
        putUnsigned(service, p);
    // Signing an existing pin goes through an update, so this lets "a" and "c" be signed and makes
    // "b" fail once.
    keychain->failOperation(KeychainOperation::updateGenericPassword, -25308, 1, service, "b");
    LogCapture log;
    auto store = open();
    EXPECT_EQ(ids(store->load()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(testing::countMessage(log, "pinstore signed 2 existing pin(s); 1 left for a later launch"), 1);
    EXPECT_TRUE(log.contains("pinstore could not sign an existing pin: OSStatus -25308"));
    // The digest covers the service, the account and the exact data, so only this very record of
    // "b" can be adopted later.
    EXPECT_EQ(anchorBody(),
              pinrecord::pendingDigest(service, "b", pinrecord::recordData(storedPeer("b", 2))));
    EXPECT_FALSE(isSigned("b"));

    auto next = open();
    EXPECT_EQ(ids(next->load()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(isSigned("b"));
    // Once "b" is signed, its digest leaves the anchor and nothing unsigned is accepted any more.
    EXPECT_EQ(anchorBody(), Bytes{});
}

TEST_F(StoreFixture, OnceAnchoredOnlyValidSignaturesAndAnchoredDigestsCount) {
    open()->addPersisting(storedPeer("good", 1));
    open()->addPersisting(storedPeer("tampered", 2));
    auto tampered = *keychain->item(service, "tampered");
    // The item keeps its old signature while its data changes, so it has a signature that does not
    // verify.
    tampered.data = pinrecord::recordData(storedPeer("tampered", 0xEE));
    keychain->putItem(tampered);
    putUnsigned(service, storedPeer("inserted", 3));
    LogCapture log;
    auto store = open();
    EXPECT_EQ(ids(store->load()), (std::vector<std::string>{"good"}));
    // Two items: the tampered one, and the inserted one whose digest the anchor does not list.
    EXPECT_EQ(testing::countMessage(log, "pinstore ignored 2 pin item(s) without a valid signature"), 1);
}

TEST_F(StoreFixture, AnAlteredAnchorAdoptsNoUnsignedPin) {
    putUnsigned(service, storedPeer("old", 1));
    keychain->failOperation(KeychainOperation::updateGenericPassword, -25308, 1, service, "old");
    open();  // anchors "old" but cannot sign it
    auto anchor = *keychain->item(anchorService, "anchor");
    // Flipping one bit at the end of the envelope breaks the anchor's signature, so the digest of
    // "old" no longer counts.
    anchor.generic->back() ^= 1;
    keychain->putItem(anchor);
    open()->addPersisting(storedPeer("signed", 2));
    LogCapture log;
    auto store = open();
    EXPECT_EQ(ids(store->load()), (std::vector<std::string>{"signed"}));
    EXPECT_EQ(testing::countMessage(log, "pinstore signature anchor does not verify; adopting no unsigned pin"), 1);
    // The damaged anchor is left as it was. A pin signed with the key still loads, because it does
    // not need the anchor.
    EXPECT_EQ(keychain->item(anchorService, "anchor"), anchor);
}

TEST_F(StoreFixture, WithoutTheKeyPinsLoadUnsignedOnlyUntilAnAnchorExists) {
    putUnsigned(service, storedPeer("a", 1));
    putUnsigned(service, storedPeer("b", 2));
    keyReachable = false;
    {
        LogCapture log;
        auto store = open();
        EXPECT_EQ(store->load().size(), 2u);
        EXPECT_EQ(testing::countMessage(log, "pinstore cannot reach this Mac's identity key; 2 pin(s) kept unsigned until a later launch"), 1);
        EXPECT_FALSE(store->requiresSignatures());
        // No anchor is written without the key, so these pins stay eligible for signing at a later
        // launch.
        EXPECT_FALSE(keychain->item(anchorService, "anchor"));
    }
    keyReachable = true;
    // Opening the store is enough to sign both pins and write the anchor; load() need not be
    // called.
    open();
    keyReachable = false;
    LogCapture log;
    auto store = open();
    // Both pins are stored and signed, but without the key they cannot be verified, so none is
    // loaded.
    EXPECT_TRUE(store->load().empty());
    EXPECT_EQ(testing::countMessage(log, "pinstore cannot reach this Mac's identity key; no pin can be verified at this launch"), 1);
    EXPECT_FALSE(store->addPersisting(storedPeer("c", 3)));
    EXPECT_EQ(testing::countMessage(log, "pinstore cannot sign a new pin, so it is not saved"), 1);
}

TEST_F(StoreFixture, SignedPinsWithoutAnAnchorGetAnEmptyAnchor) {
    open()->addPersisting(storedPeer("a", 1));
    keychain->deleteGenericPassword(anchorService, "anchor");
    putUnsigned(service, storedPeer("sneaked", 2));
    LogCapture log;
    auto store = open();
    // The valid signature on "a" shows that signing had already begun, so the missing anchor is
    // not treated as a first launch and "sneaked" is not adopted.
    EXPECT_EQ(ids(store->load()), (std::vector<std::string>{"a"}));
    EXPECT_EQ(testing::countMessage(log, "pinstore found signed pins but no signature anchor; adopting no unsigned pin"), 1);
    EXPECT_EQ(testing::countMessage(log, "pinstore ignored 1 pin item(s) without a valid signature"), 1);
    EXPECT_EQ(anchorBody(), Bytes{});
}

TEST_F(StoreFixture, MigratesLegacyPinsOnceAndSignsThem) {
    putUnsigned(legacyService, storedPeer("moved", 1, "Old Mac"));
    putUnsigned(legacyService, storedPeer("both", 2, "legacy copy"));
    putUnsigned(service, storedPeer("both", 3, "current"));
    LogCapture log;
    auto store = open();
    EXPECT_EQ(store->pinnedPeer("moved"), storedPeer("moved", 1, "Old Mac"));
    // If both services hold the same machine ID, the current record wins, and the legacy copy is
    // neither moved nor deleted.
    EXPECT_EQ(store->pinnedPeer("both"), storedPeer("both", 3, "current"));
    EXPECT_EQ(testing::countMessage(log, "pin migrated from legacy keychain service"), 1);
    EXPECT_FALSE(keychain->item(legacyService, "moved"));
    EXPECT_TRUE(keychain->item(legacyService, "both"));
    EXPECT_TRUE(isSigned("moved"));
}

TEST_F(StoreFixture, RemoveDeletesUnderBothServices) {
    auto store = open();
    store->addPersisting(storedPeer("m", 1));
    // Added after the store was opened, so it has not been migrated. If remove() left it behind,
    // the next launch would migrate it and bring the pin back.
    putUnsigned(legacyService, storedPeer("m", 1));
    LogCapture log;
    EXPECT_EQ(store->remove("m"), PinRemoval::removed);
    EXPECT_FALSE(keychain->item(service, "m"));
    EXPECT_FALSE(keychain->item(legacyService, "m"));
    // Removing an unknown ID counts as success, so the call can be repeated.
    EXPECT_EQ(store->remove("never-pinned"), PinRemoval::removed);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoreFixture, ARemovalTheKeychainRefusesStaysTrueAcrossARestart) {
    auto store = open();
    store->addPersisting(storedPeer("m", 1));
    // Two failures: remove() uses up the first and the next open() the second, so the retry in the
    // third store succeeds.
    keychain->failOperation(KeychainOperation::deleteGenericPassword, -25308, 2, service, "m");
    LogCapture log;
    EXPECT_EQ(store->remove("m"), PinRemoval::removedPendingDelete);
    EXPECT_EQ(store->pinnedPeer("m"), std::nullopt);
    EXPECT_TRUE(log.contains("pinstore revoke delete failed: service=dev.torvek.ferrovel.pin OSStatus=-25308"));
    ASSERT_TRUE(keychain->item(service, "m")) << "the delete really failed";

    // The next start still refuses to delete: the pin stays out anyway.
    EXPECT_EQ(open()->pinnedPeer("m"), std::nullopt);
    EXPECT_TRUE(keychain->item(service, "m"));
    // The keychain recovers: the delete is retried and the record cleared.
    EXPECT_EQ(open()->pinnedPeer("m"), std::nullopt);
    EXPECT_FALSE(keychain->item(service, "m"));
    // The removal record goes away together with the item, so it cannot affect a later pairing
    // with the same machine.
    EXPECT_TRUE(keychain->listGenericPasswords(KeychainPinStore::removalService(service)).value.empty());
}

TEST_F(StoreFixture, ARemovalThatCannotBeRecordedEitherIsReportedAsFailed) {
    auto store = open();
    store->addPersisting(storedPeer("m", 1));
    keychain->failOperation(KeychainOperation::deleteGenericPassword, -25308, -1, service, "m");
    // Both update and add are made to fail, since a write may take either path. With no record of
    // the removal, the store reports failed instead of removedPendingDelete.
    keychain->failOperation(KeychainOperation::updateGenericPassword, -25308, -1,
                            KeychainPinStore::removalService(service));
    keychain->failOperation(KeychainOperation::addGenericPassword, -25308, -1,
                            KeychainPinStore::removalService(service));
    EXPECT_EQ(store->remove("m"), PinRemoval::failed);
}

TEST_F(StoreFixture, PairingAgainAfterARecordedRemovalIsKept) {
    auto store = open();
    store->addPersisting(storedPeer("m", 1));
    keychain->failOperation(KeychainOperation::deleteGenericPassword, -25308, 1, service, "m");
    ASSERT_EQ(store->remove("m"), PinRemoval::removedPendingDelete);
    EXPECT_TRUE(store->addPersisting(storedPeer("m", 2)));
    // The earlier removal record must not outlive the new pairing, or this launch would drop the
    // fresh pin.
    EXPECT_EQ(open()->pinnedPeer("m"), storedPeer("m", 2));
}

TEST_F(StoreFixture, AStoreSeesOnlyWhatItLoadedOrWroteItself) {
    auto first = open();
    auto second = open();
    EXPECT_TRUE(first->addPersisting(storedPeer("m", 1)));
    // Lookups use each store's own cache, so a pin written through another store shows up only
    // after a new open().
    EXPECT_EQ(second->pinnedPeer("m"), std::nullopt);
    EXPECT_EQ(first->machineID(TLSFingerprint{Bytes(32, 1)}), "m");
    EXPECT_EQ(open()->pinnedPeer("m"), storedPeer("m", 1));
}

TEST_F(StoreFixture, WriteFailuresReturnFalseAndLeaveTheCache) {
    auto store = open();
    keychain->failOperation(KeychainOperation::updateGenericPassword, -25308, 1, service);
    LogCapture log;
    EXPECT_FALSE(store->addPersisting(storedPeer("m", 1)));
    EXPECT_EQ(testing::countMessage(log, "pinstore update failed: OSStatus -25308"), 1);
    // The cache changes only after the keychain write succeeds, so a pin that was not saved is not
    // reported as pinned.
    EXPECT_EQ(store->pinnedPeer("m"), std::nullopt);

    auto fresh = std::make_shared<InMemoryKeychain>();
    keychain = fresh;
    keychain->failOperation(KeychainOperation::listGenericPasswords, -25308, -1, anchorService);
    auto blind = open();
    // If the anchor cannot be listed, the store cannot tell whether one exists, so it takes the
    // strict side and requires signatures.
    EXPECT_TRUE(blind->requiresSignatures());
    keyReachable = false;
    EXPECT_FALSE(blind->addPersisting(storedPeer("n", 2)));
}

TEST(KeychainPinStoreFiles, PinsPersistAcrossAReloadOnDisk) {
    testing::TempDir dir;
    auto folder = dir.path / "ferrovel" / "keychain";
    PinSigningIdentity identity{"dev.torvek.ferrovel.identity", {"app.ferrovel.identity"}};
    {
        // The identity keychain uses the same folder as the pins, so the second factory finds the
        // key that signed them. With a new key, the saved pin would not verify.
        IdentityFactory factory(std::make_shared<platform::FileKeychain>(folder));
        KeychainPinStore store(service, legacyService, identity, std::make_shared<platform::FileKeychain>(folder),
                               factory);
        EXPECT_TRUE(store.addPersisting(storedPeer("m1", 1, "Studio")));
        EXPECT_TRUE(store.addPersisting(storedPeer("m2", 2)));
        EXPECT_EQ(store.remove("m2"), PinRemoval::removed);
    }
    // New keychain objects are built after the first store is gone, so the files are all that
    // carries state across the reload.
    IdentityFactory factory(std::make_shared<platform::FileKeychain>(folder));
    KeychainPinStore reloaded(service, legacyService, identity, std::make_shared<platform::FileKeychain>(folder),
                              factory);
    EXPECT_EQ(reloaded.load(), (std::vector<PinnedPeer>{storedPeer("m1", 1, "Studio")}));
    EXPECT_TRUE(reloaded.requiresSignatures());
}

}  // namespace
}  // namespace ferrovel
