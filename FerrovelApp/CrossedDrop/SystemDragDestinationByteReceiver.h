#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "FerrovelApp/CrossedDrop/DragAtomicFileWriteError.h"
#include "FerrovelApp/CrossedDrop/DragDestinationByteReceiving.h"
#include "FerrovelApp/CrossedDrop/DragPartialFileSinking.h"
#include "FerrovelApp/CrossedDrop/DropMaterialization.h"
#include "FerrovelApp/CrossedDrop/DropMaterializationCarrying.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

// Receives one promised file's bytes into its sink: counts them, keeps a running SHA-256, and lets the
// sink put the file in place only once length and digest match. A failed chunk is sticky: every later
// call fails the same way until the next begin. Chunks come from one producer at a time; abort may come
// from any thread, and a chunk arriving after it fails instead of writing.
class SystemDragDestinationByteReceiver final : public DragDestinationByteReceiving,
                                                public DropMaterializationCarrying {
public:
    static std::shared_ptr<SystemDragDestinationByteReceiver> make(
        std::shared_ptr<DragPartialFileSinking> sink, std::shared_ptr<DropMaterialization> materialization);
    SystemDragDestinationByteReceiver(const SystemDragDestinationByteReceiver&) = delete;
    SystemDragDestinationByteReceiver& operator=(const SystemDragDestinationByteReceiver&) = delete;

    // Makes a new partial file and starts counting afresh; clears a recorded failure (or records
    // partialUnavailable when no file could be made). An earlier partial file is left to its sink.
    void begin(uint64_t expectedBytes) override;
    // Writes the chunk whole, else throws writeFailed (and keeps failing); throws DragAtomicFileWriteError.
    uint64_t receive(ByteView chunk) override;
    // Checks the length, then the digest, then puts the file in place; throws DragAtomicFileWriteError
    // (lengthMismatch, digestMismatch, promoteFailed, or the recorded failure) after discarding it all.
    void finish(ByteView sha256) override;
    // Discards the partial file and fails the materialization; a promoted file stays where it is.
    void abort() override;
    bool isComplete() const override;

    std::shared_ptr<DropMaterialization> materialization() const override { return materialization_; }

private:
    struct State {
        std::optional<std::filesystem::path> partialURL;
        platform::SHA256 digest;
        uint64_t received = 0;
        uint64_t expectedBytes = 0;
        bool promoted = false;
        std::optional<DragAtomicFileWriteError> failure;
        uint64_t stream = 0;  // counts begin calls: a chunk written for an earlier stream is not counted
    };

    SystemDragDestinationByteReceiver(std::shared_ptr<DragPartialFileSinking> sink,
                                      std::shared_ptr<DropMaterialization> materialization);
    [[noreturn]] void failChunk(const DragAtomicFileWriteError& error, const char* reason);

    const std::shared_ptr<DragPartialFileSinking> sink_;
    const std::shared_ptr<DropMaterialization> materialization_;
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace ferrovel
