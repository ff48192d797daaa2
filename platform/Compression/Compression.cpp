/*
 * Routes each one-shot call to the codec its algorithm selects and returns that codec's byte count
 * unchanged; buffers are not checked here.
 */
#include "platform/Compression/Compression.h"

#include "platform/Compression/LzfseFormat.h"

namespace ferrovel::platform {

size_t compressionEncodeBuffer(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcSize,
                               CompressionAlgorithm algorithm) {
    switch (algorithm) {
        case CompressionAlgorithm::lzfse:
            return lzfse::encodeStream(dst, dstCapacity, src, srcSize);
    }
    // Reached only by a value outside the enumeration; without a default case, compilers can warn
    // about an unhandled algorithm.
    return 0;
}

size_t compressionDecodeBuffer(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcSize,
                               CompressionAlgorithm algorithm) {
    switch (algorithm) {
        case CompressionAlgorithm::lzfse:
            return lzfse::decodeStream(dst, dstCapacity, src, srcSize);
    }
    return 0;
}

}  // namespace ferrovel::platform
