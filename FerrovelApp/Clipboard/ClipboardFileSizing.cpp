/*
 * Measures copied items by a depth-first walk: entryTotal looks at one entry, and folderTotal
 * opens a folder and calls entryTotal for its children. Failure travels up as nullopt, so one
 * unreadable entry, one folder nested too deep or one overflowing sum leaves the item, and then
 * the whole set, without sizes. Child names are looked up through the descriptor of the folder
 * that holds them; only a top-level item is reached by its path.
 */
#include "FerrovelApp/Clipboard/ClipboardFileSizing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace ferrovel {

namespace {

using Sizing = ClipboardFileSizing;

std::optional<uint64_t> addChecked(uint64_t a, uint64_t b) {
    // Subtracts instead of testing a + b, which would wrap: with a at UINT64_MAX - 1, b = 1 passes
    // and b = 2 is refused.
    if (b > UINT64_MAX - a)
        return std::nullopt;
    return a + b;
}

std::optional<uint64_t> entryTotal(platform::FileCalls& files, int dirFd, const char* name, int depth);

// The sum of a folder's entries; the folder is opened without following a link, so one swapped
// for a link after it was measured is refused rather than entered.
std::optional<uint64_t> folderTotal(platform::FileCalls& files, int dirFd, const char* name, int depth) {
    // A copied folder has depth 0, so folders at depths 0 to 255 are opened and one at 256 makes
    // the total unavailable.
    if (depth >= Sizing::maximumDepth)
        return std::nullopt;
    const int fd = files.openAt(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<uint64_t> total = 0;
    if (auto names = Sizing::sortedDirectoryContents(files, fd)) {
        for (const auto& child : *names) {
            auto count = entryTotal(files, fd, child.c_str(), depth + 1);
            total = count ? addChecked(*total, *count) : std::nullopt;
            if (!total)
                break;
        }
    } else {
        total = std::nullopt;
    }
    // Failures inside the loop break out instead of returning, so the descriptor is closed on
    // those paths too.
    files.close(fd);
    return total;
}

std::optional<uint64_t> entryTotal(platform::FileCalls& files, int dirFd, const char* name, int depth) {
    auto entry = Sizing::measureEntry(files, dirFd, name);
    if (!entry)
        return std::nullopt;
    if (std::holds_alternative<Sizing::SymbolicLink>(*entry))
        return 0;
    if (auto* file = std::get_if<Sizing::RegularFile>(&*entry))
        return file->byteCount;
    return folderTotal(files, dirFd, name, depth);
}

}  // namespace

std::optional<ClipboardSizeCap> ClipboardSizeCapFromRaw(int raw) {
    // Compares with the listed caps instead of casting, so a raw value such as 2 gives nullopt and
    // not an unnamed enum value.
    for (auto cap : allClipboardSizeCaps)
        if (static_cast<int>(cap) == raw)
            return cap;
    return std::nullopt;
}

std::optional<Sizing::MeasuredEntry> ClipboardFileSizing::measureEntry(platform::FileCalls& files, int dirFd,
                                                                       const char* name) {
    struct stat info {};
    if (files.fstatAt(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    if (S_ISLNK(info.st_mode))
        return SymbolicLink{};
    if (S_ISDIR(info.st_mode))
        return Directory{};
    // A negative size would become a huge count in the unsigned cast below.
    if (info.st_size < 0)
        return std::nullopt;
    return RegularFile{static_cast<uint64_t>(info.st_size)};
}

std::optional<std::vector<std::string>> ClipboardFileSizing::sortedDirectoryContents(
    platform::FileCalls& files, int dirFd) {
    auto names = files.listDirectory(dirFd);
    if (!names)
        return std::nullopt;
    // std::string compares bytes as unsigned char: plain byte order.
    std::sort(names->begin(), names->end());
    return names;
}

std::optional<uint64_t> ClipboardFileSizing::totalByteCount(platform::FileCalls& files,
                                                            const std::filesystem::path& path) {
    return entryTotal(files, AT_FDCWD, path.c_str(), 0);
}

std::optional<Sizing::Measured> ClipboardFileSizing::measureCopiedFiles(
    platform::FileCalls& files, const std::vector<std::filesystem::path>& paths) {
    Measured measured;
    for (const auto& path : paths) {
        auto entry = measureEntry(files, AT_FDCWD, path.c_str());
        // A failed look is not an error yet: totalByteCount looks again, and its result decides.
        if (entry && std::holds_alternative<Directory>(*entry))
            measured.containsDirectory = true;
        auto total = totalByteCount(files, path);
        if (!total)
            return std::nullopt;
        measured.byteCounts.push_back(*total);
    }
    return measured;
}

}  // namespace ferrovel
