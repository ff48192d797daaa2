#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel::platform {

// The name a person gave this computer: the pretty host name of /etc/machine-info, else the
// network host name, else none.
std::optional<std::string> localizedHostName();
// The same, reading the machine information from the given file (a missing file is no pretty name).
std::optional<std::string> localizedHostName(const std::filesystem::path& machineInfo);

// The PRETTY_HOSTNAME value of a machine-info text (shell-style assignments, one per line, the value
// bare, single- or double-quoted); none when the key is absent, its value is empty or not UTF-8.
std::optional<std::string> prettyHostName(std::string_view machineInfo);

}  // namespace ferrovel::platform
