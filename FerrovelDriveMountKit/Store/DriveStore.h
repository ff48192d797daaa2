#pragma once
// The one file-system-like interface behind every drive store: the folders this Mac shares, the
// stores that reach a peer's shares, and the mounted volume composed of them.
//
// Operations are synchronous and thread-safe, and throw DriveStoreError. Each store guards its own
// state and holds no lock while it calls out. Callers that may wait long call from threads of their
// own, never from a queue of the shared dispatch pool. A store may throw any case where its nature
// calls for it, so callers map every case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/HeldBytes.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"
#include "FerrovelDriveMountKit/Store/DriveStoreTypes.h"

namespace ferrovel {

class DriveStore {
public:
    virtual ~DriveStore() = default;

    // The root directory, fixed for the store's life; never throws.
    virtual DriveNodeID root() const = 0;
    // True for a store whose every operation is brief work in memory that waits on nothing but the
    // store's own lock (no disk, no peer, no gate), so that a caller may call it from a queue.
    virtual bool answersWithoutWaiting() const { return false; }
    virtual DriveCapacity capacity() = 0;
    virtual DriveNodeAttributes attributes(DriveNodeID node) = 0;
    // Applies the present fields and returns the node's new attributes.
    virtual DriveNodeAttributes setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) = 0;
    virtual DriveDirectoryEntry lookup(std::string_view name, DriveNodeID directory) = 0;
    // At most `limit` entries from the start (no cursor) or right after the page that issued `after`.
    virtual DriveDirectoryPage enumerate(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                         int64_t limit) = 0;
    virtual DriveHandleID open(DriveNodeID node, DriveOpenMode mode) = 0;
    virtual void close(DriveHandleID handle) = 0;
    // At most `length` bytes and at most capacity().maximumReadBytes; none at or past the end.
    virtual Bytes read(DriveHandleID handle, uint64_t offset, int64_t length) = 0;
    // The bytes read() gives, in parts the caller may hold after the call without a copy of its own:
    // each stays as it was read, whatever later writes do to the file. This one copies once.
    virtual std::vector<HeldBytes> readHeld(DriveHandleID handle, uint64_t offset, int64_t length) {
        Bytes bytes = read(handle, offset, length);
        if (bytes.empty())
            return {};
        return {HeldBytes::own(std::move(bytes))};
    }
    // Stores `data` at `offset`, zero-extending the file when the offset lies past its end.
    virtual int64_t write(DriveHandleID handle, uint64_t offset, ByteView data) = 0;
    // The same for bytes the caller holds and never changes: a store that keeps bytes in memory may
    // keep these as they are, holding them, rather than copy them. This one writes the view.
    virtual int64_t writeHeld(DriveHandleID handle, uint64_t offset, const HeldBytes& data) {
        return write(handle, offset, data.view);
    }
    virtual DriveDirectoryEntry createFile(std::string_view name, DriveNodeID directory) = 0;
    virtual DriveDirectoryEntry createDirectory(std::string_view name, DriveNodeID directory) = 0;
    virtual void remove(std::string_view name, DriveNodeID directory) = 0;
    virtual void rename(DriveNodeID sourceDirectory, std::string_view sourceName,
                        DriveNodeID destinationDirectory, std::string_view destinationName) = 0;
    virtual std::vector<std::string> listExtendedAttributes(DriveNodeID node) = 0;
    virtual Bytes extendedAttribute(std::string_view name, DriveNodeID node) = 0;
    virtual void setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) = 0;
    virtual void removeExtendedAttribute(std::string_view name, DriveNodeID node) = 0;
    // Byte ranges: a length of 0 reaches to the end of the 64-bit position space. Nothing waits: a
    // conflicting range of another owner throws lockConflict.
    virtual void lock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length,
                      bool exclusive) = 0;
    // Removes this owner's locks on the node whose offset and length match exactly.
    virtual void unlock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length) = 0;
};

}  // namespace ferrovel
