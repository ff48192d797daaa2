#include "FerrovelCore/Codec/BinaryReader.h"

#include "FerrovelCore/Codec/BigEndian.h"


#include <bit>

namespace ferrovel {

void BinaryReader::need(size_t count) const {
    if (bytes_.size() - cursor_ < count) {
        throw WireError::truncated(static_cast<int64_t>(count), remaining());
    }
}

uint8_t BinaryReader::readUInt8() {
    need(1);
    return bytes_[cursor_++];
}

uint16_t BinaryReader::readUInt16() {
    need(2);
    const uint16_t v = loadUInt16BE(bytes_.data() + cursor_);
    cursor_ += 2;
    return v;
}

uint32_t BinaryReader::readUInt32() {
    need(4);
    const uint32_t v = loadUInt32BE(bytes_.data() + cursor_);
    cursor_ += 4;
    return v;
}

uint64_t BinaryReader::readUInt64() {
    need(8);
    const uint64_t v = loadUInt64BE(bytes_.data() + cursor_);
    cursor_ += 8;
    return v;
}

double BinaryReader::readDouble() { return std::bit_cast<double>(readUInt64()); }

Bytes BinaryReader::readData() {
    const uint32_t n = readUInt32();
    if (static_cast<uint64_t>(remaining()) < n) throw WireError::lengthOverflow(n, remaining());
    Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(cursor_),
              bytes_.begin() + static_cast<std::ptrdiff_t>(cursor_ + n));
    cursor_ += n;
    return out;
}

ByteView BinaryReader::readDataView(uint64_t maxLength, std::string_view field) {
    const uint32_t n = readUInt32();
    if (n > maxLength) {
        throw WireError::invalidValue(std::string(field) + " length " + std::to_string(n) +
                                      " exceeds limit " + std::to_string(maxLength));
    }
    if (static_cast<uint64_t>(remaining()) < n) throw WireError::lengthOverflow(n, remaining());
    ByteView out = bytes_.subspan(cursor_, n);
    cursor_ += n;
    return out;
}

Bytes BinaryReader::readData(uint64_t maxLength, std::string_view field) {
    ByteView view = readDataView(maxLength, field);
    return Bytes(view.begin(), view.end());
}

std::string BinaryReader::readString(uint64_t maxLength, std::string_view field) {
    ByteView view = readDataView(maxLength, field);
    if (!isValidUTF8(view)) throw WireError::invalidValue(std::string(field) + " is not valid UTF-8");
    return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

ByteView BinaryReader::readRawView(size_t count) {
    need(count);
    ByteView out = bytes_.subspan(cursor_, count);
    cursor_ += count;
    return out;
}

Bytes BinaryReader::readRawBytes(size_t count) {
    ByteView view = readRawView(count);
    return Bytes(view.begin(), view.end());
}

}  // namespace ferrovel
