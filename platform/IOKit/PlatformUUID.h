#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace ferrovel::platform {

// Where this machine keeps the identifier it was given at installation (systemd's machine ID), which
// stands in for the hardware's platform UUID. Readable by every user, unlike the firmware's UUID.
inline constexpr const char* systemMachineIDFile = "/etc/machine-id";

// The machine's identifier as the file holds it: exactly 32 hexadecimal digits (surrounding white
// space aside), not all zeros. Nothing for a missing or unreadable file, an empty one, the placeholder
// "uninitialized" a first boot leaves, or anything else: that machine has no stable identifier.
std::optional<std::string> readPlatformUUID(const std::filesystem::path& file);

}  // namespace ferrovel::platform
