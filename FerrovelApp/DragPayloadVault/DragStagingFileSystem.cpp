/*
 * Does the blocking disk work behind captured drags: creating staging folders, measuring and
 * hashing files, zipping folders, writing values and clearing old leftovers. Each operation first
 * asks the access probe for the boundaries it crosses, then works through the injected file calls
 * or process runner. The temporary root is opened anew through temporaryRoot_ by the operations
 * that need it, so no descriptor is held between calls. Failed system calls mostly surface as
 * std::system_error carrying the errno, while a failed archive run has its own vault error.
 */
#include "FerrovelApp/DragPayloadVault/DragStagingFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "FerrovelApp/DragPayloadVault/DragPayloadVaultError.h"
#include "FerrovelCore/Support/PathSanitizer.h"
#include "FerrovelCore/Support/UUID.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/AtomicFile.h"

namespace ferrovel {

namespace fs = std::filesystem;
using Boundary = DragHostAccessProbe::Boundary;

namespace {

// Takes the error number as an argument so that a caller can save errno before cleanup calls
// overwrite it.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

SystemDragStagingFileSystem::SystemDragStagingFileSystem(std::shared_ptr<DragHostAccessProbe> hostAccess,
                                                         std::shared_ptr<platform::FileCalls> files,
                                                         std::shared_ptr<platform::ProcessRunner> processRunner,
                                                         std::shared_ptr<platform::Clock> wallClock,
                                                         std::function<platform::PrivateFolder()> temporaryRoot)
    : hostAccess_(std::move(hostAccess)),
      files_(std::move(files)),
      processRunner_(std::move(processRunner)),
      wallClock_(std::move(wallClock)),
      temporaryRoot_(std::move(temporaryRoot)) {}

// Also asks for entropy because the folder name is a random UUID. A name that already exists makes
// the mkdir fail, so two captures cannot end up sharing a folder.
fs::path SystemDragStagingFileSystem::createStagingDirectory() {
    hostAccess_->authorize(Boundary::filesystem);
    hostAccess_->authorize(Boundary::entropy);
    const platform::PrivateFolder root = temporaryRoot_().subfolder(rootName);
    const std::string name = UUID::random().uuidString();
    // Created relative to the open root descriptor, so the path is not resolved again between
    // opening the root and making the folder.
    if (files_->mkdirAt(root.descriptor(), name.c_str(), 0700) != 0)
        throwErrno(errno, "cannot create the staging folder " + (root.path() / name).string());
    return root.path() / name;
}

bool SystemDragStagingFileSystem::isDirectory(const fs::path& path) {
    hostAccess_->authorize(Boundary::filesystem);
    struct stat info {};
    // Without following links, a link to a folder is reported as a link and the answer is false.
    if (files_->fstatAt(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISDIR(info.st_mode);
}

// The limit caps how much is read and hashed; it is not an error to reach it. A byteCount equal to
// the limit therefore does not tell whether the file goes on beyond it.
DragStagedFileMeasurement SystemDragStagingFileSystem::measure(const fs::path& path, std::optional<uint64_t> limit) {
    hostAccess_->authorize(Boundary::filesystem);
    const int fd = files_->openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        throwErrno(errno, "cannot open " + path.string());
    platform::SHA256 digest;
    uint64_t total = 0;
    std::vector<uint8_t> buffer(chunkBytes);
    while (true) {
        uint64_t chunk = chunkBytes;
        // With a limit of 1,500,000 the first request is for 1,048,576 bytes and, if that is
        // filled, the second for 451,424; then total meets the limit and the loop ends. A limit of
        // 0 reads nothing and yields the digest of empty input.
        if (limit) {
            if (total >= *limit)
                break;
            chunk = std::min(chunk, *limit - total);
        }
        const ssize_t got = files_->read(fd, buffer.data(), static_cast<size_t>(chunk));
        if (got < 0) {
            // A signal interrupted the read before any data arrived, so the same request is made
            // again.
            if (errno == EINTR)
                continue;
            // Saved first, since close may change errno.
            const int error = errno;
            files_->close(fd);
            throwErrno(error, "cannot read " + path.string());
        }
        if (got == 0)
            break;
        digest.update(platform::CryptoView(buffer.data(), static_cast<size_t>(got)));
        // Counts what was actually read, not what was asked for, so short reads are simply
        // continued by the next pass.
        total += static_cast<uint64_t>(got);
    }
    const auto sum = digest.finalize();
    files_->close(fd);  // a failure to close loses nothing that was read
    return {total, Bytes(sum.begin(), sum.end())};
}

// Needs the subprocess boundary as well as the file system one. Blocks until the tool ends or is
// stopped.
fs::path SystemDragStagingFileSystem::archiveFolder(const fs::path& folder, const fs::path& destination) {
    hostAccess_->authorize(Boundary::filesystem);
    hostAccess_->authorize(Boundary::subprocess);
    const fs::path archive = destination / archiveName;
    platform::ProcessOptions options;
    // The runner's own wait: at the limit the tool is asked to stop, and killed after the grace.
    options.timeout = std::chrono::milliseconds(archiveTimeoutNanos / 1'000'000);
    options.terminateOnTimeout = true;
    // The constants are nanoseconds and the runner takes milliseconds: 500,000,000 becomes 500
    // here, and the timeout above becomes 30,000.
    options.killGrace = std::chrono::milliseconds(terminateGraceNanos / 1'000'000);
    options.standardOutputLimit = 0;
    options.standardErrorLimit = 0;
    const auto result = processRunner_->run(
        {"/usr/bin/ditto", "-c", "-k", "--sequesterRsrc", "--keepParent", folder.string(), archive.string()},
        options);
    // Checked before the exit code, which means nothing for a tool that did not start. This case
    // is a system_error, distinct from directoryArchiveFailed.
    if (!result.started)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "cannot start the folder archive tool: " + result.error);
    if (result.timedOut || result.exitCode != 0) {
        // A partial archive is removed so that nothing half-written stays in the staging folder.
        platform::removeEntryTree(*files_, AT_FDCWD, archive.c_str());
        throw DragPayloadVaultError(DragPayloadVaultError::Kind::directoryArchiveFailed);
    }
    return archive;
}

void SystemDragStagingFileSystem::sweepStagingRoot(uint64_t olderThanNanos, const std::set<fs::path>& keeping) {
    hostAccess_->authorize(Boundary::filesystem);
    const platform::PrivateFolder temporary = temporaryRoot_();
    struct stat rootInfo {};
    // A root that does not exist yet means there is nothing to sweep; other errors are thrown.
    if (files_->fstatAt(temporary.descriptor(), rootName, &rootInfo, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        throwErrno(errno, "cannot read the staging root");
    }
    const platform::PrivateFolder root = temporary.subfolder(rootName);
    const int64_t nowNanos = static_cast<int64_t>(wallClock_->wallClockMs()) * 1'000'000;
    // The age is capped before the cast because a huge one would turn negative: UINT64_MAX would
    // become -1 and put the cutoff just after now, making nearly everything old enough to delete.
    // Capped, it puts the cutoff about 146 years back.
    const int64_t cutoffNanos = nowNanos - static_cast<int64_t>(std::min<uint64_t>(olderThanNanos, INT64_MAX / 2));
    const auto names = files_->listDirectory(root.descriptor());
    if (!names)
        throwErrno(errno ? errno : EIO, "cannot list the staging root");
    for (const auto& name : *names) {
        if (name.empty() || name.front() == '.')
            continue;
        // Paths are compared by their text, not by the file they lead to, so kept entries must
        // have the form that createStagingDirectory returns.
        if (keeping.count(root.path() / name) != 0)
            continue;
        struct stat info {};
        if (files_->fstatAt(root.descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const int64_t modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        // An entry modified exactly at the cutoff stays.
        if (modified >= cutoffNanos)
            continue;
        platform::removeEntryTree(*files_, root.descriptor(), name.c_str());  // a failure waits for the next sweep
    }
}

// Unlike the sweep and the archive cleanup, a failed removal is reported to the caller here.
void SystemDragStagingFileSystem::removeItem(const fs::path& path) {
    hostAccess_->authorize(Boundary::filesystem);
    const int error = platform::removeEntryTree(*files_, AT_FDCWD, path.c_str());
    if (error != 0)
        throwErrno(error, "cannot remove " + path.string());
}

fs::path SystemDragStagingFileSystem::createSubfolder(const fs::path& parent, const std::string& name) {
    hostAccess_->authorize(Boundary::filesystem);
    // Checked before joining, because an absolute name would replace the parent in the join and
    // ".." would lead out of it.
    if (!PathComponentBytes::isSingleComponent(name))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "not a single folder name: " + name);
    const fs::path folder = parent / name;
    if (files_->mkdirAt(AT_FDCWD, folder.c_str(), 0700) != 0)
        throwErrno(errno, "cannot create the staging folder " + folder.string());
    return folder;
}

// Goes through one fixed temporary name, so two writes into the same folder must not overlap.
void SystemDragStagingFileSystem::writeFile(const fs::path& path, std::span<const uint8_t> bytes) {
    hostAccess_->authorize(Boundary::filesystem);
    platform::AtomicWriteOptions options;
    // The folder is private to one representation, so a fixed name cannot meet another writer, and
    // unlike a name made from the target's it never grows past the longest name a folder takes.
    options.temporaryName = [](const std::string&) { return std::string(".ferrovel-value.partial"); };
    platform::writeFileAtomically(*files_, path, bytes, options);
}

}  // namespace ferrovel
