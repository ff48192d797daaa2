// Opening, reading, writing and closing files of the shared folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "FerrovelDrive/Serving/HostErrno.h"
#include "FerrovelDrive/Serving/LocalFolderDriveStore.h"

namespace ferrovel {
namespace {

using HandleKind = DriveStoreError::Kind;
// off_t is signed, so an offset past the int64_t maximum would turn negative in the casts below;
// read and write refuse it first.
constexpr uint64_t maxFileOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

DriveHandleID LocalFolderDriveStore::open(DriveNodeID node, DriveOpenMode mode) {
    const bool writing = mode.contains(DriveOpenMode::write());
    if (writing)
        guardMutation();
    const std::vector<std::string> path = components(node);
    // No components means the shared folder itself, which has no leaf to open.
    if (path.empty())
        throw DriveStoreError(HandleKind::isDirectory);
    std::string leaf;
    ScopedDescriptor parent = openParent(path, leaf);
    // Without O_NONBLOCK a pipe or device node would hold this worker until something else opened it.
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (writing ? O_RDWR : O_RDONLY);
    const int opened = files_->openAt(parent.get(), leaf.c_str(), flags, 0);
    if (opened < 0)
        throw tracedStoreError(errno);
    // From here each throw closes the descriptor; only the release at the end keeps it open.
    ScopedDescriptor fd(*files_, opened);
    // The type is checked on the open descriptor, not on the path, so the item examined is the
    // very one that will be read or written.
    struct stat info {};
    if (files_->fstat(fd.get(), &info) != 0)
        throw tracedStoreError(errno);
    if (S_ISDIR(info.st_mode))
        throw DriveStoreError(HandleKind::isDirectory);
    if (!S_ISREG(info.st_mode))
        throw DriveStoreError(HandleKind::unsupported);
    // The flag was needed only for the open itself. The status is read first so that the other
    // flags survive the change.
    const int status = files_->fcntl(fd.get(), F_GETFL, 0);
    if (status < 0 || files_->fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        throw tracedStoreError(errno);
    std::lock_guard lock(stateLock_);
    const DriveHandleID handle{state_.nextHandle++};
    // The table now owns the descriptor, until close takes it out.
    state_.handles.emplace(handle, Handle{node, fd.release(), writing});
    return handle;
}

// Takes the entry out under the lock, then syncs and closes without it, so a slow disk holds up no
// other handle. Of two closes of one handle, the second finds nothing and gets staleHandle.
void LocalFolderDriveStore::close(DriveHandleID handle) {
    Handle entry;
    {
        std::lock_guard lock(stateLock_);
        const auto it = state_.handles.find(handle);
        if (it == state_.handles.end())
            throw DriveStoreError(HandleKind::staleHandle);
        entry = it->second;
        state_.handles.erase(it);
    }
    if (!entry.fd)
        throw DriveStoreError(HandleKind::staleHandle);
    ScopedDescriptor fd(*files_, *entry.fd);
    // A failed sync is reported, but the handle is already gone and its descriptor still gets
    // closed: calling close again gives staleHandle.
    if (entry.writable && sync_(fd.get()) != 0)
        throw tracedStoreError(errno);
}

ScopedDescriptor LocalFolderDriveStore::duplicateHandle(DriveHandleID handle, bool forWriting) const {
    int duplicate = -1;
    int error = 0;
    {
        // Duplicated under the lock, so that a close of the same handle cannot pull the descriptor
        // away in between; the read or write then runs on its own duplicate.
        std::lock_guard lock(stateLock_);
        const auto it = state_.handles.find(handle);
        if (it == state_.handles.end() || !it->second.fd)
            throw DriveStoreError(HandleKind::staleHandle);
        if (forWriting && !it->second.writable)
            throw DriveStoreError(HandleKind::readOnly);
        duplicate = files_->fcntl(*it->second.fd, F_DUPFD_CLOEXEC, 0);
        // Saved at once, because releasing the lock or other calls may change errno before it is
        // used.
        error = errno;
    }
    if (duplicate < 0)
        throw tracedStoreError(error);
    return ScopedDescriptor(*files_, duplicate);
}

// Returns what one successful pread delivers, which may be less than asked. In a 10-byte file,
// offset 8 and length 4 give 2 bytes; offset 10 gives an empty result, not an error.
Bytes LocalFolderDriveStore::read(DriveHandleID handle, uint64_t offset, int64_t length) {
    ScopedDescriptor fd = duplicateHandle(handle, false);
    if (length < 0)
        throw DriveStoreError(HandleKind::unsupported);
    if (offset > maxFileOffset)
        throw DriveStoreError(HandleKind::invalidName);
    // The store promises no more than its capacity's read size, whatever a caller asks.
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(length, maximumTransferBytes));
    if (wanted == 0)
        return {};
    Bytes buffer(wanted, 0);
    ssize_t n;
    do {
        n = files_->pread(fd.get(), buffer.data(), wanted, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        throw tracedStoreError(errno);
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// Returns the number of bytes written, which may be fewer than given; the caller has to compare.
// Data over the transfer limit is refused whole, whereas read cuts an oversized request down.
int64_t LocalFolderDriveStore::write(DriveHandleID handle, uint64_t offset, ByteView data) {
    guardMutation();
    ScopedDescriptor fd = duplicateHandle(handle, true);
    if (data.size() > maximumTransferBytes)
        throw DriveStoreError(HandleKind::invalidName);
    if (data.empty())
        return 0;
    // Subtracting avoids a wrap: offset 2^64 - 1 plus 2 bytes would add up to 1 and pass a check
    // on the sum.
    if (offset > maxFileOffset - data.size())
        throw DriveStoreError(HandleKind::invalidName);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = files_->pwrite(fd.get(), data.data() + done, data.size() - done,
                                         static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Bytes already written must be reported, so a late error gives way to the count. If
            // 60 of 100 bytes land and the next pwrite fails, the result is 60.
            if (done > 0)
                break;
            throw tracedStoreError(errno);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Fails without looking at the handle, so even a stale one gets unsupported.
void LocalFolderDriveStore::lock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t, bool) {
    throw DriveStoreError(HandleKind::unsupported);
}

void LocalFolderDriveStore::unlock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t) {
    throw DriveStoreError(HandleKind::unsupported);
}

}  // namespace ferrovel
