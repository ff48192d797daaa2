/*
 * Finds the user's folders and moves old developer logs into the current log folder. A migration
 * first collects matching names, then prepares and checks the target, then moves the files one by
 * one. It never overwrites a file, so it can be repeated: what has moved is no longer in the
 * source.
 */
#include "FerrovelApp/Diagnostics/FerrovelStorageLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <system_error>
#include <vector>

#include "FerrovelDiagnostics/State/PrivateFiles.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace fs = std::filesystem;

namespace {

bool isCandidate(const std::string& name) {
    if (name == "last-crash.txt")
        return true;
    constexpr std::string_view prefix = "ferrovel-";
    constexpr std::string_view extension = ".log";
    // The length test keeps prefix and extension from sharing characters. The shortest match is
    // "ferrovel-.log", 9 + 4 = 13 characters.
    return name.size() >= prefix.size() + extension.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

}  // namespace

FerrovelStorageLayout FerrovelStorageLayout::fromEnvironment() {
    return {platform::homeFolder(), platform::xdgBaseFolder("XDG_STATE_HOME", ".local/state"),
            platform::xdgBaseFolder("XDG_CACHE_HOME", ".cache")};
}

void FerrovelStorageLayout::migrateLegacyDevLogs(const fs::path& from) const {
    std::error_code error;
    std::vector<std::string> candidates;
    fs::directory_iterator it(from, error);
    if (error)
        return;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            return;
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() != '.' && isCandidate(name))
            candidates.push_back(name);
    }
    // Leaves before the target is prepared, so an empty source creates no folder.
    if (candidates.empty())
        return;
    const fs::path target = devLogsDirectory();
    preparePrivateDirectory(target);
    // Preparing reports nothing back, so the result is checked here: unless the target is a real
    // directory, not a link, with mode exactly 0700, nothing moves.
    struct stat folder {};
    if (::lstat(target.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || (folder.st_mode & 0777) != 0700)
        return;
    for (const auto& name : candidates) {
        const fs::path source = from / name;
        struct stat st {};
        // lstat: a symbolic link is seen as itself and stays where it is.
        if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const fs::path destination = target / name;
        struct stat existing {};
        // Only ENOENT shows that the name is free; any other error leaves the file where it is.
        if (::lstat(destination.c_str(), &existing) == 0 || errno != ENOENT)
            continue;
        // A hard link never replaces what appeared there since the check; across file systems the
        // copy refuses an existing file the same way.
        if (::link(source.c_str(), destination.c_str()) == 0) {
            ::unlink(source.c_str());
        } else if (errno == EXDEV) {
            if (!fs::copy_file(source, destination, fs::copy_options::none, error))
                continue;
            // Reached only after a complete copy, so a failed one leaves the source in place.
            fs::remove(source, error);
        } else {
            continue;
        }
        // Both ways of moving can carry over the old file's wider permissions.
        restrictToOwner(destination);
    }
}

}  // namespace ferrovel
