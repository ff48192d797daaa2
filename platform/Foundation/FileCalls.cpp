/*
 * Passes file calls through a virtual interface and builds folder creation, tree removal and file
 * copying on top of it. PosixFileCalls forwards to the system, and the free functions reach files
 * only through the FileCalls they are given, so they run unchanged over either class. In
 * FaultyFileCalls each override first asks enter(), which counts the call, may run a hook and says
 * whether to fail with a planned errno. Plans and counts share one mutex, released before the hook
 * or the real call runs. The classes report failure through errno, the free functions through
 * their return value.
 */
#include "platform/Foundation/FileCalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ferrovel::platform {

int PosixFileCalls::openAt(int dirFd, const char* name, int flags, mode_t mode) {
    return ::openat(dirFd, name, flags, mode);
}
int PosixFileCalls::mkdirAt(int dirFd, const char* name, mode_t mode) {
    return ::mkdirat(dirFd, name, mode);
}
int PosixFileCalls::fstatAt(int dirFd, const char* name, struct stat* info, int flags) {
    return ::fstatat(dirFd, name, info, flags);
}
int PosixFileCalls::fstat(int fd, struct stat* info) {
    return ::fstat(fd, info);
}
off_t PosixFileCalls::lseek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}
ssize_t PosixFileCalls::read(int fd, void* buffer, size_t count) {
    return ::read(fd, buffer, count);
}
ssize_t PosixFileCalls::write(int fd, const void* buffer, size_t count) {
    return ::write(fd, buffer, count);
}
int PosixFileCalls::fsync(int fd) {
    return ::fsync(fd);
}
int PosixFileCalls::close(int fd) {
    return ::close(fd);
}
int PosixFileCalls::renameAt(int fromDirFd, const char* from, int toDirFd, const char* to) {
    return ::renameat(fromDirFd, from, toDirFd, to);
}
// Check and rename are one step in the kernel, so no other process can create the target in
// between, as it could with a stat followed by renameAt.
int PosixFileCalls::renameAtNoReplace(int fromDirFd, const char* from, int toDirFd, const char* to) {
    return ::renameat2(fromDirFd, from, toDirFd, to, RENAME_NOREPLACE);
}
// The ioctl is issued on the destination and takes the source as its argument, the reverse of this
// method's parameter order.
int PosixFileCalls::cloneFile(int fromFd, int toFd) {
    return ::ioctl(toFd, FICLONE, fromFd);
}
int PosixFileCalls::unlinkAt(int dirFd, const char* name, int flags) {
    return ::unlinkat(dirFd, name, flags);
}
int PosixFileCalls::fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    return ::fsetxattr(fd, name, value, size, flags);
}
int PosixFileCalls::fstatvfs(int fd, struct statvfs* info) {
    return ::fstatvfs(fd, info);
}
int PosixFileCalls::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int PosixFileCalls::fchown(int fd, uid_t owner, gid_t group) {
    return ::fchown(fd, owner, group);
}

// Leaves both descriptors open and syncs nothing; after an error toFd keeps whatever was already
// written.
int copyFileContents(FileCalls& files, int fromFd, int toFd) {
    uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t n = files.read(fromFd, buffer, sizeof buffer);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write may take fewer bytes than asked, so the rest goes out in further rounds: of
        // 65,536 bytes read, a write of 40,000 is followed by one of 25,536 from buffer + 40,000.
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = files.write(toFd, buffer + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes sets no errno and could repeat without end, so it is reported as
            // EIO.
            if (w <= 0)
                return w < 0 ? errno : EIO;
            written += w;
        }
    }
}

int makeDirectories(FileCalls& files, const std::filesystem::path& path, mode_t mode) {
    // Most often the folder is already there: one look, and nothing to make.
    struct stat existing {};
    if (files.fstatAt(AT_FDCWD, path.c_str(), &existing, 0) == 0 && S_ISDIR(existing.st_mode))
        return 0;
    std::filesystem::path current;
    // Works from the top down, since mkdirAt makes one level at a time. For /a/b/ the parts are
    // the root, a, b and an empty one for the trailing slash; the first and last name nothing to
    // make and are passed over.
    for (const auto& part : path) {
        current /= part;
        if (part.empty() || current == current.root_path())
            continue;
        if (files.mkdirAt(AT_FDCWD, current.c_str(), mode) == 0 || errno != EEXIST)
            continue;
        // EEXIST also comes for a plain file or a dangling link, so the entry must prove to be a
        // directory. A folder that another process made in the meantime passes, and so does a link
        // to a folder, because flags of 0 let the stat follow it.
        struct stat info {};
        if (files.fstatAt(AT_FDCWD, current.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode))
            return ENOTDIR;
    }
    struct stat info {};
    if (files.fstatAt(AT_FDCWD, path.c_str(), &info, 0) != 0)
        return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

namespace {

// Works depth first, since a directory can be removed only once it is empty. Each level names its
// entries relative to the open descriptor of their parent, so a folder renamed higher up does not
// redirect the removal.
int removeEntryTreeAt(FileCalls& files, int dirFd, const char* name, int depth) {
    struct stat info {};
    // Without AT_SYMLINK_NOFOLLOW a link to a directory would look like the directory itself. An
    // entry that is already gone counts as removed.
    if (files.fstatAt(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(info.st_mode))
        return files.unlinkAt(dirFd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    // The name given to removeEntryTree is at depth 0, so directories at depths 0 to 63 are opened
    // and one at depth 64 gives ELOOP, even when empty. The cap bounds the recursion and the
    // descriptors held open at once, one for each level.
    constexpr int maximumDepth = 64;
    int failure = 0;
    // The entry may have been replaced since the stat; O_NOFOLLOW and O_DIRECTORY then make the
    // open fail instead of leading out of the tree.
    const int child = depth < maximumDepth
                          ? files.openAt(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)
                          : -1;
    if (child < 0)
        return depth < maximumDepth ? errno : ELOOP;
    if (auto names = files.listDirectory(child)) {
        for (const auto& entry : *names)
            if (const int error = removeEntryTreeAt(files, child, entry.c_str(), depth + 1);
                error && !failure)
                failure = error;
    } else {
        // EIO stands in for an errno of 0, so a failed listing is not returned as success.
        failure = errno ? errno : EIO;
    }
    files.close(child);
    // Tried even after a failure inside. The ENOTEMPTY that usually follows does not replace the
    // first error, which is nearer the cause.
    if (files.unlinkAt(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !failure)
        failure = errno;
    return failure;
}

}  // namespace

int removeEntryTree(FileCalls& files, int dirFd, const char* name) {
    return removeEntryTreeAt(files, dirFd, name, 0);
}

int PosixFileCalls::fcntl(int fd, int command, int argument) {
    return ::fcntl(fd, command, argument);
}
ssize_t PosixFileCalls::pread(int fd, void* buffer, size_t count, off_t offset) {
    return ::pread(fd, buffer, count, offset);
}
ssize_t PosixFileCalls::pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    return ::pwrite(fd, buffer, count, offset);
}
int PosixFileCalls::ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}
int PosixFileCalls::futimens(int fd, const struct timespec times[2]) {
    return ::futimens(fd, times);
}
int PosixFileCalls::statx(int dirFd, const char* name, int flags, unsigned int mask, struct statx* info) {
    return ::statx(dirFd, name, flags, mask, info);
}
ssize_t PosixFileCalls::flistxattr(int fd, char* list, size_t size) {
    return ::flistxattr(fd, list, size);
}
ssize_t PosixFileCalls::fgetxattr(int fd, const char* name, void* value, size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
int PosixFileCalls::fremovexattr(int fd, const char* name) {
    return ::fremovexattr(fd, name);
}
// The bytes in buffer get no terminating zero; the return value is their length, and one equal to
// size may mean the target was cut short.
ssize_t PosixFileCalls::readLink(const char* path, char* buffer, size_t size) {
    return ::readlink(path, buffer, size);
}

// Gathers all names before returning, so a caller can remove entries while it walks the result, as
// removeEntryTreeAt does. The duplicate shares its offset with dirFd, so the caller's own position
// in the directory moves too.
std::optional<std::vector<std::string>> PosixFileCalls::listDirectory(int dirFd) {
    // A duplicate goes to fdopendir, which owns it; rewinding it lists from the start.
    int listing = ::dup(dirFd);
    if (listing < 0)
        return std::nullopt;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return std::nullopt;
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must start at 0.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        // Left in, these two would send removeEntryTreeAt back into the same folder or up into its
        // parent.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    // Saved because closedir may change errno, and put back for the caller below.
    const int error = errno;
    ::closedir(dir);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return names;
}

// Replaces an earlier failure plan for the same call but leaves its hook in place. With skip 2 and
// times 1, the next two calls go through, the third fails and the fourth goes through again.
void FaultyFileCalls::failCall(Call call, int error, int skip, int times) {
    std::lock_guard lock(mutex_);
    auto& plan = plans_[call];
    plan.skip = skip;
    plan.times = times;
    plan.error = error;
}

// Replaces an earlier hook that has not run yet; a planned failure of the same call stays, and the
// two skip counts run down separately.
void FaultyFileCalls::beforeCall(Call call, std::function<void()> hook, int skip) {
    std::lock_guard lock(mutex_);
    auto& plan = plans_[call];
    plan.hook = std::move(hook);
    plan.hookSkip = skip;
}

// Includes the calls that were made to fail, since enter() counts before it decides.
int FaultyFileCalls::count(Call call) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
}

// Decides everything under the lock, then acts after releasing it. One call can both run the hook
// and fail.
bool FaultyFileCalls::enter(Call call) {
    std::function<void()> hook;
    bool fail = false;
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        counts_[call] += 1;
        auto it = plans_.find(call);
        if (it != plans_.end()) {
            auto& plan = it->second;
            if (plan.hook) {
                if (plan.hookSkip > 0) {
                    --plan.hookSkip;
                } else {
                    // Taken out of the plan so that it runs once, and cleared because a moved-from
                    // function may still test as set.
                    hook = std::move(plan.hook);
                    plan.hook = nullptr;
                }
            }
            // The skips are used up first, and only then does each call use up one of the planned
            // failures.
            if (plan.times > 0) {
                if (plan.skip > 0) {
                    --plan.skip;
                } else {
                    --plan.times;
                    fail = true;
                    error = plan.error;
                }
            }
        }
    }
    // The mutex is not recursive, so a hook that makes calls through this object or plans new ones
    // would deadlock if the lock were still held. The verdict on this call is already fixed; a
    // failure planned in the hook affects later calls.
    if (hook)
        hook();
    // Set last, because the hook may have changed errno.
    if (fail)
        errno = error;
    return fail;
}

int FaultyFileCalls::openAt(int dirFd, const char* name, int flags, mode_t mode) {
    return enter(Call::openAt) ? -1 : PosixFileCalls::openAt(dirFd, name, flags, mode);
}
int FaultyFileCalls::mkdirAt(int dirFd, const char* name, mode_t mode) {
    return enter(Call::mkdirAt) ? -1 : PosixFileCalls::mkdirAt(dirFd, name, mode);
}
int FaultyFileCalls::fstatAt(int dirFd, const char* name, struct stat* info, int flags) {
    return enter(Call::fstatAt) ? -1 : PosixFileCalls::fstatAt(dirFd, name, info, flags);
}
int FaultyFileCalls::fstat(int fd, struct stat* info) {
    return enter(Call::fstat) ? -1 : PosixFileCalls::fstat(fd, info);
}
off_t FaultyFileCalls::lseek(int fd, off_t offset, int whence) {
    return enter(Call::lseek) ? -1 : PosixFileCalls::lseek(fd, offset, whence);
}
// A planned failure moves neither data nor the file offset. Short reads cannot be planned, only
// whole failures.
ssize_t FaultyFileCalls::read(int fd, void* buffer, size_t count) {
    return enter(Call::read) ? -1 : PosixFileCalls::read(fd, buffer, count);
}
ssize_t FaultyFileCalls::write(int fd, const void* buffer, size_t count) {
    return enter(Call::write) ? -1 : PosixFileCalls::write(fd, buffer, count);
}
int FaultyFileCalls::fsync(int fd) {
    return enter(Call::fsync) ? -1 : PosixFileCalls::fsync(fd);
}
// The hook in enter() still finds the descriptor open, as the real close comes after it.
int FaultyFileCalls::close(int fd) {
    // A failed close still releases the descriptor, as on Linux.
    const bool fail = enter(Call::close);
    const int result = PosixFileCalls::close(fd);
    return fail ? -1 : result;
}
// Has its own plan and count, so failing renameAt does not touch this call.
int FaultyFileCalls::renameAtNoReplace(int fromDirFd, const char* from, int toDirFd, const char* to) {
    return enter(Call::renameAtNoReplace) ? -1 : PosixFileCalls::renameAtNoReplace(fromDirFd, from, toDirFd, to);
}
int FaultyFileCalls::cloneFile(int fromFd, int toFd) {
    return enter(Call::cloneFile) ? -1 : PosixFileCalls::cloneFile(fromFd, toFd);
}
int FaultyFileCalls::renameAt(int fromDirFd, const char* from, int toDirFd, const char* to) {
    return enter(Call::renameAt) ? -1 : PosixFileCalls::renameAt(fromDirFd, from, toDirFd, to);
}
int FaultyFileCalls::unlinkAt(int dirFd, const char* name, int flags) {
    return enter(Call::unlinkAt) ? -1 : PosixFileCalls::unlinkAt(dirFd, name, flags);
}
int FaultyFileCalls::fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    return enter(Call::fsetxattr) ? -1 : PosixFileCalls::fsetxattr(fd, name, value, size, flags);
}
int FaultyFileCalls::fstatvfs(int fd, struct statvfs* info) {
    return enter(Call::fstatvfs) ? -1 : PosixFileCalls::fstatvfs(fd, info);
}
int FaultyFileCalls::fchmod(int fd, mode_t mode) {
    return enter(Call::fchmod) ? -1 : PosixFileCalls::fchmod(fd, mode);
}
int FaultyFileCalls::fchown(int fd, uid_t owner, gid_t group) {
    return enter(Call::fchown) ? -1 : PosixFileCalls::fchown(fd, owner, group);
}
std::optional<std::vector<std::string>> FaultyFileCalls::listDirectory(int dirFd) {
    if (enter(Call::listDirectory))
        return std::nullopt;
    return PosixFileCalls::listDirectory(dirFd);
}

// All commands share one plan and one count, so a skip covers F_GETFL and F_SETFL calls alike.
int FaultyFileCalls::fcntl(int fd, int command, int argument) {
    return enter(Call::fcntl) ? -1 : PosixFileCalls::fcntl(fd, command, argument);
}
ssize_t FaultyFileCalls::pread(int fd, void* buffer, size_t count, off_t offset) {
    return enter(Call::pread) ? -1 : PosixFileCalls::pread(fd, buffer, count, offset);
}
ssize_t FaultyFileCalls::pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    return enter(Call::pwrite) ? -1 : PosixFileCalls::pwrite(fd, buffer, count, offset);
}
int FaultyFileCalls::ftruncate(int fd, off_t length) {
    return enter(Call::ftruncate) ? -1 : PosixFileCalls::ftruncate(fd, length);
}
int FaultyFileCalls::futimens(int fd, const struct timespec times[2]) {
    return enter(Call::futimens) ? -1 : PosixFileCalls::futimens(fd, times);
}
// After a planned failure info is left unwritten.
int FaultyFileCalls::statx(int dirFd, const char* name, int flags, unsigned int mask, struct statx* info) {
    return enter(Call::statx) ? -1 : PosixFileCalls::statx(dirFd, name, flags, mask, info);
}
ssize_t FaultyFileCalls::flistxattr(int fd, char* list, size_t size) {
    return enter(Call::flistxattr) ? -1 : PosixFileCalls::flistxattr(fd, list, size);
}
ssize_t FaultyFileCalls::fgetxattr(int fd, const char* name, void* value, size_t size) {
    return enter(Call::fgetxattr) ? -1 : PosixFileCalls::fgetxattr(fd, name, value, size);
}
int FaultyFileCalls::fremovexattr(int fd, const char* name) {
    return enter(Call::fremovexattr) ? -1 : PosixFileCalls::fremovexattr(fd, name);
}
ssize_t FaultyFileCalls::readLink(const char* path, char* buffer, size_t size) {
    return enter(Call::readLink) ? -1 : PosixFileCalls::readLink(path, buffer, size);
}

}  // namespace ferrovel::platform
