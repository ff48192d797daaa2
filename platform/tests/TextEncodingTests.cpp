/*
 * Checks the text codecs on valid and malformed input. The UTF-8, UTF-16 and base64 conversions
 * answer bad input with an empty optional and do not repair it; hex encoding accepts any bytes.
 */
#include <gtest/gtest.h>

#include "platform/Foundation/TextEncoding.h"

namespace ferrovel::platform {
namespace {

TEST(TextEncodingCodec, ValidatesUTF8AndConvertsToUTF16AndBack) {
    struct Case { const char* what; std::string text; bool valid; };
    // Decoded leniently, the overlong pair would give "." (0x2E), the surrogate U+D800 and the
    // next case U+110000. Eight letters before a cut-off sequence catch a check that skips ASCII a
    // word at a time and misses the tail.
    const Case cases[] = {
        {"ascii longer than a word", "abcdefghijklmnop", true},
        {"two-byte", "caf\xC3\xA9", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"overlong dot", "\xC0\xAE", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"truncated after ascii run", "abcdefgh\xE2\x82", false},
        {"stray continuation", "abc\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isValidUTF8(c.text), c.valid);
        auto units = utf16FromUTF8(c.text);
        EXPECT_EQ(units.has_value(), c.valid);
        if (units) {
            EXPECT_EQ(utf8FromUTF16(*units), c.text);
        }
    }
    // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten,
    // 0x200, give DE00.
    EXPECT_EQ(utf16FromUTF8("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
    // Half a surrogate pair, low or high, has no UTF-8 form.
    EXPECT_EQ(utf8FromUTF16(std::u16string(1, char16_t(0xDC00))), std::nullopt);
    EXPECT_EQ(utf8FromUTF16(std::u16string(1, char16_t(0xD83D))), std::nullopt);
}

TEST(TextEncodingCodec, Base64IsStrict) {
    const std::vector<uint8_t> bytes{0xFB, 0xFF, 0x00, 0x41};
    EXPECT_EQ(base64Encode(bytes), "+/8AQQ==");
    EXPECT_EQ(base64Decode("+/8AQQ=="), bytes);
    EXPECT_EQ(base64Decode(""), std::vector<uint8_t>{});
    // "QR==" would give the same byte as "QQ==" but sets unused bits, so it is refused. The others
    // have missing, misplaced or early padding, or a space.
    for (const char* bad : {"+/8AQQ=", "+/8AQR==", "+/8A QQ=", "=AAA", "AA=A"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(base64Decode(bad), std::nullopt);
    }
}

}  // namespace
}  // namespace ferrovel::platform

TEST(TextEncodingCodec, LowercaseHexKeepsEveryByte) {
    EXPECT_EQ(ferrovel::platform::lowercaseHex(std::vector<uint8_t>{}), "");
    // Bytes below 0x10 keep their leading zero: 0x0F gives "0f".
    EXPECT_EQ(ferrovel::platform::lowercaseHex(std::vector<uint8_t>{0x00, 0x0F, 0xA5, 0xFF}), "000fa5ff");
}
