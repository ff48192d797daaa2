#pragma once
// What a cross-Mac drag captured on this Mac, held until the other Mac has pulled it: bounded values in
// memory, dragged files in place and staged files in a private staging folder, each with its measured
// length and SHA-256; leases handed to the payload host, and idle sessions expired.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelApp/CrossedDrop/DragSourceOriginLedger.h"
#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragPayloadVault/DragArchiveFootprint.h"
#include "FerrovelApp/DragPayloadVault/DragPayloadVaultError.h"
#include "FerrovelApp/DragPayloadVault/DragStagingFileSystem.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventory.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Support/OperationCancelled.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// Results of the stores' asynchronous operations, delivered on the queue the caller names: the value,
// or the error (then the value is default-made).
template <typename T>
using DragStoreCompletion = std::function<void(T value, std::exception_ptr error)>;
using DragStoreDone = std::function<void(std::exception_ptr error)>;

// The payload host's view of a store: manifests, leases, file tokens and the end of sessions.
class DragPayloadStoring {
public:
    virtual ~DragPayloadStoring() = default;
    // The installed manifest of the manifest's session, when the generations are equal.
    virtual void currentManifest(DragManifest manifest, std::shared_ptr<platform::DispatchQueue> reply,
                                 DragStoreCompletion<DragManifest> completion) = 0;
    // Binds a representation request to its stored bytes or file; one lease per generation.
    virtual void issueLease(DragRepresentationRequest request, std::shared_ptr<platform::DispatchQueue> reply,
                            DragStoreCompletion<DragPayloadLease> completion) = 0;
    // The file behind a file or promise token of the session.
    virtual void fileURL(DragSessionID sessionID, uint64_t token, std::shared_ptr<platform::DispatchQueue> reply,
                         DragStoreCompletion<std::filesystem::path> completion) = 0;
    // Ends a session whose payload was delivered.
    virtual void dropSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                             DragStoreDone completion) = 0;
    // Ends a session, and stops a capture of it still in progress.
    virtual void endSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                            DragStoreDone completion) = 0;
};

// A store that is filled from the drop of a local drag.
class DragPayloadCapturing : public DragPayloadStoring {
public:
    // Takes every representation of the snapshot into the store and answers the installed manifest,
    // which declares the measured sizes and digests. Cancelling the token ends the capture with
    // OperationCancelled once the step in progress is over; a second capture of a session ID that is
    // installed or being captured is refused (DragPayloadVaultError unavailable).
    virtual void capture(DragInventorySnapshot snapshot, std::shared_ptr<CancellationToken> cancel,
                         std::shared_ptr<platform::DispatchQueue> reply,
                         DragStoreCompletion<DragManifest> completion) = 0;
};

// Ends idle sessions whose last activity lies before a monotonic instant.
class DragPayloadSweeping {
public:
    virtual ~DragPayloadSweeping() = default;
    virtual void sweep(uint64_t idleBeforeNanos) = 0;
};

// What a session owns and must give back when it goes: the drag source's files (only forgotten) and
// its own staging folder (deleted), with the targets whose last cleanup failed.
template <typename Resource>
struct DragVaultResourceOwnership {
    struct CleanupTarget {
        enum class Kind : uint8_t { direct, staging };
        Kind kind = Kind::direct;
        Resource resource;
        bool operator==(const CleanupTarget&) const = default;
        auto operator<=>(const CleanupTarget&) const = default;
    };

    std::vector<Resource> direct;
    std::optional<Resource> staging;
    std::set<CleanupTarget> failed;
    bool operator==(const DragVaultResourceOwnership&) const = default;

    bool isEmpty() const { return direct.empty() && !staging; }
    // Every direct resource in order, then the staging folder.
    std::vector<CleanupTarget> cleanupTargets() const {
        std::vector<CleanupTarget> targets;
        for (const auto& resource : direct)
            targets.push_back({CleanupTarget::Kind::direct, resource});
        if (staging)
            targets.push_back({CleanupTarget::Kind::staging, *staging});
        return targets;
    }
    // The target is given back: it leaves the record and its failure mark.
    void settle(const CleanupTarget& target) {
        failed.erase(target);
        if (target.kind == CleanupTarget::Kind::direct)
            std::erase(direct, target.resource);
        else if (staging == target.resource)
            staging.reset();
    }
};

// One (generation, representation) that a lease was issued for.
struct DragConsumedRepresentation {
    uint64_t generation = 0;
    DragRepresentationKey key;
    bool operator==(const DragConsumedRepresentation&) const = default;
};

struct DragConsumedRepresentationHash {
    size_t operator()(const DragConsumedRepresentation& consumed) const noexcept {
        return detail::hashDragIDHalves(std::hash<DragRepresentationKey>()(consumed.key), consumed.generation);
    }
};

// Where a capture of a session stands before its session is installed.
struct DragCaptureInstallState {
    struct Capturing {
        uint64_t generation = 0;
        bool waitingForPromise = false;  // waiting for a file-promise receiver
        bool operator==(const Capturing&) const = default;
    };
    struct Cancelled {
        uint64_t generation = 0;
        bool operator==(const Cancelled&) const = default;
    };
    struct Failed {
        uint64_t generation = 0;
        bool operator==(const Failed&) const = default;
    };
    struct Installed {
        uint64_t generation = 0;
        bool operator==(const Installed&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    using Phase = std::variant<Capturing, Cancelled, Failed, Installed, Idle>;

    Phase phase = Idle{};
    bool operator==(const DragCaptureInstallState&) const = default;
};

// Runs `body` on a store's queue while the store (`owner`) lives, and hands its value or the error
// it threw to `completion` on `reply`. Both stores work this way.
template <typename T, typename Owner>
void runOnStoreQueue(platform::DispatchQueue& queue, std::shared_ptr<Owner> owner,
                     std::shared_ptr<platform::DispatchQueue> reply, DragStoreCompletion<T> completion,
                     std::function<T()> body) {
    queue.async([owner = std::move(owner), reply = std::move(reply), completion = std::move(completion),
                 body = std::move(body)] {
        T value{};
        std::exception_ptr error;
        try {
            value = body();
        } catch (...) {
            error = std::current_exception();
        }
        reply->async([completion, value = std::move(value), error] { completion(value, error); });
    });
}

// What both stores check before a lease: the session is installed, the generation is not older than
// its manifest's, the representation is one it holds, and this generation has not leased it yet
// (which it records). The session and its payload entry; throws DragPayloadVaultError otherwise.
template <typename Sessions>
auto admitDragLease(Sessions& sessions, const DragRepresentationRequest& request) {
    using Kind = DragPayloadVaultError::Kind;
    const auto found = sessions.find(request.sessionID);
    if (found == sessions.end())
        throw DragPayloadVaultError(Kind::inactiveSession);
    auto& session = found->second;
    if (request.generation < session.manifest.generation)
        throw DragPayloadVaultError(Kind::staleGeneration);
    const DragRepresentationKey key{request.sessionID, request.itemID, request.representationID};
    const auto payload = session.payloads.find(key);
    if (payload == session.payloads.end())
        throw DragPayloadVaultError(Kind::unknownRepresentation);
    if (!session.consumed.insert({request.generation, key}).second)
        throw DragPayloadVaultError(Kind::leaseAlreadyIssued);
    return std::make_pair(&session, payload);
}

// The payload vault: one per installed drag stack, confined to its own serial queue. Public operations
// may be called from any thread; their results come back on the queue named. The capture helpers below
// run on the vault's queue only (isCurrent()), as capture does.
class SystemDragPayloadVault final : public DragPayloadCapturing,
                                     public DragPayloadSweeping,
                                     public std::enable_shared_from_this<SystemDragPayloadVault> {
public:
    static constexpr uint64_t idleExpiryNanos = 600'000'000'000ull;
    static constexpr const char* queueLabel = "app.ferrovel.drag.vault";

    struct StoredPayload {
        struct Memory {
            Bytes bytes;
            bool operator==(const Memory&) const = default;
        };
        struct DirectFile {
            std::filesystem::path url;
            bool operator==(const DirectFile&) const = default;
        };
        struct PromisedFile {
            std::filesystem::path url;
            bool operator==(const PromisedFile&) const = default;
        };
        using Source = std::variant<Memory, DirectFile, PromisedFile>;

        Source source;
        std::optional<uint64_t> byteCount;
        std::optional<Bytes> sha256;
        bool operator==(const StoredPayload&) const = default;
    };
    using Payloads = std::unordered_map<DragRepresentationKey, StoredPayload>;
    using Ownership = DragVaultResourceOwnership<std::filesystem::path>;

    struct Session {
        DragManifest manifest;
        Payloads payloads;
        Ownership ownership;
        std::unordered_set<DragConsumedRepresentation, DragConsumedRepresentationHash> consumed;
        std::map<uint64_t, std::filesystem::path> tokenURLs;
        uint64_t nextToken = 1;
        uint64_t lastActivityNanos = 0;
        int64_t activeLeases = 0;
    };

    // queues makes the vault's queue and the worker queue that hashes files and evaluates values;
    // sourceOrigins (may be null) learns where each captured file came from.
    static std::shared_ptr<SystemDragPayloadVault> make(std::shared_ptr<DragHostAccessProbe> hostAccess,
                                                        std::shared_ptr<DragStagingFileSystem> fileSystem,
                                                        std::shared_ptr<DragClock> monotonicClock,
                                                        std::shared_ptr<DragSourceOriginLedger> sourceOrigins,
                                                        platform::DispatchQueueFactory& queues);
    ~SystemDragPayloadVault() override;

    void currentManifest(DragManifest manifest, std::shared_ptr<platform::DispatchQueue> reply,
                         DragStoreCompletion<DragManifest> completion) override;
    void issueLease(DragRepresentationRequest request, std::shared_ptr<platform::DispatchQueue> reply,
                    DragStoreCompletion<DragPayloadLease> completion) override;
    void fileURL(DragSessionID sessionID, uint64_t token, std::shared_ptr<platform::DispatchQueue> reply,
                 DragStoreCompletion<std::filesystem::path> completion) override;
    void dropSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                     DragStoreDone completion) override;
    void endSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                    DragStoreDone completion) override;
    void sweep(uint64_t idleBeforeNanos) override;
    // Stores bounded values in memory (8 MiB each, 32 MiB per capture), dragged files in place
    // (hashed over at most their pinned length), and value files, received promises and folder
    // archives in the session's staging folder, each representation in a subfolder of its own.
    void capture(DragInventorySnapshot snapshot, std::shared_ptr<CancellationToken> cancel,
                 std::shared_ptr<platform::DispatchQueue> reply,
                 DragStoreCompletion<DragManifest> completion) override;
    // Ends one lease of the session; never fails. The last one re-arms the idle expiry.
    void releaseLease(DragSessionID sessionID);

    // The vault's own queue, on which capture runs.
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

    // --- On the vault's queue, for capture ---
    // Restarts the session's idle timer (none while a lease is out); throws a refused clock boundary.
    void rescheduleExpiry(const DragSessionID& sessionID);
    // The session's pending staging folder, created on first use.
    std::filesystem::path stagingDirectory(const DragSessionID& sessionID);
    // A drag source's file the session must give back.
    void recordDirectFile(const std::filesystem::path& url, const DragSessionID& sessionID);
    // Gives back what a capture in progress took on; throws the first cleanup error.
    void releasePendingOwnership(const DragSessionID& sessionID);
    // Measures the file on the worker queue; the completion runs on the vault's queue.
    void digestFile(std::filesystem::path url, std::optional<uint64_t> limit,
                    DragStoreCompletion<DragStagedFileMeasurement> completion);
    // Evaluates a bounded value on the worker queue and hashes it; the completion runs on the vault's queue.
    void digestValue(std::function<Bytes()> value, DragStoreCompletion<std::pair<Bytes, Bytes>> completion);
    // The manifest with the stored payloads' measured sizes and digests copied in.
    static DragManifest manifestWithStoredDigests(const DragManifest& manifest, const Payloads& payloads);
    // Removes the session and gives back its resources; keeps a remainder when some cannot be.
    void removeSession(const DragSessionID& sessionID);
    // Tries every target of the record, settles what was given back; the first error, if any.
    std::exception_ptr cleanUp(Ownership& ownership);
    // The capture bookkeeping: the pending install phases, and installing a captured session (which
    // takes over the pending ownership and cancels a timer left under the same ID).
    std::optional<DragCaptureInstallState> pendingInstall(const DragSessionID& sessionID) const;
    void setPendingInstall(const DragSessionID& sessionID, std::optional<DragCaptureInstallState> state);
    void installSession(const DragSessionID& sessionID, DragManifest manifest, Payloads payloads);
    // A copy of an installed session, for the capture and for inspection.
    std::optional<Session> session(const DragSessionID& sessionID) const;
    // What a capture in progress has taken on, for inspection.
    std::optional<Ownership> pendingOwnership(const DragSessionID& sessionID) const;

    // The subfolder of a session's staging folder that holds what one representation wrote.
    static std::string representationFolderName(uint32_t itemID, DragRepresentationID representationID);

private:
    class CaptureRun;

    SystemDragPayloadVault(std::shared_ptr<DragHostAccessProbe> hostAccess,
                           std::shared_ptr<DragStagingFileSystem> fileSystem,
                           std::shared_ptr<DragClock> monotonicClock,
                           std::shared_ptr<DragSourceOriginLedger> sourceOrigins,
                           std::shared_ptr<platform::DispatchQueue> queue,
                           std::shared_ptr<platform::DispatchQueue> worker);

    // Runs body on the vault's queue and posts its result to reply.
    template <typename T>
    void perform(std::shared_ptr<platform::DispatchQueue> reply, DragStoreCompletion<T> completion,
                 std::function<T()> body);
    void performDone(std::shared_ptr<platform::DispatchQueue> reply, DragStoreDone completion,
                     std::function<void()> body);

    DragManifest currentManifestNow(const DragManifest& manifest);
    DragPayloadLease issueLeaseNow(const DragRepresentationRequest& request);
    void endSessionNow(const DragSessionID& sessionID);
    void forgetOrigins(const DragSessionID& sessionID);
    void sweepStaging(uint64_t cutoffNanos);
    void cancelExpiry(const DragSessionID& sessionID);
    void expire(const DragSessionID& sessionID);

    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<DragStagingFileSystem> fileSystem_;
    const std::shared_ptr<DragClock> monotonicClock_;
    const std::shared_ptr<DragSourceOriginLedger> sourceOrigins_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::DispatchQueue> worker_;

    // On queue_ only.
    std::unordered_map<DragSessionID, Session> sessions_;
    std::unordered_map<DragSessionID, std::shared_ptr<platform::DispatchTimer>> expiryTasks_;
    std::unordered_map<DragSessionID, DragCaptureInstallState> pendingInstalls_;
    std::unordered_map<DragSessionID, Ownership> pendingOwnership_;
};

// A monotonic clock whose time is a stored value, for stores under test.
class ManualIdleVaultClock final : public DragClock {
public:
    explicit ManualIdleVaultClock(uint64_t startNanos = 0) : state_(startNanos) {}
    uint64_t nowNanos() override;
    void set(uint64_t nanos);
    void advance(uint64_t nanos);

private:
    std::mutex lock_;
    uint64_t state_;  // guarded by lock_
};

}  // namespace ferrovel
