#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel::platform {

// The name a person gave this computer: the pretty host name of /etc/machine-info, else the
// network host name, else none.
std::optional<std::string> localizedHostName();
// The network host name (gethostname); none when it is unset or not UTF-8.
std::optional<std::string> networkHostName();
// The same, reading the machine information from the given file (a missing file is no pretty name).
std::optional<std::string> localizedHostName(const std::filesystem::path& machineInfo);

// The PRETTY_HOSTNAME value of a machine-info text (shell-style assignments, one per line, the value
// bare, single- or double-quoted); none when the key is absent, its value is empty or not UTF-8.
std::optional<std::string> prettyHostName(std::string_view machineInfo);

// The value of the last `name=value` line of a shell-style assignments text (os-release,
// machine-info), unquoted; none when absent, empty, unreadable or not UTF-8.
std::optional<std::string> shellAssignment(std::string_view text, std::string_view name);

// The operating system's own name and version: PRETTY_NAME of the os-release file
// ("/etc/os-release"); empty when the file or the line is missing.
std::string operatingSystemName(const std::filesystem::path& osRelease);
// The machine's model as its firmware names it: the first line of the DMI product name file
// ("/sys/class/dmi/id/product_name"); empty when there is none or it is not UTF-8.
std::string hardwareModel(const std::filesystem::path& productName);

}  // namespace ferrovel::platform
