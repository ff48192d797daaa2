#include "platform/Foundation/PropertyList.h"

#include <bit>
#include <cstring>

#include "platform/Foundation/TextEncoding.h"

namespace ferrovel::platform {

namespace {

constexpr char kMagic[] = "bplist00";
constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

void putBigEndian(std::vector<uint8_t>& out, uint64_t value, size_t size) {
    for (size_t i = size; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t getBigEndian(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (uint8_t b : bytes) value = value << 8 | b;
    return value;
}

size_t sizeFor(uint64_t value) {
    if (value < (1u << 8)) return 1;
    if (value < (1u << 16)) return 2;
    if (value < (1ull << 32)) return 4;
    return 8;
}

void putInteger(std::vector<uint8_t>& out, int64_t value) {
    if (value < 0) {
        out.push_back(0x13);
        putBigEndian(out, static_cast<uint64_t>(value), 8);
        return;
    }
    const size_t size = sizeFor(static_cast<uint64_t>(value));
    out.push_back(static_cast<uint8_t>(0x10 | std::countr_zero(size)));
    putBigEndian(out, static_cast<uint64_t>(value), size);
}

void putMarkerWithCount(std::vector<uint8_t>& out, uint8_t kind, size_t count) {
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

    std::optional<std::span<const uint8_t>> take(size_t count) {
        if (count > end_ - cursor_) return std::nullopt;
        auto out = bytes_.subspan(cursor_, count);
        cursor_ += count;
        return out;
    }

    // 1, 2 and 4-byte integers are unsigned, 8-byte ones signed; 16-byte ones cannot be held here.
    std::optional<int64_t> integerBody(uint8_t info) {
        if (info > 3) return std::nullopt;
        auto body = take(size_t{1} << info);
        if (!body) return std::nullopt;
        return static_cast<int64_t>(getBigEndian(*body));
    }

    std::optional<PropertyListScalar> real(uint8_t info) {
        if (info == 2) {
            auto body = take(4);
            if (!body) return std::nullopt;
            return PropertyListScalar(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(getBigEndian(*body)))));
        }
        if (info == 3) {
            auto body = take(8);
            if (!body) return std::nullopt;
            return PropertyListScalar(std::bit_cast<double>(getBigEndian(*body)));
        }
        return std::nullopt;
    }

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
        if (!isASCII(text)) return std::nullopt;
        return PropertyListScalar(std::move(text));
    }

    std::optional<PropertyListScalar> utf16String(uint8_t info) {
        auto n = count(info);
        if (!n || *n > (end_ - cursor_) / 2) return std::nullopt;
        auto body = take(*n * 2);
        if (!body) return std::nullopt;
        std::u16string units;
        units.reserve(*n);
        for (size_t i = 0; i < *n; ++i) {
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
    std::vector<uint8_t> out(kMagic, kMagic + kHeaderSize);
    if (const bool* b = std::get_if<bool>(&value)) {
        out.push_back(*b ? 0x09 : 0x08);
    } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
        putInteger(out, *i);
    } else if (const double* d = std::get_if<double>(&value)) {
        out.push_back(0x23);
        putBigEndian(out, std::bit_cast<uint64_t>(*d), 8);
    } else {
        const std::string& text = std::get<std::string>(value);
        if (isASCII(text)) {
            putMarkerWithCount(out, 0x5, text.size());
            out.insert(out.end(), text.begin(), text.end());
        } else {
            auto units = utf16FromUTF8(text);
            if (!units) return std::nullopt;
            putMarkerWithCount(out, 0x6, units->size());
            for (char16_t u : *units) putBigEndian(out, u, 2);
        }
    }
    const uint64_t offsetTableOffset = out.size();
    const size_t offsetSize = sizeFor(offsetTableOffset);
    putBigEndian(out, kHeaderSize, offsetSize);
    out.insert(out.end(), 6, 0);  // unused bytes and the sort version
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(1);       // object reference size
    putBigEndian(out, 1, 8);  // one object
    putBigEndian(out, 0, 8);  // the top object is the first
    putBigEndian(out, offsetTableOffset, 8);
    return out;
}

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
    if (objectOffset < kHeaderSize || objectOffset >= offsetTableOffset) return std::nullopt;
    ObjectReader reader(bytes, static_cast<size_t>(offsetTableOffset));
    return reader.readObject(static_cast<size_t>(objectOffset));
}

}  // namespace ferrovel::platform
