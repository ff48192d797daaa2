/*
 * Writes files by replacing them whole and reads them back only after checking type, permissions,
 * owner and size. Writes first put the support folder in order, then leave the replacement to the
 * atomic file writer. Reads open the file once and do every check and read on that descriptor, so
 * a path that changes meanwhile cannot mix two files. Failed writes throw, while failed reads give
 * an empty optional. PreLoginWriteLock is separate: write does not take it, so a caller that needs
 * several steps kept together must hold it.
 */
#include "FerrovelPreLogin/Store/PreLoginStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FerrovelCore/Support/UUID.h"
#include "platform/Foundation/AtomicFile.h"

namespace ferrovel {

namespace {

// Made on first use and shared by every PreLoginWriteLock. It is not recursive: a thread that
// holds one lock object must not make a second.
std::mutex& writeMutex() {
    static std::mutex mutex;
    return mutex;
}

[[noreturn]] void fail(const std::filesystem::path& path, const char* step, int error) {
    throw platform::FileError(path.string() + " (" + step + "): " + std::strerror(error), step, error);
}

// A file renamed into place normally shows another inode; one edited in place shows in its size or
// modification time.
PreLoginFileIdentity identityOf(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, static_cast<int64_t>(info.st_mtim.tv_sec),
            info.st_mtim.tv_nsec};
}

// Closes a descriptor through the file calls when the scope ends.
struct Descriptor {
    platform::FileCalls& files;
    int fd;
    ~Descriptor() {
        // A failed open leaves a negative number here, which must not be closed.
        if (fd >= 0)
            files.close(fd);
    }
};

}  // namespace

PreLoginWriteLock::PreLoginWriteLock() : guard_(writeMutex()) {}

PreLoginStore::PreLoginStore(PreLoginPaths paths, std::shared_ptr<platform::FileCalls> files)
    : paths_(std::move(paths)), files_(std::move(files)) {}

void PreLoginStore::prepareDirectory() const {
    const auto folder = paths_.supportDirectory();
    if (const int error = platform::makeDirectories(*files_, folder, 0700))
        fail(folder, "create folder", error);
    // Also run for a folder that already existed, whose mode may be wider than 0700.
    setOwnership(folder, 0700);
    // Linux has no common marker that keeps a folder out of backups; nothing to set here.
}

void PreLoginStore::write(ByteView bytes, const std::filesystem::path& target) const {
    prepareDirectory();
    platform::AtomicWriteOptions options;
    options.mode = 0600;
    // For "a.json" this gives ".a.json." and a fresh UUID, so two writers never share a temporary
    // file.
    options.temporaryName = [](const std::string& name) {
        return "." + name + "." + UUID::random().uuidString();
    };
    platform::writeFileAtomically(*files_, target, bytes, options);
}

std::optional<Bytes> PreLoginStore::readTrusted(const std::filesystem::path& path) const {
    auto file = readTrustedFile(path);
    if (!file)
        return std::nullopt;
    return std::move(file->bytes);
}

std::optional<PreLoginTrustedFile> PreLoginStore::readTrustedFile(const std::filesystem::path& path) const {
    // Non-blocking, so that a FIFO put in the file's place is refused rather than waited on.
    Descriptor file{*files_, files_->openAt(AT_FDCWD, path.c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0)};
    if (file.fd < 0)
        return std::nullopt;
    struct stat info {};
    // The mask picks the group and other bits: 0600 passes, 0640 leaves 040 and is refused.
    if (files_->fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0)
        return std::nullopt;
    if (::geteuid() == 0 && info.st_uid != 0)
        return std::nullopt;
    if (info.st_size < 0 || info.st_size > maxTrustedBytes)
        return std::nullopt;

    // Read through the same descriptor; a file that grew past the limit meanwhile is refused too.
    PreLoginTrustedFile out;
    // Taken before the first read, so a file changed during the read still carries the earlier
    // version and a later comparison can notice it.
    out.identity = identityOf(info);
    // The spare byte lets the end be seen without growing: for 10 bytes the buffer is 11, the
    // first read fills 10 and the next returns 0.
    out.bytes.resize(static_cast<size_t>(info.st_size) + 1);
    size_t filled = 0;
    while (true) {
        if (filled == out.bytes.size()) {
            if (out.bytes.size() > static_cast<size_t>(maxTrustedBytes))
                return std::nullopt;
            // Doubles up to one byte past the limit, 1,048,577; filling even that byte proves the
            // file too long.
            out.bytes.resize(std::min(out.bytes.size() * 2, static_cast<size_t>(maxTrustedBytes) + 1));
        }
        const ssize_t n = files_->read(file.fd, out.bytes.data() + filled, out.bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        filled += static_cast<size_t>(n);
    }
    if (filled > static_cast<size_t>(maxTrustedBytes))
        return std::nullopt;
    // Drops the unused tail, also when the file shrank after its size was taken.
    out.bytes.resize(filled);
    return out;
}

std::optional<PreLoginFileIdentity> PreLoginStore::identity(const std::filesystem::path& path) const {
    struct stat info {};
    if (files_->fstatAt(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return identityOf(info);
}

void PreLoginStore::setOwnership(const std::filesystem::path& path, mode_t mode) const {
    Descriptor file{*files_, files_->openAt(AT_FDCWD, path.c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0)};
    if (file.fd < 0)
        fail(path, "open", errno);
    // Changes the object that was opened, not whatever the path names by now. The mask drops file
    // type bits, so 0100600 becomes 0600.
    if (files_->fchmod(file.fd, mode & 07777) != 0)
        fail(path, "set mode", errno);
    if (::geteuid() == 0 && files_->fchown(file.fd, 0, 0) != 0)
        fail(path, "set owner", errno);
}

bool PreLoginStore::isFileType(PreLoginFileType type, const std::filesystem::path& path) const {
    struct stat info {};
    if (files_->fstatAt(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    switch (type) {
        case PreLoginFileType::regular:
            return S_ISREG(info.st_mode);
        case PreLoginFileType::symbolicLink:
            return S_ISLNK(info.st_mode);
    }
    return false;
}

}  // namespace ferrovel
