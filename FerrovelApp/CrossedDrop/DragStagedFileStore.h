#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

// Why the store could give no place for a staged file.
class DragStagedFileStoreError : public std::exception {
public:
    enum class Kind : uint8_t {
        // The filename is not one safe component as the peer sent it.
        unsafeFilename,
        // A staging folder could not be made or is not ours alone (a link or another user's folder).
        folderUnavailable,
    };

    DragStagedFileStoreError(Kind kind, std::string detail);
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::string text_;
};

// Where the bytes of one crossed drag's file representations are pulled ahead of the drop: one folder
// per session under the staging home, one folder per representation inside it, and the empty marker
// ".ferrovel-delivered" while anything of the session has been handed to a destination (the staging
// sweep ages a marked session folder instead of deleting it). Safe from any thread; one per session.
//
// Nothing outside the staging home is ever removed: every removal first checks that the lexical normal
// form of its path lies below the home's.
class DragStagedFileStore {
public:
    static constexpr const char* stagingFolderName = "CrossedDrops";
    static constexpr const char* deliveredMarkerName = ".ferrovel-delivered";

    // The mutable part, read and changed only under the store's lock.
    struct State {
        std::optional<std::filesystem::path> root;  // the session folder, once it has been asked for
        std::unordered_map<DragRepresentationKey, std::filesystem::path> staged;
        std::unordered_set<DragRepresentationKey> delivered;
        bool retired = false;  // set once, never cleared
    };

    // What a body run under the store's lock may do.
    class Locked {
    public:
        // Records the finished staged file of the key; a retired store ignores it.
        void recordStagedFile(const std::filesystem::path& url, const DragRepresentationKey& key);

    private:
        friend class DragStagedFileStore;
        explicit Locked(State& state) : state_(state) {}
        State& state_;
    };

    // No staging home: the default one. Nothing on disk is touched until a staged file is asked for.
    static std::shared_ptr<DragStagedFileStore> make(DragSessionID sessionID,
                                                     std::shared_ptr<DragHostAccessProbe> hostAccess,
                                                     std::filesystem::path receiveFolder,
                                                     std::optional<std::filesystem::path> stagingHome,
                                                     std::shared_ptr<platform::FileCalls> files) {
        return std::make_shared<DragStagedFileStore>(sessionID, std::move(hostAccess),
                                                     std::move(receiveFolder), std::move(stagingHome),
                                                     std::move(files));
    }
    DragStagedFileStore(DragSessionID sessionID, std::shared_ptr<DragHostAccessProbe> hostAccess,
                        std::filesystem::path receiveFolder, std::optional<std::filesystem::path> stagingHome,
                        std::shared_ptr<platform::FileCalls> files);

    // "CrossedDrops" in this user's application support folder, made private (0700) when it can be;
    // otherwise the same path, which every later use then refuses as it finds it. Throws
    // platform::PrivateFolderError only when the user's home folder is unknown.
    static std::filesystem::path defaultStagingHome();

    const DragSessionID& sessionID() const { return sessionID_; }
    // The user's receive folder: drop admission reads its free space; the store never touches it.
    const std::filesystem::path& receiveFolder() const { return receiveFolder_; }
    const std::filesystem::path& stagingHome() const { return stagingHome_; }

    // Where the key's staged file goes: the folders are made (each checked to be ours alone, a link in
    // the way refused), the file is not, and nothing is recorded. None once retired. Throws
    // DragHostAccessProbe::Denied, and DragStagedFileStoreError when the filename is not exactly what
    // safeDropFilename makes of it (nothing is then made) or a folder cannot be made.
    std::optional<std::filesystem::path> stagedFileURL(const DragRepresentationKey& key,
                                                       std::string_view filename);

    // Runs the body with the store's lock held; the body must not call the store again.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard lock(mutex_);
        Locked locked(state_);
        return std::forward<Body>(body)(locked);
    }

    // The staged file recorded for the key, when a regular file is still there; none once retired.
    std::optional<std::filesystem::path> existingStagedFile(const DragRepresentationKey& key) const;
    // The key's staged file was handed to a destination: the session folder gets its marker.
    void markDelivered(const DragRepresentationKey& key);
    // The key's staged copy is gone (moved away or removed by the caller): its folder goes when empty,
    // and with the last delivery the marker and, when empty, the session folder.
    void releaseStagedFile(const DragRepresentationKey& key);
    // Ends the session's staging: everything but the delivered representations' folders and the marker
    // is removed (all of it when nothing was delivered). Later calls do nothing.
    void retire();
    // Removes the folder when it is empty and lies below the staging home.
    void removeDirectoryIfEmpty(const std::filesystem::path& folder) const;

    // The keys worth staging before the drop: file representations (direct or promised) with a
    // declared size whose type is not a folder.
    static std::unordered_set<DragRepresentationKey> stageableKeys(const DragManifest& manifest);
    // The representation's folder in the session folder: item and representation in decimal, "3-7".
    static std::string representationFolderName(const DragRepresentationKey& key);

private:
    // Lexical containment: the path's normal form begins with the home's normal form and "/".
    bool isInsideStagingHome(const std::filesystem::path& path) const;
    // removeDirectoryIfEmpty without tracing: the refusal's trace text, if it refused.
    std::optional<std::string> reclaimIfEmpty(const std::filesystem::path& folder) const;
    bool authorizesFiles() const;

    const DragSessionID sessionID_;
    const std::filesystem::path receiveFolder_;
    const std::filesystem::path stagingHome_;
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<platform::FileCalls> files_;

    // Taken before mutex_ by every operation that edits the store's folders, and held for the whole
    // edit, so that the marker on disk always follows the deliveries in order: a release that finds
    // nothing delivered cannot remove the marker a concurrent delivery has just made. Never held by a
    // body run under withLock, and never while a trace is written.
    std::mutex folderEdits_;
    // The session root's folder as last opened and checked, kept for the next staged file of the
    // drop; under folderEdits_.
    std::optional<platform::PrivateFolder> openRoot_;
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace ferrovel
