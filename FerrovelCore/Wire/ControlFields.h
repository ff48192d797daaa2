#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Codec/WireError.h"

// The field rules every control payload shares: bounded strings, the two kinds of Boolean, counted
// lists and the trailing-byte check. Payload codecs use these so that every kind speaks the same
// error texts.
namespace ferrovel::controlfields {

// The longest machine ID any control payload carries, in bytes.
inline constexpr uint64_t machineIDLimit = 128;

// A UTF-8 string of at most maxLength bytes. Bad UTF-8 is refused with badUTF8Text, or with
// "<field>: invalid utf8" when the kind gives no text of its own. Never repaired.
inline std::string readBoundedString(BinaryReader& reader, uint64_t maxLength, std::string_view field,
                                     std::string_view badUTF8Text = {}) {
    const ByteView view = reader.readDataView(maxLength, field);
    if (!isValidUTF8(view)) {
        throw WireError::invalidValue(badUTF8Text.empty() ? std::string(field) + ": invalid utf8"
                                                          : std::string(badUTF8Text));
    }
    return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

// One byte; 0 is false, anything else true.
inline bool readLenientBool(BinaryReader& reader) {
    return reader.readUInt8() != 0;
}

// One byte; only 0 and 1 are accepted.
inline bool readStrictBool(BinaryReader& reader, std::string_view field) {
    const uint8_t byte = reader.readUInt8();
    if (byte > 1) {
        throw WireError::invalidValue(std::string(field) + " non-canonical bool byte " +
                                      std::to_string(byte));
    }
    return byte == 1;
}

inline void writeBool(BinaryWriter& writer, bool value) {
    writer.writeUInt8(value ? 1 : 0);
}

// A 16-bit list count, refused above maximum before any element is read.
inline uint16_t readCount16(BinaryReader& reader, uint32_t maximum, std::string_view countText) {
    const uint16_t count = reader.readUInt16();
    if (count > maximum)
        throw WireError::invalidValue(std::string(countText) + std::to_string(count));
    return count;
}

// Writes a 16-bit list count; a list the field cannot hold is refused rather than written wrongly.
inline void writeCount16(BinaryWriter& writer, size_t count, std::string_view countText) {
    if (count > std::numeric_limits<uint16_t>::max()) {
        throw WireError::invalidValue(std::string(countText) + std::to_string(count));
    }
    writer.writeUInt16(static_cast<uint16_t>(count));
}

// Reads `count` elements with `decodeOne`; space is reserved only for what the input can hold, so a
// hostile count never sizes an allocation.
template <typename Element, typename DecodeOne>
std::vector<Element> readElements(BinaryReader& reader, size_t count, size_t minimumElementBytes,
                                  DecodeOne decodeOne) {
    std::vector<Element> elements;
    elements.reserve(std::min(count, static_cast<size_t>(reader.remaining()) / minimumElementBytes));
    for (size_t i = 0; i < count; ++i)
        elements.push_back(decodeOne(reader));
    return elements;
}

// A 16-bit count, then each element's own encoding.
template <typename Element>
void writeElements(BinaryWriter& writer, const std::vector<Element>& elements, std::string_view countText) {
    writeCount16(writer, elements.size(), countText);
    for (const Element& element : elements)
        element.encode(writer);
}

// The check of the kinds that refuse bytes after their last field: "<text><remaining>".
inline void requireNoTrailing(const BinaryReader& reader, std::string_view trailingText) {
    if (!reader.atEnd()) {
        throw WireError::invalidValue(std::string(trailingText) + std::to_string(reader.remaining()));
    }
}

inline ByteView asBytes(std::string_view text) {
    return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace ferrovel::controlfields
