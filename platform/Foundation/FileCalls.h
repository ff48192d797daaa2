#pragma once
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel::platform {

// The POSIX file calls of code that works below a directory it holds open (the *at() family), so
// that a test can make one chosen call fail. Every call answers as POSIX does: -1 (or none) with
// errno set on failure.
class FileCalls {
public:
    enum class Call {
        openAt,
        mkdirAt,
        fstatAt,
        fstat,
        lseek,
        read,
        write,
        fsync,
        close,
        renameAt,
        unlinkAt,
        fsetxattr,
        fstatvfs,
        listDirectory,
        fcntl,
        pread,
        pwrite,
        ftruncate,
        futimens,
        statx,
        flistxattr,
        fgetxattr,
        fremovexattr,
        readLink,
        fchmod,
        fchown,
        renameAtNoReplace,
        cloneFile,
    };

    virtual ~FileCalls() = default;
    virtual int openAt(int dirFd, const char* name, int flags, mode_t mode) = 0;
    virtual int mkdirAt(int dirFd, const char* name, mode_t mode) = 0;
    virtual int fstatAt(int dirFd, const char* name, struct stat* info, int flags) = 0;
    virtual int fstat(int fd, struct stat* info) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t count) = 0;
    virtual ssize_t write(int fd, const void* buffer, size_t count) = 0;
    virtual int fsync(int fd) = 0;
    virtual int close(int fd) = 0;
    virtual int renameAt(int fromDirFd, const char* from, int toDirFd, const char* to) = 0;
    virtual int unlinkAt(int dirFd, const char* name, int flags) = 0;
    virtual int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) = 0;
    virtual int fstatvfs(int fd, struct statvfs* info) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
    // The names in the open directory (without "." and ".."), in listing order; the descriptor stays
    // open and owned by the caller. None when it cannot be listed.
    virtual std::optional<std::vector<std::string>> listDirectory(int dirFd) = 0;
    // fcntl with an integer argument (F_DUPFD_CLOEXEC, F_GETFL, F_SETFL, ...).
    virtual int fcntl(int fd, int command, int argument) = 0;
    virtual ssize_t pread(int fd, void* buffer, size_t count, off_t offset) = 0;
    virtual ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) = 0;
    virtual int ftruncate(int fd, off_t length) = 0;
    virtual int futimens(int fd, const struct timespec times[2]) = 0;
    virtual int statx(int dirFd, const char* name, int flags, unsigned int mask, struct statx* info) = 0;
    virtual ssize_t flistxattr(int fd, char* list, size_t size) = 0;
    virtual ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) = 0;
    virtual int fremovexattr(int fd, const char* name) = 0;
    virtual ssize_t readLink(const char* path, char* buffer, size_t size) = 0;
    // renameAt that fails with EEXIST when the destination exists (renameat2 with RENAME_NOREPLACE).
    virtual int renameAtNoReplace(int fromDirFd, const char* from, int toDirFd, const char* to) = 0;
    // Makes the open file toFd share the contents of fromFd (a reflink, ioctl FICLONE); fails with
    // EOPNOTSUPP or EXDEV where the file system cannot.
    virtual int cloneFile(int fromFd, int toFd) = 0;
};

// Creates the folder at path and every missing folder above it, each new one with mode (narrowed by
// the umask); folders that exist are left as they are. 0 on success, else the errno of the first
// folder that could neither be made nor found.
int makeDirectories(FileCalls& files, const std::filesystem::path& path, mode_t mode);

// Removes the entry name of the open directory dirFd (or a path, with AT_FDCWD) and, when it is a
// directory, everything in it. A symbolic link is removed itself, never followed; directories nested
// deeper than 64 levels are left. 0 when the entry is gone, else the errno of the first removal that
// failed; whatever else could be removed is removed.
int removeEntryTree(FileCalls& files, int dirFd, const char* name);

// Copies everything from the open file fromFd, read from its current offset to its end, to the open
// file toFd at its current offset, retrying interrupted and short calls. 0 on success, else the errno
// of the call that failed.
int copyFileContents(FileCalls& files, int fromFd, int toFd);

// The calls themselves.
class PosixFileCalls : public FileCalls {
public:
    int openAt(int dirFd, const char* name, int flags, mode_t mode) override;
    int mkdirAt(int dirFd, const char* name, mode_t mode) override;
    int fstatAt(int dirFd, const char* name, struct stat* info, int flags) override;
    int fstat(int fd, struct stat* info) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    ssize_t read(int fd, void* buffer, size_t count) override;
    ssize_t write(int fd, const void* buffer, size_t count) override;
    int fsync(int fd) override;
    int close(int fd) override;
    int renameAt(int fromDirFd, const char* from, int toDirFd, const char* to) override;
    int unlinkAt(int dirFd, const char* name, int flags) override;
    int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override;
    int fstatvfs(int fd, struct statvfs* info) override;
    int fchmod(int fd, mode_t mode) override;
    int fchown(int fd, uid_t owner, gid_t group) override;
    std::optional<std::vector<std::string>> listDirectory(int dirFd) override;
    int fcntl(int fd, int command, int argument) override;
    ssize_t pread(int fd, void* buffer, size_t count, off_t offset) override;
    ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) override;
    int ftruncate(int fd, off_t length) override;
    int futimens(int fd, const struct timespec times[2]) override;
    int statx(int dirFd, const char* name, int flags, unsigned int mask, struct statx* info) override;
    ssize_t flistxattr(int fd, char* list, size_t size) override;
    ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override;
    int fremovexattr(int fd, const char* name) override;
    ssize_t readLink(const char* path, char* buffer, size_t size) override;
    int renameAtNoReplace(int fromDirFd, const char* from, int toDirFd, const char* to) override;
    int cloneFile(int fromFd, int toFd) override;
};

// For tests: the real calls, except that a chosen call fails with a chosen errno (after letting a
// number of such calls through), and a hook can run just before a chosen call. Safe from any thread.
class FaultyFileCalls : public PosixFileCalls {
public:
    // The next calls of that kind after `skip` successful ones fail with error, `times` times.
    void failCall(Call call, int error, int skip = 0, int times = 1);
    // Runs once, just before the next call of that kind (after `skip` of them), without any lock.
    void beforeCall(Call call, std::function<void()> hook, int skip = 0);
    // How many calls of that kind were made.
    int count(Call call) const;

    int openAt(int dirFd, const char* name, int flags, mode_t mode) override;
    int mkdirAt(int dirFd, const char* name, mode_t mode) override;
    int fstatAt(int dirFd, const char* name, struct stat* info, int flags) override;
    int fstat(int fd, struct stat* info) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    ssize_t read(int fd, void* buffer, size_t count) override;
    ssize_t write(int fd, const void* buffer, size_t count) override;
    int fsync(int fd) override;
    int close(int fd) override;
    int renameAt(int fromDirFd, const char* from, int toDirFd, const char* to) override;
    int unlinkAt(int dirFd, const char* name, int flags) override;
    int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override;
    int fstatvfs(int fd, struct statvfs* info) override;
    int fchmod(int fd, mode_t mode) override;
    int fchown(int fd, uid_t owner, gid_t group) override;
    std::optional<std::vector<std::string>> listDirectory(int dirFd) override;
    int fcntl(int fd, int command, int argument) override;
    ssize_t pread(int fd, void* buffer, size_t count, off_t offset) override;
    ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) override;
    int ftruncate(int fd, off_t length) override;
    int futimens(int fd, const struct timespec times[2]) override;
    int statx(int dirFd, const char* name, int flags, unsigned int mask, struct statx* info) override;
    ssize_t flistxattr(int fd, char* list, size_t size) override;
    ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) override;
    int fremovexattr(int fd, const char* name) override;
    ssize_t readLink(const char* path, char* buffer, size_t size) override;
    int renameAtNoReplace(int fromDirFd, const char* from, int toDirFd, const char* to) override;
    int cloneFile(int fromFd, int toFd) override;

private:
    struct Plan {
        int skip = 0;
        int times = 0;
        int error = 0;
        std::function<void()> hook;
        int hookSkip = 0;
    };
    // True when this call must fail (errno is then set).
    bool enter(Call call);

    mutable std::mutex mutex_;
    std::map<Call, Plan> plans_;
    std::map<Call, int> counts_;
};

}  // namespace ferrovel::platform
