#pragma once
// The reference drive store: a whole tree held in memory with deterministic identifiers and dates,
// fixed limits that every operation enforces, an online switch, and two seeds. Every check of an
// operation precedes its first change, so a throwing operation leaves the store as it was. One mutex
// makes each operation atomic from its first check to its last change.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelDriveMountKit/Store/DriveFileContent.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"

namespace ferrovel {

enum class DriveFixtureSeed : uint8_t {
    empty,          // the root alone
    compatibility,  // two shares: "Design" (10,003 entries, one a hidden link) and "Client Docs"
};

class InMemoryDriveStore final : public DriveStore {
public:
    struct Limits {
        static constexpr size_t openHandles = 256;
        static constexpr size_t liveCursors = 1'024;
        static constexpr int64_t entriesPerPage = 4'096;
        static constexpr int64_t bytesPerRead = 1'048'576;
        static constexpr size_t nodes = 1'000'000;
        static constexpr int depth = 64;
        static constexpr uint64_t byteBudget = 1'073'741'824;
        static constexpr size_t extendedAttributeValueBytes = 65'536;
        static constexpr size_t extendedAttributesPerNode = 128;
        static constexpr size_t extendedAttributeNameBytes = 127;
        static constexpr size_t locksPerNode = 256;
        static constexpr size_t locksInStore = 4'096;
    };

    explicit InMemoryDriveStore(DriveFixtureSeed seed);

    // false makes every operation throw offline and change nothing; true restores service with all
    // state (handles, cursors, locks) intact.
    void setOnline(bool online);

    DriveNodeID root() const override { return DriveNodeID{1}; }
    bool answersWithoutWaiting() const override { return true; }
    DriveCapacity capacity() override;
    DriveNodeAttributes attributes(DriveNodeID node) override;
    DriveNodeAttributes setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) override;
    DriveDirectoryEntry lookup(std::string_view name, DriveNodeID directory) override;
    DriveDirectoryPage enumerate(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                 int64_t limit) override;
    DriveHandleID open(DriveNodeID node, DriveOpenMode mode) override;
    void close(DriveHandleID handle) override;
    Bytes read(DriveHandleID handle, uint64_t offset, int64_t length) override;
    // Lends the file's own bytes: no copy.
    std::vector<HeldBytes> readHeld(DriveHandleID handle, uint64_t offset, int64_t length) override;
    int64_t write(DriveHandleID handle, uint64_t offset, ByteView data) override;
    int64_t writeHeld(DriveHandleID handle, uint64_t offset, const HeldBytes& data) override;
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
    // Entry and attribute names are keyed by their NFC form, so composed and decomposed spellings
    // name one entry; the spelling given when the entry was made is kept and listed.
    struct Child {
        std::string name;
        DriveNodeID id;
    };
    struct ExtendedAttribute {
        std::string name;
        Bytes value;
    };
    struct Node {
        DriveNodeKind kind = DriveNodeKind::file;
        bool isSymlink = false;  // a link is a file node the store keeps hidden
        std::optional<DriveNodeID> parent;
        int64_t shareID = 0;
        DriveFileContent content;
        std::unordered_map<std::string, Child> children;
        std::vector<std::string> sortedVisibleNames;  // stored spellings, UTF-8 byte order, no duplicates
        double creationDate = 0;
        double modificationDate = 0;
        uint32_t flags = 0;
        uint32_t linkCount = 1;
        std::map<std::string, ExtendedAttribute> extendedAttributes;
    };
    struct OpenHandle {
        DriveNodeID node;
        DriveOpenMode mode;
    };
    struct LockEntry {
        DriveLockOwner owner;
        uint64_t offset = 0;
        uint64_t length = 0;
        bool exclusive = false;
    };
    struct CursorState {
        DriveNodeID directory;
        std::string lastName;
        std::list<DriveDirectoryCursor>::iterator recency;
    };

    void checkOnline() const;
    Node& node(DriveNodeID id);
    Node& directoryNode(DriveNodeID id);
    Node& handleNode(DriveNodeID id);
    const OpenHandle& handle(DriveHandleID id) const;
    // The child entry and its node; absent entry, missing node or a link throw notFound.
    std::pair<Child*, Node*> visibleChild(Node& directory, const std::string& key);
    // Levels below the root, or none for a broken chain or one deeper than the walk allows.
    std::optional<int> depthOf(DriveNodeID id) const;
    void checkDepthForNewChild(DriveNodeID parent) const;
    // What a node holds against the byte budget: its content and its extended attributes.
    static uint64_t nodeBytes(const Node& n);
    void reserveSpace(uint64_t additional) const;
    void stamp(Node& directory);
    void insertVisibleName(Node& directory, const std::string& name);
    void eraseVisibleName(Node& directory, const std::string& name);
    void dropNode(DriveNodeID id);
    DriveNodeAttributes attributesOf(const Node& node) const;
    DriveDirectoryEntry create(std::string_view name, DriveNodeID directory, DriveNodeKind kind);
    void touchCursor(CursorState& state, DriveDirectoryCursor cursor);
    DriveDirectoryCursor issueCursor(DriveNodeID directory, const std::string& lastName);
    // The checks of a read; the count of bytes it gives from `offset`, 0 at or past the end.
    uint64_t checkedReadCount(const Node& n, uint64_t offset, int64_t length) const;
    // Takes the lock; a held write keeps the full pieces it overwrites whole, a plain one (no holder)
    // copies.
    int64_t writeLocked(DriveHandleID handle, uint64_t offset, const HeldBytes& data,
                        std::vector<std::shared_ptr<const void>>& released);
    void seedCompatibility();

    mutable std::mutex mutex_;
    std::unordered_map<DriveNodeID, Node> nodes_;
    uint64_t nextNodeID_ = 2;
    std::unordered_map<DriveHandleID, OpenHandle> handles_;
    uint64_t nextHandleID_ = 1;
    std::unordered_map<DriveNodeID, std::vector<LockEntry>> locks_;
    std::unordered_map<DriveDirectoryCursor, CursorState> cursors_;
    std::list<DriveDirectoryCursor> cursorRecency_;  // least recently used first
    uint64_t nextCursorID_ = 1;
    bool online_ = true;
    uint64_t changeCounter_ = 0;
    // The sum of nodeBytes over every node, kept as each operation changes it, so that a growing
    // write costs the same whatever the store holds.
    uint64_t usedBytes_ = 0;
};

}  // namespace ferrovel
