#pragma once
// Whole-file writes and trusted reads of the pre-login support folder. The daemon runs as root and
// writes these files; the login-window agent decides from them which Macs may drive this Mac, so a
// file is read back only when nobody but its owner (root, for a root reader) can have written it.
#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "FerrovelCore/Bytes.h"
#include "FerrovelPreLogin/Paths/PreLoginPaths.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// What tells one version of a file from another: a writer that replaces it changes at least one.
struct PreLoginFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedSeconds = 0;
    long modifiedNanos = 0;
    bool operator==(const PreLoginFileIdentity&) const = default;
};

// A file read trusted, with the version that was read.
struct PreLoginTrustedFile {
    Bytes bytes;
    PreLoginFileIdentity identity;
};

enum class PreLoginFileType { regular, symbolicLink };

class PreLoginStore {
public:
    // The largest file a trusted read accepts.
    static constexpr off_t maxTrustedBytes = 1'048'576;

    PreLoginStore(PreLoginPaths paths, std::shared_ptr<platform::FileCalls> files);

    const PreLoginPaths& paths() const { return paths_; }
    // The file calls every operation goes through.
    platform::FileCalls& files() const { return *files_; }

    // Creates the support folder (0700, missing parents too) and makes it 0700 and, when this
    // process is root, root's. Throws platform::FileError.
    void prepareDirectory() const;
    // Replaces target, a file of the support folder, whole: a new ".<name>.<UUID>" file of mode
    // 0600, flushed, renamed over target, then the folder flushed. Throws platform::FileError; the
    // old target is then untouched and no temporary file is left.
    void write(ByteView bytes, const std::filesystem::path& target) const;
    // The file's bytes when it is a regular file reached without a final symbolic link, without
    // group or other permission bits, root's when this process is root, and at most maxTrustedBytes
    // long; none otherwise, without saying why. Never blocks on a FIFO, never throws.
    std::optional<Bytes> readTrusted(const std::filesystem::path& path) const;
    // The same with the version of the file that was read.
    std::optional<PreLoginTrustedFile> readTrustedFile(const std::filesystem::path& path) const;
    // The version of whatever is at path now (a final symbolic link not followed); none when it
    // cannot be examined.
    std::optional<PreLoginFileIdentity> identity(const std::filesystem::path& path) const;
    // Sets the permission bits of a file or folder (a final symbolic link not followed) and, when
    // this process is root, makes it root's. Throws platform::FileError.
    void setOwnership(const std::filesystem::path& path, mode_t mode) const;
    // Whether something of that type is at path, a final symbolic link not followed; false when the
    // path cannot be examined.
    bool isFileType(PreLoginFileType type, const std::filesystem::path& path) const;

private:
    PreLoginPaths paths_;
    std::shared_ptr<platform::FileCalls> files_;
};

// The one lock of this process under which the daemon creates the login-window key, stores an
// enrolment and rewrites an enrolment of the older form, so that none of these overtakes another.
// Held for the life of the object.
class PreLoginWriteLock {
public:
    PreLoginWriteLock();
    PreLoginWriteLock(const PreLoginWriteLock&) = delete;
    PreLoginWriteLock& operator=(const PreLoginWriteLock&) = delete;

private:
    std::lock_guard<std::mutex> guard_;
};

}  // namespace ferrovel
