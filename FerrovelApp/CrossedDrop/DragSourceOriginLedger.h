#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// Which file an entry is, across renames: its file system's device number and its inode.
struct DragFilesystemIdentity {
    uint64_t deviceID = 0;
    uint64_t inode = 0;
    bool operator==(const DragFilesystemIdentity&) const = default;
};

// How the identities of a captured file and of a drop's folder are read; each callable may run on any
// thread and answers none when the path cannot be read (or, for `directory`, is no folder).
struct DragFilesystemIdentityProbes {
    using Probe = std::function<std::optional<DragFilesystemIdentity>(const std::filesystem::path&)>;
    // The entry at the path itself: a final symbolic link is not followed.
    Probe item;
    // The folder at the path, links followed; none for anything that is not a folder.
    Probe directory;

    // The two the application uses: lstat for items, stat and a folder check for folders.
    static DragFilesystemIdentityProbes standard(std::shared_ptr<platform::FileCalls> files);
};

// lstat: the identity of the entry at the path, a link's own; none when lstat fails.
std::optional<DragFilesystemIdentity> itemIdentity(platform::FileCalls& files,
                                                   const std::filesystem::path& path);
// stat: the identity of the folder the path leads to; none when stat fails or it is not a folder.
std::optional<DragFilesystemIdentity> directoryIdentity(platform::FileCalls& files,
                                                        const std::filesystem::path& path);

// Where one dragged file came from when it was captured on its source Mac, and which file it was.
struct DragSourceOrigin {
    DragSessionID sessionID;
    uint32_t itemID = 0;
    MachineID sourceMachineID;
    std::filesystem::path originalURL;
    DragFilesystemIdentity itemIdentity;
    DragFilesystemIdentity parentIdentity;
    bool operator==(const DragSourceOrigin&) const = default;

    // True when the file is still the captured one and the folder is the one it was captured from:
    // a drop of it into that folder would write it next to itself.
    bool isStillIn(const std::filesystem::path& folder, const DragFilesystemIdentityProbes& probes) const;
};

// Where the files of this Mac's outgoing drags came from, so that a drag that comes back here and is
// dropped into the folder it left is recognised. The payload vault records and forgets, under the
// ledger's lock; the ghost drag looks up. One per application; nothing is persisted.
class DragSourceOriginLedger {
public:
    struct Key {
        DragSessionID sessionID;
        uint32_t itemID = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        // Session high half, low half, then the item.
        size_t operator()(const Key& key) const noexcept {
            return detail::hashDragIDHalves(detail::hashDragIDHalves(key.sessionID.high, key.sessionID.low),
                                            key.itemID);
        }
    };
    using Entries = std::unordered_map<Key, DragSourceOrigin, KeyHash>;

    // What a body run under the ledger's lock may do.
    class Locked {
    public:
        // Stores the origin under (session, item), replacing what was there.
        void record(DragSourceOrigin origin, const DragSessionID& sessionID, uint32_t itemID);
        // Removes every origin of the session.
        void forget(const DragSessionID& sessionID);

    private:
        friend class DragSourceOriginLedger;
        explicit Locked(Entries& entries) : entries_(entries) {}
        Entries& entries_;
    };

    static std::shared_ptr<DragSourceOriginLedger> make(DragFilesystemIdentityProbes probes) {
        return std::make_shared<DragSourceOriginLedger>(std::move(probes));
    }
    explicit DragSourceOriginLedger(DragFilesystemIdentityProbes probes) : probes_(std::move(probes)) {}

    const DragFilesystemIdentityProbes& probes() const { return probes_; }

    // Runs the body with the ledger's lock held; the body must not call the ledger again, nor probe.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard lock(mutex_);
        Locked locked(entries_);
        return std::forward<Body>(body)(locked);
    }

    // The origin recorded for the manifest's session and the item, only when it was captured on the
    // manifest's own source Mac.
    std::optional<DragSourceOrigin> origin(const DragManifest& manifest, uint32_t itemID) const;

private:
    const DragFilesystemIdentityProbes probes_;
    mutable std::mutex mutex_;
    Entries entries_;
};

}  // namespace ferrovel
