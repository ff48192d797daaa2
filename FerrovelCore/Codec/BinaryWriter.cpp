#include "FerrovelCore/Codec/BinaryWriter.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ferrovel {

BinaryWriter::BinaryWriter(int64_t reserving) {
    if (reserving > 0) bytes_.reserve(static_cast<size_t>(reserving));
}

void BinaryWriter::writeUInt16(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
    bytes_.push_back(static_cast<uint8_t>(value));
}

void BinaryWriter::writeUInt32(uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    bytes_.insert(bytes_.end(), b, b + 4);
}

void BinaryWriter::writeUInt64(uint64_t value) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    bytes_.insert(bytes_.end(), b, b + 8);
}

void BinaryWriter::writeDouble(double value) { writeUInt64(std::bit_cast<uint64_t>(value)); }

void BinaryWriter::writeData(ByteView data) {
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
        // A wrong length would desynchronise the peer; every caller bounds its blocks far below this.
        std::fputs("BinaryWriter: data block longer than 4 GiB\n", stderr);
        std::abort();
    }
    writeUInt32(static_cast<uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
}

void BinaryWriter::writeString(std::string_view text) {
    writeData(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void BinaryWriter::writeRawBytes(ByteView data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

}  // namespace ferrovel
