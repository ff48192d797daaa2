/*
 * Takes one promised file through begin, a run of receive calls and finish, with abort possible in
 * between. The mutex guards the shared state but is released around calls to the sink and the
 * materialization, so receive checks after its write whether the stream it started in is still
 * current. A failed write or finish goes through abort, which discards the partial file.
 */
#include "FerrovelApp/CrossedDrop/SystemDragDestinationByteReceiver.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "platform/Log/Logger.h"

namespace ferrovel {

namespace fs = std::filesystem;
using Kind = DragAtomicFileWriteError::Kind;

namespace {

const platform::Logger& promiseLog() {
    static const platform::Logger log("app.ferrovel", "drag-promise-write");
    return log;
}

}  // namespace

std::shared_ptr<SystemDragDestinationByteReceiver> SystemDragDestinationByteReceiver::make(
    std::shared_ptr<DragPartialFileSinking> sink, std::shared_ptr<DropMaterialization> materialization) {
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<SystemDragDestinationByteReceiver>(
        new SystemDragDestinationByteReceiver(std::move(sink), std::move(materialization)));
}

SystemDragDestinationByteReceiver::SystemDragDestinationByteReceiver(
    std::shared_ptr<DragPartialFileSinking> sink, std::shared_ptr<DropMaterialization> materialization)
    : sink_(std::move(sink)), materialization_(std::move(materialization)) {}

// Throws nothing when the sink fails: the failure is recorded and comes out of the next receive or
// finish. The partial file is made before the lock is taken, then the whole state is replaced in
// one go.
void SystemDragDestinationByteReceiver::begin(uint64_t expectedBytes) {
    std::optional<fs::path> url;
    std::optional<DragAtomicFileWriteError> failure;
    try {
        url = sink_->makePartialFile();
    } catch (const DragAtomicFileWriteError& error) {
        promiseLog().error("drag promise: no partial file — {}", error.what());
        failure = error;
    } catch (const std::exception& error) {
        promiseLog().error("drag promise: no partial file — {}", error.what());
        failure = DragAtomicFileWriteError(Kind::partialUnavailable);
    }
    std::lock_guard lock(mutex_);
    state_.expectedBytes = expectedBytes;
    state_.received = 0;
    state_.promoted = false;
    state_.digest = platform::SHA256();
    state_.partialURL = std::move(url);
    state_.failure = std::move(failure);
    // Tells two streams apart even if the sink hands out the same path twice.
    ++state_.stream;
}

uint64_t SystemDragDestinationByteReceiver::receive(ByteView chunk) {
    fs::path url;
    uint64_t stream = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_.failure)
            throw *state_.failure;
        if (!state_.partialURL)
            throw DragAtomicFileWriteError(Kind::partialUnavailable);
        url = *state_.partialURL;
        stream = state_.stream;
    }
    uint64_t written = 0;
    try {
        written = sink_->write(chunk, url);
    } catch (const std::exception& error) {
        failChunk(DragAtomicFileWriteError(Kind::writeFailed), error.what());
    }
    // A short write fails the stream, because the digest and the count take the chunk as a whole.
    // failChunk does not return, so below this point the full chunk has been written.
    if (written != chunk.size())
        failChunk(
            DragAtomicFileWriteError(Kind::writeFailed),
            ("wrote " + std::to_string(written) + " of " + std::to_string(chunk.size()) + " bytes").c_str());
    bool counted = false;
    {
        // If abort ran during the write, partialURL is empty and unequal to url; if begin ran, the
        // stream number has moved on. Either way the bytes stay out of the digest and the count.
        std::lock_guard lock(mutex_);
        // Counted only while the stream it was written for is still the one under way.
        counted = state_.stream == stream && state_.partialURL == url;
        if (counted) {
            state_.digest.update(chunk);
            state_.received += written;
        }
    }
    if (!counted)
        throw DragAtomicFileWriteError(Kind::partialUnavailable);  // aborted while it was being written
    // Advanced only after the write succeeded, so a read waiting on the watermark is not released
    // before its bytes were handed to the file.
    if (materialization_)
        materialization_->watermark()->recordAccepted(static_cast<int64_t>(written));
    return written;
}

void SystemDragDestinationByteReceiver::failChunk(const DragAtomicFileWriteError& error, const char* reason) {
    promiseLog().error("drag promise: chunk write failed — {}", reason);
    // Called without the lock, since abort takes the same mutex. It leaves the failure field
    // alone, so the error stored next stays until begin.
    abort();
    {
        std::lock_guard lock(mutex_);
        state_.failure = error;
    }
    throw error;
}

void SystemDragDestinationByteReceiver::finish(ByteView sha256) {
    std::optional<DragAtomicFileWriteError> failure;
    fs::path url;
    {
        std::lock_guard lock(mutex_);
        // The recorded failure comes first: abort has reset the count and the path by then, and
        // the later checks would hide the real cause. With 10 bytes expected and 8 received, the
        // result is lengthMismatch(10, 8) and no digest is computed.
        if (state_.failure) {
            failure = state_.failure;
        } else if (!state_.partialURL) {
            failure = DragAtomicFileWriteError(Kind::partialUnavailable);
        } else if (state_.received != state_.expectedBytes) {
            failure = DragAtomicFileWriteError::lengthMismatch(state_.expectedBytes, state_.received);
        } else {
            const auto digest = state_.digest.finalize();
            state_.digest = platform::SHA256();
            // The size is compared first because std::equal reads as many bytes from sha256 as the
            // digest has.
            if (sha256.size() != digest.size() || !std::equal(digest.begin(), digest.end(), sha256.begin()))
                failure = DragAtomicFileWriteError(Kind::digestMismatch);
            else
                url = *state_.partialURL;
        }
    }
    if (failure) {
        abort();
        throw *failure;
    }
    try {
        sink_->promote(url);
    } catch (const std::exception& error) {
        promiseLog().error("drag promise: promote failed — {}", error.what());
        abort();
        throw DragAtomicFileWriteError(Kind::promoteFailed);
    }
    // Clearing the path keeps a later abort from discarding the promoted file.
    std::lock_guard lock(mutex_);
    state_.promoted = true;
    state_.partialURL.reset();
}

void SystemDragDestinationByteReceiver::abort() {
    std::optional<fs::path> taken;
    {
        std::lock_guard lock(mutex_);
        // The path is taken out under the lock, so of two aborts at once only one discards the
        // file.
        taken = std::exchange(state_.partialURL, std::nullopt);
        state_.promoted = false;
        state_.received = 0;
        state_.digest = platform::SHA256();
    }
    if (taken)
        sink_->discard(*taken);
    // A stream refused because another writes the staged file fails nothing of that one's.
    if (materialization_ && !materialization_->isStagedWrittenByOther(sink_.get()))
        materialization_->fail();
}

bool SystemDragDestinationByteReceiver::isComplete() const {
    std::lock_guard lock(mutex_);
    return state_.promoted;
}

}  // namespace ferrovel
