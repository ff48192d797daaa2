/*
 * Puts a gate in front of an in-memory store: the operations defined here first call
 * passFreezeGate and then forward their arguments unchanged to the backing store. The gate and the
 * control calls share only two atomics, the frozen flag and the stall count, so neither side takes
 * a lock here. Offline is different: that switch lives in the backing store, and an operation
 * meets it only after passing the gate.
 */
#include "FerrovelDriveLegacySpike/Tool/ControlledDriveStore.h"

#include <thread>

namespace ferrovel {

ControlledDriveStore::ControlledDriveStore(std::shared_ptr<InMemoryDriveStore> backing,
                                           Duration freezeCeiling, Duration applyDelay, Duration pollInterval)
    : backing_(std::move(backing)),
      freezeCeiling_(freezeCeiling),
      applyDelay_(applyDelay),
      pollInterval_(pollInterval) {}

// Sleeps on the calling thread; a zero or negative delay returns at once.
void ControlledDriveStore::waitApplyDelay() const {
    if (applyDelay_ > Duration::zero())
        std::this_thread::sleep_for(applyDelay_);
}

void ControlledDriveStore::setOnline(bool online) {
    waitApplyDelay();
    backing_->setOnline(online);
}

void ControlledDriveStore::setFrozen(bool frozen) {
    // The delay comes before the flag changes, so operations keep passing, and isFrozen() keeps
    // its old answer, until it is over. Operations already past the gate are not held back by a
    // freeze.
    waitApplyDelay();
    frozen_.store(frozen);
}

bool ControlledDriveStore::isFrozen() const {
    return frozen_.load();
}

int64_t ControlledDriveStore::stalledOperationCount() const {
    return stalledOperations_.load();
}

// Worked example with a ceiling of 120 ms and a poll of 50 ms: the flag is checked at about 0, 50,
// 100 and 150 ms, and the last check throws offline. The wait can thus overrun the ceiling by
// about one poll interval.
void ControlledDriveStore::passFreezeGate() {
    if (!frozen_.load())
        return;
    // Counted once per operation, before the loop, so repeated polls do not raise the number and a
    // thaw does not lower it.
    stalledOperations_.fetch_add(1);
    // Fixed once on arrival and measured on the steady clock, so changes to the wall clock do not
    // stretch or cut the wait. A thaw and new freeze between two polls go unnoticed, and the first
    // deadline still holds.
    const auto deadline = std::chrono::steady_clock::now() + freezeCeiling_;
    for (;;) {
        // Tested before the deadline, so an operation that wakes late to a thawed store goes on
        // instead of failing.
        if (!frozen_.load())
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw DriveStoreError(DriveStoreError::Kind::offline);
        // Polled rather than notified: a frozen store stands for one that stopped answering.
        std::this_thread::sleep_for(pollInterval_);
    }
}

DriveCapacity ControlledDriveStore::capacity() {
    passFreezeGate();
    return backing_->capacity();
}
DriveNodeAttributes ControlledDriveStore::attributes(DriveNodeID node) {
    passFreezeGate();
    return backing_->attributes(node);
}
DriveNodeAttributes ControlledDriveStore::setAttributes(const DriveAttributeUpdate& update,
                                                        DriveNodeID node) {
    passFreezeGate();
    return backing_->setAttributes(update, node);
}
DriveDirectoryEntry ControlledDriveStore::lookup(std::string_view name, DriveNodeID directory) {
    passFreezeGate();
    return backing_->lookup(name, directory);
}
DriveDirectoryPage ControlledDriveStore::enumerate(DriveNodeID directory,
                                                   std::optional<DriveDirectoryCursor> after, int64_t limit) {
    // Each page passes the gate by itself, so a freeze can hold a listing between two pages.
    passFreezeGate();
    return backing_->enumerate(directory, after, limit);
}
DriveHandleID ControlledDriveStore::open(DriveNodeID node, DriveOpenMode mode) {
    passFreezeGate();
    return backing_->open(node, mode);
}
void ControlledDriveStore::close(DriveHandleID handle) {
    // A close that reaches the ceiling throws before it is forwarded, which leaves the handle open
    // in the backing store.
    passFreezeGate();
    backing_->close(handle);
}
Bytes ControlledDriveStore::read(DriveHandleID handle, uint64_t offset, int64_t length) {
    passFreezeGate();
    return backing_->read(handle, offset, length);
}
std::vector<HeldBytes> ControlledDriveStore::readHeld(DriveHandleID handle, uint64_t offset, int64_t length) {
    passFreezeGate();
    return backing_->readHeld(handle, offset, length);
}
int64_t ControlledDriveStore::write(DriveHandleID handle, uint64_t offset, ByteView data) {
    // The gate comes first, so a write that fails at the ceiling has changed no bytes in the
    // backing store.
    passFreezeGate();
    return backing_->write(handle, offset, data);
}
DriveDirectoryEntry ControlledDriveStore::createFile(std::string_view name, DriveNodeID directory) {
    passFreezeGate();
    return backing_->createFile(name, directory);
}
DriveDirectoryEntry ControlledDriveStore::createDirectory(std::string_view name, DriveNodeID directory) {
    passFreezeGate();
    return backing_->createDirectory(name, directory);
}
void ControlledDriveStore::remove(std::string_view name, DriveNodeID directory) {
    passFreezeGate();
    backing_->remove(name, directory);
}
void ControlledDriveStore::rename(DriveNodeID sourceDirectory, std::string_view sourceName,
                                  DriveNodeID destinationDirectory, std::string_view destinationName) {
    // One pass covers the whole rename; a freeze that comes later does not split it.
    passFreezeGate();
    backing_->rename(sourceDirectory, sourceName, destinationDirectory, destinationName);
}
std::vector<std::string> ControlledDriveStore::listExtendedAttributes(DriveNodeID node) {
    passFreezeGate();
    return backing_->listExtendedAttributes(node);
}
Bytes ControlledDriveStore::extendedAttribute(std::string_view name, DriveNodeID node) {
    passFreezeGate();
    return backing_->extendedAttribute(name, node);
}
void ControlledDriveStore::setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) {
    passFreezeGate();
    backing_->setExtendedAttribute(name, data, node);
}
void ControlledDriveStore::removeExtendedAttribute(std::string_view name, DriveNodeID node) {
    passFreezeGate();
    backing_->removeExtendedAttribute(name, node);
}
void ControlledDriveStore::lock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length,
                                bool exclusive) {
    passFreezeGate();
    backing_->lock(handle, owner, offset, length, exclusive);
}
void ControlledDriveStore::unlock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset,
                                  uint64_t length) {
    passFreezeGate();
    backing_->unlock(handle, owner, offset, length);
}

}  // namespace ferrovel
