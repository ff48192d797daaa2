#pragma once
// The descriptor walk under a shared folder: from the folder's own descriptor, one directory at a
// time with openat, refusing symbolic links at every step, so that no walk leaves the folder.

#include <string>
#include <vector>

#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

struct LocalFolderPathResolver {
    // The shared folder's root directory; owned by whoever made the resolver, only duplicated here.
    int rootFD = -1;
    platform::FileCalls* files = nullptr;

    // A new descriptor (close-on-exec) of the directory that the names lead to from the root; the
    // root itself for no names. The caller closes it. At most two descriptors are open at a time and
    // none is left open on failure. Throws DriveStoreError: invalidName for a name that breaks the
    // structural rules, notFound for a missing entry or a symbolic link at any level, notDirectory
    // for an entry that is no directory, else the translated errno (traced).
    int openDirectory(const std::vector<std::string>& components) const;
};

// The descriptor's current absolute path, as the kernel names it. A directory that has been deleted
// gives notFound; other failures are translated (traced). Throws DriveStoreError.
std::string descriptorPath(platform::FileCalls& files, int fd);

// Closes the descriptor it holds, through the calls that opened it, when it goes out of scope.
class ScopedDescriptor {
public:
    ScopedDescriptor(platform::FileCalls& files, int fd) : files_(&files), fd_(fd) {}
    ~ScopedDescriptor() { reset(); }
    ScopedDescriptor(ScopedDescriptor&& other) noexcept : files_(other.files_), fd_(other.release()) {}
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(ScopedDescriptor&&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor over; this one no longer closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0)
            files_->close(fd_);
        fd_ = -1;
    }

private:
    platform::FileCalls* files_;
    int fd_;
};

}  // namespace ferrovel
