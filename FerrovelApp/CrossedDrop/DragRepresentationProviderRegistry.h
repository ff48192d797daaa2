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
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragDestinationByteReceiving.h"
#include "FerrovelApp/CrossedDrop/DragRepresentationCache.h"
#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelApp/CrossedDrop/DragRepresentationProviderError.h"
#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// What one representation request ends with: the lease of its bytes, or why there are none.
using DragRepresentationProviderResult = std::variant<DragPayloadLease, DragRepresentationProviderError>;

// The destination side's bookkeeper of one crossed drag's representation pulls. It admits each
// representation at most once per drag, gives the request its ID and a deadline, binds the byte
// receiver, takes the source Mac's answer (inline bytes, a bulk transfer, or a file already on this
// Mac), checks length and digest against the manifest and the announcement, and completes each
// request exactly once. It also preloads small values the source pushes into the drag's cache, and
// cancels everything when the drag ends. It sends nothing itself: its caller sends the request
// records it returns and routes the answers back.
//
// Any thread may call anything. One lock guards the state and is held only for its tables and for
// arming and cancelling deadlines; completions, receivers and the bulk registry are called after it
// is released. Deadline handlers run on the scheduler's queue and hold the registry weakly.
class DragRepresentationProviderRegistry final
    : public std::enable_shared_from_this<DragRepresentationProviderRegistry> {
public:
    using Completion = std::function<void(const DragRepresentationProviderResult& result)>;
    // Told of every completion after the asker: the request and whether it succeeded.
    using ProviderFinished = std::function<void(DragProviderRequestID requestID, bool succeeded)>;

    // A request without an answer fails this long after admission.
    static constexpr uint64_t requestDeadlineNanos = 1'000'000'000;
    // A request bound to a bulk transfer fails after this long without one accepted byte.
    static constexpr uint64_t bulkDeadlineNanos = 10'000'000'000;
    // A staged pull is asked for as soon as the ghost launches, while the source Mac may still be
    // taking the drag in (a busy one takes more than a second): it waits this long for its answer.
    static constexpr uint64_t stagedRequestDeadlineNanos = bulkDeadlineNanos;
    static constexpr size_t maximumInlineBytes = 262144;
    static constexpr uint64_t maximumPreloadBytes = 8388608;

    // One admitted request, until its completion.
    struct Pending {
        DragRepresentationRequest request;
        DragRepresentationDescriptor descriptor;
        Completion completion;
        bool staged = false;  // a pull made ahead of the drop (requestStaged)
    };
    // A request whose bytes come by bulk transfer.
    struct ProviderBulk {
        Pending pending;
        std::shared_ptr<DragDestinationByteReceiving> receiver;
    };
    // A bounded value the source pushes into the cache.
    struct PreloadBulk {
        DragRepresentationKey key;
        uint64_t expectedBytes = 0;
        Bytes expectedDigest;
    };
    struct State {
        bool isCancelled = false;
        std::unordered_set<DragRepresentationKey> consumed;   // only grows
        std::unordered_set<DragRepresentationKey> staging;    // keys whose staged pull is pending
        // What waits for a pending staged pull of the key to end.
        std::unordered_map<DragRepresentationKey, std::vector<std::function<void()>>> stagingWaiters;
        std::set<DragProviderRequestID> allocatedRequestIDs;  // only grows
        std::map<DragProviderRequestID, Pending> pending;
        std::map<DragProviderRequestID, std::shared_ptr<DragDestinationByteReceiving>> providerReceivers;
        std::map<uint64_t, PreloadBulk> preloadBulks;                // by transfer ID
        std::map<uint64_t, ProviderBulk> providerBulks;              // by transfer ID
        std::map<DragProviderRequestID, uint64_t> providerTimeouts;  // the armed deadline's token
        std::map<DragProviderRequestID, uint64_t> providerProgress;  // bytes accepted while armed
        uint64_t inboundTicks = 0;  // chunks accepted while a deadline was armed
        // Keeps the source's early bulk arrivals for their registrations until the drag is cancelled.
        std::shared_ptr<void> earlyArrivalHold;
    };

    struct Parts {
        DragManifest manifest;
        std::shared_ptr<DragRepresentationCache> cache;
        std::shared_ptr<DragIDGenerating> idGenerator;
        std::shared_ptr<DragBulkReceiveRegistry> bulkRegistry;  // none: no bulk answers, no preloads
        std::optional<MachineID> peer;                          // the source Mac, the bulk peer
        std::shared_ptr<DragDeadlineScheduling> scheduler;      // none: no request has a deadline
        std::shared_ptr<platform::FileCalls> files;             // reads files delivered on this Mac
    };

    // Throws the manifest's DragManifestValidationError; std::invalid_argument without a cache, an ID
    // generator or file calls.
    static std::shared_ptr<DragRepresentationProviderRegistry> make(Parts parts);
    ~DragRepresentationProviderRegistry();
    DragRepresentationProviderRegistry(const DragRepresentationProviderRegistry&) = delete;
    DragRepresentationProviderRegistry& operator=(const DragRepresentationProviderRegistry&) = delete;

    const DragManifest& manifest() const { return manifest_; }
    const std::shared_ptr<DragRepresentationCache>& cache() const { return cache_; }

    // Admits one request and arms its 1-second deadline; returns the record to send. Throws
    // DragRepresentationProviderError (cancelled, inactiveSession, staleGeneration,
    // unknownRepresentation, representationAlreadyConsumed, duplicateRequestID), changing nothing.
    DragRepresentationRequest request(const DragSessionID& sessionID, uint64_t generation, uint32_t itemID,
                                      DragRepresentationID representationID, Completion completion);
    // The same for a pull made ahead of the drop, into this Mac's staging: it does not use the key up,
    // so a representation whose staged pull fails (or whose staged copy is gone) can still be asked
    // for on demand afterwards. Refused with representationAlreadyConsumed while another staged pull
    // of the key is pending or once the key was asked for on demand.
    DragRepresentationRequest requestStaged(const DragSessionID& sessionID, uint64_t generation, uint32_t itemID,
                                            DragRepresentationID representationID, Completion completion);
    // Runs `ended` (on the thread that completes it, after its completion) once the pending staged pull
    // of the key has ended, successfully or not; false, keeping nothing, when none is pending. A drop
    // asked for while its staged copy is still arriving is served from that copy rather than asked
    // for again (the source Mac gives one lease per representation).
    bool whenStagedPullEnds(const DragRepresentationKey& key, std::function<void()> ended);
    // A request admitted but not yet sent (it waits its turn behind others to the same Mac) has no
    // deadline until it is sent: holdDeadline disarms it, startDeadline arms its no-answer deadline
    // afresh. Both false, changing nothing, when the request is not pending.
    bool holdDeadline(DragProviderRequestID requestID);
    bool startDeadline(DragProviderRequestID requestID);
    // Binds the receiver that takes the request's bytes; false when the request is not pending or
    // has one already (the caller then fails it with io and sends nothing).
    bool attachReceiver(std::shared_ptr<DragDestinationByteReceiving> receiver,
                        DragProviderRequestID requestID);
    // The receiver bound to a pending request, for the bulk announcement that answers it; none when
    // the request is not pending or has none.
    std::shared_ptr<DragDestinationByteReceiving> attachedReceiver(DragProviderRequestID requestID) const;
    // The bytes came inline: checked by size cap, declared size and digest. True when a pending
    // request was completed, successfully or not.
    bool completeInline(DragProviderRequestID requestID, Bytes data);
    // The bytes come by the announced bulk transfer into the receiver; true when its sink is registered.
    bool acceptProviderBulk(DragProviderRequestID requestID, uint64_t transferID, uint64_t expectedBytes,
                            const Bytes& sha256, std::shared_ptr<DragDestinationByteReceiving> receiver);
    // The bytes are in a file on this Mac: streamed into the attached receiver. True when a pending
    // request with a receiver was completed.
    bool deliverFile(DragProviderRequestID requestID, const std::filesystem::path& fileURL,
                     const std::optional<Bytes>& sha256);
    // A bounded value the source announced for the cache; true when its sink is registered. The
    // completion is told once whether the value was stored, also when the registration is refused.
    bool preload(const DragRepresentationKey& key, uint64_t transferID, uint64_t expectedBytes,
                 const Bytes& sha256, std::function<void(bool stored)> completion);
    // Fails a pending request, aborting its receiver; true when one was pending.
    bool fail(DragProviderRequestID requestID, DragRepresentationProviderError error);
    // Ends the drag's pulls for good: transfers are cancelled (preloads first), receivers aborted and
    // every pending request completed with cancelled, in ascending order. Returns their IDs; another
    // session or generation changes nothing and returns none.
    std::vector<DragProviderRequestID> cancel(const DragSessionID& sessionID, uint64_t generation);

    void setProviderFinishedCallback(ProviderFinished callback);
    ProviderFinished providerFinishedCallback() const;
    // How many bulk chunks were accepted while their request's deadline was armed.
    uint64_t inboundTicks() const;

private:
    friend class DragProviderBulkSink;
    friend class DragCachePreloadBulkSink;

    explicit DragRepresentationProviderRegistry(Parts parts);

    DragRepresentationRequest admit(const DragSessionID& sessionID, uint64_t generation, uint32_t itemID,
                                    DragRepresentationID representationID, Completion completion, bool staged);

    // Completes outside the lock: the asker, then the finished callback. A staged pull's key is let go
    // first, under the lock.
    void complete(Pending pending, const DragRepresentationProviderResult& result);
    void completeWith(Pending pending, DragRepresentationProviderError::Kind kind);

    // Deadlines; the two with "Locked" run with the state lock held.
    void armLocked(DragProviderRequestID requestID, uint64_t nanos);
    std::optional<uint64_t> disarmLocked(DragProviderRequestID requestID);
    void cancelToken(std::optional<uint64_t> token);
    void deadlineFired(DragProviderRequestID requestID, uint64_t token, uint64_t snapshot);
    void cancelTransfer(uint64_t transferID);

    // What the sinks report.
    void recordProgress(DragProviderRequestID requestID, uint64_t accepted);
    void bulkFinished(DragProviderRequestID requestID, uint64_t transferID,
                      const std::shared_ptr<DragDestinationByteReceiving>& receiver, const Bytes& sha256);
    void bulkFailed(DragProviderRequestID requestID, uint64_t transferID,
                    const std::shared_ptr<DragDestinationByteReceiving>& receiver,
                    DragRepresentationProviderError error);
    void forgetPreload(uint64_t transferID);

    const DragManifest manifest_;
    const std::unordered_map<DragRepresentationKey, DragRepresentationDescriptor> descriptors_;
    const std::shared_ptr<DragRepresentationCache> cache_;
    const std::shared_ptr<DragBulkReceiveRegistry> bulkRegistry_;
    const std::optional<MachineID> peer_;
    const std::shared_ptr<DragIDGenerating> idGenerator_;
    const std::shared_ptr<DragDeadlineScheduling> scheduler_;
    const std::shared_ptr<platform::FileCalls> files_;

    mutable std::mutex mutex_;
    State state_;  // guarded by mutex_

    mutable std::mutex callbackMutex_;
    ProviderFinished providerFinishedCallback_;  // guarded by callbackMutex_
};

}  // namespace ferrovel
