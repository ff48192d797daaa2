/*
 * Strict conversions between UTF-8 and UTF-16, and between bytes and hex or base64 text. UTF-8
 * checking and UTF-8 to UTF-16 share nextScalar, so both accept exactly the same input. The
 * fallible conversions return none at the first malformed unit instead of substituting a
 * replacement, and no function keeps state between calls.
 */
#include "platform/Foundation/TextEncoding.h"

namespace ferrovel::platform {

namespace {

// A character's position is its 6-bit value; base64Digit is the inverse and has to agree with this
// order.
constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Reads one scalar of well-formed UTF-8 at `i`, advancing it; -1 when malformed.
int32_t nextScalar(std::span<const uint8_t> s, size_t& i) {
    // The caller makes sure that `i` is inside the span.
    const uint8_t c = s[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t length;
    uint32_t scalar;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, and F5 upwards
    // because they would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        scalar = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        scalar = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        scalar = c & 0x07;
    } else {
        return -1;
    }
    if (s.size() - i < length) return -1;
    for (size_t k = 1; k < length; ++k) {
        const uint8_t d = s[i + k];
        if ((d & 0xC0) != 0x80) return -1;
        // Each continuation byte adds six bits: E2 82 AC goes 2, 0x82, 0x20AC, the euro sign.
        scalar = scalar << 6 | (d & 0x3F);
    }
    // Refuses overlong forms such as E0 80 80, and surrogates such as ED A0 80 (U+D800). Two-byte
    // forms need no lower limit, since C2 already starts at 0x80.
    if ((length == 3 && scalar < 0x800) || (length == 4 && (scalar < 0x10000 || scalar > 0x10FFFF)) ||
        (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return -1;
    }
    // Moves only on success, so after a failure `i` still marks the malformed sequence.
    i += length;
    return static_cast<int32_t>(scalar);
}

}  // namespace

bool isValidUTF8(std::span<const uint8_t> bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        // Most text is ASCII: skip it eight bytes at a time.
        while (n - i >= 8) {
            uint64_t word = 0;
            for (size_t k = 0; k < 8; ++k) word |= uint64_t{bytes[i + k]} << (8 * k);
            // The mask picks the top bit of each of the eight bytes; one set bit means a non-ASCII
            // byte, left to nextScalar.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        // The skipping can end exactly at the end of the input, where nextScalar would have no
        // byte to read.
        if (i >= n) break;
        if (nextScalar(bytes, i) < 0) return false;
    }
    return true;
}

std::optional<std::u16string> utf16FromUTF8(std::string_view text) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::u16string out;
    // Enough for any input: no UTF-8 byte yields more than one unit, as even four bytes become
    // two.
    out.reserve(text.size());
    size_t i = 0;
    while (i < bytes.size()) {
        int32_t scalar = nextScalar(bytes, i);
        if (scalar < 0) return std::nullopt;
        if (scalar >= 0x10000) {
            // U+1F600 leaves 0xF600 here; its upper ten bits give D83D and its lower ten DE00.
            const auto v = static_cast<uint32_t>(scalar - 0x10000);
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(scalar));
        }
    }
    return out;
}

std::optional<std::string> utf8FromUTF16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t scalar = units[i];
        if (scalar >= 0xD800 && scalar <= 0xDBFF) {
            // A high surrogate counts only together with a low one right after it; at the end of
            // the text or before another unit it is malformed.
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            // Steps over the low surrogate just used, which would otherwise be refused as a lone
            // one in the next round.
            ++i;
        } else if (scalar >= 0xDC00 && scalar <= 0xDFFF) {
            return std::nullopt;
        }
        if (scalar < 0x80) {
            out.push_back(static_cast<char>(scalar));
        } else if (scalar < 0x800) {
            out.push_back(static_cast<char>(0xC0 | scalar >> 6));
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        } else if (scalar < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | scalar >> 12));
            out.push_back(static_cast<char>(0x80 | (scalar >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | scalar >> 18));
            out.push_back(static_cast<char>(0x80 | (scalar >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (scalar >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        }
    }
    return out;
}

std::string lowercaseHex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        // High half first, so 0x0A becomes "0a".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

std::string base64Encode(std::span<const uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t n = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        out.push_back(base64Alphabet[n >> 18 & 63]);
        out.push_back(base64Alphabet[n >> 12 & 63]);
        out.push_back(base64Alphabet[n >> 6 & 63]);
        out.push_back(base64Alphabet[n & 63]);
    }
    const size_t rest = data.size() - i;
    if (rest == 1) {
        // The missing bytes count as zero bits: the single byte 4D gives digits 19 and 16, so
        // "TQ==".
        const uint32_t n = uint32_t{data[i]} << 16;
        out.push_back(base64Alphabet[n >> 18 & 63]);
        out.push_back(base64Alphabet[n >> 12 & 63]);
        out += "==";
    } else if (rest == 2) {
        const uint32_t n = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
        out.push_back(base64Alphabet[n >> 18 & 63]);
        out.push_back(base64Alphabet[n >> 12 & 63]);
        out.push_back(base64Alphabet[n >> 6 & 63]);
        out.push_back('=');
    }
    return out;
}

// Strict: canonical padding, no white space, unused bits zero; so every byte string has exactly one
// text form.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    // Empty text passes and decodes to an empty vector, not to none.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int digits[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + static_cast<size_t>(j)];
            // Padding is accepted only in the last two places of the last group; elsewhere "="
            // reaches base64Digit and is refused.
            if (c == '=' && last && j >= 2) {
                digits[j] = 0;
                ++padding;
                continue;
            }
            // A digit after padding, as in "TQ=A", is malformed.
            if (padding > 0) return std::nullopt;
            digits[j] = base64Digit(c);
            if (digits[j] < 0) return std::nullopt;
        }
        const uint32_t n = static_cast<uint32_t>(digits[0] << 18 | digits[1] << 12 | digits[2] << 6 | digits[3]);
        // The bits below the decoded bytes must be zero. "TR==" gives 0x4D1000, whose low 16 bits
        // are not zero, so only "TQ==" stands for 4D.
        if ((padding == 1 && (n & 0xff) != 0) || (padding == 2 && (n & 0xffff) != 0)) return std::nullopt;
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

}  // namespace ferrovel::platform
