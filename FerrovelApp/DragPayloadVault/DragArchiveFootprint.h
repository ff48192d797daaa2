#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovel {

struct DragArchiveInspection;

// What a zip archive's central directory says it holds, read without decompressing anything.
struct DragArchiveFootprint {
    uint64_t uncompressedBytes = 0;  // the sum of the entries' uncompressed sizes
    uint64_t entries = 0;            // the number of central-directory entries
    bool operator==(const DragArchiveFootprint&) const = default;

    // The footprint of the zip archive at path; none when it cannot be read, is not a sound
    // archive, or holds an unsafe entry.
    static std::optional<DragArchiveFootprint> read(const std::filesystem::path& path);
    // The same from the archive's bytes (ZIP64 records included); none for malformed or truncated data,
    // for a directory that does not end right where the end record begins, and for an entry whose
    // local header is not where it says.
    static std::optional<DragArchiveFootprint> parse(std::span<const uint8_t> data);
    // read and parse with the reason for a refusal.
    static DragArchiveInspection inspect(const std::filesystem::path& path);
    static DragArchiveInspection inspectBytes(std::span<const uint8_t> data);
    // The most path components an entry may have: what removeEntryTree can still clean up below the
    // folder an archive is unpacked into.
    static constexpr size_t deepestEntryLevels = 63;

    // True for a name that unpacks inside its folder as a plain relative path of at most maxLevels
    // components.
    static bool isSafeEntryName(std::string_view name, size_t maxLevels);
    // The one name left once every "__MACOSX" is dropped; none when not exactly one is left.
    static std::optional<std::string> singleTopLevelName(const std::vector<std::string>& names);
};

// What one walk of a central directory found: the footprint, or none with the reason.
struct DragArchiveInspection {
    std::optional<DragArchiveFootprint> footprint;
    // The directory was sound but an entry could land outside the folder it is unpacked into, or is
    // not a plain file or folder: an absolute name, a ".." component, a backslash or NUL, a link,
    // device, pipe or socket mode, or more levels than unpacking can clean up (its Unicode path
    // field, which unzip prefers to the name, is held to the same rule).
    bool unsafeEntry = false;
    bool operator==(const DragArchiveInspection&) const = default;
};

}  // namespace ferrovel
