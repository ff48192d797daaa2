#pragma once
// Where the application's developer logs and crash log live, and the two older folders whose logs
// move there.

#include <filesystem>

namespace ferrovel {

struct FerrovelStorageLayout {
    std::filesystem::path homeDirectory;   // the user's home folder
    std::filesystem::path stateDirectory;  // $XDG_STATE_HOME, else ~/.local/state
    std::filesystem::path cacheDirectory;  // $XDG_CACHE_HOME, else ~/.cache
    bool operator==(const FerrovelStorageLayout&) const = default;

    // This user's folders as the process environment names them.
    static FerrovelStorageLayout fromEnvironment();

    // The current developer-log folder.
    std::filesystem::path devLogsDirectory() const { return stateDirectory / "ferrovel" / "dev-logs"; }
    // The crash log, which is also the marker of a fatal crash of the previous run.
    std::filesystem::path lastCrashFile() const { return devLogsDirectory() / "last-crash.txt"; }
    // Older developer-log folders, migrated at launch.
    std::filesystem::path legacyDotFolder() const { return homeDirectory / ".ferrovel"; }
    std::filesystem::path legacyLogsFolder() const { return cacheDirectory / "ferrovel" / "logs"; }

    // Moves "last-crash.txt" and "ferrovel-*.log" regular files from the folder into
    // devLogsDirectory (made 0700 when there is something to move), each made 0600; a file whose
    // name is already taken there, a symbolic link or anything not a regular file stays where it
    // is. The source folder is never removed. Every failure is silent and skips only its file.
    void migrateLegacyDevLogs(const std::filesystem::path& from) const;
};

}  // namespace ferrovel
