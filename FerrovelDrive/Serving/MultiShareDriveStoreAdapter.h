#pragma once
// Answers one peer's drive requests for every folder this Mac shares: routes each request to the
// adapter of the share it names and answers manifest requests itself, with every share and its
// capacity gathered one store at a time under a deadline. Its share list never changes; new shares
// mean a new instance. Carries the manifest generation and hands the handle generation down.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelCore/Drive/DriveMessage.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelDrive/Serving/DriveServingExecutor.h"
#include "FerrovelDrive/Serving/DriveStoreAdapter.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"

namespace ferrovel {

class MultiShareDriveStoreAdapter : public std::enable_shared_from_this<MultiShareDriveStoreAdapter> {
public:
    using Reply = std::function<void(const DriveMessage&)>;

    // One folder this Mac serves.
    struct Share {
        UUID shareID;
        std::string displayName;
        bool readOnly = false;
        std::shared_ptr<DriveStore> store;
    };

    // How long a manifest answer waits for the shares' capacities.
    static constexpr uint64_t defaultAggregationDeadlineNanos = 3'000'000'000;
    // The per-share adapters' settings: the wire's own limits, 256 handles and 16 requests per peer.
    // The environment's handle budget (one of its own for these shares when it has none) holds a
    // peer to its handles across all shares as well.
    static constexpr int64_t maxHandlesPerPeer = DriveHandleBudget::defaultPerPeer;
    static constexpr int64_t maxInFlightPerPeer = 16;

    // Share IDs are distinct (a repeated one is served by its last adapter). The deadline counts on
    // the environment's continuous clock, so time asleep counts too.
    static std::shared_ptr<MultiShareDriveStoreAdapter> make(std::vector<Share> shares,
                                                             std::string deviceDisplayName,
                                                             uint64_t aggregationDeadlineNanos,
                                                             DriveServingEnvironment environment,
                                                             Reply reply);
    MultiShareDriveStoreAdapter(const MultiShareDriveStoreAdapter&) = delete;
    MultiShareDriveStoreAdapter& operator=(const MultiShareDriveStoreAdapter&) = delete;

    // Returns at once, never waiting for a store.
    void handle(const DriveMessage& message, const std::string& peer);
    // invalidateAll on every share adapter, in the order the shares were given.
    void invalidateAll(const DriveStoreError& reason);
    uint64_t currentGeneration() const;
    void adoptGeneration(uint64_t generation);
    // Sets each share adapter's handle generation, one adapter at a time.
    void adoptHandleGeneration(uint64_t generation);

private:
    struct Entry {
        UUID shareID;
        std::string displayName;
        std::shared_ptr<DriveStoreAdapter> adapter;
    };
    struct Answer;

    MultiShareDriveStoreAdapter(std::vector<Entry> entries, std::string deviceDisplayName,
                                uint64_t aggregationDeadlineNanos, DriveServingEnvironment environment,
                                Reply reply);

    void answerManifest(uint64_t requestedGeneration);
    static void gather(const std::shared_ptr<Answer>& answer);
    static void watchDeadline(const std::shared_ptr<Answer>& answer);
    static void finish(const std::shared_ptr<Answer>& answer, bool timedOut);

    const std::vector<Entry> entries_;
    const std::map<UUID, std::shared_ptr<DriveStoreAdapter>> adaptersByID_;
    const std::string deviceDisplayName_;
    const Reply reply_;
    const uint64_t aggregationDeadlineNanos_;
    const DriveServingEnvironment environment_;
    mutable std::mutex mutex_;
    uint64_t generation_ = 1;
};

}  // namespace ferrovel
