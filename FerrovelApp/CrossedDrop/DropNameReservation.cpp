/*
 * Claims a free name in a staging folder by creating the file exclusively, then remembers the
 * file's device and inode. Later calls compare that pair with whatever the path names at the time,
 * so a file that has since taken the name is left alone. Denied access is thrown out of reserve,
 * but makes removal do nothing and the check answer false.
 */
#include "FerrovelApp/CrossedDrop/DropNameReservation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelDrive/Volume/IncomingDropDriveStore.h"

namespace ferrovel {

namespace {

constexpr const char* traceCategory = "drag-proxy";

// A NUL inside the name is refused because the path is handed on through c_str(): the system would
// see "a" for "a\0b" and create a file under another name than the one recorded.
bool isSingleComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Catches only the probe's denial and turns it into false; reserve calls the probe directly, so
// there the denial reaches the caller.
bool authorizesFiles(DragHostAccessProbe& hostAccess) {
    try {
        hostAccess.authorize(DragHostAccessProbe::Boundary::filesystem);
        return true;
    } catch (const DragHostAccessProbe::Denied&) {
        return false;
    }
}

}  // namespace

const char* DropNameReservationError::what() const noexcept {
    return kind_ == Kind::noFreeName ? "noFreeName" : "unwritable";
}

DropNameReservation DropNameReservation::reserve(std::string_view name, const std::filesystem::path& folder,
                                                 DragHostAccessProbe& hostAccess,
                                                 platform::FileCalls& files) {
    // Asked before the name is checked or the folder made, so a denied call leaves nothing on
    // disk.
    hostAccess.authorize(DragHostAccessProbe::Boundary::filesystem);
    // The name is joined to the folder as it stands: one that is not a single component would reach
    // somewhere else.
    if (!isSingleComponent(name))
        throw DropNameReservationError(DropNameReservationError::Kind::unwritable);
    if (const int error = platform::makeDirectories(files, folder, 0755); error != 0)
        throw std::filesystem::filesystem_error("could not create the staging folder", folder,
                                                std::error_code(error, std::generic_category()));
    // The drive's incoming folder numbers its names by the same rule.
    static_assert(maximumCandidates == IncomingDropName::maximumAttempts);
    // With "report.pdf" and "report 2.pdf" present, attempts 1 and 2 end in EEXIST and attempt 3
    // creates "report 3.pdf".
    for (int attempt = 1; attempt <= maximumCandidates; ++attempt) {
        const std::filesystem::path candidate = folder / IncomingDropName::spelling(name, attempt);
        // O_EXCL makes the test for a free name and the creation one step, so two reservations
        // running at once cannot both get the same name.
        const int fd =
            files.openAt(AT_FDCWD, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throw DropNameReservationError(DropNameReservationError::Kind::unwritable);
        }
        // Read from the open descriptor, not from the path, so the identity is that of the file
        // just created even if the path has been replaced meanwhile.
        struct stat info {};
        const bool identified = files.fstat(fd, &info) == 0;
        files.close(fd);
        // Without an identity no later call could recognise the file as the reserved one, so it is
        // removed here.
        if (!identified) {
            files.unlinkAt(AT_FDCWD, candidate.c_str(), 0);
            throw DropNameReservationError(DropNameReservationError::Kind::unwritable);
        }
        return {candidate, info.st_dev, static_cast<uint64_t>(info.st_ino)};
    }
    // Reached only when every candidate gave EEXIST; another error has already thrown inside the
    // loop.
    throw DropNameReservationError(DropNameReservationError::Kind::noFreeName);
}

// A final link is examined itself, so even a link pointing to the reserved file counts as
// different. Any failure to read the path, not just a missing file, gives unreadable.
DropNameReservation::PathIdentity DropNameReservation::identityOfPath(platform::FileCalls& files) const {
    struct stat info {};
    if (files.fstatAt(AT_FDCWD, url.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return PathIdentity::unreadable;
    // Both numbers must match, since an inode number is unique only within its device.
    return info.st_dev == device && static_cast<uint64_t>(info.st_ino) == inode ? PathIdentity::reserved
                                                                                : PathIdentity::different;
}

void DropNameReservation::traceDifferentFile() const {
    DebugTrace::log(traceCategory, [&] {
        return "drop reservation " + url.filename().string() +
               " now names a different file — leaving it alone";
    });
}

void DropNameReservation::removeIfStillReserved(DragHostAccessProbe& hostAccess,
                                                platform::FileCalls& files) const {
    if (!authorizesFiles(hostAccess))
        return;
    switch (identityOfPath(files)) {
        case PathIdentity::unreadable:
            return;
        case PathIdentity::reserved:
            files.unlinkAt(AT_FDCWD, url.c_str(), 0);
            return;
        case PathIdentity::different:
            traceDifferentFile();
            return;
    }
}

bool DropNameReservation::stillNamesReservedFile(DragHostAccessProbe& hostAccess,
                                                 platform::FileCalls& files) const {
    if (!authorizesFiles(hostAccess))
        return false;
    switch (identityOfPath(files)) {
        case PathIdentity::unreadable:
            return false;
        case PathIdentity::reserved:
            return true;
        case PathIdentity::different:
            traceDifferentFile();
            return false;
    }
    return false;
}

}  // namespace ferrovel
