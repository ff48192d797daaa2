#pragma once
// The drive store that serves one folder of this Mac's own disk to paired Macs.
//
// Everything that changes the disk or opens an item reaches it by descriptor: from the folder's own
// descriptor, one directory at a time, refusing symbolic links at every step. Reads of metadata
// (lookup, attributes, listings) work on resolved paths that must lie inside the folder. A node
// identifier is bound to the resolved location of an item when it is first looked up; the root is 1
// and every other identifier comes from a counter that starts at a random point. The store never
// deletes anything itself: a removed item goes to the creator's `trash`, and written data is flushed
// by the creator's `sync` when its handle closes. A read-only store refuses every change first.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelDrive/Serving/LocalFolderPathResolver.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

class LocalFolderDriveStore final : public DriveStore {
public:
    // Disposes of the item at an absolute path, or throws (a DriveStoreError is passed on, anything
    // else refuses the removal as permissionDenied). Called from any thread, never under a lock.
    using Trash = std::function<void(const std::filesystem::path& item)>;
    // Flushes a descriptor open for writing to stable storage: 0, or non-zero with errno set.
    using Sync = std::function<int(int fd)>;

    static constexpr uint32_t maximumTransferBytes = 1'048'576;
    static constexpr size_t maxExtendedAttributeNameBytes = 127;
    static constexpr size_t maxExtendedAttributeValueBytes = 131'072;
    static constexpr size_t maxListedExtendedAttributes = 512;
    // Left out of every listing of extended attributes, still readable and writable by name.
    static constexpr const char* hiddenExtendedAttributeName = "com.apple.provenance";

    // Serves the folder at `folderPath`. Throws DriveStoreError(notFound) when it is missing, no
    // directory, a symbolic link or reached through one, or cannot be opened.
    static std::shared_ptr<LocalFolderDriveStore> make(const std::filesystem::path& folderPath, bool readOnly,
                                                       Trash trash, Sync sync,
                                                       std::shared_ptr<platform::FileCalls> files);
    // Closes every open handle's descriptor without flushing it, then the folder's.
    ~LocalFolderDriveStore() override;
    LocalFolderDriveStore(const LocalFolderDriveStore&) = delete;
    LocalFolderDriveStore& operator=(const LocalFolderDriveStore&) = delete;

    bool isReadOnly() const { return readOnly_; }
    // The served folder as resolved at creation.
    const std::string& rootPath() const { return rootPath_; }

    DriveNodeID root() const override { return DriveNodeID{1}; }
    DriveCapacity capacity() override;
    DriveNodeAttributes attributes(DriveNodeID node) override;
    DriveNodeAttributes setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) override;
    DriveDirectoryEntry lookup(std::string_view name, DriveNodeID directory) override;
    // A cursor is a position in the listing sorted as a file browser sorts it. The sorted names of a
    // folder are kept while the folder's own identity, modification and change times stay as they
    // were and no change went through this store, so that paging through a folder reads and sorts it
    // once. Entries that vanish or turn out to be symbolic links are left out, while positions still
    // count them.
    DriveDirectoryPage enumerate(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                 int64_t limit) override;
    // Regular files only: a directory is isDirectory, a pipe or device node unsupported.
    DriveHandleID open(DriveNodeID node, DriveOpenMode mode) override;
    // Flushes a writable handle through `sync` first; the handle is gone even when that fails.
    void close(DriveHandleID handle) override;
    Bytes read(DriveHandleID handle, uint64_t offset, int64_t length) override;
    int64_t write(DriveHandleID handle, uint64_t offset, ByteView data) override;
    DriveDirectoryEntry createFile(std::string_view name, DriveNodeID directory) override;
    DriveDirectoryEntry createDirectory(std::string_view name, DriveNodeID directory) override;
    // An empty directory or any other item goes to `trash`; its identifier and those below it go.
    void remove(std::string_view name, DriveNodeID directory) override;
    // Identifiers of the moved item, of what it replaced and of everything below them go.
    void rename(DriveNodeID sourceDirectory, std::string_view sourceName, DriveNodeID destinationDirectory,
                std::string_view destinationName) override;
    // The names in the user namespace, without its prefix.
    std::vector<std::string> listExtendedAttributes(DriveNodeID node) override;
    Bytes extendedAttribute(std::string_view name, DriveNodeID node) override;
    void setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) override;
    void removeExtendedAttribute(std::string_view name, DriveNodeID node) override;
    // This store keeps no byte-range locks: both throw unsupported.
    void lock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length,
              bool exclusive) override;
    void unlock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length) override;

private:
    static constexpr int64_t referenceDateUnixSeconds = driveReferenceDateUnixSeconds;
    static DriveNodeAttributes attributesOf(const struct statx& info);

    struct Node {
        std::string path;  // the resolved location when first looked up
        bool isDirectory = false;
        std::vector<std::string> components;  // from the root down; empty for the root
    };
    struct Handle {
        DriveNodeID node;
        std::optional<int> fd;
        bool writable = false;
    };
    // What a folder looked like when its names were read: a listing is kept while these stay.
    struct FolderStamp {
        dev_t device = 0;
        ino_t inode = 0;
        int64_t modificationSeconds = 0, modificationNanos = 0;
        int64_t changeSeconds = 0, changeNanos = 0;
        bool operator==(const FolderStamp&) const = default;
    };
    struct KeptListing {
        FolderStamp stamp;
        uint64_t generation = 0;  // State::changes when the names were read
        uint64_t lastUse = 0;
        std::shared_ptr<const std::vector<std::string>> names;  // sorted, UTF-8 only
    };
    // The folders whose sorted names are kept at once; the least recently used goes first.
    static constexpr size_t keptListingLimit = 16;

    struct State {
        std::unordered_map<DriveNodeID, Node> nodes;
        uint64_t nextID = 0;
        std::unordered_map<DriveHandleID, Handle> handles;
        uint64_t nextHandle = 1;
        std::unordered_map<std::string, DriveNodeID> idsByPath;
        uint64_t changes = 0;  // changes of names made through this store
        uint64_t listingUses = 0;
        std::unordered_map<std::string, KeptListing> listings;  // by resolved folder path
    };

    LocalFolderDriveStore(bool readOnly, std::string rootPath, int rootFD, Trash trash, Sync sync,
                          std::shared_ptr<platform::FileCalls> files);

    // Throws readOnly (after its trace line) in a read-only store.
    void guardMutation() const;
    Node node(DriveNodeID id) const;
    std::vector<std::string> components(DriveNodeID id) const;
    DriveNodeID bind(const std::string& path, bool isDirectory, std::vector<std::string> components);
    void forget(const std::vector<std::string>& prefix);
    // The resolved path when it lies inside the folder and is no symbolic link; else notFound.
    std::string confinedPath(const std::string& path) const;
    bool isDirectoryAt(const std::string& path) const;
    // The parent's descriptor and the checked leaf name of a node below the root.
    ScopedDescriptor openParent(const std::vector<std::string>& components, std::string& leaf) const;
    ScopedDescriptor openDirectory(const std::vector<std::string>& components) const;
    // A descriptor of the node itself for extended attributes: never follows a link, never blocks.
    ScopedDescriptor openForAttributes(DriveNodeID id) const;
    // A duplicate of a handle's descriptor; staleHandle when there is none, readOnly when `forWriting`
    // and the handle is not writable.
    ScopedDescriptor duplicateHandle(DriveHandleID handle, bool forWriting) const;
    DriveDirectoryEntry createItem(std::string_view name, DriveNodeID directory, bool isDirectory);
    // The folder's names in file browser order: the kept listing while it still holds, else read,
    // sorted and kept. `fd` is the folder's open descriptor, `path` its resolved path.
    std::shared_ptr<const std::vector<std::string>> sortedNames(int fd, const std::string& path);
    // A change of names went through this store: no kept listing is trusted any more.
    void noteNamesChanged();

    const bool readOnly_;
    const std::string rootPath_;
    const int rootFD_;
    const Trash trash_;
    const Sync sync_;
    const std::shared_ptr<platform::FileCalls> files_;
    const LocalFolderPathResolver resolver_;

    mutable std::mutex stateLock_;
    State state_;
};

}  // namespace ferrovel
