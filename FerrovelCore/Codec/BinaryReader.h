#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/WireError.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

// Forward-only big-endian reader. Every shortfall or bad length throws WireError; it never reads
// out of range. It does not own its input: the bytes must outlive the reader.
class BinaryReader {
public:
    explicit BinaryReader(ByteView bytes) : bytes_(bytes) {}
    explicit BinaryReader(const Bytes& bytes) : bytes_(bytes) {}
    BinaryReader(Bytes&&) = delete;  // would read a temporary after it is gone

    int64_t cursor() const { return static_cast<int64_t>(cursor_); }
    int64_t remaining() const { return static_cast<int64_t>(bytes_.size() - cursor_); }
    bool atEnd() const { return cursor_ == bytes_.size(); }

    uint8_t readUInt8();
    uint16_t readUInt16();
    uint32_t readUInt32();
    uint64_t readUInt64();
    int32_t readInt32() { return static_cast<int32_t>(readUInt32()); }
    int64_t readInt64() { return static_cast<int64_t>(readUInt64()); }
    double readDouble();

    // A data block with no limit of its own beyond the remaining input.
    Bytes readData();
    // A data block of at most maxLength bytes (inclusive). The limit is checked before the remaining
    // count: "<field> length N exceeds limit M", field defaulting to "data".
    Bytes readData(uint64_t maxLength, std::string_view field = "data");
    // A data block read as a view into the input, with the same limit rule; no copy.
    ByteView readDataView(uint64_t maxLength, std::string_view field = "data");
    // A UTF-8 string of at most maxLength bytes; invalid UTF-8 is refused with
    // "<field> is not valid UTF-8", never repaired.
    std::string readString(uint64_t maxLength, std::string_view field);
    // Exactly count bytes, no length prefix.
    Bytes readRawBytes(size_t count);
    ByteView readRawView(size_t count);

private:
    void need(size_t count) const;
    ByteView bytes_;
    size_t cursor_ = 0;
};

}  // namespace ferrovel
