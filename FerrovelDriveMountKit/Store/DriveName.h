#pragma once
#include <cstddef>
#include <string_view>

namespace ferrovel {

// The entry-name rule of every drive store, on the name's UTF-8 bytes: not empty, not "." or "..", no
// '/', no NUL, at most 255 bytes. Nothing is normalised or trimmed.
struct DriveName {
    static constexpr size_t maxUTF8Bytes = 255;
    // Throws DriveStoreError(invalidName) at the first test that fails.
    static void validate(std::string_view name);
};

}  // namespace ferrovel
