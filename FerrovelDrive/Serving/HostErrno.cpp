/*
 * Turns errno values from failed system calls into the store's own error kinds, with a second
 * entry point that also traces the failure. Many errno values share one kind, so the trace line is
 * where the exact number survives.
 */
#include "FerrovelDrive/Serving/HostErrno.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

DriveStoreError storeErrorForErrno(int hostErrno) {
    using Kind = DriveStoreError::Kind;
    // ELOOP joins ENOENT because an open with O_NOFOLLOW fails that way on a symbolic link: a link
    // then looks like a missing item. A file grown too large and a used-up quota both count as
    // lack of space.
    switch (hostErrno) {
        case EPERM:
        case EACCES:
            return DriveStoreError(Kind::permissionDenied);
        case ENOENT:
        case ELOOP:
            return DriveStoreError(Kind::notFound);
        case EEXIST:
            return DriveStoreError(Kind::alreadyExists);
        case EXDEV:
            return DriveStoreError(Kind::crossDevice);
        case ENOTDIR:
            return DriveStoreError(Kind::notDirectory);
        case EISDIR:
            return DriveStoreError(Kind::isDirectory);
        case ENFILE:
        case EMFILE:
            return DriveStoreError(Kind::tooManyHandles);
        case EFBIG:
        case ENOSPC:
        case EDQUOT:
            return DriveStoreError(Kind::noSpace);
        case EROFS:
            return DriveStoreError(Kind::readOnly);
        case ENAMETOOLONG:
            return DriveStoreError(Kind::invalidName);
        case ENOTEMPTY:
            return DriveStoreError(Kind::directoryNotEmpty);
        default:
            return DriveStoreError(Kind::unsupported);
    }
}

DriveStoreError tracedStoreError(int hostErrno) {
    const DriveStoreError error = storeErrorForErrno(hostErrno);
    DebugTrace::log("drive", [&] {
        char buffer[256] = {};
        // The GNU form: returns the text, which may or may not be the buffer.
        const char* text = ::strerror_r(hostErrno, buffer, sizeof buffer);
        // For ENOENT on Linux the line starts "host errno=2 (No such file or directory)" and ends
        // with the text of the chosen store error.
        return "host errno=" + std::to_string(hostErrno) + " (" + text + ") \u2192 " + error.what();
    });
    return error;
}

}  // namespace ferrovel
