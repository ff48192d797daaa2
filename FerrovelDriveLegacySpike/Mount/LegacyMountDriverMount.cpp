// Mounting the loopback export: clearing the way, preparing the mount point, mount_nfs with its one
// retry, verification, indexing, and backing out of a mount that did not finish.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel {

namespace {

enum class Existing { nothing, directory, other };

// What is at the path, following symbolic links.
Existing existing(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Existing::nothing;
    return S_ISDIR(st.st_mode) ? Existing::directory : Existing::other;
}

bool isSymbolicLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True when the directory holds anything but the marker and ".DS_Store"; a directory that cannot be
// listed counts as holding something.
bool holdsOtherEntries(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return true;
    bool other = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !LegacyMountDriver::isIgnorableEntry(name))
            other = true;
    }
    ::closedir(dir);
    return other;
}

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

bool LegacyMountDriver::mountedOrUnknown(const std::string& path) const {
    try {
        return isMountedPath(path);
    } catch (const LegacyMountError&) {
        return true;
    }
}

void LegacyMountDriver::mount(const LegacyMountConfiguration& configuration, Duration timeout,
                              std::stop_token stop) {
    const std::string path = validatedMountPointPath(configuration.mountPoint);
    validateExportPath(configuration.exportPath);
    registerRedactions(configuration.exportPath);
    const bool authorized = sweepAuthority_->mayUnmountForeignExports();

    if (authorized) {
        unmountFerrovelLoopbackExports(FerrovelExportSweepScope::automountsAndOwnMountPoint(path), timeout,
                                       stop);
    } else {
        logLine("another Ferrovel process is managing mounts on this Mac; not unmounting anything at " +
                path);
        unmountFerrovelLoopbackExports(FerrovelExportSweepScope::automounts(), timeout, stop);
    }
    removeStaleExportAliases();

    if (isMountedPath(path)) {
        if (authorized)
            throw LegacyMountError::alreadyMounted(path);
        throw LegacyMountError::mountPointHeldByAnotherFerrovelProcess(path);
    }
    if (isSymbolicLink(path))
        throw LegacyMountError::mountPointIsASymbolicLink(path);
    // Mounting over a folder with files in it would hide them, and the folder would keep our mode and
    // marker among them afterwards: only an empty directory (or one of our own) is adopted.
    if (existing(path) == Existing::directory && holdsOtherEntries(path))
        throw LegacyMountError::mountPointNotEmpty(path);
    if (stop.stop_requested())
        throw LegacyMountCancelled();

    PreparedMountPoint prepared = prepareMountPoint(path);
    const auto arguments = mountNFSArguments(configuration, path);
    logLine("mounting on port " + std::to_string(configuration.nfsPort) + " at " + path);

    // From here on every failure backs out before it is thrown.
    auto fail = [&](auto&& error) {
        backOutMount(path, timeout);
        restoreMountPoint(path, prepared);
        throw error;
    };
    auto runMount = [&]() -> SubprocessResult {
        try {
            return run(mountNFS, arguments, timeout, "mount_nfs", stop);
        } catch (const LegacyMountError& error) {
            fail(error);
        }
        return {};
    };

    SubprocessResult result = runMount();
    if (result.exitStatus == 16 && !mountedOrUnknown(path)) {
        logLine("mount_nfs exited EBUSY but nothing is mounted at " + path +
                "; rebuilding the mount point and retrying once");
        Rebuild rebuild = Rebuild::notRebuilt;
        try {
            rebuild = rebuildMountPoint(path);
        } catch (const LegacyMountError& error) {
            fail(error);
        } catch (const std::system_error& error) {
            fail(error);
        }
        if (rebuild == Rebuild::rebuilt) {
            prepared = PreparedMountPoint{false, std::nullopt};
            result = runMount();
        }
    }
    if (result.exitStatus != 0) {
        const std::string summary = outputSummary(result);
        logLine("mount_nfs exited " + std::to_string(result.exitStatus) + ": " + summary);
        fail(LegacyMountError::commandFailed("mount_nfs", result.exitStatus, redactedCut(summary)));
    }

    bool mounted = false;
    try {
        mounted = isMountedPath(path);
    } catch (const LegacyMountError& error) {
        fail(error);
    }
    if (!mounted)
        fail(LegacyMountError::mountDidNotAppear(path));
    logLine("mounted at " + path);

    SpotlightIndexingState indexing;
    try {
        indexing = disableSpotlightIndexing(path, stop);
    } catch (const LegacyMountError& error) {
        fail(error);
    }
    if (indexing.kind == SpotlightIndexingState::Kind::enabled) {
        logLine("Spotlight indexing is still enabled at " + path + "; unmounting");
        try {
            performUnmount(path, false, timeout, {});
        } catch (const LegacyMountError&) {
        }
        fail(LegacyMountError::spotlightIndexingStillEnabled(path));
    }

    try {
        unmountFerrovelLoopbackExports(FerrovelExportSweepScope::automounts(), timeout, stop);
    } catch (const LegacyMountError& error) {
        fail(error);
    } catch (const LegacyMountCancelled& error) {
        fail(error);
    }
    removeStaleExportAliases();
}

LegacyMountDriver::PreparedMountPoint LegacyMountDriver::prepareMountPoint(const std::string& path) {
    const Existing found = existing(path);
    if (found == Existing::other)
        throw LegacyMountError::mountPointNotADirectory(path);
    if (found == Existing::directory) {
        std::optional<unsigned> before;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            before = static_cast<unsigned>(st.st_mode & 07777);
        if (::chmod(path.c_str(), 0700) != 0)
            throwErrno(errno, "cannot set the mode of " + path);
        try {
            writeMountPointMarker(path);
        } catch (const LegacyMountError&) {
            if (before)
                ::chmod(path.c_str(), *before);
            throw;
        }
        return {false, before};
    }
    if (::mkdir(path.c_str(), 0700) != 0)
        throwErrno(errno, "cannot create " + path);
    // The mode asked of mkdir passes through the umask; the mount point must be 0700 exactly.
    ::chmod(path.c_str(), 0700);
    try {
        writeMountPointMarker(path);
    } catch (const LegacyMountError&) {
        if (::rmdir(path.c_str()) != 0) {
            logLine(
                "left the directory at " + path +
                " in place: the marker could not be written and the directory could not be removed (errno " +
                std::to_string(errno) + ")");
        }
        throw;
    }
    return {true, std::nullopt};
}

LegacyMountDriver::Rebuild LegacyMountDriver::rebuildMountPoint(const std::string& path) {
    if (mountedOrUnknown(path)) {
        logLine("not rebuilding the mount point at " + path +
                ": something is mounted on it, or the mount table could not be read");
        return Rebuild::notRebuilt;
    }
    if (isSymbolicLink(path)) {
        logLine("not rebuilding the mount point at " + path + ": it is a symbolic link");
        return Rebuild::notRebuilt;
    }
    ::unlink((path + "/" + mountPointMarkerName).c_str());
    if (::rmdir(path.c_str()) != 0) {
        logLine("not rebuilding the mount point at " + path + ": it could not be removed (errno " +
                std::to_string(errno) + ") — it is not empty, or the kernel refused");
        return Rebuild::notRebuilt;
    }
    logLine("removed the empty mount point at " + path + "; building a fresh one");
    prepareMountPoint(path);
    return Rebuild::rebuilt;
}

void LegacyMountDriver::backOutMount(const std::string& path, Duration timeout) {
    bool mounted = false;
    try {
        mounted = isMountedPath(path);
    } catch (const LegacyMountError&) {
    }
    if (!mounted)
        return;
    logLine("backing out the mount at " + path + ": the mount did not finish");
    // Not stoppable: the unmount runs to its end even when the mount was stopped.
    try {
        performUnmount(path, false, timeout, {});
    } catch (const LegacyMountError&) {
    }
}

void LegacyMountDriver::restoreMountPoint(const std::string& path, const PreparedMountPoint& prepared) {
    if (mountedOrUnknown(path)) {
        logLine("leaving the mount point at " + path +
                " as it is: something is mounted on it, or the mount table could not be read");
        return;
    }
    ::unlink((path + "/" + mountPointMarkerName).c_str());
    if (!prepared.createdByThisMount) {
        if (prepared.permissionsBefore)
            ::chmod(path.c_str(), *prepared.permissionsBefore);
        return;
    }
    if (::rmdir(path.c_str()) == 0)
        return;
    const int error = errno;
    if (error == ENOTEMPTY || error == EEXIST) {
        try {
            writeMountPointMarker(path);
        } catch (const LegacyMountError&) {
        }
        logLine("kept the mount point at " + path +
                ": something appeared in it while the mount was being attempted");
        return;
    }
    logLine("left the mount point at " + path + " in place: it could not be removed (errno " +
            std::to_string(error) + ") and the marker was not restored");
}

}  // namespace ferrovel
