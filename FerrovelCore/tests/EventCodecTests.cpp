/*
 * Checks the byte form that EventCodec gives input events, by encoding events, comparing or
 * editing single bytes, and decoding them again. Every form opens with the same 14 bytes: version
 * 6, a four-byte type, eight bytes of flags and a form byte, with numbers stored high byte first.
 * The form byte selects what follows: 0 a timestamp and a serialised event, 1 two motion deltas, 2
 * gesture fields and a serialised event. Because the tests address bytes by fixed offset, a change
 * of layout has to be carried through the edits and length limits here as well. Later tests cover
 * refusal of bad input, in-place rewrites, delivery classes and random mutations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "FerrovelCore/Input/EventCodec.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;
using CodecPhase = EventCodec::GesturePhase;

// Compares the thrown error by value, which EXPECT_THROW cannot do since it checks only the type.
// An exception of another type is not caught here and fails the whole test. Commas in an argument
// must sit inside parentheses, as in a call; a bare braced list would be split into several macro
// arguments.
#define EXPECT_CODEC_ERROR(expr, expected)                         \
    do {                                                           \
        try {                                                      \
            (void)(expr);                                          \
            ADD_FAILURE() << "no error thrown";                    \
        } catch (const EventCodecError& error) {                   \
            EXPECT_EQ(error, expected) << error.what();            \
        }                                                          \
    } while (0)

namespace {

// Sets no button number, so a button found after decoding must have come from the event type.
InputEvent motionEvent(InputEventType type, int64_t dx, int64_t dy, uint64_t flags = 0) {
    InputEvent e(type);
    e.setIntegerField(InputEventField::mouseDeltaX, dx);
    e.setIntegerField(InputEventField::mouseDeltaY, dy);
    e.setFlags(flags);
    return e;
}

// The phase ends up in field 132 of the encoded bytes. Field 110 gets a negative value so that its
// sign has to survive the trip too.
InputEvent gestureEvent(InputEventType type, int64_t phase, double magnitude) {
    InputEvent e(type);
    e.setLocation({40, 50});
    e.setIntegerField(InputEventField::gesturePhase, phase);
    e.setIntegerField(InputEventField::gestureValue110, -3);
    e.setDoubleField(InputEventField::gestureMagnitude, magnitude);
    return e;
}

}  // namespace

TEST(EventCodec, CompactMotionIsTheWorkedTwentyTwoBytes) {
    const Bytes bytes = EventCodec::encode(motionEvent(InputEventType::mouseMoved, 3, -2));
    // Version 6, type 5 in bytes 1-4, zero flags in bytes 5-12 and form 1 at byte 13. The deltas
    // fill bytes 14-17 and 18-21 in two's complement, so -2 becomes FF FF FF FE.
    const Bytes expected = {0x06, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(bytes, expected);
    EXPECT_TRUE(EventCodec::isCompactMotion(bytes));

    const InputEvent back = EventCodec::decode(bytes);
    EXPECT_EQ(back.type(), InputEventType::mouseMoved);
    EXPECT_EQ(back.location(), (platform::InputEventLocation{0, 0}));
    EXPECT_EQ(back.integerField(InputEventField::mouseDeltaX), 3);
    EXPECT_EQ(back.integerField(InputEventField::mouseDeltaY), -2);
    EXPECT_EQ(back.integerField(InputEventField::mouseButtonNumber), 0);
}

// The 22 bytes have no room for a button number, so decoding derives it from the dragging type: 0
// for left, 1 for right, 2 for other. The delta of -70000 does not fit in 16 bits, which shows
// that the full 32 are used.
TEST(EventCodec, CompactMotionCarriesFlagsLowDeltaBitsAndTheDraggingButton) {
    struct Case {
        InputEventType type;
        int64_t button;
    };
    const Case cases[] = {{InputEventType::leftMouseDragged, 0},
                          {InputEventType::rightMouseDragged, 1},
                          {InputEventType::otherMouseDragged, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.type));
        const Bytes bytes = EventCodec::encode(motionEvent(c.type, -70000, 1, 0x100000));
        ASSERT_EQ(bytes.size(), EventCodec::compactMotionSize);
        const InputEvent back = EventCodec::decode(bytes);
        EXPECT_EQ(back.type(), c.type);
        EXPECT_EQ(back.integerField(InputEventField::mouseButtonNumber), c.button);
        EXPECT_EQ(back.integerField(InputEventField::mouseDeltaX), -70000);
        EXPECT_EQ(back.flags(), 0x100000u);
    }
    // Only the low 32 bits travel, read back sign-extended.
    const InputEvent wide =
        EventCodec::decode(EventCodec::encode(motionEvent(InputEventType::mouseMoved, 0x1FFFFFFFFll, 0)));
    // 0x1FFFFFFFF loses its top bit and leaves FFFFFFFF, which reads as -1. Encoding cuts here,
    // whereas withCompactMotionDeltas clamps.
    EXPECT_EQ(wide.integerField(InputEventField::mouseDeltaX), -1);
}

TEST(EventCodec, FullFormRoundTripsTheSerialisedEvent) {
    InputEvent key(InputEventType::keyDown);
    key.setLocation({10.5, 20});
    key.setFlags(0x20000);
    key.setTimestamp(123456789);
    key.setIntegerField(InputEventField::keyboardKeycode, 0x24);
    const Bytes bytes = EventCodec::encode(key);
    EXPECT_EQ(bytes[13], EventCodec::formFull);
    EXPECT_EQ(EventCodec::eventType(bytes), 10u);
    EXPECT_FALSE(EventCodec::isCompactMotion(bytes));
    EXPECT_EQ(EventCodec::decode(bytes), key);  // timebase is 1/1 here, so the timestamp comes back whole

    // Type and flags come from the serialised event, not from the header copies.
    Bytes forged = bytes;
    // Byte 4 is the low byte of the type, turning 10 into 11, and byte 12 is the low byte of the
    // flags.
    forged[4] = 11;
    forged[12] = 0xFF;
    EXPECT_EQ(EventCodec::decode(forged), key);

    // Trailing bytes after a complete form are ignored.
    Bytes longer = bytes;
    longer.insert(longer.end(), {1, 2, 3});
    EXPECT_EQ(EventCodec::decode(longer), key);
}

// Ticks are multiplied by nanoseconds per tick and rounded: 3 ticks at 125/3 give 125, and 1 tick
// at 2.5 gives 3, where rounding half to even would give 2. A product beyond 64 bits stops at
// UINT64_MAX; converting such a double to an integer directly would be undefined behaviour.
TEST(EventCodec, TimestampsConvertFromHostTicks) {
    EXPECT_EQ(EventCodec::hostNanosPerTick(), 1.0);
    EXPECT_EQ(EventCodec::nanoseconds(7), 7u);
    EXPECT_EQ(EventCodec::nanoseconds(3, 125.0 / 3.0), 125u);
    EXPECT_EQ(EventCodec::nanoseconds(1, 2.5), 3u);  // half away from zero
    EXPECT_EQ(EventCodec::nanoseconds(UINT64_MAX, 125.0 / 3.0), UINT64_MAX);

    InputEvent e(InputEventType::keyUp);
    e.setTimestamp(3);
    const Bytes bytes = EventCodec::encode(e);
    // Bytes 14-21 hold the timestamp in nanoseconds.
    EXPECT_EQ(bytes[21], 3);
}

// After the form byte come the phase at 14, the identity as two 32-bit numbers at 15-22, the
// magnitude at 23-30, field 110 at 31-38 and field 132 at 39-46. The length of the serialised
// event follows at 47-50, then the event itself.
TEST(EventCodec, GestureFormCarriesPhaseAndFieldsAndRestoresMagnitude) {
    const InputEvent swipe = gestureEvent(InputEventType::swipe, 4, 0.5);
    Bytes bytes = EventCodec::encode(swipe);
    EXPECT_EQ(bytes[13], EventCodec::formGesture);
    EXPECT_TRUE(EventCodec::isGesture(bytes));
    EXPECT_EQ(EventCodec::gesturePhase(bytes), CodecPhase::ended);
    EXPECT_TRUE(EventCodec::isGestureBoundary(bytes));
    EXPECT_TRUE(EventCodec::gestureCarriesMagnitude(bytes));
    EXPECT_EQ(EventCodec::gestureIdentity(bytes), (EventCodec::GestureIdentity{0, 0}));
    EXPECT_EQ(bytes[38], 0xFD);  // field 110 = -3, low byte at offset 38
    EXPECT_EQ(bytes[46], 4);     // field 132 at offset 39-46

    // Stamping overwrites the identity in place, which encode leaves at 0, 0. The identity belongs
    // to the bytes and not to the event, so decoding still gives an event equal to the original.
    EventCodec::stampGesture(bytes, 7, 3);
    EXPECT_EQ(EventCodec::gestureIdentity(bytes), (EventCodec::GestureIdentity{7, 3}));
    EXPECT_EQ(EventCodec::decode(bytes), swipe);

    struct PhaseCase {
        InputEventType type;
        int64_t field132;
        CodecPhase phase;
    };
    // Field 132 is turned into a phase for magnify and swipe; a rotate with 1 or a generic gesture
    // with 4 still yields none. A value that names no single phase, such as 16, also yields none
    // rather than an error.
    const PhaseCase phases[] = {
        {InputEventType::magnify, 1, CodecPhase::began},   {InputEventType::magnify, 2, CodecPhase::changed},
        {InputEventType::swipe, 8, CodecPhase::cancelled}, {InputEventType::swipe, 16, CodecPhase::none},
        {InputEventType::rotate, 1, CodecPhase::none},     {InputEventType::gesture, 4, CodecPhase::none},
    };
    for (const auto& c : phases) {
        SCOPED_TRACE(c.field132);
        EXPECT_EQ(EventCodec::gesturePhase(EventCodec::encode(gestureEvent(c.type, c.field132, 1))), c.phase);
    }
}

// Negative zero has its sign bit set, so a test for all-zero bytes would wrongly see a magnitude.
// In the other direction -1e-300 must count: no tolerance may swallow it, and narrowing it to
// float would turn it into zero.
TEST(EventCodec, MagnitudeOfSignedZeroIsNoMagnitude) {
    EXPECT_FALSE(EventCodec::gestureCarriesMagnitude(EventCodec::encode(gestureEvent(InputEventType::magnify, 2, -0.0))));
    EXPECT_FALSE(EventCodec::gestureCarriesMagnitude(EventCodec::encode(gestureEvent(InputEventType::magnify, 2, 0.0))));
    EXPECT_TRUE(EventCodec::gestureCarriesMagnitude(EventCodec::encode(gestureEvent(InputEventType::magnify, 2, -1e-300))));
}

TEST(EventCodec, EventsThatCannotBeSerialisedFail) {
    InputEvent crowded(InputEventType::keyDown);
    // The bound is inclusive, so this sets one field more than a serialised event can hold.
    for (uint32_t i = 0; i <= InputEvent::maxSerializedFields; ++i) crowded.setIntegerField(i + 300, 1);
    EXPECT_CODEC_ERROR(EventCodec::encode(crowded), EventCodecError::serializationFailed());
    // The gesture form embeds the serialised event as well, so it fails for the same reason as the
    // full form.
    crowded.setType(InputEventType::swipe);
    EXPECT_CODEC_ERROR(EventCodec::encode(crowded), EventCodecError::serializationFailed());
    // Compact motion never needs the serialised form.
    crowded.setType(InputEventType::mouseMoved);
    EXPECT_EQ(EventCodec::encode(crowded).size(), EventCodec::compactMotionSize);
}

// The expected errors fall into three groups. A first byte other than 6 is an unsupported version,
// even when nothing follows it. Missing bytes, an unknown form or a length that does not fit are
// malformed. Reconstruction fails when the layout is complete but no event can be built from it.
TEST(EventCodecDecoder, RefusesWhatItCannotRebuild) {
    const Bytes motionBytes = EventCodec::encode(motionEvent(InputEventType::mouseMoved, 1, 1));
    const Bytes gestureBytes = EventCodec::encode(gestureEvent(InputEventType::swipe, 2, 1));
    const Bytes fullBytes = EventCodec::encode(InputEvent(InputEventType::keyDown));
    // Builds just the 14 shared bytes, so each form meets input that ends right after its form
    // byte. Only the low byte of the type is written, which limits it to types below 256.
    auto header = [](uint32_t type, uint8_t form) {
        Bytes b = {6, 0, 0, 0, static_cast<uint8_t>(type), 0, 0, 0, 0, 0, 0, 0, 0, form};
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        EventCodecError expected;
    };
    Bytes shortMotion = motionBytes;
    shortMotion.pop_back();
    Bytes overlongBlock = gestureBytes;
    // Bytes 47-50 hold the block length, high byte first, so this raises the length by one without
    // adding a byte.
    overlongBlock[50] += 1;  // the data block now declares one byte more than remains
    Bytes hugeBlock = fullBytes;
    // Byte 22 is the top byte of the length in the full form, so the block now claims more than
    // two billion bytes. The claim has to be refused against the bytes at hand.
    hugeBlock[22] = 0x7F;
    Bytes badEvent = fullBytes;
    // The four length bytes end at 25, so byte 26 is the first byte of the serialised event.
    badEvent[26] = 9;  // serialised event of an unknown version
    Bytes motionOfKey = motionBytes;
    motionOfKey[4] = 10;
    const Case cases[] = {
        {"empty", {}, EventCodecError::malformed()},
        {"single byte 05", {5}, EventCodecError::unsupportedVersion(5)},
        {"version only", {6}, EventCodecError::malformed()},
        {"header without form", Bytes(motionBytes.begin(), motionBytes.begin() + 13), EventCodecError::malformed()},
        {"form byte 3", header(5, 3), EventCodecError::malformed()},
        {"form 1 of 21 bytes", shortMotion, EventCodecError::malformed()},
        {"form 2 with nothing after the form", header(30, 2), EventCodecError::malformed()},
        {"form 2 block longer than the rest", overlongBlock, EventCodecError::malformed()},
        {"form 0 block beyond any event", hugeBlock, EventCodecError::malformed()},
        {"form 0 without timestamp", header(10, 0), EventCodecError::malformed()},
        {"serialised event refused", badEvent, EventCodecError::reconstructionFailed()},
        {"compact motion of a key type", motionOfKey, EventCodecError::reconstructionFailed()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_CODEC_ERROR(EventCodec::decode(c.bytes), c.expected);
    }

    EXPECT_CODEC_ERROR(EventCodec::eventType(Bytes{}), EventCodecError::malformed());
    // Unlike decode, eventType checks the length before the version: a lone 5 is malformed here
    // but an unsupported version to decode. With five bytes present the version is judged.
    EXPECT_CODEC_ERROR(EventCodec::eventType(Bytes{5}), EventCodecError::malformed());
    EXPECT_CODEC_ERROR(EventCodec::eventType(Bytes{5, 0, 0, 0, 5}), EventCodecError::unsupportedVersion(5));
}

// Inspection functions do not throw on such input; they answer false or nothing, and stampGesture
// leaves the bytes untouched.
TEST(EventCodecDecoder, InspectionAnswersFalseOnShortOrForeignBytes) {
    const Bytes motionBytes = EventCodec::encode(motionEvent(InputEventType::mouseMoved, 1, 1));
    Bytes compact = motionBytes;
    EventCodec::stampGesture(compact, 7, 3);
    EXPECT_EQ(compact, motionBytes);
    EXPECT_FALSE(EventCodec::gestureIdentity(motionBytes).has_value());
    EXPECT_FALSE(EventCodec::gesturePhase(motionBytes).has_value());

    const Bytes gesture = EventCodec::encode(gestureEvent(InputEventType::gesture, 0, 1));
    EXPECT_TRUE(EventCodec::isGenericGesture(gesture));
    EXPECT_TRUE(EventCodec::isTrackpadGesture(gesture));
    EXPECT_FALSE(EventCodec::isGestureBoundary(gesture));

    // Each answer needs only the bytes it reads: 5 for version and type, 15 to include the phase
    // at byte 14, 23 to include the identity ending at byte 22. The longest cut has 30 bytes, one
    // short of a whole magnitude, so that answer stays false throughout.
    for (size_t n = 0; n < 31; ++n) {
        SCOPED_TRACE(n);
        Bytes cut(gesture.begin(), gesture.begin() + static_cast<long>(n));
        EXPECT_EQ(EventCodec::isGesture(cut), n >= 5);
        // A generic gesture has the phase none, which is still a value. An empty optional means
        // that the phase could not be read.
        EXPECT_EQ(EventCodec::gesturePhase(cut).has_value(), n >= 15);
        EXPECT_EQ(EventCodec::gestureIdentity(cut).has_value(), n >= 23);
        EXPECT_FALSE(EventCodec::gestureCarriesMagnitude(cut));
        Bytes stamped = cut;
        EventCodec::stampGesture(stamped, 1, 1);
        // The stamp 1, 1 differs from the initial 0, 0, so equality shows that nothing was
        // written.
        EXPECT_EQ(stamped == cut, n < 23);
    }

    Bytes phaseFive = gesture;
    phaseFive[14] = 5;
    EXPECT_FALSE(EventCodec::gesturePhase(phaseFive).has_value());
    Bytes otherVersion = gesture;
    otherVersion[0] = 5;
    EXPECT_FALSE(EventCodec::isGesture(otherVersion));
    EXPECT_FALSE(EventCodec::gestureIdentity(otherVersion).has_value());

    // Type 32 counts as a trackpad gesture but not as one that isGesture accepts, so the two
    // predicates are not interchangeable.
    const Bytes smart = {6, 0, 0, 0, 32};
    EXPECT_TRUE(EventCodec::isTrackpadGesture(smart));
    EXPECT_FALSE(EventCodec::isGesture(smart));
}

TEST(EventCodec, CompactMotionRewritesClampAndRefuseOtherEvents) {
    const Bytes moved = EventCodec::encode(motionEvent(InputEventType::mouseMoved, 3, -2));
    const Bytes dragged = EventCodec::encode(motionEvent(InputEventType::leftMouseDragged, 1, 1));
    const Bytes key = {6, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};
    EXPECT_EQ(EventCodec::compactMotionDeltas(moved), (EventCodec::CompactMotionDeltas{3, -2}));

    // Both deltas lie outside the 32-bit range and are clamped to its ends. Cutting them to 32
    // bits would flip their signs: 3,000,000,000 would come back as -1,294,967,296.
    auto rebuilt = EventCodec::withCompactMotionDeltas(moved, 3'000'000'000ll, -3'000'000'000ll);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(EventCodec::compactMotionDeltas(*rebuilt),
              (EventCodec::CompactMotionDeltas{2'147'483'647, -2'147'483'647 - 1}));
    // Version, type, flags and form must stay as they were; only the eight delta bytes change.
    EXPECT_EQ(Bytes(rebuilt->begin(), rebuilt->begin() + 14), Bytes(moved.begin(), moved.begin() + 14));
    EXPECT_EQ(EventCodec::compactMotionDeltas(*EventCodec::withCompactMotionDeltas(moved, -3, 4)),
              (EventCodec::CompactMotionDeltas{-3, 4}));
    const Bytes cut(moved.begin(), moved.begin() + 21);
    EXPECT_FALSE(EventCodec::withCompactMotionDeltas(cut, 1, 1));
    EXPECT_FALSE(EventCodec::compactMotionDeltas(cut));
    EXPECT_FALSE(EventCodec::withCompactMotionDeltas(key, 1, 1));

    EXPECT_FALSE(EventCodec::compactMotionAsMove(key));
    EXPECT_EQ(EventCodec::eventType(*EventCodec::compactMotionAsMove(dragged)), 5u);
    // The two conversions are not symmetric: a drag can become a move, but a left drag is refused
    // here instead of being returned as it is.
    EXPECT_FALSE(EventCodec::compactMotionAsLeftDrag(dragged));
    EXPECT_FALSE(EventCodec::compactMotionAsLeftDrag(key));
    auto asDrag = EventCodec::compactMotionAsLeftDrag(moved);
    ASSERT_TRUE(asDrag);
    EXPECT_EQ(EventCodec::eventType(*asDrag), 6u);
    EXPECT_EQ(EventCodec::compactMotionDeltas(*asDrag), (EventCodec::CompactMotionDeltas{3, -2}));
}

TEST(EventCodec, MustDeliverClasses) {
    for (uint32_t type : {5u, 6u, 7u, 18u, 22u, 23u, 24u, 27u, 29u, 30u, 31u}) {
        SCOPED_TRACE(type);
        EXPECT_FALSE(EventCodec::isMustDeliver(type));
        // Type 22 is the scroll wheel. Its number alone says not must-deliver, but the overload
        // taking an event also looks at the phases, which the table below covers.
        if (type != 22) {
            EXPECT_FALSE(EventCodec::isMustDeliver(InputEvent(static_cast<InputEventType>(type))));
        }
    }
    // Unknown types such as 40 and 0xFFFFFFFF are must-deliver, so a new type is delivered unless
    // it is explicitly exempted.
    for (uint32_t type : {0u, 1u, 2u, 10u, 11u, 12u, 14u, 25u, 32u, 40u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(EventCodec::isMustDeliver(type));
        EXPECT_TRUE(EventCodec::isMustDeliver(InputEvent(static_cast<InputEventType>(type))));
    }
    struct ScrollCase {
        int64_t phase;
        int64_t momentum;
        bool mustDeliver;
    };
    // Either field is enough: scroll phase 1, 4 or 8, or momentum phase 3. The row 2, 3 passes
    // through momentum alone, while 2, 1 has neither.
    const ScrollCase scrolls[] = {{1, 0, true}, {4, 0, true},  {8, 0, true},  {2, 1, false},
                                  {0, 3, true}, {2, 3, true}, {0, 0, false}, {0, 2, false}};
    for (const auto& c : scrolls) {
        // Joins both phases into one number for the trace, so the row 2, 3 shows as 23.
        SCOPED_TRACE(c.phase * 10 + c.momentum);
        InputEvent scroll(InputEventType::scrollWheel);
        scroll.setIntegerField(InputEventField::scrollWheelScrollPhase, c.phase);
        scroll.setIntegerField(InputEventField::scrollWheelMomentumPhase, c.momentum);
        EXPECT_EQ(EventCodec::isMustDeliver(scroll), c.mustDeliver);
    }
}

// EventCodecError is the only exception tolerated, and only from decode and eventType; any other
// exception or a crash fails the test. The fixed seed makes a failure repeatable with the same
// build.
TEST(EventCodecFuzz, DecodersSurviveRandomMutations) {
    std::mt19937 rng(7);
    InputEvent key(InputEventType::keyDown);
    key.setIntegerField(InputEventField::keyboardKeycode, 4);
    const std::vector<Bytes> seeds = {
        EventCodec::encode(motionEvent(InputEventType::mouseMoved, 3, -2)),
        EventCodec::encode(gestureEvent(InputEventType::magnify, 1, 0.25)),
        EventCodec::encode(key),
    };
    int decoded = 0;
    for (int iteration = 0; iteration < 6000; ++iteration) {
        // Works on a copy, so edits do not pile up across iterations. Taking turns gives each of
        // the three forms 2000 of the 6000 rounds.
        Bytes b = seeds[static_cast<size_t>(iteration) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        // Resizing can leave no bytes at all. The loop must then stop, because the next edit could
        // compute a remainder by a size of zero.
        for (int k = 0; k < edits && !b.empty(); ++k) {
            switch (rng() % 4) {
                case 0:
                    b[rng() % b.size()] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    b.resize(rng() % (b.size() + 1));
                    break;
                case 2:
                    b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), static_cast<uint8_t>(rng()));
                    break;
                default:
                    b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    break;
            }
        }
        try {
            (void)EventCodec::decode(b);
            ++decoded;
        } catch (const EventCodecError&) {
        }
        // Has its own try block so that it also runs on bytes that decode has just refused.
        try {
            (void)EventCodec::eventType(b);
        } catch (const EventCodecError&) {
        }
        (void)EventCodec::isCompactMotion(b);
        (void)EventCodec::isGesture(b);
        (void)EventCodec::gesturePhase(b);
        (void)EventCodec::isGestureBoundary(b);
        (void)EventCodec::gestureIdentity(b);
        (void)EventCodec::gestureCarriesMagnitude(b);
        // Comes last because it writes into the bytes, and the calls before it must all see the
        // same mutated input.
        EventCodec::stampGesture(b, static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()));
    }
    // Without this check the test would also pass if every mutation were refused early and no
    // event were ever rebuilt.
    EXPECT_GT(decoded, 0);
}
