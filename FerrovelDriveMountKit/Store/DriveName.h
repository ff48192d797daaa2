#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace ferrovel {

// The entry-name rule of every drive store, on the name's UTF-8 bytes: not empty, not "." or "..", no
// '/', no NUL, at most 255 bytes. Nothing is normalised or trimmed.
struct DriveName {
    static constexpr size_t maxUTF8Bytes = 255;
    // Throws DriveStoreError(invalidName) at the first test that fails.
    static void validate(std::string_view name);
    // Text from outside (a peer's device or share name, a volume name) made one name this rule
    // accepts: "/", ":" and control and format characters removed, tabs and spaces trimmed at both
    // ends. Text that is not valid UTF-8, or an empty, "." or ".." result, or one over 255 bytes,
    // gives `fallback` instead.
    static std::string component(std::string_view text, std::string_view fallback);
};

}  // namespace ferrovel
