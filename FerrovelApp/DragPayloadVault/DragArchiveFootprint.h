#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrovel {

// What a zip archive's central directory says it holds, read without decompressing anything.
struct DragArchiveFootprint {
    uint64_t uncompressedBytes = 0;  // the sum of the entries' uncompressed sizes
    uint64_t entries = 0;            // the number of central-directory entries
    bool operator==(const DragArchiveFootprint&) const = default;

    // The footprint of the zip archive at path; none when it cannot be read or is not a sound archive.
    static std::optional<DragArchiveFootprint> read(const std::filesystem::path& path);
    // The same from the archive's bytes (ZIP64 records included); none for malformed or truncated data.
    static std::optional<DragArchiveFootprint> parse(std::span<const uint8_t> data);
    // The one name left once every "__MACOSX" is dropped; none when not exactly one is left.
    static std::optional<std::string> singleTopLevelName(const std::vector<std::string>& names);
};

}  // namespace ferrovel
