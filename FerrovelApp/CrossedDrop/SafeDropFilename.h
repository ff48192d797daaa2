#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel {

// Longest name, in UTF-8 bytes, that a crossed drop may give a file.
inline constexpr size_t maximumDropFilenameBytes = 1024;

// The one rule that turns a name suggested by a peer into a single safe file name: none when it is
// empty, longer than 1,024 bytes, not UTF-8, holds a backslash or a control or format character (line
// breaks among them), or does not sanitize to exactly one path component that is more than dots;
// otherwise that component (a name with stray "./" or trailing slashes comes back without them).
std::optional<std::string> safeDropFilename(std::string_view suggested);

}  // namespace ferrovel
