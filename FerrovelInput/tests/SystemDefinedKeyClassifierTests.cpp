#include <gtest/gtest.h>

#include "FerrovelInput/SystemDefinedKeyClassifier.h"
#include "platform/CoreGraphics/KeyCodeMap.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;
namespace Classifier = SystemDefinedKeyClassifier;

namespace {

InputEvent systemEvent(int64_t subtype, int64_t data1, uint64_t flags = 0, int64_t data2 = 0) {
    InputEvent e(static_cast<InputEventType>(kCGEventTypeSystemDefined));
    e.setIntegerField(InputEventField::systemDefinedSubtype, subtype);
    e.setIntegerField(InputEventField::systemDefinedData1, data1);
    e.setIntegerField(InputEventField::systemDefinedData2, data2);
    e.setFlags(flags);
    return e;
}

int64_t data1(uint16_t keyType, uint8_t state, uint8_t low = 0) {
    return (int64_t{keyType} << 16) | (int64_t{state} << 8) | low;
}

}  // namespace

TEST(SystemDefinedKeyClassifier, ClassifiesKeysByTypeAndState) {
    struct Case {
        const char* what;
        InputEvent event;
        SystemKeyClass expected;
    };
    const Case cases[] = {
        {"num lock down", systemEvent(8, data1(10, 0x0A)), SystemKeyClass::unknown()},
        {"sound up down", systemEvent(8, data1(0, 0x0A)),
         SystemKeyClass::safeMedia(SystemDefinedHeldKey(8, 0, 0, 0), true)},
        {"power up", systemEvent(8, data1(6, 0x0B)),
         SystemKeyClass::powerAdjacent(SystemDefinedHeldKey(8, 6, 0, 0), false)},
        {"eject down", systemEvent(8, data1(14, 0x0A)),
         SystemKeyClass::powerAdjacent(SystemDefinedHeldKey(8, 14, 0, 0), true)},
        {"state from the flags", systemEvent(8, 0, 0xB00),
         SystemKeyClass::safeMedia(SystemDefinedHeldKey(8, 0, 0, 0), false)},
        {"state from data1's low byte", systemEvent(8, data1(16, 0, 0x0A)),
         SystemKeyClass::safeMedia(SystemDefinedHeldKey(8, 16, 0, 0), true)},
        {"no state anywhere", systemEvent(8, 0, 0), SystemKeyClass::malformed()},
        {"subtype 7", systemEvent(7, data1(0, 0x0A)), SystemKeyClass::notAKey()},
        {"subtype 18", systemEvent(18, 0), SystemKeyClass::notAKey()},
        {"subtype 19", systemEvent(19, 0), SystemKeyClass::notAKey()},
        {"subtype 3", systemEvent(3, data1(0, 0x0A)), SystemKeyClass::malformed()},
        {"subtype read as 16 bits", systemEvent(0x10008, data1(0, 0x0A)),
         SystemKeyClass::safeMedia(SystemDefinedHeldKey(8, 0, 0, 0), true)},
        {"a key-down event", InputEvent(InputEventType::keyDown), SystemKeyClass::malformed()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Classifier::classify(c.event), c.expected);
    }

    const auto play = Classifier::classify(systemEvent(8, data1(16, 0x0A, 0x01), 0, -1));
    ASSERT_NE(play.heldKey(), nullptr);
    EXPECT_EQ(play.heldKey()->releaseData1, data1(16, 0x0B, 0x01));
    EXPECT_EQ(play.heldKey()->data2, -1);
    EXPECT_TRUE(play.isDown());
    EXPECT_EQ(Classifier::classify(systemEvent(7, 0)).heldKey(), nullptr);
}

TEST(SystemDefinedKeyClassifier, CanonicalEventsPressAndReleaseTheHeldKey) {
    const auto key = SystemDefinedHeldKey::fromKeyDown(8, data1(16, 0x0A, 0x01), -1);
    const auto down = Classifier::canonicalEvent(key, true);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(rawValue(down->type()), kCGEventTypeSystemDefined);
    EXPECT_EQ(down->integerField(InputEventField::systemDefinedData1), data1(16, 0x0A, 0x01));
    EXPECT_EQ(down->integerField(InputEventField::systemDefinedData2), -1);
    EXPECT_EQ(down->integerField(InputEventField::systemDefinedSubtype), 8);
    EXPECT_EQ(down->flags(), 0xA00u);
    EXPECT_TRUE(down->hasField(rawValue(InputEventField::sourceUserData)));
    EXPECT_EQ(down->integerField(InputEventField::sourceUserData), 0);
    EXPECT_EQ(down->timestamp(), 0u);

    const auto up = Classifier::synthesizeUp(key);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->integerField(InputEventField::systemDefinedData1), data1(16, 0x0B, 0x01));
    EXPECT_EQ(up->flags(), 0xB00u);
    // A canonical event classifies back as the key it was built for.
    EXPECT_EQ(Classifier::classify(*up), SystemKeyClass::safeMedia(key, false));

    // From raw words: only the low 32 bits of data1 survive, with the state byte replaced.
    const auto raw = Classifier::canonicalEvent(-2, 0x1234000E0A07ll, 5, false);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->integerField(InputEventField::systemDefinedData1), 0x000E0B07);
    EXPECT_EQ(raw->integerField(InputEventField::systemDefinedSubtype), -2);
}

TEST(SystemDefinedKeyClassifier, PowerAdjacentAndTrace) {
    for (uint16_t type = 0; type < 32; ++type) {
        EXPECT_EQ(Classifier::isPowerAdjacent(SystemDefinedHeldKey(8, type, 0, 0)), type == 6 || type == 14) << type;
    }
    EXPECT_EQ(Classifier::traceFields(systemEvent(8, data1(0, 0x0A), 0xA00)), "st=8 kt=0 ks=10:0 fl=2560 class=safe");
    EXPECT_EQ(Classifier::traceFields(systemEvent(-1, data1(6, 0x0B, 3))), "st=-1 kt=6 ks=11:3 fl=0 class=malformed");
    EXPECT_EQ(Classifier::traceFields(InputEvent(InputEventType::keyDown)), "ns=nil");
}

// What a Linux backend makes of the kernel's media keys is read here like a Mac's own media keys.
TEST(SystemDefinedKeyClassifier, MediaKeysFromLinuxClassifyLikeAMacsOwn) {
    using platform::KeyCodeMap;
    const uint16_t volumeUp = *KeyCodeMap::systemKeyTypeForEvdev(115);
    const uint16_t power = *KeyCodeMap::systemKeyTypeForEvdev(116);
    EXPECT_EQ(Classifier::classify(KeyCodeMap::systemDefinedKeyEvent(volumeUp, true)).kind(),
              SystemKeyClass::Kind::safeMedia);
    const auto powerUp = Classifier::classify(KeyCodeMap::systemDefinedKeyEvent(power, false));
    EXPECT_EQ(powerUp.kind(), SystemKeyClass::Kind::powerAdjacent);
    EXPECT_FALSE(powerUp.isDown());
}
