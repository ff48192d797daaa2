/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target. The
 * overloads without FileCalls end in the one that takes it, which does the file operations through
 * that interface. The order is fixed: create, set mode, write, flush, close, rename, flush the
 * folder. A failure before the rename removes the temporary file and leaves the target alone.
 */
#include "platform/Foundation/AtomicFile.h"

#include "platform/Foundation/FileCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace ferrovel::platform {

namespace {

// Takes the error number as an argument, because building the message may change errno.
[[noreturn]] void fail(const std::filesystem::path& path, const char* step, int error) {
    throw FileError("cannot write " + path.string() + " (" + step + "): " + std::strerror(error), step,
                    error);
}

// Twelve hex digits use the low 48 bits of one random number; the generator is per thread, so it
// needs no lock.
std::string temporaryName(const std::string& base) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    uint64_t n = generator();
    for (int i = 0; i < 12; ++i, n >>= 4)
        suffix.push_back(digits[n & 0xf]);
    return "." + base + ".tmp-" + suffix;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> contents, mode_t mode) {
    PosixFileCalls files;
    writeFileAtomically(files, path, contents, AtomicWriteOptions{mode, {}});
}

void writeFileAtomically(FileCalls& files, const std::filesystem::path& path, std::span<const uint8_t> contents,
                         const AtomicWriteOptions& options) {
    const mode_t mode = options.mode & 07777;
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        throw FileError("cannot write " + path.string() + ": not a file name");
    }
    // A bare name such as "a.json" has no parent, so the current folder is used.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";

    // Create, rename and unlink all go through this descriptor, so they act in the same folder
    // even if its path is renamed meanwhile.
    const int dirFd = files.openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirFd < 0)
        fail(path, "open folder", errno);
    struct DirCloser {
        FileCalls& files;
        int fd;
        ~DirCloser() { files.close(fd); }
    } dirCloser{files, dirFd};

    // A fresh name, created exclusively: never an existing file or a link someone left there.
    std::string tempName;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tempName = options.temporaryName ? options.temporaryName(name) : temporaryName(name);
        fd = files.openAt(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            fail(path, "create temporary file", errno);
    }
    if (fd < 0)
        fail(path, "create temporary file", EEXIST);

    auto abandon = [&](const char* step, int error) {
        files.close(fd);
        files.unlinkAt(dirFd, tempName.c_str(), 0);
        fail(path, step, error);
    };

    // The umask may have narrowed the mode at creation; the caller's mode is what the file gets.
    if (files.fchmod(fd, mode) != 0)
        abandon("set mode", errno);
    size_t written = 0;
    // write may take less than asked: of 10 bytes it may take 4, and the next round sends the
    // remaining 6 from offset 4. Empty contents skip the loop and still replace the target.
    while (written < contents.size()) {
        const ssize_t n = files.write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abandon("write", errno);
        }
        written += static_cast<size_t>(n);
    }
    // Must come before the rename, or a crash could leave the new name on a file whose bytes never
    // reached the disk.
    if (files.fsync(fd) != 0)
        abandon("flush", errno);
    // Not through abandon: it would close fd a second time, and that number may by then belong to
    // another file.
    if (files.close(fd) != 0) {
        const int error = errno;
        files.unlinkAt(dirFd, tempName.c_str(), 0);
        fail(path, "close", error);
    }
    if (files.renameAt(dirFd, tempName.c_str(), dirFd, name.c_str()) != 0) {
        const int error = errno;
        files.unlinkAt(dirFd, tempName.c_str(), 0);
        fail(path, "rename", error);
    }
    // The rename is durable only once the folder's entry is on disk.
    if (files.fsync(dirFd) != 0)
        fail(path, "flush folder", errno);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    writeFileAtomically(path, std::span(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()),
                        mode);
}

}  // namespace ferrovel::platform
