#pragma once
// The store contract of the payload vault without files: bounded values held as bytes, file-backed
// representations held as their unevaluated provider, leasable only when it produces a value.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "FerrovelApp/DragPayloadVault/DragPayloadVault.h"

namespace ferrovel {

class InMemoryDragPayloadStore final : public DragPayloadCapturing,
                                       public DragPayloadSweeping,
                                       public std::enable_shared_from_this<InMemoryDragPayloadStore> {
public:
    static constexpr uint64_t maximumValueBytes = 8388608;
    static constexpr uint64_t maximumSessionValueBytes = 33554432;
    static constexpr const char* queueLabel = "app.ferrovel.drag.memory-store";

    // What produces one representation's bytes: a value function, or none for a provider that only
    // names a file (which this store cannot read).
    struct Provider {
        std::function<Bytes()> value;
    };
    using Providers = std::unordered_map<DragRepresentationKey, Provider>;

    struct StoredPayload {
        struct Memory {
            Bytes bytes;
        };
        struct Lazy {
            Provider provider;
        };
        std::variant<Memory, Lazy> source;
    };

    struct Session {
        DragManifest manifest;
        std::unordered_map<DragRepresentationKey, StoredPayload> payloads;
        std::unordered_set<DragConsumedRepresentation, DragConsumedRepresentationHash> consumed;
        uint64_t lastActivityNanos = 0;
        int64_t activeLeases = 0;
    };

    static std::shared_ptr<InMemoryDragPayloadStore> make(std::shared_ptr<DragClock> clock,
                                                          platform::DispatchQueueFactory& queues);

    // Stores a normalized capture: bounded values are read now (8 MiB each, 32 MiB in all), file
    // representations keep their provider. Replaces a session under the same ID.
    void capture(DragManifest normalized, Providers providers, std::shared_ptr<platform::DispatchQueue> reply,
                 DragStoreCompletion<DragManifest> completion);
    // The same from a snapshot: normalized first (its error is the capture's); only value providers
    // can be read later. A token cancelled before the capture runs ends it with OperationCancelled.
    void capture(DragInventorySnapshot snapshot, std::shared_ptr<CancellationToken> cancel,
                 std::shared_ptr<platform::DispatchQueue> reply, DragStoreCompletion<DragManifest> completion) override;

    void currentManifest(DragManifest manifest, std::shared_ptr<platform::DispatchQueue> reply,
                         DragStoreCompletion<DragManifest> completion) override;
    void issueLease(DragRepresentationRequest request, std::shared_ptr<platform::DispatchQueue> reply,
                    DragStoreCompletion<DragPayloadLease> completion) override;
    // Always unavailable: this store serves no files.
    void fileURL(DragSessionID sessionID, uint64_t token, std::shared_ptr<platform::DispatchQueue> reply,
                 DragStoreCompletion<std::filesystem::path> completion) override;
    void dropSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                     DragStoreDone completion) override;
    void endSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                    DragStoreDone completion) override;
    // Removes idle sessions with no lease out whose last activity is before the instant.
    void sweep(uint64_t idleBeforeNanos) override;
    void releaseLease(DragSessionID sessionID);

private:
    InMemoryDragPayloadStore(std::shared_ptr<DragClock> clock, std::shared_ptr<platform::DispatchQueue> queue)
        : clock_(std::move(clock)), queue_(std::move(queue)) {}

    template <typename T>
    void perform(std::shared_ptr<platform::DispatchQueue> reply, DragStoreCompletion<T> completion,
                 std::function<T()> body);
    DragManifest captureNow(const DragManifest& normalized, const Providers& providers);
    DragPayloadLease issueLeaseNow(const DragRepresentationRequest& request);

    const std::shared_ptr<DragClock> clock_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    std::unordered_map<DragSessionID, Session> sessions_;  // on queue_ only
};

}  // namespace ferrovel
