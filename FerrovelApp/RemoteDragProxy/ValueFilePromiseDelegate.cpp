/*
 * Writes a small value to the promised destination, taking the bytes from the cache or, failing
 * that, from a loader that may block. The work runs on the calling thread, and the outcome goes to
 * the completion: a null error for success, otherwise the exception that stopped the write. The
 * mutex covers only the started flag, so hasStartedWriting can answer while a write is waiting or
 * in progress.
 */
#include "FerrovelApp/RemoteDragProxy/ValueFilePromiseDelegate.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "FerrovelCore/Support/DebugTrace.h"
#include "platform/AppKit/FilePromise.h"
#include "platform/Foundation/AtomicFile.h"

namespace ferrovel {

namespace {

constexpr const char* valuePromiseTraceCategory = "drag-proxy";

// Keeps the failed step and the errno value in the error. Callers pass errno as an argument, so it
// is read before the calls made here can change it.
[[noreturn]] void failValueWrite(const std::filesystem::path& path, const char* step, int error) {
    throw platform::FileError("could not write " + path.string() + ": " + std::strerror(error), step, error);
}

// Creates or truncates the file and writes the bytes; a final link is not followed.
void writeValueBytes(platform::FileCalls& files, const std::filesystem::path& path, ByteView bytes) {
    const int fd =
        files.openAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        failValueWrite(path, "open", errno);
    size_t written = 0;
    // A write may take fewer bytes than offered: if 4 of 10 are accepted, the next pass offers the
    // remaining 6 from offset 4. An interrupted call is simply repeated. For an empty value the
    // loop is skipped and an empty file results.
    while (written < bytes.size()) {
        const ssize_t n = files.write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The error is saved before the close, which may overwrite errno. A return of 0 sets
            // no errno and would make the loop spin without progress, so it is treated as EIO.
            const int error = n < 0 ? errno : EIO;
            files.close(fd);
            failValueWrite(path, "write", error);
        }
        written += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so this result also decides whether
    // the write succeeded.
    if (files.close(fd) != 0)
        failValueWrite(path, "close", errno);
}

}  // namespace

std::shared_ptr<platform::OperationQueue> ValueFilePromiseDelegate::makeSharedQueue() {
    return platform::OperationQueue::make(queueLabel, queueWidth);
}

std::shared_ptr<ValueFilePromiseDelegate> ValueFilePromiseDelegate::make(Parts parts) {
    // The loader is not demanded, because a value already in the cache needs none.
    if (!parts.cache || !parts.hostAccess || !parts.files || !parts.queue)
        throw std::invalid_argument("a value file promise needs its cache, probe, file calls and queue");
    return std::make_shared<ValueFilePromiseDelegate>(std::move(parts));
}

ValueFilePromiseDelegate::ValueFilePromiseDelegate(Parts parts) : parts_(std::move(parts)) {}

bool ValueFilePromiseDelegate::hasStartedWriting() const {
    std::lock_guard lock(mutex_);
    return writeStarted_;
}

void ValueFilePromiseDelegate::writePromise(const std::filesystem::path& destination,
                                            FilePromiseWriteCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        // The flag only records that a write was asked for; it does not turn later calls away.
        writeStarted_ = true;
    }
    auto bytes = parts_.cache->value(parts_.key);
    if (!bytes && parts_.loader) {
        // The request comes before the wait, so that value() has a fetch to wait for even if
        // nothing started one earlier.
        parts_.loader->requestIfNeeded();
        bytes = parts_.loader->value();
    }
    if (!bytes) {
        DebugTrace::log(valuePromiseTraceCategory, [&] {
            return "value-file-promise write FAILED \u2014 no data for " +
                   std::to_string(parts_.key.representationID.rawValue) +
                   " (cached=" + (parts_.cache->value(parts_.key) ? "true" : "false") +
                   " loader=" + (parts_.loader ? "true" : "false") + ")";
        });
        if (completion)
            completion(std::make_exception_ptr(platform::FilePromiseError(errorDomain, fileWriteUnknown)));
        return;
    }
    std::exception_ptr error;
    try {
        // Access is checked before the file is opened, because opening truncates it: a refusal
        // thrown here leaves an existing destination as it was.
        parts_.hostAccess->authorize(DragHostAccessProbe::Boundary::filesystem);
        writeValueBytes(*parts_.files, destination, bytes->view);
    } catch (const std::exception& thrown) {
        // The exception is kept rather than rethrown, so that the completion at the end receives
        // it and is called once on either outcome.
        error = std::current_exception();
        DebugTrace::log(valuePromiseTraceCategory,
                        [&] { return std::string("value-file-promise write error: ") + thrown.what(); });
    }
    if (!error)
        DebugTrace::log(valuePromiseTraceCategory, [&] {
            return "value-file-promise wrote " + std::to_string(bytes->size()) + " bytes to " +
                   destination.filename().string();
        });
    if (completion)
        completion(error);
}

}  // namespace ferrovel
