#pragma once
#include <cstdint>
#include <string_view>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// Append-only big-endian writer that every wire record is encoded with.
class BinaryWriter {
public:
    BinaryWriter() = default;
    explicit BinaryWriter(int64_t reserving);

    void writeUInt8(uint8_t value) { bytes_.push_back(value); }
    void writeUInt16(uint16_t value);
    void writeUInt32(uint32_t value);
    void writeUInt64(uint64_t value);
    void writeInt32(int32_t value) { writeUInt32(static_cast<uint32_t>(value)); }
    void writeInt64(int64_t value) { writeUInt64(static_cast<uint64_t>(value)); }
    // The IEEE 754 bit pattern, every bit kept (NaN payloads, the sign of zero).
    void writeDouble(double value);
    // A data block: 32-bit length, then the bytes. A block of 4 GiB or more stops the process.
    void writeData(ByteView data);
    // A string as a data block of its UTF-8 bytes.
    void writeString(std::string_view text);
    // The bytes alone; the record's layout fixes their count.
    void writeRawBytes(ByteView data);

    const Bytes& bytes() const { return bytes_; }
    Bytes take() { return std::move(bytes_); }

private:
    Bytes bytes_;
};

}  // namespace ferrovel
