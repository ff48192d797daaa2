/*
 * Checks the XDR encoder and decoder against byte sequences written out by hand, so a matching
 * mistake in both can't hide. The encoder tests cover layout and a size failure that is remembered
 * until the result is taken. The decoder tests cover reading in order through a cursor, what is
 * refused and where the cursor then stands, and strict UTF-8 in strings.
 */
#include <gtest/gtest.h>

#include "FerrovelDriveLegacySpike/XDR/XDRDecoder.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"

namespace ferrovel {
namespace {

using testing::words;

TEST(XDRCodec, EncoderWritesBigEndianWordsAndZeroPaddedOpaques) {
    XDREncoder e;
    // The decimal value is 0x0102030405060708, so each byte of the output shows its own position.
    e.append(uint64_t{72'623'859'790'382'856ull});
    e.append(uint32_t{0xA0B0C0D0});
    // Five bytes take a length word, the data and three zeros, 12 bytes in all; the raw byte
    // further down gets neither length nor padding.
    e.appendOpaque(Bytes{9, 8, 7, 6, 5});
    e.appendString("ab");
    e.appendRaw(Bytes{0xEE});
    EXPECT_EQ(e.encodedData(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xA0, 0xB0, 0xC0, 0xD0, 0,   0, 0, 5,   9,
                                      8, 7, 6, 5, 0, 0, 0, 0, 0,    0,    2,    'a',  'b', 0, 0, 0xEE}));
}

TEST(XDRCodec, EncoderLatchesTheFirstOversizedFieldAndKeepsLayingOut) {
    XDREncoder e;
    e.appendOpaque(Bytes(XDREncoder::maximumOpaqueBytes, 1));  // exactly the limit is fine
    EXPECT_FALSE(e.failure());
    e.appendOpaque(Bytes(XDREncoder::maximumOpaqueBytes + 1, 1));
    e.append(uint32_t{7});
    // A second oversized field, with a different size, shows that the first failure is the one
    // kept.
    e.appendOpaque(Bytes(XDREncoder::maximumOpaqueBytes + 5, 1));
    ASSERT_TRUE(e.failure());
    EXPECT_EQ(*e.failure(), XDREncoder::Failure(16'777'217, 16'777'216));
    // The refused fields were written as zero lengths; the word after the first one follows it.
    const size_t first = 4 + XDREncoder::maximumOpaqueBytes;
    EXPECT_EQ(e.size(), first + 4 + 4 + 4);
    EXPECT_EQ(Bytes(e.data().begin() + first, e.data().end()), words({0, 7, 0}));
    // The failure surfaces as an exception only here; size and data above still work after it.
    EXPECT_THROWN(e.encodedData(), XDREncoder::Failure,
                  [](const XDREncoder::Failure& f) { EXPECT_EQ(f.byteCount(), 16'777'217); });
}

TEST(XDRCodec, DecoderReadsWordsOpaquesStringsAndTheRemainderAsAView) {
    const Bytes record =
        testing::concat({words({7}), words({0, 9}), words({5}), Bytes{1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF},
                         words({2}), Bytes{'h', 'i', 0, 0}, Bytes{0xAB, 0xCD}});
    XDRDecoder d(record);
    EXPECT_EQ(d.uint32(), 7u);
    EXPECT_EQ(d.uint64(), 9u);
    // The argument is the largest length accepted, not the length to read: that comes from the
    // record, and a length equal to the limit passes.
    const ByteView opaque = d.opaque(5);  // non-zero padding is accepted
    EXPECT_EQ(Bytes(opaque.begin(), opaque.end()), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(d.string(2), "hi");
    EXPECT_EQ(d.remainingByteCount(), 2);
    const ByteView rest = d.remainder();
    EXPECT_EQ(rest.data(), record.data() + record.size() - 2);  // not copied
    EXPECT_TRUE(d.isAtEnd());
    // Taking the remainder moves the cursor to the end, so a second call gives an empty view
    // instead of throwing.
    EXPECT_TRUE(d.remainder().empty());
}

TEST(XDRCodec, DecoderRefusesShortAndOverlongFields) {
    struct Case {
        const char* what;
        Bytes record;
        int64_t maximum;
        XDRError expected;
        // 4 when the length word was read and the field then refused, 0 when even that word was
        // missing.
        int64_t cursorAfter;
    };
    // Truncation errors give the bytes needed, then those present. A length of 5 with its padding
    // missing needs 8 and has 5, while the huge length is reported as declared, not rounded up. A
    // limit of -1 refuses even length 0.
    const Case cases[] = {
        {"empty record", {}, 8, XDRError::truncated(4, 0), 0},
        {"length over the limit even with the data present", testing::concat({words({256}), Bytes(256, 0)}),
         255, XDRError::lengthExceedsMaximum(256, 255), 4},
        {"negative limit", words({0}), -1, XDRError::lengthExceedsMaximum(0, -1), 4},
        {"data short", testing::concat({words({8}), Bytes(5, 0)}), 16, XDRError::truncated(8, 5), 4},
        {"data present, padding missing", testing::concat({words({5}), Bytes(5, 0)}), 16,
         XDRError::truncated(8, 5), 4},
        {"huge declared length", words({0xFFFF'FFFF}), 0x7FFF'FFFF'FFFF, XDRError::truncated(0xFFFF'FFFF, 0),
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XDRDecoder d(c.record);
        EXPECT_THROWN(d.opaque(c.maximum), XDRError, [&](const XDRError& e) { EXPECT_EQ(e, c.expected); });
        EXPECT_EQ(d.cursor(), c.cursorAfter);
    }
    const Bytes three = {1, 2, 3};
    XDRDecoder d(three);
    EXPECT_THROWN(d.uint64(), XDRError, [](const XDRError& e) { EXPECT_EQ(e, XDRError::truncated(8, 3)); });
    EXPECT_EQ(d.cursor(), 0);  // a failed word read leaves the cursor
}

TEST(XDRCodec, StringsMustBeStrictUTF8) {
    struct Case {
        const char* what;
        Bytes text;
        bool valid;
    };
    // The valid and refused cases meet at the edges: F4 8F BF BF is U+10FFFF and F4 90 80 80 is
    // one past it, while ED A0 80 would be the surrogate U+D800.
    const Case cases[] = {
        {"ascii with NUL", {'a', 0, 'b'}, true},
        {"two-byte", {0xC3, 0xA9}, true},
        {"largest scalar", {0xF4, 0x8F, 0xBF, 0xBF}, true},
        {"encoded surrogate", {0xED, 0xA0, 0x80}, false},
        {"overlong NUL", {0xC0, 0x80}, false},
        {"overlong three-byte", {0xE0, 0x80, 0x80}, false},
        {"overlong four-byte", {0xF0, 0x80, 0x80, 0x80}, false},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false},
        {"stray trailing byte", {'a', 0x80}, false},
        {"ends inside a sequence", {'a', 0xE2, 0x82}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes record = testing::xdrOpaque(c.text);
        XDRDecoder d(record);
        if (c.valid) {
            // Built from iterators so that the NUL inside the first text is compared too; the
            // limit of 64 is above every text here, so only the encoding decides.
            EXPECT_EQ(d.string(64), std::string(c.text.begin(), c.text.end()));
        } else {
            EXPECT_THROWN(d.string(64), XDRError,
                          [](const XDRError& e) { EXPECT_EQ(e, XDRError::invalidUTF8()); });
        }
    }
}

}  // namespace
}  // namespace ferrovel
