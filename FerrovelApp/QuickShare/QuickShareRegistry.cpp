/*
 * Keeps the list of shared folders and the master switch in memory, mirrors them to the defaults
 * store, and opens a store for each folder that is to be served. Loading fills the list and tries
 * to open each share; edits change the list, signal the change and then save. Whenever shares are
 * served, the cached stores are checked against the disk again, so a folder that vanished, was
 * replaced or came back is noticed without a reload. Nothing here locks, so calls must not overlap
 * across threads.
 */
#include "FerrovelApp/QuickShare/QuickShareRegistry.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelDrive/Client/DriveCoordinator.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"

namespace ferrovel {
namespace {

constexpr const char* traceCategory = "drive";

// The folder's identity when the absolute path names a directory (following links, as an existence
// test does). A relative path names no share's folder: it would depend on the working directory.
std::optional<std::pair<dev_t, ino_t>> directoryAt(const std::string& path) {
    struct stat info {};
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    // Inode numbers are unique only within one device, so both are needed to tell two folders
    // apart.
    return std::make_pair(info.st_dev, info.st_ino);
}

// The path without trailing slashes (the root stays "/").
std::string withoutTrailingSlashes(std::string path) {
    // "/a/Photos//" becomes "/a/Photos", while "/" and "//" both end as "/"; an empty path stays
    // empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Trashes an item for a peer's removal; an item on another volume cannot be moved there.
// An item of a share on any volume: into the home's Trash, its own volume's, or removed.
void moveToTrash(const platform::Trash& trash, const std::filesystem::path& item) {
    trash.dispose(item);
}

}  // namespace

// Loads at once and emits no signal for it, so the owner has to read the initial state itself.
// Construction can also write to the defaults, through the one-time fold.
QuickShareRegistry::QuickShareRegistry(std::shared_ptr<platform::DefaultsStore> defaults,
                                       std::shared_ptr<platform::FileCalls> files,
                                       std::shared_ptr<const platform::Trash> trash, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), files_(std::move(files)), trash_(std::move(trash)) {
    load();
}

void QuickShareRegistry::load() {
    // Must come before the switch is read, because the fold may turn the stored switch off.
    foldLegacyDriveChannelSetting();
    sharingFromThisMac_ = FerrovelSettings::quickShareMasterEnabled(*defaults_);

    shares_.clear();
    stores_.clear();
    undecoded_.clear();
    const auto data = defaults_->dataForKey(SettingsKey::quickShareRecords);
    if (!data)
        return;
    // With exceptions turned off, malformed text yields a discarded value, which the next test
    // catches together with valid JSON that is not an array.
    const nlohmann::json list = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
    if (list.is_discarded() || !list.is_array()) {
        DebugTrace::log(traceCategory, "the stored share list is not a JSON array — starting with no shares");
        return;
    }
    // Record by record: one object that does not decode must not cost the others.
    for (size_t index = 0; index < list.size(); ++index) {
        try {
            shares_.push_back(list[index].get<QuickShareRecord>());
        } catch (const nlohmann::json::exception& error) {
            DebugTrace::log(traceCategory, [&] {
                return "stored share " + std::to_string(index + 1) + " of " + std::to_string(list.size()) +
                       " does not decode and is kept as it is — " + error.what();
            });
            // Held as raw JSON so that save() can write it back; the entry is not in shares_, so
            // it is neither listed nor served.
            undecoded_.push_back(list[index]);
        }
    }
    rebuildStores();
}

// Runs once per defaults store, guarded by the marker. A master switch stored as off stays as it
// is; one that is on or absent is set to off only when the drive channel setting reads as off.
void QuickShareRegistry::foldLegacyDriveChannelSetting() {
    if (defaults_->boolForKey(driveChannelFoldMarkerKey))
        return;
    defaults_->set(driveChannelFoldMarkerKey, true);
    const auto master = defaults_->object(SettingsKey::quickShareMasterEnabled);
    if (master && master->asBool() == std::optional<bool>(false))
        return;
    if (FerrovelSettings::quickShareDriveChannelEnabled(*defaults_))
        return;
    // The earlier choice to switch the drive channel off wins over a stored "on".
    defaults_->set(SettingsKey::quickShareMasterEnabled, false);
}

// Changes memory and signals only; the stored switch follows with the next save().
void QuickShareRegistry::setSharingFromThisMac(bool on) {
    if (sharingFromThisMac_ == on)
        return;
    sharingFromThisMac_ = on;
    Q_EMIT sharingFromThisMacChanged();
}

// Takes over a switch value written to the defaults elsewhere and returns whether it differed.
// Until this runs, a save() would write the value in memory over the stored one.
bool QuickShareRegistry::reloadSharingFromThisMac() {
    const bool stored = FerrovelSettings::quickShareMasterEnabled(*defaults_);
    if (stored == sharingFromThisMac_)
        return false;
    sharingFromThisMac_ = stored;
    Q_EMIT sharingFromThisMacChanged();
    return true;
}

void QuickShareRegistry::rebuildStores() {
    stores_.clear();
    for (const QuickShareRecord& record : shares_) {
        try {
            store(record);
        } catch (const DriveStoreError&) {
            // Served later once the folder is back.
        }
    }
}

// Returns the cached store while the path still names the same folder and the mode agrees, and
// otherwise opens a new one. If the entry holds inode 100 and the folder was made again as inode
// 180, the entry is dropped and the folder reopened. Throws notFound when the path is not an
// absolute path to a directory.
std::shared_ptr<LocalFolderDriveStore> QuickShareRegistry::store(const QuickShareRecord& record) {
    const auto folder = directoryAt(record.folderPath);
    if (!folder) {
        stores_.erase(record.id);
        throw DriveStoreError(DriveStoreError::Kind::notFound);
    }
    if (const auto cached = stores_.find(record.id); cached != stores_.end()) {
        // A folder deleted and made again at the same path is another folder: the old store would
        // serve the deleted one.
        const bool sameFolder =
            folder->first == cached->second.device && folder->second == cached->second.inode;
        if (sameFolder && cached->second.store->isReadOnly() == record.readOnly)
            return cached->second.store;
        stores_.erase(cached);
    }
    // The callbacks capture these shared pointers instead of the registry, so a store still held
    // elsewhere keeps working after the registry is gone.
    const std::shared_ptr<const platform::Trash> trash = trash_;
    const std::shared_ptr<platform::FileCalls> files = files_;
    auto opened = LocalFolderDriveStore::make(
        record.folderPath, record.readOnly,
        [trash](const std::filesystem::path& item) { moveToTrash(*trash, item); },
        [files](int fd) { return files->fsync(fd); }, files_);
    // The identity is read again from the opened store's root, since the folder could have been
    // swapped after the first check. The cached pair then describes what the store was opened on.
    const auto served = directoryAt(opened->rootPath());
    if (!served)
        throw DriveStoreError(DriveStoreError::Kind::notFound);
    stores_[record.id] = CachedStore{opened, served->first, served->second};
    return opened;
}

// The pointer reaches into shares_, so it is valid only until a record is added or removed.
QuickShareRecord* QuickShareRegistry::record(const UUID& id) {
    const auto found = std::find_if(shares_.begin(), shares_.end(),
                                    [&](const QuickShareRecord& record) { return record.id == id; });
    return found == shares_.end() ? nullptr : &*found;
}

QuickShareRecord QuickShareRegistry::addShare(const std::filesystem::path& folder,
                                              std::optional<std::string> displayName) {
    // The slashes go first because the last component of "/a/Photos/" would be empty, leaving no
    // name to derive.
    const std::string path = withoutTrailingSlashes(folder.string());
    std::string name = displayName ? *displayName : std::filesystem::path(path).filename().string();
    if (!displayName && name.empty())
        name = path;  // the root has no last component of its own
    std::set<std::string> taken;
    for (const QuickShareRecord& existing : shares_)
        taken.insert(existing.displayName);

    QuickShareRecord added;
    added.id = UUID::random();
    added.displayName = DriveDisplayNameCollision::disambiguate(name, taken);
    added.folderPath = path;
    added.readOnly = true;
    added.active = true;
    // Opened before it joins the list: a folder that cannot be served is neither listed nor written.
    store(added);
    shares_.push_back(added);
    Q_EMIT sharesChanged();
    save();
    // The local copy is returned, so a slot that edits the list during the signal cannot affect
    // the result.
    return added;
}

// An unknown id emits no signal but still saves. Entries that did not decode are not searched, so
// they survive a removal.
void QuickShareRegistry::removeShare(const UUID& id) {
    const auto removed =
        std::erase_if(shares_, [&](const QuickShareRecord& record) { return record.id == id; });
    stores_.erase(id);
    if (removed > 0)
        Q_EMIT sharesChanged();
    save();
}

// Saves even when the value is unchanged, but signals only a real change. The cached store is
// kept, as switching a share off does not alter how its folder is opened.
void QuickShareRegistry::setActive(const UUID& id, bool active) {
    QuickShareRecord* found = record(id);
    if (!found)
        return;
    const bool changed = found->active != active;
    found->active = active;
    if (changed)
        Q_EMIT sharesChanged();
    save();
}

void QuickShareRegistry::setReadOnly(const UUID& id, bool readOnly) {
    QuickShareRecord* found = record(id);
    if (!found || found->readOnly == readOnly)
        return;
    found->readOnly = readOnly;
    // A store takes its mode when it is opened, so the entry is dropped and the next store() call
    // opens the folder in the new mode.
    stores_.erase(id);
    Q_EMIT sharesChanged();
    save();
}

// Builds the list afresh on each call, reopening stores where needed. One share that cannot be
// opened is left out without stopping the others.
std::vector<DriveSessionBridge::ServingShare> QuickShareRegistry::servingShares() {
    if (!sharingFromThisMac_) {
        DebugTrace::log(traceCategory, [&] {
            return "serving nothing — “Share folders from this Mac” is off (" +
                   std::to_string(shares_.size()) + " share(s) configured)";
        });
        return {};
    }
    std::vector<DriveSessionBridge::ServingShare> served;
    for (const QuickShareRecord& record : shares_) {
        if (!record.active)
            continue;
        std::shared_ptr<LocalFolderDriveStore> opened;
        try {
            opened = store(record);
        } catch (const DriveStoreError&) {
            DebugTrace::log(traceCategory, [&] {
                return "share “" + record.displayName + "” is switched on but cannot be served — " +
                       record.folderPath + " is missing or is not a folder";
            });
            // The record stays listed and active, so a later call serves it once the folder is
            // back.
            continue;
        }
        served.push_back(
            DriveSessionBridge::ServingShare{record.id, record.displayName, record.readOnly, opened});
    }
    DebugTrace::log(traceCategory, [&] {
        // Gives a line such as "serving 2 of 3 configured share(s) [Photos:ro, Work:rw]".
        std::string line = "serving " + std::to_string(served.size()) + " of " +
                           std::to_string(shares_.size()) + " configured share(s) [";
        for (size_t i = 0; i < served.size(); ++i) {
            if (i > 0)
                line += ", ";
            line += served[i].displayName + (served[i].readOnly ? ":ro" : ":rw");
        }
        return line + "]";
    });
    return served;
}

void QuickShareRegistry::save() {
    // Written before the list is encoded, so the switch is stored even when the list cannot be.
    defaults_->set(SettingsKey::quickShareMasterEnabled, sharingFromThisMac_);
    nlohmann::json list = nlohmann::json::array();
    for (const QuickShareRecord& record : shares_)
        list.push_back(record);
    // Undecoded entries go after the decoded ones: a stored list of A, bad, B is written back as
    // A, B, bad.
    for (const nlohmann::json& kept : undecoded_)
        list.push_back(kept);
    std::string text;
    try {
        text = list.dump();
    } catch (const nlohmann::json::exception&) {
        // A name or path that is not UTF-8 cannot be written; the stored list stays as it was.
        return;
    }
    defaults_->set(SettingsKey::quickShareRecords, platform::DefaultsValue::Data(text.begin(), text.end()));
}

}  // namespace ferrovel
