/*
 * Pins down how an input event stores its fields and how it travels as bytes. Fields live under
 * plain numbers and can be read as integer or double whichever way they were written. The decoder
 * tests start from one sample event, serialise it, damage chosen bytes and expect a refusal. A
 * seeded fuzz loop then checks that whatever the decoder does accept encodes back to identical
 * bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "platform/CoreGraphics/InputEvent.h"

using namespace ferrovel::platform;

namespace {

// The values are picked to expose encoding slips: a timestamp whose bytes all differ shows a
// swapped order, the negative numbers show a lost sign, and -0.0 shows a double that went through
// an integer.
InputEvent sampleEvent() {
    InputEvent e(InputEventType::scrollWheel);
    e.setLocation({12.5, -3.25});
    e.setFlags(InputEventFlags::shift | InputEventFlags::command);
    e.setTimestamp(0x0102030405060708ull);
    e.setIntegerField(InputEventField::scrollWheelScrollPhase, 4);
    e.setIntegerField(InputEventField::sourceUserData, -42);
    e.setDoubleField(InputEventField::scrollWheelPointDeltaAxis1, -0.0);
    return e;
}

}  // namespace

TEST(InputEvent, FieldsKeepOneValuePerNumberAndConvertBetweenKinds) {
    InputEvent e;
    EXPECT_EQ(e.integerField(InputEventField::mouseDeltaX), 0);
    EXPECT_EQ(e.doubleField(113), 0.0);

    e.setIntegerField(InputEventField::mouseDeltaX, -7);
    // Number 4 is mouseDeltaX, so the named and the raw access must reach the same slot.
    EXPECT_EQ(e.integerField(4), -7);
    EXPECT_EQ(e.doubleField(4), -7.0);

    // A double read as an integer truncates toward zero, saturates and maps NaN to 0.
    e.setDoubleField(4, -2.9);
    EXPECT_EQ(e.integerField(4), -2);
    e.setDoubleField(4, 1e300);
    EXPECT_EQ(e.integerField(4), std::numeric_limits<int64_t>::max());
    e.setDoubleField(4, -1e300);
    EXPECT_EQ(e.integerField(4), std::numeric_limits<int64_t>::min());
    e.setDoubleField(4, std::nan(""));
    EXPECT_EQ(e.integerField(4), 0);
    // Five writes of mixed kinds went to one number, and each replaced the one before; the earlier
    // reads of unset fields added nothing.
    EXPECT_EQ(e.fieldCount(), 1u);

    // The same number serves every type: 99 is the scroll phase and the system-defined subtype.
    EXPECT_EQ(rawValue(InputEventField::scrollWheelScrollPhase), rawValue(InputEventField::systemDefinedSubtype));
}

TEST(InputEvent, MouseEventsOnlyForMouseTypes) {
    auto moved = InputEvent::makeMouseEvent(InputEventType::otherMouseDragged, {1, 2}, 2);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->type(), InputEventType::otherMouseDragged);
    EXPECT_EQ(moved->location(), (InputEventLocation{1, 2}));
    EXPECT_EQ(moved->integerField(InputEventField::mouseButtonNumber), 2);
    EXPECT_FALSE(InputEvent::makeMouseEvent(InputEventType::keyDown, {}, 0).has_value());
    EXPECT_FALSE(InputEvent::makeMouseEvent(InputEventType::scrollWheel, {}, 0).has_value());
}

TEST(InputEventDecoder, RoundTripsEveryPart) {
    const InputEvent e = sampleEvent();
    auto bytes = e.serialized();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), InputEvent::fixedSerializedSize + 3 * InputEvent::serializedFieldSize);
    EXPECT_EQ((*bytes)[0], InputEvent::serializationVersion);
    auto back = InputEvent::fromSerialized(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, e);
    // The equality above cannot show this, because -0.0 == 0.0 holds for doubles.
    EXPECT_TRUE(std::signbit(back->doubleField(InputEventField::scrollWheelPointDeltaAxis1)));

    InputEvent empty;
    auto emptyBytes = empty.serialized();
    ASSERT_TRUE(emptyBytes.has_value());
    EXPECT_EQ(emptyBytes->size(), InputEvent::fixedSerializedSize);
    // An empty optional does not equal an event, so this comparison also fails if decoding is
    // refused.
    EXPECT_EQ(InputEvent::fromSerialized(*emptyBytes), empty);
}

TEST(InputEventDecoder, TooManyFieldsCannotBeSerialised) {
    InputEvent e;
    for (uint32_t i = 0; i < InputEvent::maxSerializedFields; ++i) e.setIntegerField(i, i);
    auto full = e.serialized();
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->size(), InputEvent::maxSerializedSize);
    EXPECT_EQ(InputEvent::fromSerialized(*full), e);
    // Field 1000 is a new number, not a replacement for one of those set above, so it takes the
    // event one past the limit.
    e.setIntegerField(1000, 1);
    EXPECT_FALSE(e.serialized().has_value());
}

TEST(InputEventDecoder, RefusesMalformedBytes) {
    const std::vector<uint8_t> good = *sampleEvent().serialized();
    const size_t firstField = InputEvent::fixedSerializedSize;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    // Each change works on a fresh copy of the good bytes, so a refusal can be put down to that
    // one edit.
    auto mutate = [&](const char* what, auto change) {
        std::vector<uint8_t> b = good;
        change(b);
        cases.push_back({what, b});
    };
    mutate("other version", [](auto& b) { b[0] = 2; });
    mutate("one byte short", [](auto& b) { b.pop_back(); });
    mutate("trailing byte", [](auto& b) { b.push_back(0); });
    mutate("count above the limit", [](auto& b) { b[InputEvent::fixedSerializedSize - 1] = 65; });
    // The last byte of the fixed part is the low byte of the field count. The sample has three
    // fields, so 4 promises one that the buffer does not hold.
    mutate("count larger than the fields", [](auto& b) { b[InputEvent::fixedSerializedSize - 1] = 4; });
    mutate("unknown field kind", [&](auto& b) { b[firstField + 4] = 3; });
    mutate("field numbers repeated", [&](auto& b) {
        // A field begins with its number in four bytes; copying the first field's number over the
        // second's makes them equal, while the encoding needs strictly rising numbers.
        for (int i = 0; i < 4; ++i) b[firstField + InputEvent::serializedFieldSize + i] = b[firstField + i];
    });
    mutate("field numbers descending", [&](auto& b) { b[firstField + 3] = 0xFF; });
    mutate("location x is NaN", [](auto& b) {
        // Doubles are stored high byte first: 7F F8 sets the whole exponent and the top fraction
        // bit, which is a NaN whatever the other six bytes hold.
        b[21] = 0x7F;
        b[22] = 0xF8;
    });
    mutate("location y is infinite", [](auto& b) {
        // All eight bytes are replaced because a leftover fraction bit would turn the infinity
        // into a NaN.
        const uint8_t inf[8] = {0x7F, 0xF0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 8; ++i) b[29 + i] = inf[i];
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(InputEvent::fromSerialized(c.bytes).has_value());
    }
}

TEST(InputEventFuzz, RandomMutationsNeverCrash) {
    // The standard fixes the output of mt19937 for a given seed, which makes a failing iteration
    // repeatable.
    std::mt19937 rng(20261216);
    InputEvent base = sampleEvent();
    for (uint32_t i = 200; i < 230; ++i) base.setDoubleField(i, i * 0.5);
    const std::vector<uint8_t> seed = *base.serialized();
    int accepted = 0;
    for (int iteration = 0; iteration < 5000; ++iteration) {
        std::vector<uint8_t> b = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            switch (rng() % 3) {
                case 0:
                    b[rng() % b.size()] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    // The new size runs from 0 to the present one, so this edit cuts the tail or
                    // changes nothing.
                    b.resize(rng() % (b.size() + 1));
                    break;
                default:
                    b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), static_cast<uint8_t>(rng()));
                    break;
            }
            // Leaves the edit loop, since a further edit could take a remainder by a size of zero.
            // The empty buffer still goes to the decoder.
            if (b.empty()) break;
        }
        auto event = InputEvent::fromSerialized(b);
        if (event) {
            ++accepted;
            // Whatever is accepted serialises back to the very same bytes.
            EXPECT_EQ(event->serialized(), b);
        }
    }
    // Guards the test itself: were every mutation refused, the byte comparison above would not
    // have run once.
    EXPECT_GT(accepted, 0);
}
