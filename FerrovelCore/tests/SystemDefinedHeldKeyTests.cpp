#include <gtest/gtest.h>

#include <unordered_set>

#include "FerrovelCore/Input/SystemDefinedHeldKey.h"

using namespace ferrovel;

TEST(SystemDefinedHeldKey, DerivesTheReleaseFromAKeyDown) {
    // Key type 16 (play), state down, repeat flag 0x01.
    const auto key = SystemDefinedHeldKey::fromKeyDown(8, 0x00100A01, -1);
    EXPECT_EQ(key.subtype, 8);
    EXPECT_EQ(key.keyType, 16);
    EXPECT_EQ(key.releaseData1, 0x00100B01);
    EXPECT_EQ(key.data2, -1);
    // Bits above the key type survive; only the state byte changes.
    EXPECT_EQ(SystemDefinedHeldKey::fromKeyDown(8, 0x7FFF00000A00ll, 0).releaseData1, 0x7FFF00000B00ll);
}

TEST(SystemDefinedHeldKey, SameKeyWhateverTheDataWords) {
    const SystemDefinedHeldKey a(8, 0, 0x0B00, 1);
    const SystemDefinedHeldKey b(8, 0, 0x0B01, 99);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<SystemDefinedHeldKey>{}(a), std::hash<SystemDefinedHeldKey>{}(b));
    EXPECT_NE(a, SystemDefinedHeldKey(8, 1, 0x0B00, 1));
    EXPECT_NE(a, SystemDefinedHeldKey(7, 0, 0x0B00, 1));
    std::unordered_set<SystemDefinedHeldKey> set{a, b};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(set.begin()->data2, 1);  // the first entry stays
}
