#pragma once
// Serves one shared folder to the paired Macs: answers their drive requests from the folder's store,
// exactly one reply per request it serves, under per-peer caps on open handles (its own, and the
// environment's budget across shares and peers) and on requests in flight, size caps on reads, writes and
// pages, and the read-only rule. Wire handles (an ID and a generation) and wire cursors are its own, kept per
// peer (handles) and shared (cursors).
//
// handle() returns at once: refusals are answered on the caller's thread, accepted requests run on
// the serving executor and answer from there, so `reply` is called from many threads at once. Races
// with invalidateAll() are settled by an epoch noted at the start of the work, never by cancelling.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "FerrovelCore/Drive/DriveMessage.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelDrive/Serving/DriveServingExecutor.h"
#include "FerrovelDrive/Support/DriveCursorTable.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"

namespace ferrovel {

// The requests one shared folder serves: what a share's adapter answers and what the multi-share
// adapter routes to a share.
template <typename T>
constexpr bool isShareRequest =
    std::is_same_v<T, DriveEnumerateRequest> || std::is_same_v<T, DriveStatRequest> ||
    std::is_same_v<T, DriveOpenRequest> || std::is_same_v<T, DriveCloseRequest> ||
    std::is_same_v<T, DriveReadRequest> || std::is_same_v<T, DriveWriteRequest> ||
    std::is_same_v<T, DriveCreateFileRequest> || std::is_same_v<T, DriveCreateDirectoryRequest> ||
    std::is_same_v<T, DriveRemoveRequest> || std::is_same_v<T, DriveRenameRequest> ||
    std::is_same_v<T, DriveSetAttributesRequest> || std::is_same_v<T, DriveListXattrRequest> ||
    std::is_same_v<T, DriveReadXattrRequest> || std::is_same_v<T, DriveSetXattrRequest> ||
    std::is_same_v<T, DriveRemoveXattrRequest>;

class DriveStoreAdapter : public std::enable_shared_from_this<DriveStoreAdapter> {
public:
    using Reply = std::function<void(const DriveMessage&)>;

    static constexpr int64_t defaultTrackedCursors = 1024;

    // `maximumTrackedCursors` bounds the wire cursors of all peers (1024 when absent).
    static std::shared_ptr<DriveStoreAdapter> make(std::shared_ptr<DriveStore> store, UUID shareID,
                                                   std::string displayName, bool readOnly, int64_t maxHandles,
                                                   int64_t maxInFlight, int64_t maximumReadBytes,
                                                   int64_t maximumWriteBytes, int64_t pageSize,
                                                   std::optional<int64_t> maximumTrackedCursors,
                                                   DriveServingEnvironment environment, Reply reply);
    DriveStoreAdapter(const DriveStoreAdapter&) = delete;
    DriveStoreAdapter& operator=(const DriveStoreAdapter&) = delete;

    // Serves the fifteen request kinds (enumerate .. removeXattr) for `peer`; ignores every other kind.
    void handle(const DriveMessage& message, const std::string& peer);
    // Drops every handle, cursor and in-flight count, closes the dropped store handles in the
    // background, and refuses everything while `reason` is offline (any other reason serves again).
    void invalidateAll(const DriveStoreError& reason);
    // The generation stamped into handles issued from now on; issued handles keep theirs.
    void setAdapterGeneration(uint64_t generation);

    const std::shared_ptr<DriveStore>& store() const { return store_; }
    const UUID& shareID() const { return shareID_; }
    const std::string& displayName() const { return displayName_; }
    bool readOnly() const { return readOnly_; }
    int64_t maximumWriteBytes() const { return maximumWriteBytes_; }

private:
    struct HandleEntry {
        DriveNodeID nodeID;
        DriveHandleID storeHandle;  // 0 while the open is under way: a reservation
        uint64_t generation = 0;
        bool reportsPostWriteAttributes = false;
    };
    struct CursorKey {
        DriveNodeID directoryNodeID;
        DriveDirectoryCursor storeCursor;
        bool operator==(const CursorKey&) const = default;
    };
    struct AdapterState {
        explicit AdapterState(int64_t cursorLimit) : cursors(cursorLimit) {}
        std::map<std::string, std::map<uint64_t, HandleEntry>> handles;
        uint64_t nextHandleID = 1;
        uint64_t adapterGeneration = 1;
        DriveCursorTable<CursorKey> cursors;
        std::unordered_map<std::string, int64_t> inFlight;
        bool offline = false;
        uint64_t invalidationEpoch = 0;
    };

    DriveStoreAdapter(std::shared_ptr<DriveStore> store, UUID shareID, std::string displayName, bool readOnly,
                      int64_t maxHandles, int64_t maxInFlight, int64_t maximumReadBytes,
                      int64_t maximumWriteBytes, int64_t pageSize, int64_t trackedCursors,
                      DriveServingEnvironment environment, Reply reply);

    // Runs one admitted request and answers it; then gives back its in-flight slot.
    void serveAndReply(const DriveMessage& message, const std::string& peer, uint64_t token);
    void release(const std::string& peer, uint64_t token);
    void sendError(DriveOperationID id, DriveRPCErrorCode code, const std::string& detail) const;

    // One serve procedure per request kind; each returns its result or throws.
    DriveMessage serve(const DriveEnumerateRequest& request, const std::string& peer);
    DriveMessage serve(const DriveStatRequest& request, const std::string& peer);
    DriveMessage serve(const DriveOpenRequest& request, const std::string& peer);
    DriveMessage serve(const DriveCloseRequest& request, const std::string& peer);
    DriveMessage serve(const DriveReadRequest& request, const std::string& peer);
    DriveMessage serve(const DriveWriteRequest& request, const std::string& peer);
    DriveMessage serve(const DriveCreateFileRequest& request, const std::string& peer);
    DriveMessage serve(const DriveCreateDirectoryRequest& request, const std::string& peer);
    DriveMessage serve(const DriveRemoveRequest& request, const std::string& peer);
    DriveMessage serve(const DriveRenameRequest& request, const std::string& peer);
    DriveMessage serve(const DriveSetAttributesRequest& request, const std::string& peer);
    DriveMessage serve(const DriveListXattrRequest& request, const std::string& peer);
    DriveMessage serve(const DriveReadXattrRequest& request, const std::string& peer);
    DriveMessage serve(const DriveSetXattrRequest& request, const std::string& peer);
    DriveMessage serve(const DriveRemoveXattrRequest& request, const std::string& peer);

    void requireShare(const UUID& shareID) const;
    // Throws readOnly (and traces the refusal) on a read-only share.
    void refuseOnReadOnly() const;
    // The peer's live entry for the wire handle; throws staleHandle. `takeOut` removes it.
    HandleEntry checkHandle(const std::string& peer, uint64_t handleID, uint64_t generation, bool takeOut);
    // Closes store handles one after another, logging and skipping failures.
    void closeOrphans(const std::vector<DriveHandleID>& handles) const;
    // Gives handles of the peer back to the serving side's budget, when there is one.
    void giveBack(const std::string& peer, int64_t count) const;

    const std::shared_ptr<DriveStore> store_;
    const UUID shareID_;
    const std::string displayName_;
    const bool readOnly_;
    const int64_t maxHandles_;
    const int64_t maxInFlight_;
    const int64_t maximumReadBytes_;
    const int64_t maximumWriteBytes_;
    const int64_t pageSize_;
    const DriveServingEnvironment environment_;
    const Reply reply_;
    mutable std::mutex mutex_;
    AdapterState state_;
};

}  // namespace ferrovel
