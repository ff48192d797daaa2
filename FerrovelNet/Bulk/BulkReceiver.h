#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// Turns one peer's stream of bulk records into files below a receive root. Each announced file is
// written into a hidden partial file in the folder where it will live, hashed as it arrives, and
// moved to a unique final name once its length and SHA-256 match the end record. Clipboard files
// this Mac asked for (pulls) go below their own root under a stable partial name, which a later
// request resumes from.
//
// The peer names the relative paths, so the receiver works only through descriptors: the roots are
// held open from construction, and every folder below them is opened one component at a time
// without following links.
//
// Any thread may call any operation; records come one at a time from the bulk channel while the
// upkeep runs from the session's timer and teardown paths. Callbacks run on the calling thread with
// no lock held.
class BulkReceiver {
public:
    static constexpr uint64_t defaultIdleTimeoutNanos = 120'000'000'000;
    static constexpr uint64_t defaultPullPartialGraceNanos = 3'600'000'000'000;
    static constexpr uint64_t chunkSize = 262'144;
    // The value of the quarantine mark every received file carries.
    static constexpr std::string_view quarantineValue = "0083;00000000;Ferrovel;";
    // Linux keeps user attributes in the "user." namespace.
    static constexpr const char* quarantineAttribute = "user.com.apple.quarantine";
    static constexpr const char* backupExclusionAttribute = "user.xdg.robots.backup";

    using Clock = std::function<uint64_t()>;
    using AvailableCapacity = std::function<std::optional<uint64_t>(const std::filesystem::path& directory)>;
    using ShouldAcceptBulk = std::function<bool(BulkOrigin origin, uint64_t totalBytes, bool isPull)>;
    using OnReject = std::function<void(uint64_t transferID, uint64_t batchID)>;
    using IsRequestedPull = std::function<bool(uint64_t pullOfferID, uint32_t pullFileIndex)>;
    using OnProgress = std::function<void(uint64_t transferID, uint64_t batchID, uint64_t received,
                                          uint64_t total, uint64_t pullOfferID, uint32_t pullFileIndex)>;
    using OnComplete =
        std::function<void(uint64_t transferID, uint64_t batchID, uint32_t batchCount, uint32_t batchIndex,
                           const std::filesystem::path& finalURL, const std::string& uti, BulkOrigin origin,
                           uint64_t pullOfferID, uint32_t pullFileIndex)>;
    using OnFailed = std::function<void(uint64_t transferID, const std::string& reason, uint64_t batchID,
                                        BulkOrigin origin, uint64_t pullOfferID, uint32_t pullFileIndex)>;

    // Creates root (and pullRoot, when given and different) with missing parents, mode 0700, and
    // holds each open when it is this user's own folder, not a link, that no one else can write in;
    // the pull root must besides give group and others no access at all. A root that fails makes
    // every start below it fail. The pull root is marked to stay out of backups.
    BulkReceiver(std::filesystem::path root, std::optional<std::filesystem::path> pullRoot, bool autoAccept,
                 uint64_t clipboardCap, int64_t maxConcurrent, Clock now,
                 std::shared_ptr<platform::FileCalls> files);
    ~BulkReceiver();
    BulkReceiver(const BulkReceiver&) = delete;
    BulkReceiver& operator=(const BulkReceiver&) = delete;

    // "Ferrovel" in this user's private temporary root (0700, owner checked): the receive root of a
    // session that is given none. Throws platform::PrivateFolderError when it is not private.
    static std::filesystem::path temporaryFallbackRoot();

    // Replaceable at any time, from any thread.
    void setAvailableCapacity(AvailableCapacity lookup);
    void setShouldAcceptBulk(ShouldAcceptBulk policy);
    void setOnReject(OnReject callback);
    void setIsRequestedPull(IsRequestedPull lookup);
    void setOnProgress(OnProgress callback);
    void setOnComplete(OnComplete callback);
    void setOnFailed(OnFailed callback);

    // The single entry for records; outcomes go to the callbacks.
    void handle(const BulkRecord& record);

    // Ends one open transfer: closes and deletes its partial, logs and reports reason. False when
    // no transfer is open under that ID.
    bool abort(uint64_t transferID, const std::string& reason);
    // Aborts every open transfer of that batch as abort does; the number aborted.
    size_t abortBatch(uint64_t batchID, const std::string& reason);

    // Upkeep.
    void cancelAll(const std::string& reason);
    // Aborts every transfer idle for at least the timeout ("idle timeout"); a stamp later than now
    // is never idle.
    void reapIdleTransfers(uint64_t idleTimeoutNanos);
    void cancelNonPullTransfers(const std::string& reason);
    // Closes and forgets every pull transfer, keeping its partial for a later resume; no callback.
    void dropPullTransfersFromMemory();
    // The pull partials lying directly in the pull root; empty when the pull root is unusable.
    std::vector<std::filesystem::path> retainedPullPartialURLs() const;
    // Deletes the pull partials directly in the pull root that are not being written, whose offer
    // is not pending and that were first listed at least graceNanos ago.
    void sweepOrphanedPullPartials(const std::set<uint64_t>& pendingOfferIDs, uint64_t graceNanos);
    // The size of that pull partial anywhere below the pull root (real folders only, at most 16
    // deep); 0 when there is none.
    uint64_t partialByteCount(uint64_t pullOfferID, uint32_t pullFileIndex) const;
    // The offer ID in a pull partial's name (".ferrovel-<offer>-<index>.partial"), or none.
    static std::optional<uint64_t> pullPartialOfferID(std::string_view name);
    static std::string pullPartialName(uint64_t pullOfferID, uint32_t pullFileIndex);

    // The final path of the most recently completed file.
    std::optional<std::filesystem::path> lastCompletedURL() const;

private:
    struct OpenTransfer;
    struct Callbacks {
        AvailableCapacity availableCapacity;
        ShouldAcceptBulk shouldAcceptBulk;
        OnReject onReject;
        IsRequestedPull isRequestedPull;
        OnProgress onProgress;
        OnComplete onComplete;
        OnFailed onFailed;
    };
    struct Root {
        std::filesystem::path path;
        int fd = -1;                      // held open; -1 when the root check failed
        std::optional<std::string> real;  // canonical path, when usable
        dev_t device = 0;                 // the volume it lies on
    };

    Callbacks callbacks() const;
    void handleStart(const BulkStart& start);
    void handleChunk(const BulkChunk& chunk);
    void handleEnd(const BulkEnd& end);
    void handleCancel(const BulkCancel& cancel);
    void fail(uint64_t transferID, const std::string& reason, uint64_t batchID, BulkOrigin origin,
              uint64_t pullOfferID, uint32_t pullFileIndex);
    void fail(const OpenTransfer& transfer, uint64_t transferID, const std::string& reason);
    void dispose(OpenTransfer& transfer, bool deletePartial);
    bool writeAll(int fd, const Bytes& bytes);
    std::optional<std::filesystem::path> promote(OpenTransfer& transfer);
    std::string throughputLine(const OpenTransfer& transfer, uint64_t total);
    // `created` is set when the folder was made by this call.
    int openDirectory(int dirFd, const std::string& name, bool create, bool* created = nullptr);
    // Removes the folders a start made (components below destFd, deepest first) while they are empty.
    void removeCreatedFolders(int destFd, const std::vector<std::string>& components, size_t firstCreated,
                              size_t count);
    void removeCreatedFolders(const OpenTransfer& transfer);
    // Bytes the open transfers on that volume still expect.
    uint64_t reservedBytes(dev_t device) const;
    std::optional<uint64_t> findPartialSize(int dirFd, const std::string& name, int depth) const;
    std::optional<uint64_t> defaultAvailableCapacity(const std::filesystem::path& directory) const;
    enum class RootSharing { privateToUser, othersMayRead };
    static Root checkRoot(platform::FileCalls& files, const std::filesystem::path& path, RootSharing sharing);
    // The held folder at path (made, with missing parents, when absent); throws
    // platform::PrivateFolderError when it is a link, not this user's or writable by others.
    static int openOwnFolder(platform::FileCalls& files, const std::filesystem::path& path);

    const std::shared_ptr<platform::FileCalls> files_;
    Root root_;
    Root pullRoot_;
    bool pullRootIsRoot_ = true;
    const bool autoAccept_;
    const uint64_t clipboardCap_;
    const int64_t maxConcurrent_;
    const Clock now_;

    mutable std::mutex callbacksMutex_;
    Callbacks callbacks_;

    mutable std::mutex stateMutex_;
    std::map<uint64_t, std::unique_ptr<OpenTransfer>> transfers_;
    std::map<std::string, uint64_t> pullPartialFirstSeenNanos_;

    mutable std::mutex lastCompletedMutex_;
    std::optional<std::filesystem::path> lastCompletedURL_;
};

}  // namespace ferrovel
