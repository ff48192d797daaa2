/*
 * Checks the binary reader and writer byte for byte, then the validation and rounding helpers.
 * Fields carry no tags or names, so a reader must ask for them in the order in which they were
 * written. Blocks of data and strings start with a four-byte length. Failed reads throw a
 * WireError, and the tests compare its contents, not just its type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

using namespace ferrovel;

TEST(BinaryWriterCodec, WritesBigEndianFixedFields) {
    BinaryWriter w;
    w.writeUInt16(0x0102);
    w.writeUInt32(1);
    w.writeInt32(-1);
    w.writeUInt64(1);
    w.writeDouble(1.0);
    w.writeData(Bytes{});
    // The fields take 2 + 4 + 4 + 8 + 8 bytes, and the last four zeros are the length of the empty
    // block, 30 bytes in all. The double 1.0 has the bit pattern 0x3FF0 followed by zeros.
    const Bytes expected = {0x01, 0x02, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1,
                            0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(w.bytes(), expected);

    BinaryReader r(w.bytes());
    EXPECT_EQ(r.readUInt16(), 0x0102);
    EXPECT_EQ(r.readUInt32(), 1u);
    EXPECT_EQ(r.readInt32(), -1);
    EXPECT_EQ(r.readUInt64(), 1u);
    EXPECT_EQ(r.readDouble(), 1.0);
    EXPECT_TRUE(r.readData().empty());
    EXPECT_EQ(r.remaining(), 0);
}

TEST(BinaryWriterCodec, NaNAndNegativeZeroKeepTheirBits) {
    // A NaN with a payload, and negative zero. Both are compared as bits because NaN is unequal to
    // itself and -0.0 equals 0.0.
    const uint64_t patterns[] = {0x7FF8000000000123ull, 0x8000000000000000ull};
    for (uint64_t bits : patterns) {
        double d;
        std::memcpy(&d, &bits, 8);
        BinaryWriter w;
        w.writeDouble(d);
        BinaryReader r(w.bytes());
        const double back = r.readDouble();
        uint64_t backBits;
        std::memcpy(&backBits, &back, 8);
        EXPECT_EQ(backBits, bits);
    }
}

TEST(BinaryReaderDecoder, RefusesShortAndOversizedInput) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::function<void(BinaryReader&)> read;
        WireError expected;
    };
    // A truncated error holds the bytes needed and the bytes left; a length overflow holds the
    // declared length and the bytes left. The limit is checked before the input size: a declared
    // 17 with nothing after it reports the limit. A block read without a name is called "data".
    const Case cases[] = {
        {"u32 with 3 bytes", {1, 2, 3}, [](BinaryReader& r) { r.readUInt32(); }, WireError::truncated(4, 3)},
        {"u8 at end", {}, [](BinaryReader& r) { r.readUInt8(); }, WireError::truncated(1, 0)},
        {"block longer than input",
         {0, 0, 0, 5, 1, 2, 3},
         [](BinaryReader& r) { r.readData(); },
         WireError::lengthOverflow(5, 3)},
        {"block over named limit",
         {0, 0, 0, 17},
         [](BinaryReader& r) { r.readData(16, "sha256"); },
         WireError::invalidValue("sha256 length 17 exceeds limit 16")},
        {"block over default limit",
         {0, 0, 0, 17},
         [](BinaryReader& r) { r.readData(16); },
         WireError::invalidValue("data length 17 exceeds limit 16")},
        {"raw bytes short", {1}, [](BinaryReader& r) { r.readRawBytes(2); }, WireError::truncated(2, 1)},
        {"string not UTF-8",
         {0, 0, 0, 2, 0xC0, 0x80},
         [](BinaryReader& r) { r.readString(64, "name"); },
         WireError::invalidValue("name is not valid UTF-8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BinaryReader r(c.bytes);
        try {
            c.read(r);
            // Reached when the read returns without throwing, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const WireError& e) {
            EXPECT_EQ(e, c.expected) << e.what();
        }
    }
}

TEST(BinaryReaderDecoder, LimitIsInclusiveAndZeroRawReadSucceedsAtEnd) {
    const Bytes bytes = {0, 0, 0, 2, 7, 8};
    BinaryReader r(bytes);
    EXPECT_EQ(r.readData(2, "f"), (Bytes{7, 8}));
    EXPECT_TRUE(r.atEnd());
    // Asking for zero bytes at the end is not a truncation, unlike asking for one.
    EXPECT_TRUE(r.readRawBytes(0).empty());
}

TEST(BinaryReaderDecoder, UTF8Validation) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    // The bytes C0 AF would spell the slash, 0x2F, in two bytes where one is enough. ED A0 80 is
    // U+D800, F4 90 80 80 is U+110000, and E2 82 lacks the third byte that E2 announces.
    const Case cases[] = {
        {"ascii", "abc", true},
        {"two-byte", "\xC3\xA9", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut short", "\xE2\x82", false},
        {"lone continuation", "\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isValidUTF8(std::string_view(c.text)), c.valid);
    }
}

#include "FerrovelCore/Geometry/MachineID.h"

TEST(MachineIDDecoder, CharacterRule) {
    // An empty ID passes this check, so it cannot be used to refuse one.
    EXPECT_FALSE(machineIDHasDisallowedCharacter(""));
    EXPECT_FALSE(machineIDHasDisallowedCharacter("Mac-mini_2.local"));
    EXPECT_TRUE(machineIDHasDisallowedCharacter("a b"));
    EXPECT_TRUE(machineIDHasDisallowedCharacter("caf\xC3\xA9"));
    EXPECT_TRUE(machineIDHasDisallowedCharacter("a/b"));
}

#include <limits>

#include "FerrovelCore/Geometry/WireNumbers.h"

TEST(WireNumbersCodec, ClampInt32RoundsHalfAwayAndSaturates) {
    struct Case {
        double in;
        int32_t out;
    };
    // 2147483647.4 lies above the int32 maximum but rounds to it, and infinity stops there too.
    // NaN has no nearest integer and becomes 0.
    const Case cases[] = {{std::nan(""), 0},   {2.5, 3},          {-2.5, -3},         {2.4999, 2},
                          {1e300, INT32_MAX},  {-1e300, INT32_MIN}, {2147483647.4, INT32_MAX},
                          {-0.4, 0},           {std::numeric_limits<double>::infinity(), INT32_MAX}};
    for (const auto& c : cases) EXPECT_EQ(clampInt32(c.in), c.out) << c.in;
}
