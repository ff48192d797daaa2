/*
 * Clears the pull folder with one depth-first walk, in which a rule decides by name and path which
 * entries other than folders go. The public sweeps differ in the rule they pass to reclaim, which
 * opens the folder, starts the walk and closes the descriptor. Each level reports whether it ended
 * up empty, and only then does the level above try to remove that subfolder.
 */
#include "FerrovelApp/Clipboard/ClipboardPullStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string_view>

namespace ferrovel {

namespace {

// Deeper folders are left alone: the walk holds one descriptor per level.
constexpr int maximumDepth = 64;

using Rule = std::function<bool(const std::string& name, const std::string& path)>;  // true: remove

bool isPartial(std::string_view name) {
    constexpr std::string_view suffix = ClipboardPullStore::partialSuffix;
    // The size test comes first because the subtraction would wrap for a name shorter than the
    // suffix.
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool walk(platform::FileCalls& files, int dirFd, const std::string& path, const Rule& rule, int depth,
          size_t& removed) {
    auto names = files.listDirectory(dirFd);
    if (!names)
        return false;
    bool emptied = true;
    for (const auto& name : *names) {
        const std::string childPath = path + "/" + name;
        struct stat info {};
        // An entry whose type cannot be read is treated as a file: the rule decides, and a failed
        // unlinkAt marks the folder as not emptied.
        const bool known = files.fstatAt(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISDIR(info.st_mode)) {
            // At the depth limit child is -1, as after a failed open, so the subfolder stays and
            // its parent counts as not emptied.
            const int child =
                depth < maximumDepth
                    ? files.openAt(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)
                    : -1;
            bool childEmptied = false;
            if (child >= 0) {
                childEmptied = walk(files, child, childPath, rule, depth + 1, removed);
                files.close(child);
            }
            // Removing a directory fails if something has landed in it since the walk, so a new
            // file there is not lost.
            if (!childEmptied || files.unlinkAt(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
                emptied = false;
            continue;
        }
        if (!rule(name, childPath)) {
            emptied = false;
            continue;
        }
        if (files.unlinkAt(dirFd, name.c_str(), 0) == 0)
            ++removed;
        else
            emptied = false;
    }
    return emptied;
}

ClipboardPullStore::Reclaimed reclaim(platform::FileCalls& files, const std::filesystem::path& folder,
                                      const Rule& rule) {
    ClipboardPullStore::Reclaimed result;
    std::error_code error;
    // Resolving the folder first lets O_NOFOLLOW accept a folder that was given through a link,
    // and gives child paths the resolved form that keeping uses.
    auto start = std::filesystem::canonical(folder, error);
    // A missing folder ends here with emptied false, so the caller does not take it for one that
    // was swept empty.
    if (error)
        return result;
    const int fd = files.openAt(AT_FDCWD, start.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return result;
    // For "/" the prefix is empty, since a child path would otherwise start with "//" and match no
    // kept path.
    result.emptied = walk(files, fd, start.string() == "/" ? "" : start.string(), rule, 0, result.removed);
    files.close(fd);
    return result;
}

}  // namespace

platform::PrivateFolder ClipboardPullStore::root() {
    return platform::PrivateFolder::applicationSupportFolder().subfolder(folderName);
}

ClipboardPullStore::Reclaimed ClipboardPullStore::reclaimSuperseded(platform::FileCalls& files,
                                                                    const std::filesystem::path& folder) {
    return reclaim(files, folder,
                   [](const std::string& name, const std::string&) { return !isPartial(name); });
}

ClipboardPullStore::Reclaimed ClipboardPullStore::reclaimAbandonedPartials(
    platform::FileCalls& files, const std::filesystem::path& folder) {
    return reclaim(files, folder,
                   [](const std::string& name, const std::string&) { return isPartial(name); });
}

ClipboardPullStore::Reclaimed ClipboardPullStore::reclaimPartialNamed(const std::string& partialName,
                                                                      platform::FileCalls& files,
                                                                      const std::filesystem::path& folder) {
    return reclaim(files, folder, [&](const std::string& name, const std::string&) {
        return isPartial(name) && name == partialName;
    });
}

ClipboardPullStore::Reclaimed ClipboardPullStore::reclaimUnreferenced(const std::set<std::string>& keeping,
                                                                      platform::FileCalls& files,
                                                                      const std::filesystem::path& folder) {
    return reclaim(files, folder, [&](const std::string& name, const std::string& path) {
        // Partial files stay even when unreferenced, as their pulls are not complete; while one
        // remains, emptied is false and ClipboardPullStaging goes on sweeping.
        return !isPartial(name) && keeping.count(path) == 0;
    });
}

}  // namespace ferrovel
