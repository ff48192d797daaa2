#pragma once
#include <cstddef>
#include <cstdint>

namespace ferrovel::platform {

enum class CompressionAlgorithm : uint8_t { lzfse };

// One-shot encode of src into dst. Returns the number of bytes written, or 0 when the output does
// not fit in dstCapacity or the input is empty.
size_t compressionEncodeBuffer(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcSize,
                               CompressionAlgorithm algorithm);

// One-shot decode of src into dst. Returns the number of bytes written: dstCapacity when the
// output filled dst (it may have been cut short), 0 for malformed input. Never reads or writes
// outside the two buffers; bytes of dst past the count returned may have been written over.
size_t compressionDecodeBuffer(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcSize,
                               CompressionAlgorithm algorithm);

}  // namespace ferrovel::platform
