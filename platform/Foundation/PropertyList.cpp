/*
 * Converts between property list bytes and plain values: one scalar to and from the binary form,
 * and an array of strings out of the binary or XML form. The encoder writes front to back, so the
 * offset table and trailer can record positions already reached. Decoding runs the other way: the
 * trailer at the end is checked first, it locates the offset table, the table locates an object,
 * and ObjectReader parses that object within the area before the table. XML text goes to
 * XMLStringsReader, a single forward pass whose result is checked as UTF-8 afterwards. A failure
 * at any step yields none, with no partial result.
 */
#include "platform/Foundation/PropertyList.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "platform/Foundation/TextEncoding.h"

namespace ferrovel::platform {

namespace {

// The array also holds a terminating NUL, so copies and comparisons use kHeaderSize rather than
// sizeof.
constexpr char kMagic[] = "bplist00";
constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

// Writes the lowest `size` bytes, most significant first: 300 in two bytes gives 01 2C. Higher
// bits are dropped, so the caller picks a size that fits, at most 8.
void putBigEndian(std::vector<uint8_t>& out, uint64_t value, size_t size) {
    for (size_t i = size; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Accepts up to 8 bytes; with more, the first ones would be shifted out of the result.
uint64_t getBigEndian(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (uint8_t b : bytes) value = value << 8 | b;
    return value;
}

// The smallest width among 1, 2, 4 and 8 that holds the value; 255 takes one byte and 256 takes
// two.
size_t sizeFor(uint64_t value) {
    if (value < (1u << 8)) return 1;
    if (value < (1u << 16)) return 2;
    if (value < (1ull << 32)) return 4;
    return 8;
}

void putInteger(std::vector<uint8_t>& out, int64_t value) {
    // The reader zero-extends the shorter widths, so a negative number needs all 8 bytes to keep
    // its sign: -1 becomes 13 followed by eight FF bytes.
    if (value < 0) {
        out.push_back(0x13);
        putBigEndian(out, static_cast<uint64_t>(value), 8);
        return;
    }
    const size_t size = sizeFor(static_cast<uint64_t>(value));
    // The low four bits hold the base-2 logarithm of the width. For 300 the size is 2, so the
    // marker is 11 and the object is 11 01 2C.
    out.push_back(static_cast<uint8_t>(0x10 | std::countr_zero(size)));
    putBigEndian(out, static_cast<uint64_t>(value), size);
}

void putMarkerWithCount(std::vector<uint8_t>& out, uint8_t kind, size_t count) {
    // Low bits 0 to 14 are the count itself, while 15 announces that an integer object with the
    // count follows. A 5-character ASCII string starts with 55, a 20-character one with 5F 10 14.
    if (count < 15) {
        out.push_back(static_cast<uint8_t>(kind << 4 | count));
        return;
    }
    out.push_back(static_cast<uint8_t>(kind << 4 | 0x0F));
    putInteger(out, static_cast<int64_t>(count));
}

bool isASCII(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// A reader over the object area [begin, end) of the list.
class ObjectReader {
public:
    ObjectReader(std::span<const uint8_t> bytes, size_t end) : bytes_(bytes), end_(end) {}

    // The references of the array at offset, each referenceSize bytes; none when it is no array.
    std::optional<std::vector<uint64_t>> readArray(size_t offset, uint8_t referenceSize) {
        cursor_ = offset;
        auto marker = byte();
        if (!marker || (*marker >> 4) != 0xA) return std::nullopt;
        auto n = count(*marker & 0x0F);
        // Dividing avoids the overflow that count times size could have. It also rejects a count
        // the remaining bytes cannot back before memory is reserved for it, and it is why take can
        // be dereferenced unchecked in the loop.
        if (!n || *n > (end_ - cursor_) / referenceSize) return std::nullopt;
        std::vector<uint64_t> references;
        references.reserve(*n);
        for (size_t i = 0; i < *n; ++i) references.push_back(getBigEndian(*take(referenceSize)));
        return references;
    }

    // Splits the marker into the kind (high four bits) and the kind's detail (low four). Arrays
    // end in the default case, so nothing here recurses and a list that refers to itself cannot
    // loop.
    std::optional<PropertyListScalar> readObject(size_t offset) {
        cursor_ = offset;
        auto marker = byte();
        if (!marker) return std::nullopt;
        const uint8_t kind = *marker >> 4;
        const uint8_t info = *marker & 0x0F;
        switch (kind) {
            case 0x0:
                if (info == 0x8) return PropertyListScalar(false);
                if (info == 0x9) return PropertyListScalar(true);
                return std::nullopt;
            case 0x1: {
                auto value = integerBody(info);
                if (!value) return std::nullopt;
                return PropertyListScalar(*value);
            }
            case 0x2: return real(info);
            case 0x5: return asciiString(info);
            case 0x6: return utf16String(info);
            default: return std::nullopt;
        }
    }

private:
    std::optional<uint8_t> byte() {
        if (cursor_ >= end_) return std::nullopt;
        return bytes_[cursor_++];
    }

    // Hands out a view into the caller's bytes, not a copy, and leaves the cursor where it was
    // when too few remain.
    std::optional<std::span<const uint8_t>> take(size_t count) {
        if (count > end_ - cursor_) return std::nullopt;
        auto out = bytes_.subspan(cursor_, count);
        cursor_ += count;
        return out;
    }

    // 1, 2 and 4-byte integers are unsigned, 8-byte ones signed; 16-byte ones cannot be held here.
    std::optional<int64_t> integerBody(uint8_t info) {
        // The width is 1 << info, so info 3 is the widest accepted, at 8 bytes.
        if (info > 3) return std::nullopt;
        auto body = take(size_t{1} << info);
        if (!body) return std::nullopt;
        // Only an 8-byte body can reach the sign bit: 10 FF reads as 255, eight FF bytes as -1.
        return static_cast<int64_t>(getBigEndian(*body));
    }

    std::optional<PropertyListScalar> real(uint8_t info) {
        if (info == 2) {
            auto body = take(4);
            if (!body) return std::nullopt;
            // The bits are read as a 4-byte float and then widened, which is exact. Converting the
            // integer's value instead would give an unrelated number.
            return PropertyListScalar(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(getBigEndian(*body)))));
        }
        if (info == 3) {
            auto body = take(8);
            if (!body) return std::nullopt;
            return PropertyListScalar(std::bit_cast<double>(getBigEndian(*body)));
        }
        return std::nullopt;
    }

    // Undoes putMarkerWithCount. In the long form the cursor moves past the count object, so
    // afterwards it stands on the first content byte either way.
    std::optional<size_t> count(uint8_t info) {
        if (info != 0x0F) return info;
        auto marker = byte();
        if (!marker || (*marker >> 4) != 0x1) return std::nullopt;
        auto value = integerBody(*marker & 0x0F);
        if (!value || *value < 0) return std::nullopt;
        return static_cast<size_t>(*value);
    }

    std::optional<PropertyListScalar> asciiString(uint8_t info) {
        auto n = count(info);
        if (!n) return std::nullopt;
        auto body = take(*n);
        if (!body) return std::nullopt;
        std::string text(reinterpret_cast<const char*>(body->data()), body->size());
        // A byte of 0x80 or above would enter the result as it stands and could break the rule
        // that strings are UTF-8.
        if (!isASCII(text)) return std::nullopt;
        return PropertyListScalar(std::move(text));
    }

    std::optional<PropertyListScalar> utf16String(uint8_t info) {
        auto n = count(info);
        // The count is in 16-bit units, not bytes. Comparing against half the remaining space
        // keeps the doubling below from overflowing.
        if (!n || *n > (end_ - cursor_) / 2) return std::nullopt;
        auto body = take(*n * 2);
        if (!body) return std::nullopt;
        std::u16string units;
        units.reserve(*n);
        for (size_t i = 0; i < *n; ++i) {
            // Joined byte by byte, high byte first, so the result does not depend on the machine's
            // byte order.
            units.push_back(static_cast<char16_t>((*body)[2 * i] << 8 | (*body)[2 * i + 1]));
        }
        auto text = utf8FromUTF16(units);
        if (!text) return std::nullopt;
        return PropertyListScalar(std::move(*text));
    }

    std::span<const uint8_t> bytes_;
    size_t end_;
    size_t cursor_ = 0;
};

}  // namespace

std::optional<std::vector<uint8_t>> encodeBinaryPropertyList(const PropertyListScalar& value) {
    // The object that follows starts at offset 8, the value the offset table entry later records.
    std::vector<uint8_t> out(kMagic, kMagic + kHeaderSize);
    if (const bool* b = std::get_if<bool>(&value)) {
        out.push_back(*b ? 0x09 : 0x08);
    } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
        putInteger(out, *i);
    } else if (const double* d = std::get_if<double>(&value)) {
        out.push_back(0x23);
        // Writes the bit pattern of the double, so every value, NaN and negative zero included,
        // keeps its exact bits.
        putBigEndian(out, std::bit_cast<uint64_t>(*d), 8);
    } else {
        const std::string& text = std::get<std::string>(value);
        // An empty string counts as ASCII and becomes the single byte 50.
        if (isASCII(text)) {
            putMarkerWithCount(out, 0x5, text.size());
            out.insert(out.end(), text.begin(), text.end());
        } else {
            auto units = utf16FromUTF8(text);
            if (!units) return std::nullopt;
            // The count is in UTF-16 units: "é" is two UTF-8 bytes but one unit, giving 61 00 E9,
            // and a character beyond U+FFFF counts as two.
            putMarkerWithCount(out, 0x6, units->size());
            for (char16_t u : *units) putBigEndian(out, u, 2);
        }
    }
    // Must be taken before the table entry is appended, since the trailer stores where the table
    // begins. For a boolean it is 9: 8 header bytes and one marker.
    const uint64_t offsetTableOffset = out.size();
    // The entry is as wide as the table's own offset needs. That offset exceeds every object
    // offset, so the width is sufficient for the entry.
    const size_t offsetSize = sizeFor(offsetTableOffset);
    putBigEndian(out, kHeaderSize, offsetSize);
    // The trailer begins here and must come to kTrailerSize: 6 zero bytes, 2 size bytes and three
    // 8-byte numbers make 32. Readers find the fields by their distance from the end.
    out.insert(out.end(), 6, 0);  // unused bytes and the sort version
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(1);       // object reference size
    putBigEndian(out, 1, 8);  // one object
    putBigEndian(out, 0, 8);  // the top object is the first
    putBigEndian(out, offsetTableOffset, 8);
    return out;
}

namespace {

// The parts of a binary list's trailer, checked against the list's size.
struct BinaryLayout {
    // Width in bytes of one offset table entry.
    uint8_t offsetSize = 0;
    // Width in bytes of one array element. An element is an object number to look up in the offset
    // table, not a position.
    uint8_t referenceSize = 0;
    uint64_t objectCount = 0;
    // Number of the object to start from, below objectCount.
    uint64_t topObject = 0;
    // Where the table begins, and so also where the object area ends.
    uint64_t offsetTableOffset = 0;
};

std::optional<BinaryLayout> binaryLayout(std::span<const uint8_t> bytes) {
    // The smallest list has the header, a one-byte object, a one-byte table entry and the trailer:
    // 8 + 1 + 1 + 32 = 42 bytes.
    if (bytes.size() < kHeaderSize + 1 + 1 + kTrailerSize) return std::nullopt;
    if (std::memcmp(bytes.data(), kMagic, kHeaderSize) != 0) return std::nullopt;
    const auto trailer = bytes.subspan(bytes.size() - kTrailerSize);
    BinaryLayout layout{trailer[6], trailer[7], getBigEndian(trailer.subspan(8, 8)),
                        getBigEndian(trailer.subspan(16, 8)), getBigEndian(trailer.subspan(24, 8))};
    const auto validSize = [](uint8_t s) { return s == 1 || s == 2 || s == 4 || s == 8; };
    // Besides enforcing the widths getBigEndian can hold, this rules out zero, by which the entry
    // check below and readArray would divide.
    if (!validSize(layout.offsetSize) || !validSize(layout.referenceSize)) return std::nullopt;
    const uint64_t trailerStart = bytes.size() - kTrailerSize;
    if (layout.objectCount == 0 || layout.topObject >= layout.objectCount) return std::nullopt;
    // Leaves room for at least one object byte after the header, and keeps the subtraction in the
    // next check from going below zero.
    if (layout.offsetTableOffset < kHeaderSize + 1 || layout.offsetTableOffset > trailerStart) return std::nullopt;
    // The whole table must fit before the trailer. In the 42-byte list the trailer starts at 10
    // and the table at 9, leaving room for one 1-byte entry.
    if (layout.objectCount > (trailerStart - layout.offsetTableOffset) / layout.offsetSize) return std::nullopt;
    return layout;
}

// Where object number `object` starts; none when the offset table points outside the object area.
std::optional<size_t> objectOffset(std::span<const uint8_t> bytes, const BinaryLayout& layout, uint64_t object) {
    if (object >= layout.objectCount) return std::nullopt;
    // Neither the product nor the sum can overflow, because binaryLayout has shown that
    // objectCount entries fit within the list.
    const size_t entry = static_cast<size_t>(layout.offsetTableOffset + object * layout.offsetSize);
    const uint64_t offset = getBigEndian(bytes.subspan(entry, layout.offsetSize));
    if (offset < kHeaderSize || offset >= layout.offsetTableOffset) return std::nullopt;
    return static_cast<size_t>(offset);
}

std::optional<std::vector<std::string>> binaryStrings(std::span<const uint8_t> bytes) {
    const auto layout = binaryLayout(bytes);
    if (!layout) return std::nullopt;
    const auto top = objectOffset(bytes, *layout, layout->topObject);
    if (!top) return std::nullopt;
    ObjectReader reader(bytes, static_cast<size_t>(layout->offsetTableOffset));
    // The references are copied out before any element is read, as readObject moves the same
    // cursor. An empty array gives an empty vector, which differs from none.
    const auto references = reader.readArray(*top, layout->referenceSize);
    if (!references) return std::nullopt;
    std::vector<std::string> strings;
    // Each reference is looked up on its own, so a string object shared by several elements
    // appears once for each of them, in array order.
    for (uint64_t reference : *references) {
        const auto at = objectOffset(bytes, *layout, reference);
        if (!at) return std::nullopt;
        auto value = reader.readObject(*at);
        if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
        strings.push_back(std::get<std::string>(std::move(*value)));
    }
    return strings;
}

// A small reader of the XML form: only what an array of strings needs.
class XMLStringsReader {
public:
    explicit XMLStringsReader(std::string_view text) : text_(text) {}

    std::optional<std::vector<std::string>> read() {
        skipSpace();
        if (at("<?xml")) { if (!skipPast("?>")) return std::nullopt; }
        skipSpaceAndComments();
        if (at("<!DOCTYPE")) { if (!skipPast(">")) return std::nullopt; }
        skipSpaceAndComments();
        if (!openTag("plist")) return std::nullopt;
        skipSpaceAndComments();
        std::vector<std::string> strings;
        // An empty array has no closing tag to look for, so the list stays empty and reading goes
        // on at the end of the plist.
        if (eat("<array/>")) {
        } else {
            if (!eat("<array>")) return std::nullopt;
            for (;;) {
                skipSpaceAndComments();
                if (eat("</array>")) break;
                if (eat("<string/>")) { strings.emplace_back(); continue; }
                if (!eat("<string>")) return std::nullopt;
                const size_t end = text_.find("</string>", cursor_);
                if (end == std::string_view::npos) return std::nullopt;
                // White space between the tags belongs to the string and is kept, unlike that
                // between elements.
                auto value = unescaped(text_.substr(cursor_, end - cursor_));
                if (!value) return std::nullopt;
                strings.push_back(std::move(*value));
                cursor_ = end + std::string_view("</string>").size();
            }
        }
        skipSpaceAndComments();
        if (!eat("</plist>")) return std::nullopt;
        skipSpaceAndComments();
        // Anything but space and comments after the closing tag makes the whole text malformed.
        if (cursor_ != text_.size()) return std::nullopt;
        return strings;
    }

private:
    // Near the end substr returns a shorter piece, which simply compares unequal. It throws for a
    // start beyond the text, so cursor_ must stay within the size.
    bool at(std::string_view token) const { return text_.substr(cursor_, token.size()) == token; }
    bool eat(std::string_view token) {
        if (!at(token)) return false;
        cursor_ += token.size();
        return true;
    }
    bool skipPast(std::string_view token) {
        const size_t end = text_.find(token, cursor_);
        if (end == std::string_view::npos) return false;
        cursor_ = end + token.size();
        return true;
    }
    void skipSpace() {
        while (cursor_ < text_.size() && (text_[cursor_] == ' ' || text_[cursor_] == '\t' ||
                                          text_[cursor_] == '\n' || text_[cursor_] == '\r'))
            ++cursor_;
    }
    void skipSpaceAndComments() {
        // An unclosed comment leaves the cursor on its opening, where the caller's next token
        // fails to match.
        skipSpace();
        while (at("<!--") && skipPast("-->")) skipSpace();
    }
    // "<plist>" or "<plist" with attributes, up to its ">".
    bool openTag(std::string_view name) {
        if (!eat("<") || !eat(name)) return false;
        if (eat(">")) return true;
        // Requires a space after the name, so that a longer name such as "plists" is not taken for
        // "plist".
        if (cursor_ >= text_.size() || (text_[cursor_] != ' ' && text_[cursor_] != '\t' &&
                                        text_[cursor_] != '\n' && text_[cursor_] != '\r'))
            return false;
        // A self-closing tag has no content, so "/" just before the ">" is refused.
        return skipPast(">") && text_[cursor_ - 2] != '/';
    }
    // Expects a code that unescaped has already checked to be a Unicode scalar. For 0xE9 the
    // two-byte branch gives C3 A9.
    static void appendUTF8(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    static std::optional<std::string> unescaped(std::string_view raw) {
        std::string out;
        // One pass, continuing after each ";", so decoded text is not decoded again: "&amp;lt;"
        // becomes "&lt;" and not "<".
        for (size_t i = 0; i < raw.size();) {
            // A "<" here means a nested element, comment or CDATA section inside the string, none
            // of which is supported.
            if (raw[i] == '<') return std::nullopt;
            if (raw[i] != '&') { out += raw[i++]; continue; }
            const size_t end = raw.find(';', i);
            if (end == std::string_view::npos) return std::nullopt;
            const std::string_view name = raw.substr(i + 1, end - i - 1);
            if (name == "amp") out += '&';
            else if (name == "lt") out += '<';
            else if (name == "gt") out += '>';
            else if (name == "quot") out += '"';
            else if (name == "apos") out += '\'';
            else if (name.size() >= 2 && name[0] == '#') {
                const bool hex = name[1] == 'x';
                const std::string_view digits = name.substr(hex ? 2 : 1);
                // Eight digits at most keep the sum within 32 bits in both bases: FFFFFFFF just
                // fits.
                if (digits.empty() || digits.size() > 8) return std::nullopt;
                uint32_t code = 0;
                for (char c : digits) {
                    int digit = -1;
                    if (c >= '0' && c <= '9') digit = c - '0';
                    else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
                    else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
                    if (digit < 0) return std::nullopt;
                    code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
                }
                // Zero, surrogates and numbers above the Unicode range are not characters XML can
                // refer to, and the last two have no valid UTF-8 form.
                if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
                appendUTF8(out, code);
            } else {
                return std::nullopt;
            }
            i = end + 1;
        }
        return out;
    }

    std::string_view text_;
    size_t cursor_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> decodePropertyListStrings(std::span<const uint8_t> bytes) {
    // The first bytes alone choose the form; a binary list that turns out malformed is not tried
    // as XML. The size test comes first so that the comparison stays within the input.
    if (bytes.size() >= kHeaderSize && std::memcmp(bytes.data(), kMagic, kHeaderSize) == 0)
        return binaryStrings(bytes);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto strings = XMLStringsReader(text).read();
    if (!strings) return std::nullopt;
    // The XML reader copies bytes from 0x80 up unexamined, so they are checked here, once the
    // strings are complete.
    for (const auto& string : *strings)
        if (!isValidUTF8(string)) return std::nullopt;
    return strings;
}

// Applies the same limits as binaryLayout and objectOffset, written out in place, so a change to
// the accepted layout has to be made in both. Lists with several objects are accepted, but only
// the top one is read.
std::optional<PropertyListScalar> decodeBinaryPropertyList(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderSize + 1 + 1 + kTrailerSize) return std::nullopt;
    if (std::memcmp(bytes.data(), kMagic, kHeaderSize) != 0) return std::nullopt;
    const auto trailer = bytes.subspan(bytes.size() - kTrailerSize);
    const uint8_t offsetSize = trailer[6];
    const uint8_t referenceSize = trailer[7];
    const uint64_t objectCount = getBigEndian(trailer.subspan(8, 8));
    const uint64_t topObject = getBigEndian(trailer.subspan(16, 8));
    const uint64_t offsetTableOffset = getBigEndian(trailer.subspan(24, 8));
    const auto validSize = [](uint8_t s) { return s == 1 || s == 2 || s == 4 || s == 8; };
    if (!validSize(offsetSize) || !validSize(referenceSize)) return std::nullopt;
    const uint64_t trailerStart = bytes.size() - kTrailerSize;
    if (objectCount == 0 || topObject >= objectCount) return std::nullopt;
    if (offsetTableOffset < kHeaderSize + 1 || offsetTableOffset > trailerStart) return std::nullopt;
    if (objectCount > (trailerStart - offsetTableOffset) / offsetSize) return std::nullopt;
    const size_t entry = static_cast<size_t>(offsetTableOffset + topObject * offsetSize);
    const uint64_t objectOffset = getBigEndian(bytes.subspan(entry, offsetSize));
    // The object must start after the magic and before the table. This also meets ObjectReader's
    // need for an offset below its end.
    if (objectOffset < kHeaderSize || objectOffset >= offsetTableOffset) return std::nullopt;
    ObjectReader reader(bytes, static_cast<size_t>(offsetTableOffset));
    return reader.readObject(static_cast<size_t>(objectOffset));
}

}  // namespace ferrovel::platform
