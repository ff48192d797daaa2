// Creating, removing, renaming and changing the attributes of items of the shared folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "FerrovelDrive/Serving/DriveName.h"
#include "FerrovelDrive/Serving/HostErrno.h"
#include "FerrovelDrive/Serving/LocalFolderDriveStore.h"

namespace ferrovel {
namespace {

using ChangeKind = DriveStoreError::Kind;

// The only BSD flag a peer may set or clear; this system keeps no such flags, so it changes nothing.
constexpr uint32_t hiddenFlag = 0x8000;

// The new item could not be read back: a failure of the system, as an attributes read would pass it on.
[[noreturn]] void passOnCreated(int error) {
    throw std::system_error(error, std::generic_category(), "attributes of a created item");
}

bool sameItem(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

DriveDirectoryEntry LocalFolderDriveStore::createItem(std::string_view name, DriveNodeID directory,
                                                      bool isDirectory) {
    guardMutation();
    drive::DriveName::validate(name);
    const Node folder = node(directory);
    ScopedDescriptor parent = openDirectory(folder.components);
    const std::string leaf(name);
    struct statx info {};
    if (isDirectory) {
        if (files_->mkdirAt(parent.get(), leaf.c_str(), 0755) != 0)
            throw tracedStoreError(errno);
        noteNamesChanged();
        if (files_->statx(parent.get(), leaf.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                          &info) != 0)
            passOnCreated(errno);
    } else {
        const int fd = files_->openAt(parent.get(), leaf.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw tracedStoreError(errno);
        ScopedDescriptor created(*files_, fd);
        noteNamesChanged();
        if (files_->statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
            passOnCreated(errno);
    }
    // The walk refused a symbolic link at every step and the item is the one just made, so its place is
    // the folder's with the name added: the entry is what a lookup of it would answer, without walking
    // and resolving the whole path again.
    std::vector<std::string> itemComponents = folder.components;
    itemComponents.push_back(leaf);
    const DriveNodeID id = bind(folder.path + "/" + leaf, isDirectory, std::move(itemComponents));
    return DriveDirectoryEntry{id, leaf, attributesOf(info)};
}

DriveDirectoryEntry LocalFolderDriveStore::createFile(std::string_view name, DriveNodeID directory) {
    return createItem(name, directory, false);
}

DriveDirectoryEntry LocalFolderDriveStore::createDirectory(std::string_view name, DriveNodeID directory) {
    return createItem(name, directory, true);
}

void LocalFolderDriveStore::remove(std::string_view name, DriveNodeID directory) {
    guardMutation();
    drive::DriveName::validate(name);
    std::vector<std::string> itemComponents = components(directory);
    ScopedDescriptor parent = openDirectory(itemComponents);
    const std::string leaf(name);
    struct stat found {};
    if (files_->fstatAt(parent.get(), leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0)
        throw tracedStoreError(errno);
    if (S_ISDIR(found.st_mode)) {
        const int opened =
            files_->openAt(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (opened < 0)
            throw tracedStoreError(errno);
        ScopedDescriptor inside(*files_, opened);
        const auto entries = files_->listDirectory(inside.get());
        if (!entries)
            throw tracedStoreError(errno);
        if (!entries->empty())
            throw DriveStoreError(ChangeKind::directoryNotEmpty);
    }
    const std::string item = descriptorPath(*files_, parent.get()) + "/" + leaf;
    // `trash` works on a path, which a peer could redirect by swapping a directory on the way for a
    // symbolic link: the item must still be the one found, both below the walked descriptor and at
    // the path handed over.
    struct stat again {};
    if (files_->fstatAt(parent.get(), leaf.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameItem(found, again))
        throw DriveStoreError(ChangeKind::notFound);
    if (files_->fstatAt(AT_FDCWD, item.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !sameItem(found, again))
        throw DriveStoreError(ChangeKind::notFound);
    try {
        trash_(item);
    } catch (const DriveStoreError&) {
        throw;
    } catch (...) {
        throw DriveStoreError(ChangeKind::permissionDenied);
    }
    noteNamesChanged();
    itemComponents.push_back(leaf);
    forget(itemComponents);
}

void LocalFolderDriveStore::rename(DriveNodeID sourceDirectory, std::string_view sourceName,
                                   DriveNodeID destinationDirectory, std::string_view destinationName) {
    guardMutation();
    drive::DriveName::validate(sourceName);
    drive::DriveName::validate(destinationName);
    std::vector<std::string> sourcePath = components(sourceDirectory);
    std::vector<std::string> destinationPath = components(destinationDirectory);
    ScopedDescriptor source = openDirectory(sourcePath);
    ScopedDescriptor destination = openDirectory(destinationPath);
    const std::string from(sourceName);
    const std::string to(destinationName);
    if (files_->renameAt(source.get(), from.c_str(), destination.get(), to.c_str()) != 0)
        throw tracedStoreError(errno);
    noteNamesChanged();
    sourcePath.push_back(from);
    destinationPath.push_back(to);
    forget(sourcePath);
    forget(destinationPath);
}

DriveNodeAttributes LocalFolderDriveStore::setAttributes(const DriveAttributeUpdate& update,
                                                         DriveNodeID node) {
    guardMutation();
    const std::vector<std::string> path = components(node);
    // The shared folder itself takes dates as any folder in it does; it has no size to set.
    if (path.empty() && update.size)
        throw DriveStoreError(ChangeKind::isDirectory);
    // Refused before anything is applied: a refusal leaves the file as it was.
    if (update.flags && (*update.flags & ~hiddenFlag) != 0)
        throw DriveStoreError(ChangeKind::permissionDenied);
    const auto openTarget = [&] {
        if (path.empty())
            return openDirectory({});
        std::string leaf;
        ScopedDescriptor parent = openParent(path, leaf);
        const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (update.size ? O_WRONLY : O_RDONLY);
        const int opened = files_->openAt(parent.get(), leaf.c_str(), flags, 0);
        if (opened < 0)
            throw tracedStoreError(errno);
        return ScopedDescriptor(*files_, opened);
    };
    ScopedDescriptor fd = openTarget();
    if (update.size) {
        if (*update.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw DriveStoreError(ChangeKind::invalidName);
        if (files_->ftruncate(fd.get(), static_cast<off_t>(*update.size)) != 0)
            throw tracedStoreError(errno);
    }
    if (update.creationDate || update.modificationDate) {
        // The access time is never touched and a creation date cannot be set here.
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (update.modificationDate) {
            const double unixSeconds =
                *update.modificationDate + static_cast<double>(referenceDateUnixSeconds);
            // 2^63 as a double: every finite value below it fits a signed 64-bit count.
            constexpr double limit = 9223372036854775808.0;
            if (!std::isfinite(unixSeconds) || unixSeconds >= limit || unixSeconds < -limit)
                throw DriveStoreError(ChangeKind::invalidName);
            const double whole = std::floor(unixSeconds);
            times[1].tv_sec = static_cast<time_t>(whole);
            times[1].tv_nsec = std::min<long>(static_cast<long>((unixSeconds - whole) * 1e9), 999'999'999);
        }
        if (files_->futimens(fd.get(), times) != 0)
            throw tracedStoreError(errno);
    }
    fd.reset();
    return attributes(node);
}

}  // namespace ferrovel
