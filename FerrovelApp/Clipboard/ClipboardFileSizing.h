#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// The choices of the clipboard's largest size; the raw value is the cap in megabytes.
enum class ClipboardSizeCap : int { small = 1, large = 32 };

inline constexpr std::array<ClipboardSizeCap, 2> allClipboardSizeCaps = {ClipboardSizeCap::small,
                                                                         ClipboardSizeCap::large};

std::optional<ClipboardSizeCap> ClipboardSizeCapFromRaw(int raw);

// Sizes of what the user copied, measured before the files are offered. Folders are summed
// recursively through descriptors held on each folder: a link is never followed (it counts 0), and
// a folder that turns into a link while the walk is on its way is not entered (the set is then
// uncountable).
struct ClipboardFileSizing {
    struct SymbolicLink {
        bool operator==(const SymbolicLink&) const = default;
    };
    struct Directory {
        bool operator==(const Directory&) const = default;
    };
    struct RegularFile {
        uint64_t byteCount = 0;
        bool operator==(const RegularFile&) const = default;
    };
    using MeasuredEntry = std::variant<SymbolicLink, Directory, RegularFile>;

    struct Measured {
        std::vector<uint64_t> byteCounts;  // one per copied item, in order
        bool containsDirectory = false;
        bool operator==(const Measured&) const = default;
    };

    // Folders nested deeper than this are not counted: the walk holds one descriptor per level.
    static constexpr int maximumDepth = 256;

    // The entry `name` of the open folder (AT_FDCWD with a path for a top-level item), without
    // following a link; none when it cannot be read. Anything that is not a link or a folder counts
    // as a file of its size.
    static std::optional<MeasuredEntry> measureEntry(platform::FileCalls& files, int dirFd, const char* name);
    // The names in the open folder, hidden ones included, in byte order; none when it cannot be listed.
    static std::optional<std::vector<std::string>> sortedDirectoryContents(platform::FileCalls& files,
                                                                           int dirFd);
    // A file's size, 0 for a link, a folder's sum; none when any part cannot be read or the sum
    // overflows 64 bits.
    static std::optional<uint64_t> totalByteCount(platform::FileCalls& files,
                                                  const std::filesystem::path& path);
    // Each item's total and whether any is a folder; none when any total is unavailable.
    static std::optional<Measured> measureCopiedFiles(platform::FileCalls& files,
                                                      const std::vector<std::filesystem::path>& paths);
};

}  // namespace ferrovel
