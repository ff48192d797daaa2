// LZFSE stream encoder.
#include <vector>

#include "platform/Compression/LzfseFormat.h"

namespace ferrovel::platform::lzfse {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

void rawBlock(std::vector<uint8_t>& out, const uint8_t* src, size_t n) {
    put32(out, kMagicRaw);
    put32(out, uint32_t(n));
    out.insert(out.end(), src, src + n);
}

}  // namespace

size_t encodeStream(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcSize) {
    if (src == nullptr || srcSize == 0 || dst == nullptr) {
        return 0;
    }
    std::vector<uint8_t> out;
    for (size_t pos = 0; pos < srcSize;) {
        const size_t n = std::min<size_t>(srcSize - pos, 1u << 30);
        rawBlock(out, src + pos, n);
        pos += n;
    }
    put32(out, kMagicEnd);
    if (out.size() > dstCapacity) {
        return 0;
    }
    std::memcpy(dst, out.data(), out.size());
    return out.size();
}

}  // namespace ferrovel::platform::lzfse
