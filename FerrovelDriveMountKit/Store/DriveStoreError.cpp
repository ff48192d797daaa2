/*
 * Translates an error's case into an errno number for the host and into a fixed text for logs and
 * messages. Both methods are plain switches over the stored kind and change nothing, so a new case
 * needs a line in each of them as well as a new caseCount in the class.
 */
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"

#include <cerrno>

namespace ferrovel {

// The mapping cannot be reversed: EINVAL stands for invalidName and staleCursor, EAGAIN for
// lockConflict and hostBusy. Code that must tell those apart has to compare kind() instead.
int DriveStoreError::posixCode() const {
    switch (kind_) {
        case Kind::notFound:
            return ENOENT;
        case Kind::alreadyExists:
            return EEXIST;
        case Kind::notDirectory:
            return ENOTDIR;
        case Kind::isDirectory:
            return EISDIR;
        case Kind::directoryNotEmpty:
            return ENOTEMPTY;
        case Kind::readOnly:
            return EROFS;
        case Kind::invalidName:
            return EINVAL;
        case Kind::unsupported:
            return ENOTSUP;
        case Kind::crossDevice:
            return EXDEV;
        case Kind::lockConflict:
            return EAGAIN;
        case Kind::offline:
            return ENETDOWN;
        case Kind::staleHandle:
            return ESTALE;
        case Kind::staleCursor:
            return EINVAL;
        case Kind::tooManyHandles:
            return EMFILE;
        case Kind::noSpace:
            return ENOSPC;
        case Kind::permissionDenied:
            return EACCES;
        case Kind::hostBusy:
            return EAGAIN;
    }
    // Reached only if kind_ holds a value outside the enumerators. With no default label in the
    // switch, a compiler can still warn about a case left out.
    return EINVAL;
}

// Returns string literals, which live as long as the program, so the pointer stays valid after the
// exception is gone and nothing here can allocate or throw.
const char* DriveStoreError::what() const noexcept {
    switch (kind_) {
        case Kind::notFound:
            return "notFound";
        case Kind::alreadyExists:
            return "alreadyExists";
        case Kind::notDirectory:
            return "notDirectory";
        case Kind::isDirectory:
            return "isDirectory";
        case Kind::directoryNotEmpty:
            return "directoryNotEmpty";
        case Kind::readOnly:
            return "readOnly";
        case Kind::invalidName:
            return "invalidName";
        case Kind::unsupported:
            return "unsupported";
        case Kind::crossDevice:
            return "crossDevice";
        case Kind::lockConflict:
            return "lockConflict";
        case Kind::offline:
            return "offline";
        case Kind::staleHandle:
            return "staleHandle";
        case Kind::staleCursor:
            return "staleCursor";
        case Kind::tooManyHandles:
            return "tooManyHandles";
        case Kind::noSpace:
            return "noSpace";
        case Kind::permissionDenied:
            return "permissionDenied";
        case Kind::hostBusy:
            return "hostBusy";
    }
    return "unknown";
}

}  // namespace ferrovel
