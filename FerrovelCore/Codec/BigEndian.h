#pragma once
#include <cstddef>
#include <cstdint>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// Network byte order for fixed-width integers. Callers check the bounds; these read and write
// exactly sizeof(T) bytes at the position given.
template <typename T>
constexpr T loadBigEndian(const uint8_t* at) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | at[i]);
    return value;
}

template <typename T>
constexpr void storeBigEndian(T value, uint8_t* at) {
    for (size_t i = 0; i < sizeof(T); ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

inline uint16_t loadUInt16BE(const uint8_t* at) { return loadBigEndian<uint16_t>(at); }
inline uint32_t loadUInt32BE(const uint8_t* at) { return loadBigEndian<uint32_t>(at); }
inline uint64_t loadUInt64BE(const uint8_t* at) { return loadBigEndian<uint64_t>(at); }

// Appends value's bytes, most significant first.
template <typename T>
void appendBigEndian(Bytes& out, T value) {
    uint8_t bytes[sizeof(T)];
    storeBigEndian(value, bytes);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace ferrovel
