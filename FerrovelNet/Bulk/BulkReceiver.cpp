/*
 * Receives files as a start record, numbered chunks and an end record, and writes them below a
 * root folder held open by descriptor. A start checks policy, limits, path and free space, opens a
 * partial file and enters the transfer in a map guarded by stateMutex_. Chunks are appended and
 * hashed under that lock; the end takes the transfer out of the map, checks size and SHA-256,
 * syncs, and renames the partial to a free final name. Code that moves a transfer out of the map
 * owns it alone, so an end and an abort cannot both finish it. Pull partials have names a later
 * start can find again to resume.
 */
#include "FerrovelNet/Bulk/BulkReceiver.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/PathSanitizer.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "FerrovelNet/Support/NetLog.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace {

// pullPartialOfferID cuts off this prefix and the suffix below by their literal lengths, 10 and 8,
// so a change here must be made there too.
constexpr const char* kPullPrefix = ".ferrovel-";
constexpr const char* kPartialSuffix = ".partial";
constexpr int kMaxPathBytes = 4096;
constexpr int kMaxComponents = 64;
// Passed to the path sanitizer and also the bound on findPartialSize's recursion, so both follow a
// change here.
constexpr int kMaxDepth = 16;
// Tied to chunkSize: the resumed size divided by it must fit the 32 bits of expectedSeq, so a
// smaller chunk needs a lower limit.
constexpr uint64_t kResumeLimit = uint64_t{1} << 50;

const char* originName(BulkOrigin origin) {
    switch (origin) {
        case BulkOrigin::clipboard:
            return "clipboard";
        case BulkOrigin::drag:
            return "drag";
        case BulkOrigin::notchDrop:
            return "notchDrop";
        case BulkOrigin::nativeDragRepresentation:
            return "nativeDragRepresentation";
    }
    // With no default case above, a compiler that checks switches can report a missing enumerator;
    // a value outside the enum still gets a name here.
    return "unknown";
}

// substr stops at the end of a shorter text, which then compares unequal, so no length check is
// needed. endsWith needs one because its subtraction would wrap below zero.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// State of one transfer from its start to its end or abort. It owns fd and dirFd but has no
// destructor that closes them, so dispose must run before one is dropped; destFd is only borrowed.
struct BulkReceiver::OpenTransfer {
    int fd = -1;     // the partial file, open for writing
    int dirFd = -1;  // the folder that holds it
    std::string partialName;
    std::filesystem::path partialURL;
    std::vector<std::string> finalRelComponents;
    // The sequence number the next chunk must carry; a mismatch aborts the transfer.
    uint32_t expectedSeq = 0;
    uint64_t received = 0;
    uint64_t total = 0;
    platform::SHA256 hasher;
    std::string uti;
    BulkOrigin origin = BulkOrigin::clipboard;
    uint64_t batchID = 0;
    uint32_t batchCount = 0;
    uint32_t batchIndex = 0;
    // Zero marks a transfer that is not a pull; cancelNonPullTransfers and
    // dropPullTransfersFromMemory tell the two kinds apart by it.
    uint64_t pullOfferID = 0;
    uint32_t pullFileIndex = 0;
    std::filesystem::path destRoot;
    std::string destRootReal;
    // Lets reservedBytes add up transfers by volume, so two roots on the same volume count against
    // the same free space.
    dev_t destDevice = 0;
    int destFd = -1;  // the root's descriptor (held by the receiver)
    // The folders of finalRelComponents from this index on were made by this transfer's start.
    size_t firstCreatedFolder = SIZE_MAX;
    // Set at the start and again by each accepted chunk; reapIdleTransfers measures idleness from
    // it.
    uint64_t lastRecordNanos = 0;
    // Zero until a chunk has been accepted, in which case throughputLine gives no rate.
    uint64_t firstChunkNanos = 0;
};

// --- construction ---

BulkReceiver::BulkReceiver(std::filesystem::path root, std::optional<std::filesystem::path> pullRoot,
                           bool autoAccept, uint64_t clipboardCap, int64_t maxConcurrent, Clock now,
                           std::shared_ptr<platform::FileCalls> files)
    : files_(std::move(files)),
      autoAccept_(autoAccept),
      clipboardCap_(clipboardCap),
      maxConcurrent_(maxConcurrent),
      now_(std::move(now)) {
    // A root that fails its check does not stop construction: its descriptor stays -1, and a start
    // that gets as far as needing it fails with "destination root unavailable".
    root_ = checkRoot(*files_, root, RootSharing::othersMayRead);
    pullRootIsRoot_ = !pullRoot || pullRoot->lexically_normal() == root.lexically_normal();
    if (pullRootIsRoot_) {
        // A shared root keeps its one descriptor in root_, so it is closed once. Code that needs
        // the pull root's descriptor must therefore choose by pullRootIsRoot_ and not read
        // pullRoot_.fd directly.
        pullRoot_ = Root{root_.path, -1, root_.real};
    } else {
        pullRoot_ = checkRoot(*files_, *pullRoot, RootSharing::privateToUser);
        // The attribute is best effort: its result is ignored, and a file system that refuses it
        // still gives a usable pull root.
        if (pullRoot_.fd >= 0) {
            static constexpr std::string_view excluded = "false";
            (void)files_->fsetxattr(pullRoot_.fd, backupExclusionAttribute, excluded.data(), excluded.size(),
                                    0);
        }
    }
}

BulkReceiver::~BulkReceiver() {
    // Open transfers close their descriptors; their partial files stay on disk.
    for (auto& [id, transfer] : transfers_)
        dispose(*transfer, false);
    if (root_.fd >= 0)
        files_->close(root_.fd);
    if (!pullRootIsRoot_ && pullRoot_.fd >= 0)
        files_->close(pullRoot_.fd);
}

// Opens and checks a root folder. On success the receiver owns the returned descriptor; whichever
// step fails, fd stays -1 and real stays unset, and no descriptor is left open.
BulkReceiver::Root BulkReceiver::checkRoot(platform::FileCalls& files, const std::filesystem::path& path,
                                           RootSharing sharing) {
    Root root{path, -1, std::nullopt};
    int fd = -1;
    try {
        // Another user who could write in the root (or swap a link in for it) could replace the
        // folders and files below it as they are written.
        if (sharing == RootSharing::privateToUser) {
            auto folder = platform::PrivateFolder::openOrCreate(path, true);
            // Opening "." relative to the checked descriptor gives a second descriptor on that
            // very folder, one that outlives the local folder object. Opening the path again could
            // reach a different folder.
            fd = files.openAt(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        } else {
            fd = openOwnFolder(files, path);
        }
    } catch (const platform::PrivateFolderError& e) {
        netLog().error("bulk receiver root rejected: {}", e.what());
        return root;
    }
    struct stat info {};
    if (fd < 0 || files.fstat(fd, &info) != 0) {
        if (fd >= 0)
            files.close(fd);
        netLog().error("bulk receiver root unavailable: cannot be opened");
        return root;
    }
    root.device = info.st_dev;
    // realpath allocates a result of the length it needs: PATH_MAX on Linux is 4096, more than a
    // fixed buffer of the old size would hold.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        files.close(fd);
        return root;
    }
    root.real = real;
    ::free(real);
    root.fd = fd;
    return root;
}

// The receive folder is one the user picks, often one others may read (a home's Downloads is
// 0755): reading it lets nobody change what is written below it. It must be this user's own real
// folder (not a link) that no one else can write in.
int BulkReceiver::openOwnFolder(platform::FileCalls& files, const std::filesystem::path& given) {
    // Throws, so nothing after a call to it runs; checkRoot catches the error and logs the text as
    // the reason.
    auto refuse = [&](const std::string& why) {
        throw platform::PrivateFolderError("folder " + given.string() + " " + why);
    };
    if (!given.is_absolute())
        refuse("is not an absolute path");
    std::filesystem::path path = given.lexically_normal();
    if (path.filename().empty())  // a trailing slash would follow a link at the last name
        path = path.parent_path();
    // Missing folders are made private; failures show when the folder is opened.
    std::filesystem::path current;
    // Tries each prefix in turn: for /home/u/Downloads that is /home, /home/u and
    // /home/u/Downloads, with the root itself skipped. A folder that exists just makes mkdirAt
    // fail, which is ignored.
    for (const auto& part : path) {
        current /= part;
        if (current != current.root_path())
            (void)files.mkdirAt(AT_FDCWD, current.c_str(), 0700);
    }
    const int fd = files.openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    // With O_DIRECTORY and O_NOFOLLOW together, a link at the last name may fail with ELOOP or
    // ENOTDIR depending on the platform, so both get the same wording.
    if (fd < 0)
        refuse(errno == ELOOP || errno == ENOTDIR ? "is a symbolic link or not a directory"
                                                  : "cannot be opened: " + std::string(std::strerror(errno)));
    // The checks look at the open descriptor, not the path, so the folder examined is the one
    // returned even if the name changes meanwhile. Mode 0755 passes; 0775 is refused for its group
    // write bit.
    struct stat info {};
    std::string problem;
    if (files.fstat(fd, &info) != 0)
        problem = "cannot be examined";
    else if (!S_ISDIR(info.st_mode))
        problem = "is not a directory";
    else if (info.st_uid != ::geteuid())
        problem = "belongs to user id " + std::to_string(info.st_uid);
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        problem = "can be written by other users";
    if (!problem.empty()) {
        // Closed before refuse, which throws and would otherwise leave the descriptor open.
        files.close(fd);
        refuse(problem);
    }
    return fd;
}

// Only the path is returned; the constructor opens and checks the folder again when it is given as
// a root.
std::filesystem::path BulkReceiver::temporaryFallbackRoot() {
    auto folder = platform::PrivateFolder::temporaryRoot().subfolder("Ferrovel");
    return folder.path();
}

// --- callbacks ---

void BulkReceiver::setAvailableCapacity(AvailableCapacity lookup) {
    std::lock_guard lock(callbacksMutex_);
    callbacks_.availableCapacity = std::move(lookup);
}
void BulkReceiver::setShouldAcceptBulk(ShouldAcceptBulk policy) {
    std::lock_guard lock(callbacksMutex_);
    callbacks_.shouldAcceptBulk = std::move(policy);
}
void BulkReceiver::setOnReject(OnReject callback) {
    std::lock_guard lock(callbacksMutex_);
    callbacks_.onReject = std::move(callback);
}
void BulkReceiver::setIsRequestedPull(IsRequestedPull lookup) {
    std::lock_guard lock(callbacksMutex_);
    callbacks_.isRequestedPull = std::move(lookup);
}
void BulkReceiver::setOnProgress(OnProgress callback) {
    std::lock_guard lock(callbacksMutex_);
    callbacks_.onProgress = std::move(callback);
}
void BulkReceiver::setOnComplete(OnComplete callback) {
    std::lock_guard lock(callbacksMutex_);
    callbacks_.onComplete = std::move(callback);
}
void BulkReceiver::setOnFailed(OnFailed callback) {
    std::lock_guard lock(callbacksMutex_);
    callbacks_.onFailed = std::move(callback);
}

// Copies the whole set under the lock so that callers invoke callbacks after releasing it, and a
// callback may itself call a setter. A caller that keeps its copy, as handleStart does for its
// checks, goes on with the old callbacks if a setter runs meanwhile.
BulkReceiver::Callbacks BulkReceiver::callbacks() const {
    std::lock_guard lock(callbacksMutex_);
    return callbacks_;
}

// Free bytes on the volume of the matching root. nullopt means unknown, not full: handleStart then
// goes on without a space check.
std::optional<uint64_t> BulkReceiver::defaultAvailableCapacity(const std::filesystem::path& directory) const {
    const Root& root = directory == pullRoot_.path && !pullRootIsRoot_ ? pullRoot_ : root_;
    if (root.fd < 0)
        return std::nullopt;
    struct statvfs info {};
    if (files_->fstatvfs(root.fd, &info) != 0)
        return std::nullopt;
    // f_bavail counts the blocks open to ordinary users in units of f_frsize: 1000 blocks of 4096
    // bytes give 4,096,000. The casts keep the product from being computed in a narrower type.
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

// Only logs and reports; it changes no state and removes no file, so callers clean up first. They
// also call it without holding stateMutex_, which lets an onFailed callback call back into the
// receiver.
void BulkReceiver::fail(uint64_t transferID, const std::string& reason, uint64_t batchID, BulkOrigin origin,
                        uint64_t pullOfferID, uint32_t pullFileIndex) {
    netLog().error("bulk receive aborted: transfer={} reason={}", transferID, reason);
    if (auto onFailed = callbacks().onFailed)
        onFailed(transferID, reason, batchID, origin, pullOfferID, pullFileIndex);
}

void BulkReceiver::fail(const OpenTransfer& transfer, uint64_t transferID, const std::string& reason) {
    fail(transferID, reason, transfer.batchID, transfer.origin, transfer.pullOfferID, transfer.pullFileIndex);
}

// Closes what the transfer owns. When deleting, the partial goes first, while dirFd is still open,
// and then the folders the start made, since rmdir takes only empty ones. Descriptors are reset to
// -1, so a second call does nothing.
void BulkReceiver::dispose(OpenTransfer& transfer, bool deletePartial) {
    if (transfer.fd >= 0) {
        files_->close(transfer.fd);
        transfer.fd = -1;
    }
    if (transfer.dirFd >= 0) {
        if (deletePartial)
            files_->unlinkAt(transfer.dirFd, transfer.partialName.c_str(), 0);
        files_->close(transfer.dirFd);
        transfer.dirFd = -1;
        if (deletePartial)
            removeCreatedFolders(transfer);
    }
}

void BulkReceiver::removeCreatedFolders(const OpenTransfer& transfer) {
    if (transfer.finalRelComponents.empty())
        return;
    // The last component is the file's own name, so a/b/f.txt has three components but a folder
    // count of 2.
    removeCreatedFolders(transfer.destFd, transfer.finalRelComponents, transfer.firstCreatedFolder,
                         transfer.finalRelComponents.size() - 1);
}

// Removes the folders from index firstCreated up to count, walking down from the root again for
// each. With a/b/c/f.txt, firstCreated 1 and count 3, it removes c from a/b, then b from a, and
// leaves a.
void BulkReceiver::removeCreatedFolders(int destFd, const std::vector<std::string>& components,
                                        size_t firstCreated, size_t count) {
    // firstCreated is SIZE_MAX when the start made no folder, so this test also covers that case.
    if (destFd < 0 || firstCreated >= count)
        return;
    // Deepest first; a folder another transfer has put something in stays (rmdir refuses it).
    for (size_t depth = count; depth > firstCreated; --depth) {
        int dirFd = files_->openAt(destFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        for (size_t i = 0; dirFd >= 0 && i + 1 < depth; ++i) {
            int next = openDirectory(dirFd, components[i], false);
            files_->close(dirFd);
            dirFd = next;
        }
        if (dirFd < 0)
            return;
        const int removed = files_->unlinkAt(dirFd, components[depth - 1].c_str(), AT_REMOVEDIR);
        files_->close(dirFd);
        // A folder that stays keeps its parents from being empty, so going on would be pointless.
        if (removed != 0)
            return;
    }
}

// Bytes that open transfers on this volume have announced but not yet received. The sum stops at
// UINT64_MAX instead of wrapping to a small number that would make a full volume look free. It
// takes stateMutex_ itself.
uint64_t BulkReceiver::reservedBytes(dev_t device) const {
    std::lock_guard lock(stateMutex_);
    uint64_t sum = 0;
    for (const auto& [id, transfer] : transfers_)
        if (transfer->destDevice == device && transfer->received < transfer->total) {
            const uint64_t remaining = transfer->total - transfer->received;
            sum = remaining > UINT64_MAX - sum ? UINT64_MAX : sum + remaining;
        }
    return sum;
}

// --- records ---

void BulkReceiver::handle(const BulkRecord& record) {
    // A record of another type matches no branch and is ignored.
    if (const auto* start = record.as<BulkStart>())
        handleStart(*start);
    else if (const auto* chunk = record.as<BulkChunk>())
        handleChunk(*chunk);
    else if (const auto* end = record.as<BulkEnd>())
        handleEnd(*end);
    else if (const auto* cancel = record.as<BulkCancel>())
        handleCancel(*cancel);
}

// A folder below dirFd, opened without following a link; created (0700) when create is set and it
// is missing. -1 when it is a link, not a folder, or cannot be made or opened.
int BulkReceiver::openDirectory(int dirFd, const std::string& name, bool create, bool* created) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = files_->openAt(dirFd, name.c_str(), flags, 0);
    if (fd < 0 && errno == ENOENT && create) {
        // EEXIST means someone else made the folder between the two calls. The second open then
        // decides, and created stays untouched, so this transfer does not later remove it as its
        // own.
        if (files_->mkdirAt(dirFd, name.c_str(), 0700) == 0) {
            if (created)
                *created = true;
        } else if (errno != EEXIST) {
            return -1;
        }
        fd = files_->openAt(dirFd, name.c_str(), flags, 0);
    }
    if (fd < 0)
        return -1;
    // A folder another user owns is theirs to empty or fill while this Mac writes into it.
    struct stat info {};
    if (files_->fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
        files_->close(fd);
        // Set after close, which may change errno itself.
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Turns a start record into an open transfer or reports why not. Policy and limits are checked
// before anything on disk is touched; once folders are open, an early exit has to close them and
// drop those it made. The transfer enters the map as the last step, so chunks cannot reach a
// half-prepared one.
void BulkReceiver::handleStart(const BulkStart& s) {
    const auto cb = callbacks();
    const uint64_t id = s.transferID;
    // refuse tells onReject as well as onFailed. The pull check, the policy gate, the size caps
    // and lack of space use it; other errors go through fail alone.
    auto refuse = [&](const char* reason) {
        if (cb.onReject)
            cb.onReject(id, s.batchID);
        fail(id, reason, s.batchID, s.origin, 0, 0);
    };
    if (!autoAccept_)
        return fail(id, "manual accept not supported", s.batchID, s.origin, 0, 0);
    // A clipboard transfer with a nonzero offer id is a pull: it goes to the pull root, gets a
    // name that can be resumed, and is exempt from the clipboard cap.
    const bool isPull = s.origin == BulkOrigin::clipboard && s.pullOfferID != 0;
    if (isPull && cb.isRequestedPull && !cb.isRequestedPull(s.pullOfferID, s.pullFileIndex))
        return refuse("pull this Mac did not request");
    if (cb.shouldAcceptBulk && !cb.shouldAcceptBulk(s.origin, s.totalBytes, isPull))
        return refuse("rejected by receive-accept gate");
    if (s.origin == BulkOrigin::clipboard && !isPull && clipboardCap_ < s.totalBytes)
        return refuse("clipboard payload exceeds cap");
    if (s.origin == BulkOrigin::nativeDragRepresentation &&
        s.totalBytes > maximumBytes(DragBulkTransferClass::promisedFile))
        return refuse("drag representation exceeds cap");
    const Root& dest = isPull ? pullRoot_ : root_;
    // When both roots are the same, pullRoot_ carries the path but no descriptor or device, so
    // these two come from root_.
    const int destFd = isPull && pullRootIsRoot_ ? root_.fd : dest.fd;
    const dev_t destDevice = isPull && pullRootIsRoot_ ? root_.device : dest.device;
    // SIZE_MAX stands for a duplicate id. The answer can go stale once the lock is released, so
    // the same conditions are tested again when the transfer is inserted.
    size_t openCount = 0;
    {
        std::lock_guard lock(stateMutex_);
        if (transfers_.count(id)) {
            openCount = SIZE_MAX;
        } else {
            openCount = transfers_.size();
        }
    }
    if (openCount == SIZE_MAX)
        return fail(id, "duplicate transferID", s.batchID, s.origin, 0, 0);
    // maxConcurrent_ is signed, so a limit of zero or less refuses the start even when nothing is
    // open.
    if (static_cast<int64_t>(openCount) >= maxConcurrent_)
        return fail(id, "too many concurrent transfers", s.batchID, s.origin, 0, 0);
    std::vector<std::string> components;
    try {
        components = PathSanitizer::sanitizedRelative(s.relPath, kMaxPathBytes, kMaxComponents, kMaxDepth);
    } catch (const PathSanitizeError&) {
        return fail(id, "invalid relPath", s.batchID, s.origin, 0, 0);
    }
    if (!dest.real || destFd < 0)
        return fail(id, "destination root unavailable", s.batchID, s.origin, 0, 0);

    // Walk the folders one component at a time from the held root, never through a link: a
    // component that is a link (wherever it points) or a file gives no place for the file. The
    // folders made on the way go again when the start does not become a transfer.
    size_t firstCreated = SIZE_MAX;
    int dirFd = files_->openAt(destFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // Stops before the last component, the file name: a/b/f.txt opens a, then b. The parent is
    // closed at each step, and a failure leaves dirFd at -1, which ends the loop.
    for (size_t i = 0; dirFd >= 0 && i + 1 < components.size(); ++i) {
        const std::string& c = components[i];
        bool created = false;
        int next = PathComponentBytes::isSingleComponent(c) ? openDirectory(dirFd, c, true, &created) : -1;
        // The first index is enough: what lies below a newly made folder is normally new as well,
        // and rmdir spares whatever is in use.
        if (created && firstCreated == SIZE_MAX)
            firstCreated = i;
        files_->close(dirFd);
        dirFd = next;
    }
    const size_t folderCount = components.empty() ? 0 : components.size() - 1;
    auto dropFolders = [&] { removeCreatedFolders(destFd, components, firstCreated, folderCount); };
    if (dirFd < 0 || components.empty()) {
        dropFolders();
        return fail(id, "destination escapes root", s.batchID, s.origin, 0, 0);
    }

    auto transfer = std::make_unique<OpenTransfer>();
    // From here the transfer owns dirFd, and the exits below release it through dispose.
    transfer->dirFd = dirFd;
    transfer->destFd = destFd;
    transfer->firstCreatedFolder = firstCreated;
    transfer->finalRelComponents = components;
    // A pull's name depends on offer and file index alone, so a retry under a new transfer id
    // finds the same partial. Others are named by transfer id and are not resumed.
    transfer->partialName = isPull ? pullPartialName(s.pullOfferID, s.pullFileIndex)
                                   : ".bulk-" + std::to_string(id) + kPartialSuffix;
    std::filesystem::path folder = dest.path;
    for (size_t i = 0; i + 1 < components.size(); ++i)
        folder /= components[i];
    transfer->partialURL = folder / transfer->partialName;
    const uint64_t pullOfferID = isPull ? s.pullOfferID : 0;
    const uint32_t pullFileIndex = isPull ? s.pullFileIndex : 0;
    // A partial kept for a later resume stays; a new one (and the folders made for it) goes.
    auto failPartial = [&](const char* reason, bool deletePartial = false) {
        // Without deletion dispose leaves new folders in place, so they are dropped separately;
        // rmdir spares a folder that still holds a partial.
        dispose(*transfer, deletePartial);
        if (!deletePartial)
            dropFolders();
        fail(id, reason, s.batchID, s.origin, s.pullOfferID, s.pullFileIndex);
    };
    const char* name = transfer->partialName.c_str();
    struct stat existing {};
    // A link is examined itself, not its target, so the regular-file test below turns it away.
    const bool resuming = isPull && files_->fstatAt(dirFd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    uint64_t remaining = s.totalBytes;
    if (resuming) {
        // Resume: append to what an earlier attempt left, after hashing it back in. Only a regular
        // file, and the very one examined: a FIFO or device would block the opens below for good.
        if (!S_ISREG(existing.st_mode))
            return failPartial("could not reopen pull partial");
        // What is on disk must be part of what is announced, or nothing later would be too much.
        if (static_cast<uint64_t>(existing.st_size) > s.totalBytes) {
            // Removed so that the next attempt can begin with a new file instead of failing here
            // again.
            files_->unlinkAt(dirFd, name, 0);
            return failPartial("pull partial exceeds declared total");
        }
        // Only the missing part needs space: with 4 MB of 10 MB on disk, 6 MB remain.
        remaining = s.totalBytes - static_cast<uint64_t>(existing.st_size);
    }
    const auto available =
        cb.availableCapacity ? cb.availableCapacity(dest.path) : defaultAvailableCapacity(dest.path);
    // Free space against this file's remaining bytes and what the open transfers on the volume still
    // expect, without an addition that could wrap.
    const uint64_t reserved = reservedBytes(destDevice);
    // With 100 bytes available, 60 remaining and 50 reserved, 100 - 60 = 40 is less than 50, so
    // the start is refused. The first comparison makes sure the subtraction cannot go below zero.
    if (available && (*available < remaining || *available - remaining < reserved)) {
        dispose(*transfer, false);
        dropFolders();
        return refuse("insufficient space");
    }
    // The name could point to another file by the time it is opened; equal device and inode
    // numbers show that the descriptor is the file examined above.
    auto isExamined = [&](int fd) {
        struct stat info {};
        return files_->fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == existing.st_dev &&
               info.st_ino == existing.st_ino;
    };
    if (resuming) {
        // O_APPEND puts new chunks after the bytes already there. O_NONBLOCK keeps the open from
        // waiting if a FIFO has taken the name since the examination.
        int fd = files_->openAt(dirFd, name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd >= 0 && !isExamined(fd)) {
            files_->close(fd);
            fd = -1;
        }
        if (fd < 0)
            return failPartial("could not reopen pull partial");
        transfer->fd = fd;
        off_t size = files_->lseek(fd, 0, SEEK_END);
        // A partial of 2^50 bytes or more would resume at a sequence number beyond 32 bits; one that
        // grew past the total since it was examined is no resume either.
        if (size < 0 || static_cast<uint64_t>(size) >= kResumeLimit ||
            static_cast<uint64_t>(size) > s.totalBytes)
            return failPartial("could not measure pull partial");
        if (size > 0) {
            // The end record's digest covers the whole file, so bytes from earlier attempts must
            // go through the hasher before new ones. fd is write-only, hence the second
            // descriptor; if it cannot be opened the digest stays short and the end check fails
            // the file.
            int readFd = files_->openAt(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
            if (readFd >= 0 && !isExamined(readFd)) {
                files_->close(readFd);
                readFd = -1;
            }
            if (readFd >= 0) {
                Bytes buffer(chunkSize);
                for (;;) {
                    ssize_t n = files_->read(readFd, buffer.data(), buffer.size());
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        break;  // a failed read leaves the digest short: the end check fails the file
                    transfer->hasher.update(platform::CryptoView(buffer.data(), static_cast<size_t>(n)));
                }
                files_->close(readFd);
            }
        }
        transfer->received = static_cast<uint64_t>(size);
        // Chunks are numbered from the start of the file, not of this attempt: with three whole
        // chunks on disk, the next one must carry number 3.
        transfer->expectedSeq = static_cast<uint32_t>(static_cast<uint64_t>(size) / chunkSize);
    } else {
        // O_EXCL makes the start fail when the name already exists, so a leftover file is neither
        // overwritten nor appended to.
        int fd = files_->openAt(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return failPartial("could not create partial file");
        transfer->fd = fd;
    }
    (void)files_->fsetxattr(transfer->fd, quarantineAttribute, quarantineValue.data(), quarantineValue.size(),
                            0);

    transfer->total = s.totalBytes;
    transfer->uti = s.uti;
    transfer->origin = s.origin;
    transfer->batchID = s.batchID;
    transfer->batchCount = s.batchCount;
    transfer->batchIndex = s.batchIndex;
    transfer->pullOfferID = pullOfferID;
    transfer->pullFileIndex = pullFileIndex;
    transfer->destRoot = dest.path;
    transfer->destRootReal = *dest.real;
    transfer->destDevice = destDevice;
    transfer->lastRecordNanos = now_();
    bool inserted = false;
    {
        std::lock_guard lock(stateMutex_);
        // Test and insertion share one lock, so two starts cannot both take the last place or the
        // same id. When the test fails, transfer has not been moved from and can still be disposed
        // of below.
        if (!transfers_.count(id) && static_cast<int64_t>(transfers_.size()) < maxConcurrent_) {
            transfers_.emplace(id, std::move(transfer));
            inserted = true;
        }
    }
    if (!inserted) {
        // A resumed partial stays for the next attempt.
        dispose(*transfer, !resuming);
        fail(id, "duplicate or concurrency limit", s.batchID, s.origin, 0, 0);
    }
}

// write may take fewer bytes than asked: if 60 of 100 go through, the next call offers the other
// 40. An interrupted call is repeated, while a result of 0 counts as failure, since retrying it
// could loop forever.
bool BulkReceiver::writeAll(int fd, const Bytes& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = files_->write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// Appends one chunk in sequence or aborts the transfer. A chunk for an unknown id is dropped
// silently, so those still arriving after an abort have no effect.
void BulkReceiver::handleChunk(const BulkChunk& chunk) {
    std::unique_ptr<OpenTransfer> aborted;
    const char* reason = nullptr;
    uint64_t batchID = 0, received = 0, total = 0, pullOfferID = 0;
    uint32_t pullFileIndex = 0;
    {
        // The checks, the write and the bookkeeping stay together under the lock, so an abort or end
        // of the same transfer cannot interleave with the write.
        std::lock_guard lock(stateMutex_);
        auto it = transfers_.find(chunk.transferID);
        if (it == transfers_.end())
            return;
        OpenTransfer& t = *it->second;
        // The write comes last in the chain, so it happens only when the other tests pass. With 8
        // of 10 bytes received, a chunk of 3 exceeds the 2 left and nothing of it is written. An
        // empty chunk is accepted once received equals total, as in an empty file.
        if (chunk.seq != t.expectedSeq)
            reason = "sequence gap";
        else if (chunk.bytes.empty() && t.received < t.total)
            reason = "empty chunk mid-transfer";
        else if (t.received > t.total || chunk.bytes.size() > t.total - t.received)
            reason = "byte count exceeds declared total";
        else if (!writeAll(t.fd, chunk.bytes))
            reason = "write failed";
        if (reason) {
            // Moving the transfer out keeps it alive for disposal and the report after the lock is
            // released, while other threads no longer find it.
            aborted = std::move(it->second);
            transfers_.erase(it);
        } else {
            t.hasher.update(chunk.bytes);
            t.received += chunk.bytes.size();
            t.expectedSeq = chunk.seq + 1;
            t.lastRecordNanos = now_();
            if (t.firstChunkNanos == 0)
                t.firstChunkNanos = t.lastRecordNanos;
            // Copied under the lock because another thread may remove the transfer before
            // onProgress is called.
            batchID = t.batchID;
            received = t.received;
            total = t.total;
            pullOfferID = t.pullOfferID;
            pullFileIndex = t.pullFileIndex;
        }
    }
    if (aborted) {
        // The partial is deleted even for a pull, so a chunk failure leaves nothing to resume.
        dispose(*aborted, true);
        return fail(*aborted, chunk.transferID, reason);
    }
    if (auto onProgress = callbacks().onProgress)
        onProgress(chunk.transferID, batchID, received, total, pullOfferID, pullFileIndex);
}

// Takes the transfer out of the map before checking it, so a cancel or idle reap that comes later
// finds nothing, and the sync and rename run without blocking other transfers. A failed check
// deletes the partial.
void BulkReceiver::handleEnd(const BulkEnd& end) {
    std::unique_ptr<OpenTransfer> transfer;
    {
        std::lock_guard lock(stateMutex_);
        auto it = transfers_.find(end.transferID);
        if (it == transfers_.end())
            return;
        transfer = std::move(it->second);
        transfers_.erase(it);
    }
    OpenTransfer& t = *transfer;
    if (t.received != t.total) {
        dispose(t, true);
        return fail(t, end.transferID, "byte count mismatch at end");
    }
    const auto digest = t.hasher.finalize();
    if (end.sha256 != Bytes(digest.begin(), digest.end())) {
        dispose(t, true);
        return fail(t, end.transferID, "sha256 mismatch");
    }
    // A file that may not be on disk is not reported complete.
    if (files_->fsync(t.fd) != 0) {
        dispose(t, true);
        return fail(t, end.transferID, "write failed");
    }
    files_->close(t.fd);
    // Marks the descriptor as closed, so the dispose calls below do not close it again.
    t.fd = -1;
    auto finalURL = promote(t);
    if (!finalURL) {
        dispose(t, true);
        return fail(t, end.transferID, "promote failed");
    }
    // The partial now has its final name; only the folder descriptor is left to close, and the
    // folders must stay.
    dispose(t, false);
    DebugTrace::log("bulk", [&] { return throughputLine(t, t.total); });
    if (auto onComplete = callbacks().onComplete)
        onComplete(end.transferID, t.batchID, t.batchCount, t.batchIndex, *finalURL, t.uti, t.origin,
                   t.pullOfferID, t.pullFileIndex);
    // Stored after onComplete has run, so a callback that reads lastCompletedURL still gets the
    // previous file.
    std::lock_guard lock(lastCompletedMutex_);
    lastCompletedURL_ = *finalURL;
}

// Gives the finished partial its final name in the same folder, adding a number while the name is
// taken, and returns the resulting path. nullopt leaves the partial under its old name for the
// caller to delete.
std::optional<std::filesystem::path> BulkReceiver::promote(OpenTransfer& t) {
    if (t.finalRelComponents.empty())
        return std::nullopt;
    const std::string& name = t.finalRelComponents.back();
    if (!PathComponentBytes::isSingleComponent(name))
        return std::nullopt;
    std::string stem = name, extension;
    // report.tar.gz splits into report.tar and gz, so its first alternative is "report.tar
    // (1).gz". A leading or trailing dot starts no extension: .profile becomes ".profile (1)".
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0 && dot + 1 < name.size()) {
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    std::filesystem::path folder = t.destRoot;
    for (size_t i = 0; i + 1 < t.finalRelComponents.size(); ++i)
        folder /= t.finalRelComponents[i];
    for (int n = 0; n <= 9999; ++n) {
        std::string candidate = name;
        if (n > 0)
            candidate = extension.empty() ? name + " (" + std::to_string(n) + ")"
                                          : stem + " (" + std::to_string(n) + ")." + extension;
        // Reserve the name with an empty placeholder, so an existing file is never replaced.
        int fd = files_->openAt(t.dirFd, candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name leads to the next number; another error would most likely repeat
            // for each candidate.
            if (errno == EEXIST)
                continue;
            return std::nullopt;
        }
        files_->close(fd);
        // The rename replaces the placeholder just made. If it fails, the placeholder must go, or
        // an empty file would be left under the final name.
        if (files_->renameAt(t.dirFd, t.partialName.c_str(), t.dirFd, candidate.c_str()) != 0) {
            files_->unlinkAt(t.dirFd, candidate.c_str(), 0);
            return std::nullopt;
        }
        return folder / candidate;
    }
    return std::nullopt;
}

std::string BulkReceiver::throughputLine(const OpenTransfer& t, uint64_t total) {
    const double kib = static_cast<double>(total) / 1024.0;
    const uint64_t t1 = now_();
    const uint64_t f = t.firstChunkNanos;
    char line[256];
    // Without a chunk, or when the clock has not moved since the first one, there is no elapsed
    // time to divide by.
    if (f != 0 && t1 > f) {
        const double elapsedMs = static_cast<double>(t1 - f) / 1'000'000.0;
        // The unit is 1,048,576 bytes: 10,485,760 bytes in 2000 ms give 5.00.
        const double rate = static_cast<double>(total) / (elapsedMs / 1000.0) / 1'048'576.0;
        std::snprintf(line, sizeof line, "received %.1f KiB origin=%s over the wire in %.0f ms (%.2f MB/s)",
                      kib, originName(t.origin), elapsedMs, rate);
    } else {
        std::snprintf(line, sizeof line, "received %.1f KiB origin=%s in <1 chunk-interval \u2014 no rate",
                      kib, originName(t.origin));
    }
    return line;
}

void BulkReceiver::handleCancel(const BulkCancel& cancel) {
    // A transfer id of zero means that the cancel is for the whole batch.
    if (cancel.transferID != 0) {
        abort(cancel.transferID, "canceled");
        return;
    }
    abortBatch(cancel.batchID, "canceled");
}

// Collects ids under the lock and aborts after releasing it, because abort takes the lock itself
// and runs callbacks. A transfer that finishes in between is not counted, as abort returns false
// for it.
size_t BulkReceiver::abortBatch(uint64_t batchID, const std::string& reason) {
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(stateMutex_);
        for (const auto& [id, transfer] : transfers_)
            if (transfer->batchID == batchID)
                ids.push_back(id);
    }
    size_t aborted = 0;
    for (uint64_t id : ids)
        aborted += abort(id, reason) ? 1 : 0;
    return aborted;
}

// Removing the transfer from the map decides who finishes it: a call that finds nothing returns
// false and reports nothing. The partial is deleted, for a pull too; dropPullTransfersFromMemory
// is the way to keep it.
bool BulkReceiver::abort(uint64_t transferID, const std::string& reason) {
    std::unique_ptr<OpenTransfer> transfer;
    {
        std::lock_guard lock(stateMutex_);
        auto it = transfers_.find(transferID);
        if (it == transfers_.end())
            return false;
        transfer = std::move(it->second);
        transfers_.erase(it);
    }
    dispose(*transfer, true);
    fail(*transfer, transferID, reason);
    return true;
}

// --- upkeep ---

void BulkReceiver::cancelAll(const std::string& reason) {
    // The ids are a snapshot, so a transfer inserted after the lock is released is not cancelled.
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(stateMutex_);
        for (const auto& [id, transfer] : transfers_)
            ids.push_back(id);
    }
    for (uint64_t id : ids)
        abort(id, reason);
}

// Aborts transfers with no accepted record for at least the given time: with the last one at 5 s
// and a timeout of 30 s, a call at 35 s or later picks it. The first comparison keeps the unsigned
// difference from wrapping if the clock reads earlier.
void BulkReceiver::reapIdleTransfers(uint64_t idleTimeoutNanos) {
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(stateMutex_);
        const uint64_t now = now_();
        for (const auto& [id, transfer] : transfers_)
            if (now >= transfer->lastRecordNanos && now - transfer->lastRecordNanos >= idleTimeoutNanos)
                ids.push_back(id);
    }
    for (uint64_t id : ids)
        abort(id, "idle timeout");
}

// Aborts the transfers whose offer id is zero and leaves pulls running.
void BulkReceiver::cancelNonPullTransfers(const std::string& reason) {
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(stateMutex_);
        for (const auto& [id, transfer] : transfers_)
            if (transfer->pullOfferID == 0)
                ids.push_back(id);
    }
    for (uint64_t id : ids)
        abort(id, reason);
}

// Forgets open pulls but keeps their partials on disk, so a later start for the same offer and
// file can resume. No failure is reported. dispose takes no lock and runs no callback, so calling
// it under stateMutex_ is possible.
void BulkReceiver::dropPullTransfersFromMemory() {
    std::lock_guard lock(stateMutex_);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (it->second->pullOfferID != 0) {
            dispose(*it->second, false);
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
}

// Offer 42 and file 3 give ".ferrovel-42-3.partial". Resuming, sweeping and size lookup all depend
// on this form.
std::string BulkReceiver::pullPartialName(uint64_t pullOfferID, uint32_t pullFileIndex) {
    return kPullPrefix + std::to_string(pullOfferID) + "-" + std::to_string(pullFileIndex) + kPartialSuffix;
}

// Reads the offer id back out of a partial's name: ".ferrovel-42-3.partial" is cut to "42-3", and
// the digits before the hyphen give 42. Another form gives nullopt, which makes the sweep leave
// the file alone.
std::optional<uint64_t> BulkReceiver::pullPartialOfferID(std::string_view name) {
    if (!startsWith(name, kPullPrefix) || !endsWith(name, kPartialSuffix))
        return std::nullopt;
    std::string_view rest = name.substr(10);
    rest = rest.size() >= 8 ? rest.substr(0, rest.size() - 8) : std::string_view();
    const size_t hyphen = rest.find('-');
    if (hyphen == std::string_view::npos)
        return std::nullopt;
    std::string_view digits = rest.substr(0, hyphen);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports a number too large for 64 bits as an error, so such a name is not
    // mistaken for another offer.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// Lists the partials lying directly in the pull root and does not go into its folders, unlike
// findPartialSize. An unavailable or unreadable root gives an empty list.
std::vector<std::filesystem::path> BulkReceiver::retainedPullPartialURLs() const {
    const int fd = pullRootIsRoot_ ? root_.fd : pullRoot_.fd;
    if (!pullRoot_.real || fd < 0)
        return {};
    auto names = files_->listDirectory(fd);
    if (!names)
        return {};
    std::vector<std::filesystem::path> out;
    for (const auto& name : *names)
        if (startsWith(name, kPullPrefix) && endsWith(name, kPartialSuffix))
            out.push_back(pullRoot_.path / name);
    return out;
}

// Deletes pull partials that no open transfer uses, whose offer is not pending and that were first
// seen at least graceNanos ago. The times live in memory between calls: with a grace of 60 s, a
// file first seen at 100 s can go in a sweep from 160 s on.
void BulkReceiver::sweepOrphanedPullPartials(const std::set<uint64_t>& pendingOfferIDs, uint64_t graceNanos) {
    const auto candidates = retainedPullPartialURLs();
    std::vector<std::string> doomed;
    {
        std::lock_guard lock(stateMutex_);
        const uint64_t now = now_();
        std::set<std::string> inFlight;
        for (const auto& [id, transfer] : transfers_)
            inFlight.insert(transfer->partialName);
        std::set<std::string> seen;
        for (const auto& candidate : candidates) {
            const std::string path = candidate.string();
            const std::string name = candidate.filename().string();
            seen.insert(path);
            if (inFlight.count(name))
                continue;
            auto offer = pullPartialOfferID(name);
            if (!offer)
                continue;
            // try_emplace keeps an earlier time if there is one. It runs before the pending test,
            // so the grace period also passes while the offer is pending.
            const uint64_t firstSeen = pullPartialFirstSeenNanos_.try_emplace(path, now).first->second;
            if (pendingOfferIDs.count(*offer))
                continue;
            if (now < firstSeen || now - firstSeen < graceNanos)
                continue;
            doomed.push_back(name);
        }
        // Forgets files that are no longer listed, so the map does not keep growing and a partial
        // that comes back under the same name gets a new grace period.
        for (auto it = pullPartialFirstSeenNanos_.begin(); it != pullPartialFirstSeenNanos_.end();)
            it = seen.count(it->first) ? std::next(it) : pullPartialFirstSeenNanos_.erase(it);
        for (const auto& name : doomed)
            pullPartialFirstSeenNanos_.erase((pullRoot_.path / name).string());
    }
    // Without a usable root the candidate list was empty, so doomed is empty too and the loop
    // never uses a descriptor of -1.
    const int fd = pullRootIsRoot_ ? root_.fd : pullRoot_.fd;
    for (const auto& name : doomed)
        files_->unlinkAt(fd, name.c_str(), 0);
}

// Real folders only, never through a link (a link loop would recurse without end, and a link out of
// the root names a file the intake would never reopen), and no deeper than a partial can lie.
std::optional<uint64_t> BulkReceiver::findPartialSize(int dirFd, const std::string& target, int depth) const {
    // nullopt means that the target is not in this branch and the search goes on. A size,
    // including 0 for a target that is not a regular file, ends it.
    auto names = files_->listDirectory(dirFd);
    if (!names)
        return std::nullopt;
    for (const auto& name : *names) {
        struct stat info {};
        const bool known = files_->fstatAt(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (name == target)
            return known && S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
        // The first call has depth 1 and recursion stops at kMaxDepth, so at most 16 levels of
        // folders are listed.
        if (!known || !S_ISDIR(info.st_mode) || depth >= kMaxDepth)
            continue;
        int child = files_->openAt(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (child < 0)
            continue;
        auto found = findPartialSize(child, target, depth + 1);
        files_->close(child);
        if (found)
            return found;
    }
    return std::nullopt;
}

// Zero covers a missing root, a missing partial, an empty one and a name that is not a regular
// file; the caller cannot tell them apart.
uint64_t BulkReceiver::partialByteCount(uint64_t pullOfferID, uint32_t pullFileIndex) const {
    const int fd = pullRootIsRoot_ ? root_.fd : pullRoot_.fd;
    if (fd < 0)
        return 0;
    return findPartialSize(fd, pullPartialName(pullOfferID, pullFileIndex), 1).value_or(0);
}

std::optional<std::filesystem::path> BulkReceiver::lastCompletedURL() const {
    std::lock_guard lock(lastCompletedMutex_);
    return lastCompletedURL_;
}

}  // namespace ferrovel
