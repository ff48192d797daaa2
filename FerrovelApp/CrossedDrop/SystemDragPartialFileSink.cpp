/*
 * Carries one incoming file from its first byte to its final place in three steps: makePartialFile
 * opens a file and keeps its descriptor, write appends chunks through it, and promote or discard
 * ends the work. The kept descriptor is the one piece of state that changes here; the mutex guards
 * it for the length of a swap or a copy, so file calls run outside the lock. When a
 * materialization is present it owns the outcome, and promote and discard hand over to it instead
 * of touching the destination.
 */
#include "FerrovelApp/CrossedDrop/SystemDragPartialFileSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "FerrovelApp/CrossedDrop/DragAtomicFileWriteError.h"
#include "FerrovelApp/CrossedDrop/DropAdmissionController.h"
#include "FerrovelCore/Support/UUID.h"

namespace ferrovel {

namespace fs = std::filesystem;
using Boundary = DragHostAccessProbe::Boundary;

namespace {

// The initializer is positional, so it must follow the field order of the expander's Parts. The
// free-space lambda holds its own reference to the file calls and so doesn't depend on the
// lifetime of the parts passed in.
DragFolderArchiveExpander::Parts expanderParts(const SystemDragPartialFileSink::Parts& parts) {
    DragFolderArchiveExpander::Parts out{parts.hostAccess, parts.files,          parts.processRunner,
                                         parts.clock,      parts.availableBytes, parts.expansionTimeout};
    if (!out.availableBytes) {
        out.availableBytes = [files = parts.files](const fs::path& folder) {
            return DropAdmissionController::volumeAvailableBytes(*files, folder);
        };
    }
    if (!out.expansionTimeout)
        out.expansionTimeout = &DragFolderArchiveExpander::defaultExpansionTimeout;
    return out;
}

}  // namespace

std::shared_ptr<SystemDragPartialFileSink> SystemDragPartialFileSink::make(Parts parts) {
    // The constructor is private, which std::make_shared could not reach, hence the plain new.
    return std::shared_ptr<SystemDragPartialFileSink>(new SystemDragPartialFileSink(std::move(parts)));
}

// Members are copied from parts, not moved, because expanderParts still reads the same fields when
// expander_ is initialized last.
SystemDragPartialFileSink::SystemDragPartialFileSink(Parts parts)
    : hostAccess_(parts.hostAccess),
      destinationURL_(parts.destinationURL),
      expandsArchive_(parts.expandsArchive),
      materialization_(parts.materialization),
      files_(parts.files),
      expander_(expanderParts(parts)) {}

std::shared_ptr<SystemDragPartialFileSink::Handle> SystemDragPartialFileSink::keep(
    std::shared_ptr<Handle> handle) {
    std::lock_guard lock(mutex_);
    // The old handle travels out in the return value, so its closing happens in the caller, once
    // the lock guard is gone.
    return std::exchange(state_.handle, std::move(handle));
}

std::shared_ptr<SystemDragPartialFileSink::Handle> SystemDragPartialFileSink::takeHandle() {
    std::lock_guard lock(mutex_);
    return std::exchange(state_.handle, nullptr);
}

fs::path SystemDragPartialFileSink::makePartialFile() {
    hostAccess_->authorize(Boundary::filesystem);
    fs::path url;
    int fd = -1;
    if (materialization_) {
        // The claim comes before the open because O_TRUNC empties the file: a sink that is refused
        // the claim must not wipe what another writer has put there.
        if (!materialization_->claimStagedWriting(writerIdentity()))
            throw DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::partialUnavailable);
        url = materialization_->stagedFile().url;
        fd = files_->openAt(AT_FDCWD, url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else {
        // Drawing the UUID uses randomness, which has its own boundary besides the file-system
        // one.
        hostAccess_->authorize(Boundary::entropy);
        // Staying in the destination's folder lets promote finish with a rename on the same file
        // system. O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a
        // symbolic link.
        url = destinationURL_.parent_path() / (".ferrovel-" + UUID::random().uuidString() + ".partial");
        fd =
            files_->openAt(AT_FDCWD, url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        throw DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::partialUnavailable);
    keep(std::make_shared<Handle>(files_, url, fd));  // the one it replaces closes here, after the lock
    return url;
}

uint64_t SystemDragPartialFileSink::write(ByteView chunk, const fs::path& partial) {
    hostAccess_->authorize(Boundary::filesystem);
    std::shared_ptr<Handle> handle;
    {
        std::lock_guard lock(mutex_);
        // The kept handle serves only the path it was opened for. The local copy keeps the
        // descriptor open through this write even if promote or discard drops the sink's reference
        // meanwhile.
        if (state_.handle && state_.handle->url == partial)
            handle = state_.handle;
    }
    if (!handle) {
        // Without O_CREAT a partial file that has been removed gives an error here instead of
        // coming back empty.
        const int fd = files_->openAt(AT_FDCWD, partial.c_str(), O_WRONLY | O_CLOEXEC, 0);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "cannot open the partial file");
        handle = std::make_shared<Handle>(files_, partial, fd);
        keep(handle);
    }
    const off_t start = files_->lseek(handle->fd, 0, SEEK_END);
    if (start < 0)
        throw std::system_error(errno, std::generic_category(), "cannot seek in the partial file");
    size_t done = 0;
    // A write may take only part of the chunk: of 100 bytes, if 60 go first, the next pass offers
    // the 40 from offset 60. An interrupted call is repeated with nothing counted, and an empty
    // chunk skips the loop.
    while (done < chunk.size()) {
        const ssize_t wrote = files_->write(handle->fd, chunk.data() + done, chunk.size() - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "cannot write the partial file");
        }
        if (wrote == 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    // The result is measured from file offsets, not from done: starting at 100 and ending at 150
    // returns 50.
    const off_t end = files_->lseek(handle->fd, 0, SEEK_CUR);
    if (end < 0)
        throw std::system_error(errno, std::generic_category(), "cannot seek in the partial file");
    return end > start ? static_cast<uint64_t>(end - start) : 0;
}

void SystemDragPartialFileSink::promote(const fs::path& partial) {
    hostAccess_->authorize(Boundary::filesystem);
    // The sink lets go of its descriptor before the file is renamed, unpacked or handed over, so
    // later writes can't reach it through the kept handle.
    takeHandle();
    if (materialization_) {
        materialization_->complete();
    } else if (!expandsArchive_) {
        replaceOrMoveItem(*files_, partial, destinationURL_);
    } else {
        expander_.expand(partial, destinationURL_);
    }
}

void SystemDragPartialFileSink::discard(const fs::path& partial) noexcept {
    takeHandle();
    if (materialization_) {
        // Another stream writes the staged file: it is that one's to settle.
        if (materialization_->isStagedWrittenByOther(writerIdentity()))
            return;
        // The staged file goes through its identity check: the path may name another file by now.
        try {
            materialization_->fail();
        } catch (...) {
            // nothing more can be undone here
        }
        return;
    }
    // Removal is a file-system touch too, so a refusal leaves the partial file where it is; the
    // refusal is swallowed because this method is noexcept.
    try {
        hostAccess_->authorize(Boundary::filesystem);
    } catch (const DragHostAccessProbe::Denied&) {
        return;
    }
    files_->unlinkAt(AT_FDCWD, partial.c_str(), 0);
}

}  // namespace ferrovel
