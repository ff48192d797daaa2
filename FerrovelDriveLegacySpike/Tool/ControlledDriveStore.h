#pragma once
// The drive store the developer serve run hands to the loopback server: an in-memory store that a
// developer can take offline (the wrapped store's own switch) or freeze, which holds every
// operation at a gate, polling, until a thaw or a ceiling. Thread-safe; the gate waits on the caller.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"

namespace ferrovel {

class ControlledDriveStore final : public DriveStore {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr Duration defaultFreezeCeiling = std::chrono::hours(1);
    static constexpr Duration defaultPollInterval = std::chrono::milliseconds(50);

    ControlledDriveStore(std::shared_ptr<InMemoryDriveStore> backing, Duration freezeCeiling,
                         Duration applyDelay, Duration pollInterval = defaultPollInterval);

    // Each waits the apply delay first, when it is positive.
    void setOnline(bool online);
    void setFrozen(bool frozen);
    bool isFrozen() const;
    // Every operation that ever found the store frozen, whether it went on or failed.
    int64_t stalledOperationCount() const;

    DriveNodeID root() const override { return backing_->root(); }  // answers while frozen
    DriveCapacity capacity() override;
    DriveNodeAttributes attributes(DriveNodeID node) override;
    DriveNodeAttributes setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) override;
    DriveDirectoryEntry lookup(std::string_view name, DriveNodeID directory) override;
    DriveDirectoryPage enumerate(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                 int64_t limit) override;
    DriveHandleID open(DriveNodeID node, DriveOpenMode mode) override;
    void close(DriveHandleID handle) override;
    Bytes read(DriveHandleID handle, uint64_t offset, int64_t length) override;
    std::vector<HeldBytes> readHeld(DriveHandleID handle, uint64_t offset, int64_t length) override;
    int64_t write(DriveHandleID handle, uint64_t offset, ByteView data) override;
    DriveDirectoryEntry createFile(std::string_view name, DriveNodeID directory) override;
    DriveDirectoryEntry createDirectory(std::string_view name, DriveNodeID directory) override;
    void remove(std::string_view name, DriveNodeID directory) override;
    void rename(DriveNodeID sourceDirectory, std::string_view sourceName, DriveNodeID destinationDirectory,
                std::string_view destinationName) override;
    std::vector<std::string> listExtendedAttributes(DriveNodeID node) override;
    Bytes extendedAttribute(std::string_view name, DriveNodeID node) override;
    void setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) override;
    void removeExtendedAttribute(std::string_view name, DriveNodeID node) override;
    void lock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length,
              bool exclusive) override;
    void unlock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length) override;

private:
    // Passes at once unless frozen; then waits, polling, until thawed, or throws offline once the
    // ceiling has passed since this operation arrived.
    void passFreezeGate();
    void waitApplyDelay() const;

    const std::shared_ptr<InMemoryDriveStore> backing_;
    const Duration freezeCeiling_;
    const Duration applyDelay_;
    const Duration pollInterval_;
    std::atomic<bool> frozen_{false};
    std::atomic<int64_t> stalledOperations_{0};
};

}  // namespace ferrovel
