/*
 * Builds a comparable picture of a store by listing, opening and reading it through the public
 * DriveStore interface. The root is recorded first, then walk descends through the folders and
 * adds paths, extended attributes and file bytes to one shared snapshot. Nothing freezes the store
 * meanwhile, so changes made during the walk can show up in part.
 */
#include "FerrovelDriveMountKit/Store/DriveStoreSnapshot.h"

#include <algorithm>
#include <string>

namespace ferrovel {
namespace {

void addExtendedAttributes(DriveStore& store, DriveNodeID node, const std::string& path,
                           DriveStoreSnapshot& snapshot) {
    const auto names = store.listExtendedAttributes(node);
    // Returns before operator[] below would create an empty map, so a node without attributes has
    // no key and equal stores compare equal.
    if (names.empty())
        return;
    auto& attributes = snapshot.extendedAttributes[path];
    for (const auto& name : names)
        attributes[name] = store.extendedAttribute(name, node);
}

Bytes readWhole(DriveStore& store, DriveNodeID node, uint64_t size) {
    const DriveHandleID handle = store.open(node, DriveOpenMode::read());
    Bytes bytes;
    try {
        // A store may return less than was asked, so reading goes on from the bytes already held:
        // 10 bytes from a store that gives 4 at a time arrive as 4, 4 and 2.
        while (bytes.size() < size) {
            const Bytes chunk = store.read(handle, bytes.size(), static_cast<int64_t>(size - bytes.size()));
            // The file may have shrunk since it was listed; without this stop the loop would never
            // end.
            if (chunk.empty())
                break;
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        }
    } catch (...) {
        // The handle is closed on the failing path too, since stores limit how many may be open.
        store.close(handle);
        throw;
    }
    store.close(handle);
    return bytes;
}

void walk(DriveStore& store, DriveNodeID directory, const std::string& path, DriveStoreSnapshot& snapshot) {
    std::optional<DriveDirectoryCursor> cursor;
    // All pages are gathered before descending, so listings of subfolders cannot push this
    // folder's cursor out of the store.
    std::vector<DriveDirectoryEntry> entries;
    do {
        DriveDirectoryPage page = store.enumerate(directory, cursor, 4'096);
        std::move(page.entries.begin(), page.entries.end(), std::back_inserter(entries));
        cursor = page.nextCursor;
    } while (cursor);
    for (const auto& entry : entries) {
        if (entry.attributes.kind == DriveNodeKind::directory) {
            const std::string child = path + entry.name + "/";
            snapshot.paths.push_back(child);
            addExtendedAttributes(store, entry.id, child, snapshot);
            walk(store, entry.id, child, snapshot);
        } else {
            const std::string child = path + entry.name;
            snapshot.paths.push_back(child);
            addExtendedAttributes(store, entry.id, child, snapshot);
            snapshot.fileBytes[child] = readWhole(store, entry.id, entry.attributes.size);
        }
    }
}

}  // namespace

DriveStoreSnapshot takeDriveStoreSnapshot(DriveStore& store) {
    DriveStoreSnapshot snapshot;
    snapshot.paths.push_back("/");
    addExtendedAttributes(store, store.root(), "/", snapshot);
    walk(store, store.root(), "/", snapshot);
    return snapshot;
}

}  // namespace ferrovel
