#pragma once
#include <sys/types.h>

#include <QObject>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareRecord.h"
#include "FerrovelDrive/Serving/LocalFolderDriveStore.h"
#include "FerrovelDrive/Session/DriveSessionBridge.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/Trash.h"

namespace ferrovel {

// The folders this Mac shares with its paired Macs and the switch "Share folders from this Mac",
// kept in the defaults database. Opens one folder store per share for the drive server and turns the
// list into the shares actually served. Lives on the GUI thread; every change of the list or the
// switch is published.
class QuickShareRegistry final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool sharingFromThisMac READ sharingFromThisMac NOTIFY sharingFromThisMacChanged)

public:
    // Set once the earlier drive-channel switch has been folded into the master switch.
    static constexpr const char* driveChannelFoldMarkerKey =
        "app.ferrovel.migration.quickShareDriveChannelFoldV1";

    // Loads at once. `files` serves the folder stores; removed items go to `trash`.
    QuickShareRegistry(std::shared_ptr<platform::DefaultsStore> defaults,
                       std::shared_ptr<platform::FileCalls> files,
                       std::shared_ptr<const platform::Trash> trash, QObject* parent = nullptr);

    // In the order they were added.
    const std::vector<QuickShareRecord>& shares() const { return shares_; }
    bool sharingFromThisMac() const { return sharingFromThisMac_; }
    // Publishes a new switch value; the caller saves.
    void setSharingFromThisMac(bool on);

    // Adds a read-only, active share of the folder under its last path component (or the given
    // name), made unique among this Mac's shares, and saves. Throws DriveStoreError when the folder
    // cannot be served; nothing is added or written then.
    QuickShareRecord addShare(const std::filesystem::path& folder, std::optional<std::string> displayName);
    // Removes every record with the ID and its store, then saves (also when none matched).
    void removeShare(const UUID& id);
    // Switches the first record with the ID on or off and saves; an unknown ID does nothing.
    void setActive(const UUID& id, bool active);
    // Changes the first record's read-only flag and saves; the same value or an unknown ID does
    // nothing. The next serving opens the share's store afresh.
    void setReadOnly(const UUID& id, bool readOnly);

    // What to hand to the drive client: the active shares whose folders can be opened, nothing while
    // the switch is off. Traces what it serves and what it cannot.
    std::vector<DriveSessionBridge::ServingShare> servingShares();
    // Re-reads the switch; true (and published) when it changed.
    bool reloadSharingFromThisMac();
    // Writes the switch and the list (with any stored objects that did not decode, after the good
    // ones, unchanged).
    void save();

Q_SIGNALS:
    void sharesChanged();
    void sharingFromThisMacChanged();

private:
    struct CachedStore {
        std::shared_ptr<LocalFolderDriveStore> store;
        dev_t device = 0;
        ino_t inode = 0;
    };

    void load();
    void foldLegacyDriveChannelSetting();
    void rebuildStores();
    // The open store of the record's folder; throws DriveStoreError(notFound) when the folder is
    // missing or no directory. A cached store is reused while its folder is still the same
    // directory and its read-only flag matches.
    std::shared_ptr<LocalFolderDriveStore> store(const QuickShareRecord& record);
    QuickShareRecord* record(const UUID& id);

    const std::shared_ptr<platform::DefaultsStore> defaults_;
    const std::shared_ptr<platform::FileCalls> files_;
    const std::shared_ptr<const platform::Trash> trash_;
    std::vector<QuickShareRecord> shares_;
    bool sharingFromThisMac_ = true;
    std::unordered_map<UUID, CachedStore> stores_;
    // Stored objects that did not decode, written back as they were.
    std::vector<nlohmann::json> undecoded_;
};

}  // namespace ferrovel
