#pragma once
// Constants of the LZFSE stream format shared by the encoder and the decoder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ferrovel::platform::lzfse {

// Block magics, read as little-endian 32-bit words.
constexpr uint32_t kMagicEnd = 0x24787662;   // "bvx$"
constexpr uint32_t kMagicRaw = 0x2d787662;   // "bvx-"
constexpr uint32_t kMagicV1 = 0x31787662;    // "bvx1"
constexpr uint32_t kMagicV2 = 0x32787662;    // "bvx2"
constexpr uint32_t kMagicLzvn = 0x6e787662;  // "bvxn"

constexpr int kLSymbols = 20;
constexpr int kMSymbols = 20;
constexpr int kDSymbols = 64;
constexpr int kLiteralSymbols = 256;
constexpr int kFreqCount = kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols;

constexpr int kLStates = 64;
constexpr int kMStates = 64;
constexpr int kDStates = 256;
constexpr int kLiteralStates = 1024;

// What one block may hold when we write it (a reader accepts anything its header fields can express).
constexpr uint32_t kMatchesPerBlock = 10000;
constexpr uint32_t kLiteralsPerBlock = 4 * kMatchesPerBlock;

constexpr size_t kV1HeaderSize = 772;
// Shortest LMD payload of a v2 block: readers load the match stream eight bytes at a time.
constexpr size_t kMinLmdPayload = 8;
constexpr size_t kV2FixedHeaderSize = 32;

constexpr std::array<uint8_t, kLSymbols> kLExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr std::array<uint8_t, kMSymbols> kMExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
constexpr std::array<uint8_t, kDSymbols> kDExtraBits = {
    0,  0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5,  5,  6,  6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};

// Each symbol's base value follows the previous symbol's range: base[i + 1] = base[i] + 2^extra[i].
template <size_t N>
constexpr std::array<uint32_t, N> baseValues(const std::array<uint8_t, N>& extra) {
    std::array<uint32_t, N> base{};
    for (size_t i = 1; i < N; ++i) {
        base[i] = base[i - 1] + (uint32_t{1} << extra[i - 1]);
    }
    return base;
}
constexpr std::array<uint32_t, kLSymbols> kLBase = baseValues(kLExtraBits);
constexpr std::array<uint32_t, kMSymbols> kMBase = baseValues(kMExtraBits);
constexpr std::array<uint32_t, kDSymbols> kDBase = baseValues(kDExtraBits);

constexpr uint32_t kMaxL = kLBase[kLSymbols - 1] + (1u << kLExtraBits[kLSymbols - 1]) - 1;  // 315
constexpr uint32_t kMaxM = kMBase[kMSymbols - 1] + (1u << kMExtraBits[kMSymbols - 1]) - 1;  // 2359
constexpr uint32_t kMaxD = kDBase[kDSymbols - 1] + (1u << kDExtraBits[kDSymbols - 1]) - 1;  // 262139

inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t load16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint64_t load64(const uint8_t* p) {
    return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32;
}

// Index of the highest set bit of v, for v >= 1.
inline int highestBit(uint32_t v) {
    return 31 - __builtin_clz(v);
}

// Decoded fields of an LZFSE block header, in the v1 layout (v2 headers unpack into it).
struct BlockHeader {
    uint32_t nRaw = 0;
    uint32_t nLiterals = 0;
    uint32_t nMatches = 0;
    uint32_t nLiteralPayload = 0;
    uint32_t nLmdPayload = 0;
    int32_t literalBits = 0;
    int32_t lmdBits = 0;
    std::array<uint16_t, 4> literalState{};
    uint16_t lState = 0;
    uint16_t mState = 0;
    uint16_t dState = 0;
    // l, m, d and literal frequencies, in that order.
    std::array<uint16_t, kFreqCount> freq{};
    const uint16_t* lFreq() const { return freq.data(); }
    const uint16_t* mFreq() const { return freq.data() + kLSymbols; }
    const uint16_t* dFreq() const { return freq.data() + kLSymbols + kMSymbols; }
    const uint16_t* literalFreq() const { return freq.data() + kLSymbols + kMSymbols + kDSymbols; }
};

size_t decodeStream(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcSize);
size_t encodeStream(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcSize);

}  // namespace ferrovel::platform::lzfse
