// Removing a mount-point directory the driver prepared, and switching indexing off on a volume.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel {

namespace {

// The names in a directory, "." and ".." aside; none when it cannot be listed.
std::optional<std::vector<std::string>> directoryNames(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Lines split at every line break, trimmed of spaces and tabs, blank ones dropped.
std::vector<std::string> condensedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    auto flush = [&] {
        const size_t first = current.find_first_not_of(" \t");
        if (first != std::string::npos)
            lines.push_back(current.substr(first, current.find_last_not_of(" \t") - first + 1));
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            flush();
        } else if (c == 0xC2 && next(1) == 0x85) {
            flush();
            i += 1;
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            flush();
            i += 2;
        } else {
            current.push_back(text[i]);
        }
    }
    flush();
    return lines;
}

}  // namespace

void LegacyMountDriver::removeMountPointDirectory(const std::filesystem::path& mountPoint) {
    const std::string path = validatedMountPointPath(mountPoint);
    if (isMountedPath(path))
        throw LegacyMountError::directoryRemovalRefused(path, "it is still mounted");
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw LegacyMountError::mountPointIsASymbolicLink(path);
    const auto names = directoryNames(path);
    if (!names)
        throw LegacyMountError::directoryRemovalRefused(path, "it is not a readable directory");
    if (std::find(names->begin(), names->end(), mountPointMarkerName) == names->end())
        throw LegacyMountError::directoryRemovalRefused(path, "it is not a mount point this spike prepared");
    for (const auto& name : *names)
        if (isIgnorableEntry(name))
            ::unlink((path + "/" + name).c_str());
    if (::rmdir(path.c_str()) == 0) {
        logLine("removed the mount point directory " + path);
        return;
    }
    const int error = errno;
    if (error == ENOTEMPTY || error == EEXIST) {
        // Something of someone else's is inside: the directory stays, marked as ours again.
        try {
            writeMountPointMarker(path);
        } catch (const LegacyMountError&) {
        }
        throw LegacyMountError::directoryRemovalFailed(path, error);
    }
    logLine("left " + path + " in place without its marker: it could not be removed (errno " +
            std::to_string(error) + ") for a reason that is not about its contents");
    throw LegacyMountError::directoryRemovalFailed(path, error);
}

SpotlightIndexingState LegacyMountDriver::spotlightIndexingState(const std::string& statusText) {
    const std::string lower = UnicodeText::lowercased(statusText).value_or(statusText);
    if (lower.find("indexing enabled") != std::string::npos)
        return SpotlightIndexingState::enabled();
    if (lower.find("indexing disabled") != std::string::npos)
        return SpotlightIndexingState::disabled();
    std::string detail;
    for (const auto& line : condensedLines(statusText))
        detail += (detail.empty() ? "" : " ") + line;
    return SpotlightIndexingState::unknown(detail);
}

SpotlightIndexingState LegacyMountDriver::disableSpotlightIndexing(const std::string& path,
                                                                   std::stop_token stop) {
    try {
        run(mdutil, {"-i", "off", path}, spotlightTimeout, "mdutil", stop);
    } catch (const LegacyMountError&) {
    }
    SpotlightIndexingState state;
    try {
        const auto result = run(mdutil, {"-s", path}, spotlightTimeout, "mdutil", stop);
        state = spotlightIndexingState(result.standardOutputText() + "\n" + result.standardErrorText());
    } catch (const LegacyMountError& error) {
        // A system without an indexing service cannot say; that is no reason to give up the mount.
        if (error.kind() != LegacyMountError::Kind::commandUnavailable)
            throw;
        state = SpotlightIndexingState::unknown(error.reason());
    }
    switch (state.kind) {
        case SpotlightIndexingState::Kind::enabled:
            logLine("Spotlight indexing is ENABLED at " + path);
            break;
        case SpotlightIndexingState::Kind::disabled:
            logLine("Spotlight indexing is disabled at " + path);
            break;
        case SpotlightIndexingState::Kind::unknown:
            logLine("Spotlight indexing state at " + path + " is unknown: " + state.detail);
            break;
    }
    return state;
}

}  // namespace ferrovel
