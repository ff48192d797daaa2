#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"

namespace ferrovel {

class DragRepresentationProviderRegistry;

// Takes one bounded value the source pushes ahead of the drop and, when it arrived whole with the
// expected size and digest, stores it in the drag's representation cache. Its completion is told
// once whether the value was stored.
class DragCachePreloadBulkSink final : public DragBulkSink {
public:
    DragCachePreloadBulkSink(std::shared_ptr<DragRepresentationProviderRegistry> registry,
                             uint64_t transferID, DragRepresentationKey key, uint64_t expectedBytes,
                             Bytes expectedDigest, std::function<void(bool stored)> completion);

    void begin(uint64_t transferID, uint64_t totalBytes) override;
    void receive(const Bytes& bytes) override;
    void finish(const Bytes& sha256) override;
    void fail(const DragBulkReceiveFailure& failure) override;

    // The transfer has ended one way or the other.
    bool isSettling() const;
    // The completion has been called.
    bool isTerminal() const;

private:
    void setSettling();
    // Calls the completion unless it was called already.
    void settle(bool stored);

    const std::shared_ptr<DragRepresentationProviderRegistry> registry_;
    const uint64_t transferID_;
    const DragRepresentationKey key_;
    const uint64_t expectedBytes_;
    const Bytes expectedDigest_;
    const std::function<void(bool stored)> completion_;

    mutable std::mutex terminalMutex_;
    bool terminal_ = false;  // guarded by terminalMutex_
    mutable std::mutex settlingMutex_;
    bool settling_ = false;  // guarded by settlingMutex_
    // Touched only by the sink's own calls, which the bulk registry never overlaps.
    Bytes bytes_;
};

}  // namespace ferrovel
