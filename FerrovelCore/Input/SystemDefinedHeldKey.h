#pragma once
#include <cstdint>
#include <functional>

namespace ferrovel {

// One media, brightness, backlight, power or eject key held down, with what it takes to post its
// release. Two holds of the same key are the same key whatever their data words: equality and
// hashing look at subtype and keyType only.
struct SystemDefinedHeldKey {
    int16_t subtype = 0;
    uint16_t keyType = 0;
    // data1 with its key-state byte (bits 8-15) set to 0x0B, ready for a key-up.
    int64_t releaseData1 = 0;
    int64_t data2 = 0;

    SystemDefinedHeldKey() = default;
    SystemDefinedHeldKey(int16_t subtype, uint16_t keyType, int64_t releaseData1, int64_t data2)
        : subtype(subtype), keyType(keyType), releaseData1(releaseData1), data2(data2) {}
    // The held key that a key-down with these data words presses.
    static SystemDefinedHeldKey fromKeyDown(int16_t subtype, int64_t data1, int64_t data2) {
        const auto keyType = static_cast<uint16_t>((static_cast<uint64_t>(data1) >> 16) & 0xFFFF);
        const int64_t release = static_cast<int64_t>((static_cast<uint64_t>(data1) & ~uint64_t{0xFF00}) | 0x0B00);
        return SystemDefinedHeldKey(subtype, keyType, release, data2);
    }

    bool operator==(const SystemDefinedHeldKey& other) const {
        return subtype == other.subtype && keyType == other.keyType;
    }
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::SystemDefinedHeldKey> {
    size_t operator()(const ferrovel::SystemDefinedHeldKey& key) const noexcept {
        const uint32_t combined = (static_cast<uint32_t>(static_cast<uint16_t>(key.subtype)) << 16) | key.keyType;
        return std::hash<uint32_t>{}(combined);
    }
};
