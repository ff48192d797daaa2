/*
 * Hands out one folder per file representation of a drag session, remembers which files are
 * finished or handed on, and clears the rest away. A caller asks stagedFileURL for a path, writes
 * the file, records it through withLock and finds it again with existingStagedFile; markDelivered,
 * releaseStagedFile and retire then settle what stays on disk. Those three and stagedFileURL hold
 * folderEdits_ throughout, copy what they need from state_ under a brief hold of mutex_, and touch
 * the disk without mutex_. Once retired is set, each of them returns early.
 */
#include "FerrovelApp/CrossedDrop/DragStagedFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "FerrovelApp/CrossedDrop/SafeDropFilename.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UniformTypeTable.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace {

constexpr const char* stagingTraceCategory = "drag-proxy";

// The lexical normal form without a trailing separator ("/a/b/../c/" is "/a/c"; "/" stays "/").
std::string standardized(const std::filesystem::path& path) {
    // Works on the text alone: the disk is not read and links are not resolved, so the folder need
    // not exist.
    std::string text = path.lexically_normal().string();
    // lexically_normal keeps a trailing separator, so without this "/a/c/" and "/a/c" would
    // compare as different folders.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Moves the text out of each line, so the vector is spent afterwards. Callers gather lines while
// holding folderEdits_ and call this once that lock is released.
void writeTraces(std::vector<std::string>& traces) {
    for (std::string& line : traces)
        DebugTrace::log(stagingTraceCategory, [&] { return std::move(line); });
}

}  // namespace

DragStagedFileStoreError::DragStagedFileStoreError(Kind kind, std::string detail) : kind_(kind) {
    text_ = kind == Kind::unsafeFilename ? "unsafeFilename" : "folderUnavailable";
    if (!detail.empty())
        text_ += ": " + detail;
}

// A pull may finish after the session was retired; recording it then would bring back an entry
// that retire has cleared. Recording a key twice keeps the later path.
void DragStagedFileStore::Locked::recordStagedFile(const std::filesystem::path& url,
                                                   const DragRepresentationKey& key) {
    if (!state_.retired)
        state_.staged[key] = url;
}

DragStagedFileStore::DragStagedFileStore(DragSessionID sessionID,
                                         std::shared_ptr<DragHostAccessProbe> hostAccess,
                                         std::filesystem::path receiveFolder,
                                         std::optional<std::filesystem::path> stagingHome,
                                         std::shared_ptr<platform::FileCalls> files)
    : sessionID_(sessionID),
      receiveFolder_(std::move(receiveFolder)),
      stagingHome_(stagingHome ? std::move(*stagingHome) : defaultStagingHome()),
      hostAccess_(std::move(hostAccess)),
      files_(std::move(files)) {}

std::filesystem::path DragStagedFileStore::defaultStagingHome() {
    try {
        return platform::PrivateFolder::applicationSupportFolder().subfolder(stagingFolderName).path();
    } catch (const platform::PrivateFolderError&) {
        // Someone else's folder or a link in the way: every staging call refuses it when it gets there.
        return platform::xdgBaseFolder("XDG_DATA_HOME", ".local/share") / "ferrovel" / stagingFolderName;
    }
}

// The session is left out because the folder already sits inside the session's own. The dash keeps
// item 1, representation 23 ("1-23") apart from item 12, representation 3 ("12-3").
std::string DragStagedFileStore::representationFolderName(const DragRepresentationKey& key) {
    return std::to_string(key.itemID) + "-" + std::to_string(key.representationID.rawValue);
}

// Turns a denial into false, so lookups and cleanup quietly do nothing, whereas stagedFileURL lets
// Denied reach its caller.
bool DragStagedFileStore::authorizesFiles() const {
    try {
        hostAccess_->authorize(DragHostAccessProbe::Boundary::filesystem);
        return true;
    } catch (const DragHostAccessProbe::Denied&) {
        return false;
    }
}

bool DragStagedFileStore::isInsideStagingHome(const std::filesystem::path& path) const {
    if (!path.is_absolute() || !stagingHome_.is_absolute())
        return false;
    // The added "/" makes the match end at a whole component: with home "/h/CrossedDrops",
    // "/h/CrossedDrops2/x" fails, and so does the home itself, which therefore cannot be removed.
    // Since ".." is resolved first, "/h/CrossedDrops/../x" becomes "/h/x" and fails too.
    const std::string home = standardized(stagingHome_) + "/";
    return standardized(path).starts_with(home);
}

std::optional<std::filesystem::path> DragStagedFileStore::stagedFileURL(const DragRepresentationKey& key,
                                                                        std::string_view filename) {
    // Access and name are both checked before any lock is taken or state changed, so either
    // exception leaves the store as it was.
    hostAccess_->authorize(DragHostAccessProbe::Boundary::filesystem);
    // The name comes from the peer's manifest: it must already be the one safe name it stands for.
    if (safeDropFilename(filename) != filename)
        throw DragStagedFileStoreError(DragStagedFileStoreError::Kind::unsafeFilename, "");

    // Held until the return, so a concurrent retire or release cannot remove the session folder
    // between its making and that of the representation folder inside it.
    std::lock_guard edit(folderEdits_);
    std::optional<std::filesystem::path> root;
    {
        // Only the path is chosen here, on the first request, and it stays the same until retire
        // takes it. Nothing is made on disk under mutex_.
        std::lock_guard lock(mutex_);
        if (!state_.retired && !state_.root)
            state_.root = stagingHome_ / dragSessionHex(sessionID_);
        if (!state_.retired)
            root = state_.root;
    }
    if (!root)
        return std::nullopt;
    const std::string folderName = representationFolderName(key);
    // The root opened for an earlier file of the drop serves again; one that went meanwhile (released,
    // swept) is opened afresh from the staging home, whose parents are made only when it is missing.
    // It serves only while its path still names it: anything put in its place is looked at afresh.
    if (openRoot_) {
        // Compares what the path names now with what the kept descriptor holds, by device and
        // inode. Because the final link is not followed, a link put at the path shows its own
        // inode and does not match, even if it leads to the held folder.
        struct stat named {}, held {};
        const bool same = files_->fstatAt(AT_FDCWD, root->c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                          ::fstat(openRoot_->descriptor(), &held) == 0 && named.st_dev == held.st_dev &&
                          named.st_ino == held.st_ino;
        // A failure here is not reported: control falls through to the reset and the full
        // reopening below, and only a failure there reaches the caller.
        try {
            if (same) {
                openRoot_->subfolder(folderName);
                return *root / folderName / std::string(filename);
            }
        } catch (const platform::PrivateFolderError&) {
        }
        openRoot_.reset();
    }
    // Opens from the outside in: staging home, session folder, representation folder. openRoot_ is
    // filled last, so a failure at any step leaves it empty and the next request starts again from
    // the home.
    try {
        std::optional<platform::PrivateFolder> home;
        try {
            home.emplace(platform::PrivateFolder::openOrCreate(stagingHome_, false));
        } catch (const platform::PrivateFolderError&) {
            home.emplace(platform::PrivateFolder::openOrCreate(stagingHome_, true));
        }
        platform::PrivateFolder opened = home->subfolder(root->filename().string());
        opened.subfolder(folderName);
        openRoot_.emplace(std::move(opened));
    } catch (const platform::PrivateFolderError& error) {
        throw DragStagedFileStoreError(DragStagedFileStoreError::Kind::folderUnavailable, error.what());
    }
    return *root / folderName / std::string(filename);
}

std::optional<std::filesystem::path> DragStagedFileStore::existingStagedFile(
    const DragRepresentationKey& key) const {
    std::optional<std::filesystem::path> url;
    {
        // The path is copied out so that the access check and the file call run without mutex_.
        std::lock_guard lock(mutex_);
        if (state_.retired)
            return std::nullopt;
        if (auto found = state_.staged.find(key); found != state_.staged.end())
            url = found->second;
    }
    if (!url || !authorizesFiles())
        return std::nullopt;
    struct stat info {};
    // The record alone is not enough, as the file may have been moved or removed since. A link or
    // a folder at the path also counts as no staged file.
    if (files_->fstatAt(AT_FDCWD, url->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return url;
}

void DragStagedFileStore::markDelivered(const DragRepresentationKey& key) {
    std::lock_guard edit(folderEdits_);
    std::optional<std::filesystem::path> root;
    {
        std::lock_guard lock(mutex_);
        if (state_.retired)
            return;
        // Recorded before the disk is touched: even if the marker cannot be written, retire still
        // keeps this representation's folder.
        state_.delivered.insert(key);
        root = state_.root;
    }
    if (!root || !authorizesFiles() || !isInsideStagingHome(*root))
        return;
    // O_NOFOLLOW: a link planted at the marker's name is not written through. Without the session folder
    // nothing is made, so a marker never stands without one.
    const std::filesystem::path marker = *root / deliveredMarkerName;
    // Without O_EXCL a second delivery simply reopens the marker, and O_TRUNC keeps it empty. A
    // failed open is ignored.
    const int fd =
        files_->openAt(AT_FDCWD, marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        files_->close(fd);
}

void DragStagedFileStore::releaseStagedFile(const DragRepresentationKey& key) {
    std::vector<std::string> traces;
    {
        std::lock_guard edit(folderEdits_);
        std::optional<std::filesystem::path> root;
        bool nothingDelivered = false;
        {
            std::lock_guard lock(mutex_);
            if (state_.retired)
                return;
            state_.delivered.erase(key);
            state_.staged.erase(key);
            root = state_.root;
            // Read in the same hold as the erase, and folderEdits_ keeps new deliveries out until
            // the cleanup ends. With 3-7 and 3-8 delivered, releasing 3-7 leaves the marker and
            // releasing 3-8 removes it.
            nothingDelivered = state_.delivered.empty();
        }
        if (!root || !authorizesFiles() || !isInsideStagingHome(*root))
            return;
        if (auto refused = reclaimIfEmpty(*root / representationFolderName(key)))
            traces.push_back(std::move(*refused));
        if (nothingDelivered) {
            const std::filesystem::path marker = *root / deliveredMarkerName;
            // The marker has to go first: while it is there the session folder is not empty and
            // would be kept.
            files_->unlinkAt(AT_FDCWD, marker.c_str(), 0);
            // The session folder may be removed next, so its open handle is dropped. state_.root
            // stays set, and a later stagedFileURL makes the folder again at the same path.
            openRoot_.reset();
            if (auto refused = reclaimIfEmpty(*root))
                traces.push_back(std::move(*refused));
            traces.push_back(
                "nothing of " + root->filename().string() +
                " is left in staging — its delivered marker is gone, so no sweep will find it to age");
        }
    }
    writeTraces(traces);
}

void DragStagedFileStore::retire() {
    std::vector<std::string> traces;
    {
        std::lock_guard edit(folderEdits_);
        std::optional<std::filesystem::path> root;
        std::unordered_set<DragRepresentationKey> delivered;
        {
            std::lock_guard lock(mutex_);
            if (state_.retired)
                return;
            // Set in the same hold that takes the root and the deliveries, so only one call gets
            // to do the removal and no file can be recorded after the copy.
            state_.retired = true;
            state_.staged.clear();
            openRoot_.reset();
            root = std::exchange(state_.root, std::nullopt);
            delivered = state_.delivered;
        }
        if (!root || !authorizesFiles())
            return;
        const std::string name = root->filename().string();
        if (!isInsideStagingHome(*root)) {
            traces.push_back("refusing to retire " + root->string() + " — it is not a staging root under " +
                             stagingHome_.string());
        } else if (delivered.empty()) {
            platform::removeEntryTree(*files_, AT_FDCWD, root->c_str());
            traces.push_back("retired staging root " + name +
                             " whole — nothing in it had been handed to anything");
        } else {
            // With only 3-7 delivered, the marker and "3-7" are kept, while "3-8" and any other
            // entry go.
            std::unordered_set<std::string> kept{deliveredMarkerName};
            for (const DragRepresentationKey& key : delivered)
                kept.insert(representationFolderName(key));
            size_t reclaimed = 0;
            // Entries are listed and removed relative to this descriptor, so replacing the folder
            // at the path meanwhile does not redirect the removals.
            const int rootFd =
                files_->openAt(AT_FDCWD, root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (rootFd >= 0) {
                const auto names = files_->listDirectory(rootFd);
                // A listing that fails counts as empty: nothing is removed and the trace reports 0
                // entries.
                for (const std::string& entry : names.value_or(std::vector<std::string>{})) {
                    if (kept.count(entry))
                        continue;
                    platform::removeEntryTree(*files_, rootFd, entry.c_str());
                    ++reclaimed;
                }
                files_->close(rootFd);
            }
            traces.push_back("retired staging root " + name + " except " + std::to_string(delivered.size()) +
                             " delivered " + (delivered.size() == 1 ? "directory" : "directories") +
                             " — reclaimed " + std::to_string(reclaimed) + " " +
                             (reclaimed == 1 ? "entry" : "entries"));
        }
    }
    writeTraces(traces);
}

// Text comes back only for a path outside the staging home. A folder that is missing, a link or
// still in use gives none, just like one that was removed.
std::optional<std::string> DragStagedFileStore::reclaimIfEmpty(const std::filesystem::path& folder) const {
    if (!isInsideStagingHome(folder))
        return "refusing to reclaim " + folder.string() + " — it is not a staging directory under " +
               stagingHome_.string();
    const int fd =
        files_->openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    const auto names = files_->listDirectory(fd);
    files_->close(fd);
    // A folder that cannot be listed is treated as not empty and kept.
    if (!names || !names->empty())
        return std::nullopt;
    // Removing a directory never follows a link; one that filled up meanwhile is kept.
    files_->unlinkAt(AT_FDCWD, folder.c_str(), AT_REMOVEDIR);
    return std::nullopt;
}

// Takes neither lock and traces at once, unlike releaseStagedFile, which holds its lines back
// until folderEdits_ is free.
void DragStagedFileStore::removeDirectoryIfEmpty(const std::filesystem::path& folder) const {
    if (auto refused = reclaimIfEmpty(folder))
        DebugTrace::log(stagingTraceCategory, [&] { return std::move(*refused); });
}

std::unordered_set<DragRepresentationKey> DragStagedFileStore::stageableKeys(const DragManifest& manifest) {
    std::unordered_set<DragRepresentationKey> keys;
    for (const DragManifestItem& item : manifest.items) {
        for (const DragRepresentationDescriptor& representation : item.representations) {
            if (representation.storage == DragStorageClass::boundedValue ||
                !representation.declaredByteCount ||
                UniformTypeTable::conforms(representation.uti, "public.directory"))
                continue;
            // The key carries the manifest's session, so it matches the keys of the store made for
            // that same session.
            keys.insert({manifest.sessionID, item.itemID, representation.id});
        }
    }
    return keys;
}

}  // namespace ferrovel
