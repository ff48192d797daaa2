#pragma once
// The store behind the volume's "Incoming" folder: one flat, read-only level of crossed drops whose
// bytes may still be arriving. A drop shows its full declared size at once; a read returns only bytes
// its watermark reports durable, waits a short grace for the rest and then asks the kernel to retry
// (hostBusy); a failed transfer fails every read (offline). Deleting a drop through the volume hands
// it back to its owner, which alone may delete the staged file.
//
// Any thread may call anything. One lock guards the state; it is never held across a wait, a read,
// a descriptor close, a trace line or a call to an owner (owners may call back into the store).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "FerrovelDrive/Support/DriveCursorTable.h"
#include "FerrovelDrive/Volume/DropWatermark.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// The owner of one drop's staged file, told what happened to it through the volume. Called with no
// store lock held, on the thread of the store operation that caused it.
class IncomingDropRemoving {
public:
    virtual ~IncomingDropRemoving() = default;
    // The drop was deleted through the volume; it has already left the folder.
    virtual void noteRemovedThroughDrive() = 0;
    // Every byte of the drop has now been served through the volume at least once.
    virtual void noteServedInFull() = 0;
    // The drag session the drop belongs to has ended.
    virtual void noteDragFinished() = 0;
};

// How the folder spells a drop whose plain name is already taken: "photo 2.jpg", "notes 2".
struct IncomingDropName {
    static constexpr int maximumAttempts = 1000;
    // The name itself for attempts below 2; otherwise the number goes before the extension (the text
    // after the last dot; a name whose only dot is its first or last character has none).
    static std::string spelling(std::string_view name, int attempt);
};

class IncomingDropDriveStore final : public DriveStore {
public:
    // What every read of a failed drop throws.
    static constexpr DriveStoreError::Kind transferFailed = DriveStoreError::Kind::offline;
    // Resumable listing positions kept at most.
    static constexpr int64_t cursorLimit = 1024;

    struct Publication {
        DriveNodeID id;
        std::string visibleName;
        bool operator==(const Publication&) const = default;
    };

    // `clock` gives the uptime of served reads (for the full-read notice) and the wall-clock dates of
    // the folder and its drops.
    static std::shared_ptr<IncomingDropDriveStore> make(uint64_t readGraceNanos,
                                                        std::shared_ptr<platform::Clock> clock);
    // Closes every descriptor still open.
    ~IncomingDropDriveStore() override;
    IncomingDropDriveStore(const IncomingDropDriveStore&) = delete;
    IncomingDropDriveStore& operator=(const IncomingDropDriveStore&) = delete;

    // The drop side. Publishing the same (session, name) again keeps its visible name and node and
    // replaces file and watermark, starting afresh (an armed removal is dropped). A spelling held by an
    // owned drop of another session that has been served in full (it has landed where it was dropped)
    // is taken over: that drop is withdrawn and its owner told as for a removal through the volume, so
    // a name dropped again is not numbered against drops that are over. Throws invalidName, or
    // alreadyExists when every spelling is taken.
    Publication publish(const std::string& session, const std::string& name, const std::string& filePath,
                        std::shared_ptr<DropWatermark> watermark);
    std::optional<std::string> visibleName(const std::string& session, const std::string& name) const;
    // Attaches the owner to the published drop; nothing for an unknown pair.
    void armRemoval(std::shared_ptr<IncomingDropRemoving> removal, const std::string& session,
                    const std::string& name);
    // Withdraws drops without telling their owners; their handles go stale.
    void retire(const std::string& session);
    void retire(const std::string& session, const std::string& name);
    // True once a read of the drop returned bytes.
    bool wasServed(const std::string& session, const std::string& name) const;
    // Tells the owners of the session's drops that the drag ended.
    void noteDragEnded(const std::string& session);

    DriveNodeID root() const override { return root_; }
    DriveCapacity capacity() override;
    DriveNodeAttributes attributes(DriveNodeID node) override;
    DriveNodeAttributes setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) override;
    DriveDirectoryEntry lookup(std::string_view name, DriveNodeID directory) override;
    DriveDirectoryPage enumerate(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                 int64_t limit) override;
    DriveHandleID open(DriveNodeID node, DriveOpenMode mode) override;
    void close(DriveHandleID handle) override;
    Bytes read(DriveHandleID handle, uint64_t offset, int64_t length) override;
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
    struct DropKey {
        std::string session;
        std::string name;
        auto operator<=>(const DropKey&) const = default;
    };
    struct Drop {
        DropKey key;
        std::string filePath;
        uint64_t declaredSize = 0;
        std::shared_ptr<DropWatermark> watermark;
        std::shared_ptr<IncomingDropRemoving> removal;
        DropReadCoverage served;
        bool announcedFullRead = false;
        uint64_t firstServeNanos = 0;
        int64_t serveOps = 0;
        double date = 0;  // when it was published: its creation and modification date
    };
    // A drop under its visible name, or the folder itself (no name).
    using NodeKind = std::optional<std::string>;
    struct Handle {
        std::string visibleName;
        DropKey key;
        int fd = -1;
    };
    struct CursorPosition {
        DriveNodeID directory;
        std::string lastName;
    };
    struct StoreState {
        uint64_t nodeIDBase = 0;
        uint64_t nextSyntheticID = 2;
        std::unordered_map<uint64_t, NodeKind> nodeKinds;
        std::map<NodeKind, DriveNodeID> nodeIDsByKind;
        std::map<std::string, Drop> drops;
        std::map<DropKey, std::string> visibleNames;
        std::map<std::string, std::set<std::string>> sessionMembers;
        std::unordered_map<uint64_t, Handle> handles;
        uint64_t nextHandle = 1;
        double folderDate = 0;  // the folder's last change; each change dates later than the last
        DriveCursorTable<CursorPosition> cursors{cursorLimit};
    };
    struct Resolved {
        NodeKind kind;
        std::optional<Drop> drop;
        double folderDate = 0;
    };

    IncomingDropDriveStore(uint64_t readGraceNanos, std::shared_ptr<platform::Clock> clock);
    DriveNodeID nodeIDLocked(const NodeKind& kind);
    Resolved resolve(DriveNodeID node) const;
    DriveNodeAttributes attributesOf(const Resolved& resolved) const;
    // Dates a change of the folder's contents; returns the date.
    double touchLocked();
    // Takes one drop out of every map (under the lock); returns the descriptors of its handles.
    std::vector<int> withdrawLocked(const std::string& visibleName);

    mutable std::mutex lock_;
    StoreState state_;
    const uint64_t readGraceNanos_;
    const std::shared_ptr<platform::Clock> clock_;
    double createdDate_ = 0;  // the folder's creation date
    const DriveNodeID root_;
};

}  // namespace ferrovel
