#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "FerrovelApp/CrossedDrop/DragDestinationByteReceiving.h"

namespace ferrovel {

// Collects the bytes of one small value of a crossed drag in memory and lets them count only when
// their length and SHA-256 are the announced ones; a bad finish empties them. A value is held to the
// representation cache's per-value cap, announced or sent: past it, nothing is kept. Any thread.
class InMemoryDragValueReceiver final : public DragDestinationByteReceiving {
public:
    static std::shared_ptr<InMemoryDragValueReceiver> make() {
        return std::make_shared<InMemoryDragValueReceiver>();
    }

    // Starts afresh: the bytes emptied, nothing promoted. Throws DragRepresentationCacheError
    // (representationTooLarge) for an announced size over the cache's per-value cap.
    void begin(uint64_t expectedBytes) override;
    // Appends the chunk whole; returns its length. Throws DragRepresentationCacheError
    // (representationTooLarge), emptying the bytes, when they would pass the cap.
    uint64_t receive(ByteView chunk) override;
    // Promotes the bytes when count and digest match; otherwise empties them and throws
    // DragAtomicFileWriteError (lengthMismatch with both counts, else digestMismatch).
    void finish(ByteView sha256) override;
    void abort() override;
    bool isComplete() const override;

    // The bytes received so far (the value, once complete).
    Bytes bytes() const;

private:
    struct State {
        Bytes bytes;
        uint64_t expectedBytes = 0;
        bool promoted = false;
    };
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace ferrovel
