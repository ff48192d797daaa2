#pragma once
// The mounted volume's store: a synthetic root joining two trees, the coordinated tree of every paired
// Mac's shares (one folder per device) and the "Incoming" folder of crossed drops still arriving.
// Every other node belongs to one of the two inner stores; the composite gives it an identifier of
// its own (the inner identifier spaces may overlap), binds its own handles to the inner ones,
// forwards each operation to the tree that owns the node and answers for the root itself.
//
// Node IDs are the root's (drawn at random) plus 2, 3, ... in the order nodes are first seen, never
// forgotten. Cursors of directories below the root pass through unchanged; the root keeps a bounded
// table of its own. Any thread may call anything; no lock is held while an inner store is called or a
// line traced.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FerrovelDrive/Support/DriveCursorTable.h"
#include "FerrovelDrive/Volume/IncomingDropDriveStore.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"

namespace ferrovel {

class CompositeDriveStore final : public DriveStore {
public:
    // The name under which the drop tree shows in the root.
    static constexpr std::string_view incomingDirectoryName = "Incoming";
    // Resumable positions of root listings kept at most.
    static constexpr int64_t rootCursorLimit = 1024;

    static std::shared_ptr<CompositeDriveStore> make(std::shared_ptr<DriveStore> coordinated,
                                                     std::shared_ptr<IncomingDropDriveStore> incoming);
    CompositeDriveStore(const CompositeDriveStore&) = delete;
    CompositeDriveStore& operator=(const CompositeDriveStore&) = delete;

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

    // Which tree, and which of its nodes, a composite node stands for.
    struct Branch {
        enum class Tree : uint8_t { syntheticRoot, coordinated, incoming };
        Tree tree = Tree::syntheticRoot;
        DriveNodeID inner;  // 0 for the root
        bool operator==(const Branch&) const = default;
    };

private:
    struct BranchHash {
        size_t operator()(const Branch& branch) const noexcept;
    };
    struct HandleBinding {
        Branch::Tree tree = Branch::Tree::coordinated;
        DriveHandleID inner;
    };
    // Where a listing of the root resumes: the coordinated root listing's own cursor (none: from its
    // beginning) and whether "Incoming" has been listed.
    struct RootCursor {
        std::optional<DriveDirectoryCursor> innerCursor;
        bool incomingEmitted = false;
    };
    struct StoreState {
        uint64_t nodeIDBase = 0;
        uint64_t nextSyntheticID = 2;
        std::unordered_map<uint64_t, Branch> branches;
        std::unordered_map<Branch, uint64_t, BranchHash> nodeIDsByBranch;
        std::unordered_map<uint64_t, HandleBinding> handles;
        uint64_t nextHandle = 1;
        DriveCursorTable<RootCursor> rootCursors{rootCursorLimit};
        std::optional<uint64_t> rootFingerprint;
        double rootDate = 0;          // moves each time either tree's root changes
        double rootCreationDate = 0;  // the earliest either tree's root gave, 0 before any did
    };

    CompositeDriveStore(uint64_t nodeIDBase, std::shared_ptr<DriveStore> coordinated,
                        std::shared_ptr<IncomingDropDriveStore> incoming);

    Branch branchOf(DriveNodeID node) const;
    DriveNodeID nodeIDOf(const Branch& branch);
    DriveDirectoryEntry mapped(Branch::Tree tree, DriveDirectoryEntry entry);
    DriveDirectoryEntry incomingEntry(std::string_view name);
    HandleBinding bindingOf(DriveHandleID handle) const;
    DriveStore& storeOf(Branch::Tree tree) const;
    DriveDirectoryPage enumerateRoot(std::optional<DriveDirectoryCursor> after, int64_t limit);
    DriveNodeAttributes rootAttributes();

    mutable std::mutex mutex_;
    StoreState state_;
    const std::shared_ptr<DriveStore> coordinated_;
    const std::shared_ptr<IncomingDropDriveStore> incoming_;
    const DriveNodeID root_;
};

}  // namespace ferrovel
