#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace ferrovel {

// Why a peer refused to pair, carried by `pairingRefused`.
enum class WirePairingRefusal : uint8_t { unspecified = 0, pairedMacLimit = 1 };

inline constexpr std::array<WirePairingRefusal, 2> allWirePairingRefusals = {
    WirePairingRefusal::unspecified, WirePairingRefusal::pairedMacLimit};

// Accepts 0 and 1 only.
inline std::optional<WirePairingRefusal> WirePairingRefusalFromRaw(uint8_t raw) {
    if (raw <= 1)
        return static_cast<WirePairingRefusal>(raw);
    return std::nullopt;
}

// Never fails: 1 is pairedMacLimit, every other byte (reasons added later included) unspecified.
inline WirePairingRefusal WirePairingRefusalFromWireByte(uint8_t byte) {
    return byte == 1 ? WirePairingRefusal::pairedMacLimit : WirePairingRefusal::unspecified;
}

}  // namespace ferrovel
