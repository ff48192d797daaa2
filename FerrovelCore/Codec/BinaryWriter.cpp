#include "FerrovelCore/Codec/BinaryWriter.h"

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Support/FatalStop.h"

#include <bit>
#include <limits>

namespace ferrovel {

BinaryWriter::BinaryWriter(int64_t reserving) {
    if (reserving > 0) bytes_.reserve(static_cast<size_t>(reserving));
}

void BinaryWriter::writeUInt16(uint16_t value) { appendBigEndian(bytes_, value); }

void BinaryWriter::writeUInt32(uint32_t value) { appendBigEndian(bytes_, value); }

void BinaryWriter::writeUInt64(uint64_t value) { appendBigEndian(bytes_, value); }

void BinaryWriter::writeDouble(double value) { writeUInt64(std::bit_cast<uint64_t>(value)); }

void BinaryWriter::writeData(ByteView data) {
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
        // A wrong length would desynchronise the peer; every caller bounds its blocks far below this.
        fatalStop("BinaryWriter: data block longer than 4 GiB");
    }
    writeUInt32(static_cast<uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
}

void BinaryWriter::writeString(std::string_view text) {
    writeData(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void BinaryWriter::writeRawBytes(ByteView data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

}  // namespace ferrovel
