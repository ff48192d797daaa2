#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragRepresentationCache.h"
#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"
#include "FerrovelApp/CrossedDrop/DragStagedFileStore.h"
#include "FerrovelApp/CrossedDrop/DropMaterializationCoordinator.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel {

// What the payload host must tell the ghost about the drag's pulls made ahead of the drop.
enum class DestinationDragPreloadUpdate : uint8_t { waiting, ready, failed };
// "waiting", "ready", "failed".
const char* destinationDragPreloadUpdateName(DestinationDragPreloadUpdate update);

// Why begin refused.
class DestinationDragRepresentationSessionError : public std::exception {
public:
    enum class Kind : uint8_t {
        // Two staged requests came back with one request ID; the session failed.
        duplicateRequestID,
        // begin was called while another begin was still staging.
        concurrentBegin,
    };
    explicit DestinationDragRepresentationSessionError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The case name ("concurrentBegin").
    const char* what() const noexcept override;
    bool operator==(const DestinationDragRepresentationSessionError& other) const {
        return kind_ == other.kind_;
    }

private:
    Kind kind_;
};

// The payload host's view of one hosted drag's representation pulls on the Mac the drag crossed to.
class DestinationDragRepresentationHandling {
public:
    struct Began {
        // The staged pulls to ask the source Mac for at once, one representation request each.
        std::vector<DragRepresentationRequest> requests;
        DestinationDragPreloadUpdate update = DestinationDragPreloadUpdate::waiting;
    };

    // Told of each staged pull as soon as it is registered, before its staging file is prepared, so
    // that its request can be on its way meanwhile. Called on begin's thread, with no lock held.
    using Ask = std::function<void(const DragRepresentationRequest&)>;

    virtual ~DestinationDragRepresentationHandling() = default;
    // `ask`, when given, hears every request of the returned list first, and those whose staging then
    // failed (their pulls fail, and the registry reports them finished).
    virtual Began begin(const std::optional<DragManifest>& captured, const Ask& ask) = 0;
    Began begin(const std::optional<DragManifest>& captured) { return begin(captured, nullptr); }
    virtual DestinationDragPreloadUpdate handleInline(DragProviderRequestID requestID, Bytes bytes,
                                                      const Bytes& sha256) = 0;
    virtual DestinationDragPreloadUpdate handleBulk(DragProviderRequestID requestID, uint64_t transferID,
                                                    uint64_t expectedBytes, const Bytes& sha256) = 0;
    virtual DestinationDragPreloadUpdate handleLocalFile(DragProviderRequestID requestID,
                                                         const std::filesystem::path& url,
                                                         const std::optional<Bytes>& sha256) = 0;
    virtual DestinationDragPreloadUpdate handleFailure(DragProviderRequestID requestID) = 0;
    virtual void cancel(const DragSessionID& sessionID, uint64_t generation) = 0;
    virtual std::optional<DragPayloadLease> valueLease(const DragRepresentationRequest& request) const = 0;
    virtual std::optional<DragPayloadLease> stagedFileLease(const DragRepresentationRequest& request) const = 0;
};

// One hosted drag (session and manifest generation) on the Mac the drag crossed to. When the ghost is
// activated, begin stages every promised file of the manifest: a staging file, a byte receiver writing
// into it and a provider request in the drag's registry each, so that their bytes are asked for at
// once, before anything is dropped. Each answer from the source Mac then goes either to the staging
// receiver of its request or to the registry's on-demand request, and the session answers lease
// questions from the cache and the staged files when this Mac serves a representation itself.
//
// Called on the main thread; a staged pull's completion may come from any thread and touches the
// session, held weakly, only under its state lock. The lock guards the bookkeeping alone: staging and
// every registry call run outside it.
class DestinationDragRepresentationSession final
    : public DestinationDragRepresentationHandling,
      public std::enable_shared_from_this<DestinationDragRepresentationSession> {
public:
    static constexpr const char* traceCategory = "drag-payload";
    // The staged file's name when neither the representation nor the item gives a usable one.
    static constexpr const char* fallbackFilename = "Ferrovel Item";

    enum class Phase : uint8_t { idle, building, waiting, ready, failed, cancelled };
    static DestinationDragPreloadUpdate updateOf(Phase phase);

    struct RequestContext {
        DragRepresentationRequest request;
        DragRepresentationKey key;
    };
    struct State {
        Phase phase = Phase::idle;
        std::map<DragProviderRequestID, RequestContext> requestsByID;
        std::set<DragProviderRequestID> pendingRequestIDs;
        std::set<DragProviderRequestID> processingRequestIDs;
        std::set<DragProviderRequestID> stagingRequestIDs;
        std::optional<DragManifest> captured;
    };

    struct Parts {
        DragManifest manifest;
        std::shared_ptr<DragRepresentationCache> cache;
        std::shared_ptr<DragRepresentationProviderRegistry> registry;
        std::shared_ptr<DragStagedFileStore> stagedFiles;                  // none: nothing is staged
        std::shared_ptr<DropMaterializationCoordinator> materializations;  // may be none
        std::shared_ptr<DragHostAccessProbe> hostAccess;                   // none: nothing is staged
        // What the staging sinks write, unpack and time with.
        std::shared_ptr<platform::FileCalls> files;
        std::shared_ptr<platform::ProcessRunner> processRunner;
        std::shared_ptr<platform::Clock> clock;
    };

    // Throws std::invalid_argument without a cache, a registry, file calls, a process runner or a clock.
    static std::shared_ptr<DestinationDragRepresentationSession> make(Parts parts);
    DestinationDragRepresentationSession(const DestinationDragRepresentationSession&) = delete;
    DestinationDragRepresentationSession& operator=(const DestinationDragRepresentationSession&) = delete;

    const DragManifest& manifest() const { return parts_.manifest; }
    const std::shared_ptr<DragRepresentationProviderRegistry>& registry() const { return parts_.registry; }

    // Stages the promised files of the effective manifest (the captured one when it names this
    // session and generation, else one captured earlier, else the session's own) and returns their
    // requests, in manifest order, with ready. Every pull is registered (and told to `ask`) before the
    // first staging file is made. A later call returns nothing new with the phase's update; one made
    // while another stages throws concurrentBegin.
    using DestinationDragRepresentationHandling::begin;
    Began begin(const std::optional<DragManifest>& captured, const Ask& ask) override;
    // A representationInline answer.
    DestinationDragPreloadUpdate handleInline(DragProviderRequestID requestID, Bytes bytes,
                                              const Bytes& sha256) override;
    // A representationBulk answer announcing the transfer that carries the bytes.
    DestinationDragPreloadUpdate handleBulk(DragProviderRequestID requestID, uint64_t transferID,
                                            uint64_t expectedBytes, const Bytes& sha256) override;
    // The bytes are a file this Mac can read itself (a request of this Mac's own ghost).
    DestinationDragPreloadUpdate handleLocalFile(DragProviderRequestID requestID,
                                                 const std::filesystem::path& url,
                                                 const std::optional<Bytes>& sha256) override;
    // A representationFailed answer.
    DestinationDragPreloadUpdate handleFailure(DragProviderRequestID requestID) override;
    // Ends the session and everything the registry holds for it; another session or generation, or a
    // session already cancelled, changes nothing.
    void cancel(const DragSessionID& sessionID, uint64_t generation) override;
    // A cached bounded value of the session, checked against its declared size and digest.
    std::optional<DragPayloadLease> valueLease(const DragRepresentationRequest& request) const override;
    // A staged file of the session that is still on disk, with its declared size and digest.
    std::optional<DragPayloadLease> stagedFileLease(const DragRepresentationRequest& request) const override;

    // Installed by the payload host; the session has no pending preloads that would call it.
    void setAsyncUpdate(std::function<void(DestinationDragPreloadUpdate)> update);

    Phase phase() const;
    std::set<DragProviderRequestID> processingRequestIDs() const;
    std::set<DragProviderRequestID> stagingRequestIDs() const;
    std::set<DragProviderRequestID> pendingRequestIDs() const;

    // Use make.
    explicit DestinationDragRepresentationSession(Parts parts);

private:
    using Staged = std::vector<RequestContext>;
    enum class Answer : uint8_t { inlineBytes, bulk, localFile, failure };
    enum class Route : uint8_t { staging, onDemand, unexpected };

    class StagedRequestBox;
    struct StagedPull;
    Staged stage(const DragManifest& manifest, const Ask& ask);
    // The pull of one stageable representation registered with the registry; none when it needs no
    // staging or the registry refuses it.
    std::shared_ptr<StagedPull> registerPull(const DragManifest& manifest, const DragManifestItem& item,
                                             const DragRepresentationDescriptor& representation);
    // Its staging file and receiver, attached to its request; false (the pull failed) when they cannot
    // be made.
    bool prepareStaging(StagedPull& pull);
    void tracePromiseRefused(const DragRepresentationKey& key, const std::string& why) const;
    // Decides the answer's road under the lock; an unexpected answer changes the phase there and sets
    // the update to give back.
    Route route(DragProviderRequestID requestID, DestinationDragPreloadUpdate& unexpected);
    void leaveStaging(DragProviderRequestID requestID);
    void stagedPullFinished(DragProviderRequestID requestID, bool succeeded);
    const DragManifest& effectiveManifestLocked() const;

    const Parts parts_;
    mutable std::mutex mutex_;
    State state_;  // guarded by mutex_
    // Staged pulls that failed while begin was still staging: begin leaves them out of the staging set.
    std::set<DragProviderRequestID> failedWhileBuilding_;  // guarded by mutex_
    std::function<void(DestinationDragPreloadUpdate)> asyncUpdate_;  // guarded by mutex_
};

}  // namespace ferrovel
