/*
 * Puts a staged file at its destination by the cheapest step that works: a rename, then a clone,
 * then a byte copy. Clone and copy both write to a hidden sibling in the destination folder, so
 * the last step is a rename within one folder. After the access probe has agreed, both folders are
 * held open as descriptors and every later step names its entries relative to them. Failures
 * surface as a FileError carrying the step and the errno value; the smaller exclusive rename and
 * clone helpers return false instead.
 */
#include "FerrovelApp/DragPayloadHost/DragFilePlacement.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

namespace {

// An open descriptor, closed when it goes.
class HeldFd {
public:
    HeldFd(platform::FileCalls& files, int fd) : files_(files), fd_(fd) {}
    ~HeldFd() {
        if (fd_ >= 0)
            files_.close(fd_);
    }
    HeldFd(const HeldFd&) = delete;
    HeldFd& operator=(const HeldFd&) = delete;
    int fd() const { return fd_; }
    // Closes now; the close's result.
    int close() {
        const int result = fd_ >= 0 ? files_.close(fd_) : 0;
        // Forgetting the descriptor makes a second close return 0 and keeps the destructor from
        // closing a number that may since have been reused.
        fd_ = -1;
        return result;
    }

private:
    platform::FileCalls& files_;
    int fd_;
};

// Tried in turn for the hidden sibling a clone or copy is written to before it takes its name.
constexpr int maximumPartialNames = 64;

std::string partialName(int n) {
    return ".ferrovel-placing-" + std::to_string(n);
}

std::string folderOf(const std::filesystem::path& path) {
    return path.parent_path().string();
}

// A bare name such as "a.txt" has an empty parent path, which open would reject, so it becomes the
// current folder.
std::filesystem::path folderPath(const std::filesystem::path& path) {
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

// The name is later joined to an open folder descriptor, so it must not lead elsewhere. A path
// ending in a slash has an empty filename and is refused here as well.
bool isOneComponent(const std::filesystem::path& name) {
    const std::string text = name.string();
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, const char* step, int error) {
    throw platform::FileError(what + " " + path.string() + ": " + std::strerror(error), step, error);
}

int openFolder(platform::FileCalls& files, const std::filesystem::path& folder) {
    return files.openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
}

}  // namespace

std::string caseName(DragFilePlacementMethod method) {
    switch (method) {
        case DragFilePlacementMethod::moved: return "moved";
        case DragFilePlacementMethod::cloned: return "cloned";
        case DragFilePlacementMethod::copied: return "copied";
    }
    return "copied";
}

DragFilePlacement::DragFilePlacement(platform::FileCalls& files, std::shared_ptr<DragHostAccessProbe> probe)
    : files_(files), probe_(std::move(probe)) {}

bool DragFilePlacement::exclusiveRename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (from.empty() || to.empty())
        return false;
    return files_.renameAtNoReplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) == 0;
}

bool DragFilePlacement::clone(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (from.empty() || to.empty())
        return false;
    HeldFd in(files_, files_.openAt(AT_FDCWD, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (in.fd() < 0)
        return false;
    // O_EXCL makes this fail when the name is taken, so the unlink further down can only concern a
    // file this call created.
    HeldFd out(files_, files_.openAt(AT_FDCWD, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd() < 0)
        return false;
    struct stat info {};
    const bool cloned = files_.cloneFile(in.fd(), out.fd()) == 0;
    // The file was created as 0600 and takes the source's permission bits here; the mask drops
    // set-id and sticky bits, so 04755 becomes 0755.
    if (cloned && files_.fstat(in.fd(), &info) == 0)
        files_.fchmod(out.fd(), info.st_mode & 0777);
    // The close comes first in the condition so that it runs whether or not the clone worked, and
    // an error it reports fails the clone too.
    if (out.close() != 0 || !cloned) {
        files_.unlinkAt(AT_FDCWD, to.c_str(), 0);
        return false;
    }
    return true;
}

DragFilePlacementMethod DragFilePlacement::place(const std::filesystem::path& staged, const std::filesystem::path& at,
                                                 bool allowMove) {
    // This comes before any file call, so a refusal, which is thrown, leaves both folders
    // unopened.
    if (probe_)
        probe_->authorize(DragHostAccessProbe::Boundary::filesystem);
    const std::filesystem::path name = at.filename();
    if (!isOneComponent(name))
        fail("not a file destination:", at, "destination", EINVAL);
    const std::filesystem::path stagedName = staged.filename();
    if (!isOneComponent(stagedName))
        fail("not a staged file:", staged, "open", EINVAL);

    // With the folders held open, renaming or replacing a parent path midway cannot send later
    // steps to a different folder.
    HeldFd destination(files_, openFolder(files_, folderPath(at)));
    if (destination.fd() < 0)
        fail("could not open the folder of", at, "open folder", errno);
    HeldFd staging(files_, openFolder(files_, folderPath(staged)));
    if (staging.fd() < 0)
        fail("could not open the folder of", staged, "open folder", errno);

    struct stat existing {};
    // The entry itself is examined, not what a link points to, so a link to a folder counts as
    // replaceable and not as a folder in the way.
    const bool occupied = files_.fstatAt(destination.fd(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    const bool folderInTheWay = occupied && S_ISDIR(existing.st_mode);

    // A move is one rename: over a file or a link it replaces it in one step; a folder it cannot replace.
    bool triedMove = false;
    if (allowMove && !folderInTheWay) {
        triedMove = true;
        // When the name looked free, the no-replace rename keeps the move from overwriting an
        // entry that appeared since the check. Any failure, such as a rename across volumes, falls
        // through to the clone.
        const int result =
            occupied ? files_.renameAt(staging.fd(), stagedName.c_str(), destination.fd(), name.c_str())
                     : files_.renameAtNoReplace(staging.fd(), stagedName.c_str(), destination.fd(), name.c_str());
        if (result == 0)
            return DragFilePlacementMethod::moved;
    }

    HeldFd in(files_, files_.openAt(staging.fd(), stagedName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (in.fd() < 0)
        fail("could not read", staged, "open", errno);
    struct stat source {};
    if (files_.fstat(in.fd(), &source) != 0)
        fail("could not read", staged, "open", errno);
    if (!S_ISREG(source.st_mode))
        fail("not a staged file:", staged, "open", EINVAL);

    std::optional<std::string> partial;
    int out = -1;
    // A name already taken, perhaps by another placement running in the same folder, moves on to
    // the next: with 0 and 1 present the file becomes .ferrovel-placing-2. Any other error would
    // recur for each name, so it ends the search.
    for (int n = 0; n < maximumPartialNames && out < 0; ++n) {
        out = files_.openAt(destination.fd(), partialName(n).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out >= 0)
            partial = partialName(n);
        else if (errno != EEXIST)
            break;
    }
    if (out < 0)
        fail("could not create a file beside", at, "create temporary file", errno);
    HeldFd written(files_, out);
    // Does not return, because fail throws. The error arrives by value, so the close and unlink
    // here cannot overwrite the errno being reported.
    const auto discard = [&](const char* step, int error) {
        written.close();
        files_.unlinkAt(destination.fd(), partial->c_str(), 0);
        fail("could not copy " + stagedName.string() + " to", at, step, error);
    };

    DragFilePlacementMethod method = DragFilePlacementMethod::cloned;
    if (files_.cloneFile(in.fd(), written.fd()) == 0) {
        if (triedMove)
            DebugTrace::log(traceCategory, [&] {
                return "could not move " + stagedName.string() + " to " + folderOf(at) +
                       " \u2014 cloned it instead, so the staged copy is still there";
            });
    } else {
        method = DragFilePlacementMethod::copied;
        DebugTrace::log(traceCategory, [&] {
            return "could not clone " + stagedName.string() + " to " + folderOf(at) + " \u2014 copying the bytes instead";
        });
        // The failed clone may have left bytes or moved an offset, so the copy starts from an
        // empty file and the beginning of the source.
        if (files_.ftruncate(written.fd(), 0) != 0)
            discard("write", errno);
        if (files_.lseek(in.fd(), 0, SEEK_SET) < 0)
            discard("read", errno);
        if (const int error = platform::copyFileContents(files_, in.fd(), written.fd()); error != 0)
            discard("write", error);
        // Data is flushed before the rename, so a write error found only at that point still stops
        // the file from taking the name.
        if (files_.fsync(written.fd()) != 0)
            discard("fsync", errno);
    }
    // The mode is set through the descriptor while the file still has its hidden name, ahead of
    // both the close and the rename.
    files_.fchmod(written.fd(), source.st_mode & 0777);
    if (written.close() != 0)
        discard("close", errno);

    // The new file is complete: it takes the name, replacing a file or a link in one step. Only a
    // folder, which a rename cannot replace, is removed first.
    if (files_.renameAt(destination.fd(), partial->c_str(), destination.fd(), name.c_str()) != 0) {
        // Saved at once, since the removal below makes calls that can change errno.
        int error = errno;
        // The error codes cover a folder that appeared after the first check, when folderInTheWay
        // is still false.
        if (folderInTheWay || error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
            platform::removeEntryTree(files_, destination.fd(), name.c_str());
            error = files_.renameAt(destination.fd(), partial->c_str(), destination.fd(), name.c_str()) == 0 ? 0 : errno;
        }
        if (error != 0) {
            files_.unlinkAt(destination.fd(), partial->c_str(), 0);
            fail("could not put " + stagedName.string() + " at", at, "rename", error);
        }
    }
    return method;
}

void DragFilePlacement::traceServed(const std::string& dropName, DragFilePlacementMethod method) {
    DebugTrace::log(traceCategory, [&] {
        return "promise served " + dropName + " from staging (" + caseName(method) + ") \u2014 the mount was not read";
    });
}

}  // namespace ferrovel
