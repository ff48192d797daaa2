#include <gtest/gtest.h>

#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "FerrovelSecurityTransport/Trust/TrustStore.h"
#include "TestSupport.h"

namespace ferrovel {
namespace {

using testing::hex;

TEST(SPKI, WrapsAnyPointWithDefiniteLengths) {
    const Bytes prefix = hex("30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07");
    EXPECT_EQ(SPKI::der({}), hex("30 18 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07 03 01 00"));

    Bytes point(65, 0xAB);
    point[0] = 0x04;
    Bytes spki = SPKI::der(point);
    ASSERT_EQ(spki.size(), 91u);
    EXPECT_EQ(Bytes(spki.begin(), spki.begin() + 27),
              hex("30 59 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07 03 42 00 04"));
    EXPECT_EQ(Bytes(spki.end() - 65, spki.end()), point);

    Bytes long200(200, 0x11);
    Bytes big = SPKI::der(long200);
    ASSERT_EQ(big.size(), 228u);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 3), hex("30 81 E1"));
    EXPECT_EQ(Bytes(big.begin() + 24, big.begin() + 28), hex("03 81 C9 00"));
    EXPECT_EQ(Bytes(big.begin() + 3, big.begin() + 24), prefix);
}

TEST(DER, LengthsAndIntegers) {
    EXPECT_EQ(der::length(127), hex("7F"));
    EXPECT_EQ(der::length(128), hex("81 80"));
    EXPECT_EQ(der::length(256), hex("82 01 00"));
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", "02 01 00"},          {"00", "02 01 00"},       {"00 00 7F", "02 01 7F"},
        {"00 80", "02 02 00 80"},  {"80", "02 02 00 80"},    {"01 02", "02 02 01 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(der::integer(hex(c.in)), hex(c.out));
    }
}

TEST(TLSFingerprint, IsTheSHA256OfTheGivenBytesAndComparesLengths) {
    const std::string abc = "abc";
    auto f = TLSFingerprint::ofSPKI(Bytes(abc.begin(), abc.end()));
    EXPECT_EQ(f.bytes, hex("BA7816BF 8F01CFEA 414140DE 5DAE2223 B00361A3 96177A9C B410FF61 F20015AD"));
    Bytes shorter(f.bytes.begin(), f.bytes.end() - 1);
    EXPECT_NE(TLSFingerprint{shorter}, f);
    Bytes longer = f.bytes;
    longer.push_back(0);
    EXPECT_NE(TLSFingerprint{longer}, f);
    EXPECT_EQ(std::hash<TLSFingerprint>{}(TLSFingerprint{f.bytes}), std::hash<TLSFingerprint>{}(f));
}

PinnedPeer pinnedPeer(const std::string& id, uint8_t fill, const std::string& name = "Mac") {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, fill)}, name};
}

TEST(InMemoryPinStore, KeepsOnePinPerMac) {
    InMemoryPinStore store;
    EXPECT_TRUE(store.addPersisting(pinnedPeer("m1", 1)));
    store.add(pinnedPeer("m2", 2));
    store.add(pinnedPeer("m1", 3, "renamed"));
    EXPECT_EQ(store.load().size(), 2u);
    EXPECT_EQ(store.pinnedPeer("m1"), pinnedPeer("m1", 3, "renamed"));
    EXPECT_EQ(store.machineID(TLSFingerprint{Bytes(32, 2)}), "m2");
    EXPECT_EQ(store.machineID(TLSFingerprint{Bytes(31, 2)}), std::nullopt);
    EXPECT_EQ(store.remove("m1"), PinRemoval::removed);
    EXPECT_EQ(store.remove("absent"), PinRemoval::removed);
    EXPECT_EQ(store.pinnedPeer("m1"), std::nullopt);
}

// A store that only implements the required operations, and loses device names on the way in.
class LossyStore final : public PinStore {
public:
    std::vector<PinnedPeer> load() override { return peers; }
    void add(const PinnedPeer& p) override {
        auto copy = p;
        copy.deviceName.clear();
        peers.push_back(copy);
    }
    PinRemoval remove(const std::string&) override { return PinRemoval::failed; }
    std::vector<PinnedPeer> peers;
};

TEST(PinStore, DefaultOperationsReadThroughLoad) {
    LossyStore store;
    store.peers = {pinnedPeer("m1", 1), pinnedPeer("m2", 1), pinnedPeer("m1", 2)};
    EXPECT_EQ(store.pinnedPeer("m1"), pinnedPeer("m1", 1));
    EXPECT_EQ(store.machineID(TLSFingerprint{Bytes(32, 1)}), "m1");
    EXPECT_FALSE(store.addPersisting(pinnedPeer("m3", 3, "named")));
    LossyStore empty;
    EXPECT_TRUE(empty.addPersisting(pinnedPeer("m4", 4, "")));
}

TEST(TrustStore, DecidesOnlyByThePinOfTheClaimedMac) {
    auto pins = std::make_shared<InMemoryPinStore>();
    TrustStore trust{pins};
    const TLSFingerprint f{Bytes(32, 7)};
    EXPECT_EQ(trust.evaluate(f, "M"), TrustDecision::unknown());
    EXPECT_TRUE(trust.pin(PinnedPeer{"M", f, "Mac"}));

    Bytes longer = f.bytes;
    longer.push_back(7);
    struct Case {
        const char* what;
        TLSFingerprint presented;
        std::string claim;
        TrustDecision expected;
    };
    const Case cases[] = {
        {"pinned key", f, "M", TrustDecision::trusted("M")},
        {"other key", TLSFingerprint{Bytes(32, 8)}, "M", TrustDecision::mismatch("M")},
        {"one byte more", TLSFingerprint{longer}, "M", TrustDecision::mismatch("M")},
        {"one byte less", TLSFingerprint{Bytes(31, 7)}, "M", TrustDecision::mismatch("M")},
        {"key pinned for another Mac", f, "N", TrustDecision::unknown()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(trust.evaluate(c.presented, c.claim), c.expected);
    }
    EXPECT_NE(TrustDecision::trusted("M"), TrustDecision::trusted("N"));
    EXPECT_EQ(trust.unpair("M"), PinRemoval::removed);
    EXPECT_EQ(trust.evaluate(f, "M"), TrustDecision::unknown());
}

TEST(TrustStoreError, NamesTheCaseAndStatus) {
    TrustStoreError e(TrustStoreError::Kind::keyGenerationFailed, -25308);
    EXPECT_STREQ(e.what(), "keyGenerationFailed(-25308)");
    EXPECT_EQ(e, TrustStoreError(TrustStoreError::Kind::keyGenerationFailed, -25308));
    EXPECT_FALSE(e == TrustStoreError(TrustStoreError::Kind::keyGenerationFailed, -50));
}

}  // namespace
}  // namespace ferrovel
