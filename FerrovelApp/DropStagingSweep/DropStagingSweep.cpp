/*
 * Finds abandoned staging folders below one root and removes them by comparing their newest
 * modification date with a cutoff. A pass authorizes the file system, reads the current session
 * and the clock, sweeps the root and then reclaims the legacy folder. Within the sweep, each entry
 * is examined relative to the open root descriptor, judged, retired from the drive and only then
 * removed. Identity checks by device and inode tie the folder that was judged to the one that
 * goes. A failure on one entry skips that entry and the sweep goes on.
 */
#include "FerrovelApp/DropStagingSweep/DropStagingSweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

namespace fs = std::filesystem;

constexpr const char* traceCategory = "drag-proxy";
constexpr int64_t nanosPerSecond = 1'000'000'000;
// O_NOFOLLOW makes the open fail when the last component is a link, O_DIRECTORY when it is no
// folder, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// 2 seconds and 5 nanoseconds give 2,000,000,005.
int64_t nanosOf(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * nanosPerSecond + time.tv_nsec;
}

// Closes the descriptor when it goes.
class OpenDirectory {
public:
    // Takes over the descriptor, including a negative one from a failed open, which tests false
    // and is never closed. The file calls are held by reference and must outlive this object.
    OpenDirectory(platform::FileCalls& files, int fd) : files_(files), fd_(fd) {}
    ~OpenDirectory() {
        if (fd_ >= 0)
            files_.close(fd_);
    }
    // A copy would close the same descriptor a second time, by when the number may belong to
    // another file.
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    platform::FileCalls& files_;
    int fd_;
};

// The normal form of a path without a trailing separator ("/a/b/" and "/a/./b" are "/a/b").
std::string standardized(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    // The size check keeps the root folder "/" from becoming an empty string. Links are not
    // resolved, as the normal form is worked out from the text alone.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Keeps in `newest` the latest date of everything below the open folder, links and all never followed.
void walkNewest(platform::FileCalls& files, int dirFd, int depth, int64_t& newest) {
    const std::optional<std::vector<std::string>> names = files.listDirectory(dirFd);
    // A folder that cannot be listed adds no dates, and what was found so far stands.
    if (!names)
        return;
    for (const auto& name : *names) {
        struct stat info {};
        if (files.fstatAt(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Taken before the depth check, so a folder too deep to enter still counts with its own
        // date.
        newest = std::max(newest, nanosOf(info.st_mtim));
        if (!S_ISDIR(info.st_mode) || depth >= DropStagingSweep::maximumDepth)
            continue;
        // One descriptor stays open per level during the recursion, so maximumDepth also bounds
        // how many are held at once.
        const OpenDirectory child(files, files.openAt(dirFd, name.c_str(), directoryFlags, 0));
        if (child)
            walkNewest(files, child.fd(), depth + 1, newest);
    }
}

// Inode numbers are unique only within one device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<int64_t> DropStagingSweep::newestModificationDate(const fs::path& folder,
                                                                platform::FileCalls& files) {
    struct stat own {};
    if (files.fstatAt(AT_FDCWD, folder.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    int64_t newest = nanosOf(own.st_mtim);
    // A file or a link has nothing below it to walk, so its own date is the answer. A folder that
    // cannot be opened also ends with its own date.
    if (!S_ISDIR(own.st_mode))
        return newest;
    const OpenDirectory directory(files, files.openAt(AT_FDCWD, folder.c_str(), directoryFlags, 0));
    if (directory)
        walkNewest(files, directory.fd(), 1, newest);
    return newest;
}

std::vector<fs::path> DropStagingSweep::sweepAgedStaging(const fs::path& root,
                                                         std::optional<DragSessionID> sparing,
                                                         int64_t nowNanos, uint64_t idleAge,
                                                         uint64_t deliveredAge, IncomingDropRetiring* drive,
                                                         platform::FileCalls& files) {
    std::vector<fs::path> removed;
    const OpenDirectory rootDirectory(files, files.openAt(AT_FDCWD, root.c_str(), directoryFlags, 0));
    if (!rootDirectory)
        return removed;
    const std::optional<std::vector<std::string>> names = files.listDirectory(rootDirectory.fd());
    if (!names)
        return removed;
    // Both sides of the later comparison go through standardized, so a root written with a
    // trailing slash still matches the spared folder.
    const std::optional<std::string> spared =
        sparing ? std::optional(standardized(root / dragSessionHex(*sparing))) : std::nullopt;
    const std::string rootPrefix = standardized(root) + "/";
    // With now at 1,000 seconds and an idle age of 600, the cutoff is 400 seconds: an entry last
    // changed at 399 is old enough, one at 400 is not.
    const int64_t idleCutoff = nowNanos - static_cast<int64_t>(idleAge) * nanosPerSecond;
    const int64_t deliveredCutoff = nowNanos - static_cast<int64_t>(deliveredAge) * nanosPerSecond;

    for (const auto& name : *names) {
        const int rootFd = rootDirectory.fd();
        struct stat entry {};
        if (files.fstatAt(rootFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const bool isLink = S_ISLNK(entry.st_mode);
        if (isLink) {
            // A link planted here counts as the folder it names, but is judged and removed as itself.
            struct stat target {};
            // Flags of 0 follow the link, so a dangling link or one to a plain file is passed
            // over.
            if (files.fstatAt(rootFd, name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode))
                continue;
        } else if (!S_ISDIR(entry.st_mode)) {
            continue;
        }
        const fs::path url = root / name;
        const std::string path = standardized(url);
        if (spared && path == *spared)
            continue;
        // The slash at the end of the prefix matters: without it, "/stage2" would pass as lying
        // under "/stage".
        if (!path.starts_with(rootPrefix)) {
            DebugTrace::log(traceCategory, [&] {
                return "refusing to sweep " + url.string() + " — it is not a staging root under " +
                       root.string();
            });
            continue;
        }

        // A link keeps just this date, its own, and is never marked as delivered, so the shorter
        // idle age applies to it.
        int64_t newest = nanosOf(entry.st_mtim);
        bool delivered = false;
        if (!isLink) {
            const OpenDirectory folder(files, files.openAt(rootFd, name.c_str(), directoryFlags, 0));
            if (!folder)
                continue;
            struct stat opened {};
            // The name was looked up twice, by fstatAt and by openAt. If the entry was swapped in
            // between, the two differ and it is left for a later pass.
            if (files.fstat(folder.fd(), &opened) != 0 || !sameFile(opened, entry))
                continue;
            struct stat marker {};
            // Presence is enough: the marker's content and type are not looked at.
            delivered = files.fstatAt(folder.fd(), deliveredMarkerName, &marker, AT_SYMLINK_NOFOLLOW) == 0;
            walkNewest(files, folder.fd(), 1, newest);
        }
        // The comparison keeps an entry dated exactly at the cutoff. With the default ages, a
        // folder untouched for 700 seconds goes, but stays if it holds the marker, until 604,800
        // seconds have passed.
        if (newest >= (delivered ? deliveredCutoff : idleCutoff))
            continue;

        // Retired while the files still exist, so that no drive node is left pointing at a removed
        // folder.
        if (drive)
            drive->retire(name);
        // Only the entry that was judged goes: one that took its name meanwhile stays.
        struct stat now {};
        if (files.fstatAt(rootFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, entry))
            continue;
        // An entry whose removal fails is not reported as removed.
        if (platform::removeEntryTree(files, rootFd, name.c_str()) == 0)
            removed.push_back(url);
    }
    return removed;
}

std::optional<fs::path> DropStagingSweep::reclaimLegacyIncomingFolder(const fs::path& folder,
                                                                      platform::FileCalls& files) {
    const fs::path legacy = folder / legacyFolderName;
    struct stat info {};
    if (files.fstatAt(AT_FDCWD, legacy.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    // Compares the joined path with one built from text. For an empty folder path, the first is
    // ".ferrovel-incoming" and the second "/.ferrovel-incoming", so nothing is removed from the
    // working directory.
    if (legacy.filename() != legacyFolderName ||
        standardized(legacy) != standardized(folder) + "/" + legacyFolderName) {
        DebugTrace::log(traceCategory, [&] {
            return "refusing to reclaim " + legacy.string() + " — it is not " + folder.string() + "/" +
                   legacyFolderName;
        });
        return std::nullopt;
    }
    if (platform::removeEntryTree(files, AT_FDCWD, legacy.c_str()) != 0)
        return std::nullopt;
    DebugTrace::log(traceCategory, [&] {
        return "reclaimed the staging directory an older build left in " + folder.string();
    });
    return legacy;
}

// The probe, the clock and the file calls are used without a null check, so Parts must supply
// them; the two functions and the drive may be empty.
size_t DropStagingSweepPass::run() const {
    try {
        parts_.hostAccess->authorize(DragHostAccessProbe::Boundary::filesystem);
    } catch (const DragHostAccessProbe::Denied&) {
        // A denied pass counts as one that removed nothing; the denial does not reach the caller.
        return 0;
    }
    const std::optional<DragSessionID> sparing =
        parts_.currentSession ? parts_.currentSession() : std::nullopt;
    // Milliseconds become nanoseconds to match the file dates: 1,500 ms is 1,500,000,000.
    const int64_t nowNanos = static_cast<int64_t>(parts_.clock->wallClockMs()) * 1'000'000;
    size_t count = DropStagingSweep::sweepAgedStaging(
                       parts_.stagingRoot, sparing, nowNanos, DropStagingSweep::idleAgeSeconds,
                       DropStagingSweep::deliveredAgeSeconds, parts_.drive.get(), *parts_.files)
                       .size();
    // The legacy folder adds at most one to the count, after the sweep has finished.
    if (parts_.receiveFolder &&
        DropStagingSweep::reclaimLegacyIncomingFolder(parts_.receiveFolder(), *parts_.files))
        ++count;
    if (count > 0)
        DebugTrace::log(traceCategory, [count] {
            return "swept " + std::to_string(count) + " abandoned staging " +
                   (count == 1 ? "directory" : "directories") + " — their Drive nodes came down first";
        });
    return count;
}

std::function<void()> DropStagingSweepPass::onQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                    std::shared_ptr<const DropStagingSweepPass> pass) {
    // The returned function can be called repeatedly. Each posted block holds its own share of the
    // pass, so the pass lives until the block has run.
    return [queue = std::move(queue), pass = std::move(pass)] { queue->async([pass] { pass->run(); }); };
}

}  // namespace ferrovel
