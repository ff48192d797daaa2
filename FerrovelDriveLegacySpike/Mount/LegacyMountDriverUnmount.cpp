// Unmounting, the mounted test and stale-mount recovery.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel {

// Callers' paths are validated here. The sweep calls performUnmount directly with mount points
// taken from the mount table.
void LegacyMountDriver::unmount(const std::filesystem::path& mountPoint, bool force, Duration timeout,
                                std::stop_token stop) {
    performUnmount(validatedMountPointPath(mountPoint), force, timeout, std::move(stop));
}

bool LegacyMountDriver::isMounted(const std::filesystem::path& mountPoint) {
    return isMountedPath(validatedMountPointPath(mountPoint));
}

// Success takes two things: umount exits with 0 and the path is no longer mounted afterwards.
// Either one failing throws, which is what lets the sweep go on to a forced attempt.
void LegacyMountDriver::performUnmount(const std::string& path, bool force, Duration timeout,
                                       std::stop_token stop) {
    // Comes before any logging, so that the lines below are already covered.
    registerRedactionsForMountAt(path);
    std::vector<std::string> arguments;
    if (force)
        arguments.push_back("-f");
    arguments.push_back(path);
    logLine("unmounting " + path + (force ? " (forced)" : ""));
    const auto result = run(umount, arguments, timeout, "umount", std::move(stop));
    if (result.exitStatus != 0) {
        const std::string summary = outputSummary(result);
        logLine("umount exited " + std::to_string(result.exitStatus) + ": " + summary);
        // The summary leaves the driver inside the error, whose text is logged unchanged, so it is
        // redacted here.
        throw LegacyMountError::commandFailed("umount", result.exitStatus, redactedCut(summary));
    }
    if (isMountedPath(path))
        throw LegacyMountError::unmountDidNotTakeEffect(path);
    logLine("unmounted " + path);
}

// The probe runs in a child process with a time limit, because a file system call on a dead NFS
// mount could block this thread. A LegacyMountError counts as no answer; a LegacyMountCancelled is
// not one and passes through.
bool LegacyMountDriver::mountIsAnswering(const std::string& path, std::stop_token stop) {
    try {
        return run(stat, {"-f", "%d", path}, probeTimeout_, "stat", std::move(stop)).exitStatus == 0;
    } catch (const LegacyMountError&) {
        return false;
    }
}

// Leaves the mount point ready for use or throws. An answering mount is kept, a silent one is
// forced off, and a missing path or a directory with only ignorable entries is accepted.
void LegacyMountDriver::recoverStaleMount(const std::filesystem::path& mountPoint, std::stop_token stop) {
    const std::string path = validatedMountPointPath(mountPoint);
    if (isMountedPath(path)) {
        if (mountIsAnswering(path, stop)) {
            logLine("reusing the existing mount at " + path);
            return;
        }
        logLine("the mount at " + path + " is not answering; forcing an unmount");
        performUnmount(path, true, recoveryUnmountTimeout_, stop);
        logLine("recovered the stale mount at " + path);
        return;
    }
    struct stat st {};
    // Tested before stat, which follows links and would report the target's type instead.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw LegacyMountError::mountPointIsASymbolicLink(path);
    if (::stat(path.c_str(), &st) != 0) {
        logLine("nothing to recover at " + path);
        return;
    }
    if (!S_ISDIR(st.st_mode))
        throw LegacyMountError::mountPointNotADirectory(path);
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        throw std::system_error(errno, std::generic_category(), "cannot list " + path);
    bool onlyIgnorable = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !isIgnorableEntry(name))
            onlyIgnorable = false;
    }
    ::closedir(dir);
    if (!onlyIgnorable)
        throw LegacyMountError::mountPointNotEmpty(path);
    logLine("reusing the empty mount point at " + path);
}

}  // namespace ferrovel
