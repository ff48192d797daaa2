#pragma once
// Binary property lists holding one scalar: the form in which shared settings values travel between
// Macs. Only the scalar kinds are spoken; any other object, and any non-binary form, reads as none.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ferrovel::platform {

// A boolean, an integer, a real or a string (UTF-8), as the property list holds it.
using PropertyListScalar = std::variant<bool, int64_t, double, std::string>;

// "bplist00", the object, a one-entry offset table and the 32-byte trailer. Integers take 1, 2 or 4
// bytes up to 2^32 - 1 and 8 bytes otherwise (negatives too); reals always 8 bytes; ASCII strings one
// byte per character, other strings UTF-16BE. None for a string that is not valid UTF-8.
std::optional<std::vector<uint8_t>> encodeBinaryPropertyList(const PropertyListScalar& value);

// Reads the top object of a binary property list, bounded by the bytes given. None for a malformed
// header, trailer or offset, for bad UTF-16 or non-ASCII bytes in an ASCII string, for an integer that
// does not fit in 64 signed bits, and for every object that is not a scalar.
std::optional<PropertyListScalar> decodeBinaryPropertyList(std::span<const uint8_t> bytes);
// The top object of a property list when it is an array of strings, in the binary form or the XML
// form (UTF-8, the five named entities and numeric character references). None for anything else: a
// malformed list, another top object, or an element that is not a string.
std::optional<std::vector<std::string>> decodePropertyListStrings(std::span<const uint8_t> bytes);

}  // namespace ferrovel::platform
