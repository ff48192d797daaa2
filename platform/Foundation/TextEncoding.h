#pragma once
// Byte-level text encodings every layer shares: UTF-8 validation, UTF-8 <-> UTF-16 and base64.
// Nothing here repairs input: malformed text or base64 answers false or none.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovel::platform {

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::span<const uint8_t> bytes);
inline bool isValidUTF8(std::string_view text) {
    return isValidUTF8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The UTF-16 code units of valid UTF-8 text; none when it is not valid.
std::optional<std::u16string> utf16FromUTF8(std::string_view text);
// The UTF-8 form of UTF-16 code units; none for an unpaired surrogate.
std::optional<std::string> utf8FromUTF16(std::u16string_view units);

// Standard base64 with padding (RFC 4648, section 4).
std::string base64Encode(std::span<const uint8_t> bytes);
// Decodes standard padded base64; none for a wrong length, a stray character, bad padding or non-zero
// trailing bits.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string lowercaseHex(std::span<const uint8_t> bytes);

}  // namespace ferrovel::platform
