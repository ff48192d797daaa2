/*
 * Remembers where dragged items came from, by session and item ID, and tells whether an item is
 * still in a given folder. Files and folders are recognised by device and inode number rather than
 * by path, so another file put at the same path does not pass for the recorded one while both
 * exist. The probes read these identities afresh on each check, while lookups return copies made
 * under the lock.
 */
#include "FerrovelApp/CrossedDrop/DragSourceOriginLedger.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace ferrovel {

namespace {

DragFilesystemIdentity identityOf(const struct stat& info) {
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<DragFilesystemIdentity> itemIdentity(platform::FileCalls& files,
                                                   const std::filesystem::path& path) {
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a symbolic link count as itself, not as its target.
    if (files.fstatAt(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return identityOf(info);
}

std::optional<DragFilesystemIdentity> directoryIdentity(platform::FileCalls& files,
                                                        const std::filesystem::path& path) {
    struct stat info {};
    // Flags of 0 follow links, so a link to a folder yields that folder's identity; anything but a
    // directory gives none.
    if (files.fstatAt(AT_FDCWD, path.c_str(), &info, 0) != 0 || (info.st_mode & S_IFMT) != S_IFDIR)
        return std::nullopt;
    return identityOf(info);
}

DragFilesystemIdentityProbes DragFilesystemIdentityProbes::standard(
    std::shared_ptr<platform::FileCalls> files) {
    // Each closure holds its own reference to the file calls, keeping them alive as long as the
    // probe.
    return {[files](const std::filesystem::path& path) { return itemIdentity(*files, path); },
            [files](const std::filesystem::path& path) { return directoryIdentity(*files, path); }};
}

bool DragSourceOrigin::isStillIn(const std::filesystem::path& folder,
                                 const DragFilesystemIdentityProbes& probes) const {
    if (!probes.item || !probes.directory)
        return false;
    return probes.item(originalURL) == itemIdentity && probes.directory(folder) == parentIdentity;
}

void DragSourceOriginLedger::Locked::record(DragSourceOrigin origin, const DragSessionID& sessionID,
                                            uint32_t itemID) {
    // Recording the same session and item again replaces the earlier origin.
    entries_.insert_or_assign(Key{sessionID, itemID}, std::move(origin));
}

void DragSourceOriginLedger::Locked::forget(const DragSessionID& sessionID) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.first.sessionID == sessionID; });
}

std::optional<DragSourceOrigin> DragSourceOriginLedger::origin(const DragManifest& manifest,
                                                               uint32_t itemID) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(Key{manifest.sessionID, itemID});
    // An entry recorded for another source machine is treated as absent, even when session and
    // item match.
    if (found == entries_.end() || found->second.sourceMachineID != manifest.sourceMachineID)
        return std::nullopt;
    return found->second;
}

}  // namespace ferrovel
