/*
 * Unpacks a received folder archive and puts its single top folder in place at a destination. The
 * declared size and entry count are checked against the free space first; then ditto runs on its
 * own thread into a private folder beside the destination, while the calling thread watches the
 * deadline and the blocks written. Only a tree of plain files and folders is moved into place, as
 * the last step, so an earlier failure leaves the destination as it was. Refusals throw
 * DragPayloadVaultError, failed system calls std::system_error.
 */
#include "FerrovelApp/CrossedDrop/DragFolderArchiveExpander.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "FerrovelApp/DragPayloadVault/DragArchiveFootprint.h"
#include "FerrovelApp/DragPayloadVault/DragPayloadVaultError.h"
#include "FerrovelCore/Support/UUID.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

namespace fs = std::filesystem;
using Boundary = DragHostAccessProbe::Boundary;

namespace {

const platform::Logger& promiseLog() {
    static const platform::Logger log("app.ferrovel", "drag-promise-write");
    return log;
}

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void expansionFailed() {
    throw DragPayloadVaultError(DragPayloadVaultError::Kind::directoryExpansionFailed);
}

// Largest entry count whose per-entry allowance still fits in 64 bits.
constexpr uint64_t entryCountLimit = uint64_t(1) << 52;

uint64_t nanosFromSeconds(double seconds) {
    // Written as a negation so that NaN also gives 0.
    if (!(seconds > 0))
        return 0;
    // 1.8e10 seconds is 1.8e19 ns, just below the 64-bit maximum of about 1.845e19; converting a
    // double beyond that maximum would be undefined behaviour.
    if (seconds >= 1.8e10)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(seconds * 1e9);
}

// Keeps a huge limit at the maximum instead of letting it wrap to a small one, which would stop a
// run at once.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// True when everything below the open folder is a plain file or folder, links not followed, within
// the depth that cleanup can still remove.
bool holdsOnlyFilesAndFolders(platform::FileCalls& files, int folder, int depth) {
    const auto names = files.listDirectory(folder);
    if (!names)
        return false;
    for (const auto& name : *names) {
        struct stat info {};
        if (files.fstatAt(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (S_ISREG(info.st_mode))
            continue;
        // The depth is that of the open folder, so a child folder sits at depth + 1, and one at
        // exactly deepestEntryLevels is still accepted.
        if (!S_ISDIR(info.st_mode) || depth + 1 > static_cast<int>(DragArchiveFootprint::deepestEntryLevels))
            return false;
        // Opened relative to its parent and without following links, so an entry swapped for a
        // link since the stat fails to open.
        const int child =
            files.openAt(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (child < 0)
            return false;
        const bool sound = holdsOnlyFilesAndFolders(files, child, depth + 1);
        files.close(child);
        if (!sound)
            return false;
    }
    return true;
}

// The bytes of the blocks below the open folder (links not followed), the folders' own included.
// Entries that cannot be read while the tool is still writing count as nothing.
uint64_t treeBlockBytes(platform::FileCalls& files, int folder, int depth) {
    uint64_t total = 0;
    const auto names = files.listDirectory(folder);
    if (!names)
        return 0;
    for (const auto& name : *names) {
        struct stat info {};
        if (files.fstatAt(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
        // bytes.
        total = saturatingAdd(total, static_cast<uint64_t>(info.st_blocks) * 512);
        // Past the depth limit a folder counts with its own blocks but not its contents, which
        // bounds the recursion and the descriptors held open, one per level.
        if (!S_ISDIR(info.st_mode) || depth + 1 > static_cast<int>(DragArchiveFootprint::deepestEntryLevels))
            continue;
        const int child =
            files.openAt(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (child < 0)
            continue;
        total = saturatingAdd(total, treeBlockBytes(files, child, depth + 1));
        files.close(child);
    }
    return total;
}

uint64_t stagingBlockBytes(platform::FileCalls& files, const fs::path& staging) {
    const int folder =
        files.openAt(AT_FDCWD, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (folder < 0)
        return 0;
    const uint64_t total = treeBlockBytes(files, folder, 0);
    files.close(folder);
    return total;
}

// The one entry of the unpacking folder that is to be put in place: a real folder holding only
// files and folders. None otherwise.
std::optional<std::string> unpackedFolder(platform::FileCalls& files, const fs::path& staging) {
    const int folder =
        files.openAt(AT_FDCWD, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (folder < 0)
        return std::nullopt;
    std::optional<std::string> top;
    if (const auto names = files.listDirectory(folder))
        top = DragArchiveFootprint::singleTopLevelName(*names);
    if (top) {
        struct stat info {};
        int child = -1;
        const bool isFolder =
            files.fstatAt(folder, top->c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
            (child =
                 files.openAt(folder, top->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)) >= 0;
        // Starts at 1 because the top folder already lies one level below the staging folder.
        const bool sound = isFolder && holdsOnlyFilesAndFolders(files, child, 1);
        if (child >= 0)
            files.close(child);
        if (!sound) {
            promiseLog().error(
                "drag promise: folder archive refused — the unpacked folder holds a link or special file, "
                "or is no folder");
            top.reset();
        }
    }
    files.close(folder);
    return top;
}

// The tool's run on a thread of its own, so that the caller can watch the clock and the free space.
class UnpackRun {
public:
    UnpackRun(platform::ProcessRunner& runner, std::vector<std::string> argv,
              platform::ProcessOptions options)
        : thread_([this, &runner, argv = std::move(argv), options = std::move(options)]() mutable {
              platform::ProcessResult result;
              std::exception_ptr error;
              try {
                  result = runner.run(std::move(argv), std::move(options));
              } catch (...) {
                  // An exception leaving a thread's function would end the process, so it is kept
                  // for finish() to rethrow on the calling thread.
                  error = std::current_exception();
              }
              std::lock_guard lock(mutex_);
              result_ = std::move(result);
              error_ = error;
              // Set under the same lock as the result, so whoever sees done_ also sees the result
              // or the error.
              done_ = true;
              ended_.notify_all();
          }) {}
    ~UnpackRun() { join(); }
    UnpackRun(const UnpackRun&) = delete;
    UnpackRun& operator=(const UnpackRun&) = delete;

    // Waits up to the bound for the tool to end; true when it has.
    bool waitForEnd(uint64_t nanos) {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, std::chrono::nanoseconds(nanos), [this] { return done_; });
    }
    // Joins the thread and gives the tool's result (rethrowing what the runner threw).
    platform::ProcessResult finish() {
        join();
        std::lock_guard lock(mutex_);
        if (error_)
            std::rethrow_exception(error_);
        return result_;
    }

private:
    void join() {
        // finish() may have joined already; joining twice would throw, and destroying an unjoined
        // thread would end the process.
        if (thread_.joinable())
            thread_.join();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    platform::ProcessResult result_;
    std::exception_ptr error_;
    std::thread thread_;  // last: started once everything it touches exists
};

// Removes what one unpacking left beside the destination, however it ends.
class ExpansionLeftovers {
public:
    ExpansionLeftovers(platform::FileCalls& files, fs::path archive)
        : files_(files), archive_(std::move(archive)) {}
    // Both removals are best effort, their results ignored. The archive goes after a successful
    // expansion too, when the staging folder holds at most what the final move left in it.
    ~ExpansionLeftovers() {
        if (staging_)
            platform::removeEntryTree(files_, AT_FDCWD, staging_->c_str());
        files_.unlinkAt(AT_FDCWD, archive_.c_str(), 0);
    }
    ExpansionLeftovers(const ExpansionLeftovers&) = delete;
    ExpansionLeftovers& operator=(const ExpansionLeftovers&) = delete;
    void addStaging(fs::path staging) { staging_ = std::move(staging); }

private:
    platform::FileCalls& files_;
    fs::path archive_;
    std::optional<fs::path> staging_;
};

}  // namespace

// Puts one item at the name of another, replacing what is there. Both must be on one file system,
// since each way is a rename. The stat of the target picks the way: a folder going to a free name
// is moved without replacing, a swap is used when the name is taken and either side is a folder,
// and a plain rename serves the rest.
void replaceOrMoveItem(platform::FileCalls& files, const fs::path& from, const fs::path& to) {
    struct stat source {};
    if (files.fstatAt(AT_FDCWD, from.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno(errno, "cannot read " + from.string());
    struct stat existing {};
    bool exists = files.fstatAt(AT_FDCWD, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        throwErrno(errno, "cannot read " + to.string());
    if (!exists && S_ISDIR(source.st_mode)) {
        // A plain rename would fail if a filled folder had appeared since the stat; here EEXIST
        // leads on to the swap instead.
        if (files.renameAtNoReplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) == 0)
            return;
        if (errno != EEXIST)
            throwErrno(errno, "cannot move the folder to " + to.string());
        exists = true;  // something took the name meanwhile: it is swapped out like any other
        existing.st_mode = S_IFDIR;
    }
    if (exists && (S_ISDIR(existing.st_mode) || S_ISDIR(source.st_mode))) {
        // A rename cannot put a file over a folder, or a folder over a file or a filled folder.
        // The exchange can, in one step, so the destination name is never missing in between.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
            throwErrno(errno, "cannot replace " + to.string());
        // The old item now lies where the new one was; the new one is in place either way.
        platform::removeEntryTree(files, AT_FDCWD, from.c_str());
        return;
    }
    if (files.renameAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0)
        throwErrno(errno, "cannot put the file in place at " + to.string());
}

DragFolderArchiveExpander::DragFolderArchiveExpander(Parts parts) : parts_(std::move(parts)) {}

// Example: 200,000,000 bytes in 1,000 entries give 30 + 10 + 5 = 45 seconds.
double DragFolderArchiveExpander::defaultExpansionTimeout(uint64_t uncompressedBytes, uint64_t entries) {
    return 30.0 + static_cast<double>(uncompressedBytes) / 20'000'000.0 +
           static_cast<double>(entries) / 200.0;
}

void DragFolderArchiveExpander::expand(const fs::path& archive, const fs::path& destination) const {
    auto& files = *parts_.files;
    parts_.hostAccess->authorize(Boundary::entropy);
    parts_.hostAccess->authorize(Boundary::subprocess);
    // Created after the authorizations, so if one of them throws, the archive is still there; from
    // here on its removal is attempted on each way out.
    ExpansionLeftovers leftovers(files, archive);
    const fs::path parent = destination.parent_path();

    const auto inspection = DragArchiveFootprint::inspect(archive);
    const auto& footprint = inspection.footprint;
    // The entry limit is tested first: it keeps entries * bytesPerEntry from overflowing, so the
    // next test can rely on that product when it checks that the sum computed below fits in 64
    // bits.
    if (!footprint || footprint->entries >= entryCountLimit ||
        footprint->uncompressedBytes >
            std::numeric_limits<uint64_t>::max() - footprint->entries * bytesPerEntry) {
        if (inspection.unsafeEntry)
            promiseLog().error(
                "drag promise: folder archive refused — an entry would land outside its folder or is "
                "not a plain file or folder");
        else
            promiseLog().error("drag promise: folder archive refused — unreadable central directory");
        expansionFailed();
    }
    const uint64_t required = footprint->uncompressedBytes + footprint->entries * bytesPerEntry;
    const std::optional<uint64_t> startAvailable = parts_.availableBytes(parent);
    // An unknown amount of free space does not refuse the archive; the block check during the run
    // still applies. Having exactly the required bytes is enough.
    if (startAvailable && *startAvailable < required) {
        promiseLog().error("drag promise: folder archive refused — unpacks to {} B, {} B available", required,
                           *startAvailable);
        expansionFailed();
    }
    const uint64_t allowance = saturatingAdd(required, runningAllowanceBytes);

    // Lies beside the destination so that the closing renames stay on one file system; the random
    // name keeps concurrent unpackings apart.
    const fs::path staging = parent / (".ferrovel-" + UUID::random().uuidString() + ".expanding");
    if (const int error = platform::makeDirectories(files, staging, 0700); error != 0)
        throwErrno(error, "cannot create the unpacking folder " + staging.string());
    leftovers.addStaging(staging);

    platform::ProcessOptions options;
    options.timeout = std::nullopt;  // the deadline below stops it
    options.killGrace = std::chrono::milliseconds(terminateGraceNanos / 1'000'000);
    options.standardOutputLimit = 0;
    options.standardErrorLimit = 0;
    std::stop_source stop;
    // The token shares its state with the stop source, so a request made after the options were
    // moved into the run still reaches the runner.
    options.stopToken = stop.get_token();

    // What the unpacking itself has written: the volume's free space would also count whatever other
    // programs write meanwhile.
    auto overshot = [&] { return stagingBlockBytes(files, staging) > allowance; };

    std::optional<std::string> stopReason;
    platform::ProcessResult result;
    {
        // The deadline counts from before the tool starts: read after, it could miss time the tool
        // had already taken.
        const uint64_t start = parts_.clock->uptimeNanos();
        const uint64_t deadline = saturatingAdd(
            start,
            nanosFromSeconds(parts_.expansionTimeout(footprint->uncompressedBytes, footprint->entries)));
        UnpackRun run(*parts_.processRunner,
                      {"/usr/bin/ditto", "-x", "-k", archive.string(), staging.string()}, std::move(options));
        // Equal to start, so the first pass measures at once; later measurements are
        // spaceCheckNanos apart, as each walks the staging tree.
        uint64_t nextSpaceCheck = start;
        bool endedByItself = false;
        // Asked before the clock is read, so a tool already seen to have ended is not reported as
        // past its deadline.
        while (!(endedByItself = run.waitForEnd(0))) {
            const uint64_t now = parts_.clock->uptimeNanos();
            if (now >= deadline) {
                stopReason = "deadline passed";
                break;
            }
            if (now >= nextSpaceCheck) {
                if (overshot()) {
                    stopReason = "consumed more than it declared";
                    break;
                }
                nextSpaceCheck = saturatingAdd(now, spaceCheckNanos);
            }
            if (run.waitForEnd(pollNanos)) {
                endedByItself = true;
                break;
            }
        }
        // Catches what was written after the last periodic measurement, or by a tool that ended
        // before the first.
        if (endedByItself && overshot())
            stopReason = "consumed more than it declared";
        if (stopReason)
            stop.request_stop();  // the runner terminates the tool, and kills it after the grace
        result = run.finish();
    }
    // Tested ahead of the result, since the exit code of a stopped tool says nothing about the
    // archive.
    if (stopReason) {
        promiseLog().error("drag promise: folder unpack stopped — {}", *stopReason);
        expansionFailed();
    }
    if (!result.started)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "cannot start the folder unpacking tool: " + result.error);
    if (result.timedOut || result.exitCode != 0)
        expansionFailed();

    const auto top = unpackedFolder(files, staging);
    if (!top)
        expansionFailed();
    // The destination is first touched here. If an old item is swapped into the staging folder and
    // cannot be removed there, the cleanup of the leftovers tries again.
    replaceOrMoveItem(files, staging / *top, destination);
}

}  // namespace ferrovel
