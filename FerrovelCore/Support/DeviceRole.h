#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace ferrovel {

// Which of the two Macs plays host and which plays client in one pairing exchange. The raw value
// travels in hello and enters the pairing commitment.
enum class DeviceRole : uint8_t { host = 1, client = 2 };

inline constexpr std::array<DeviceRole, 2> allDeviceRoles = {DeviceRole::host, DeviceRole::client};

inline std::optional<DeviceRole> DeviceRoleFromRaw(uint8_t raw) {
    if (raw == 1) return DeviceRole::host;
    if (raw == 2) return DeviceRole::client;
    return std::nullopt;
}

}  // namespace ferrovel
