/*
 * Makes, reads and writes 16-byte identifiers; parsing and printing take the bytes in the same
 * order, so parsed text prints back in upper case.
 */
#include "FerrovelCore/Support/UUID.h"

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {
namespace {

constexpr size_t kTextLength = 36;

bool isHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID UUID::random() {
    UUID id;
    platform::secureRandomFill(id.bytes);
    // Only the high four bits change: 0xAB becomes 0x4B, so the third text group starts with 4.
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != kTextLength) return std::nullopt;
    UUID id;
    size_t byte = 0;
    for (size_t i = 0; i < kTextLength;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]);
        // Groups have even digit counts, so a pair never straddles a hyphen position; the last
        // starts at 34, keeping i + 1 within the length checked above.
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return id;
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(kTextLength);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens land where parse expects them: before byte 4 at position 8, before byte 6 at 12
        // digits plus one hyphen, 13.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace ferrovel
