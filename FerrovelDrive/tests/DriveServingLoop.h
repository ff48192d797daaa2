/*
 * Ties a remote store to a store adapter in one process by letting each side call the other
 * directly. A call on `remote` becomes a request in the multiplexer, which passes it to the
 * adapter; the adapter works on the folder, and its reply goes back into the multiplexer. Both
 * callbacks hold a pointer to the loop, so it has to stay where it was built.
 */
#pragma once
// A share served and used in one process without a network: a remote store whose multiplexer hands
// every request to a store adapter over a shared temporary folder, whose replies go straight back.

#include <atomic>
#include <memory>

#include "FerrovelDrive/Client/DriveMultiplexer.h"
#include "FerrovelDrive/Client/RemoteDriveStore.h"
#include "FerrovelDrive/Serving/DriveServingExecutor.h"
#include "FerrovelDrive/Serving/DriveStoreAdapter.h"
#include "FerrovelDrive/Wire/DriveStoreWireMapping.h"
#include "FerrovelDrive/tests/LocalFolderDriveStoreTestSupport.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel::testing {

struct DriveServingLoop {
    static inline const UUID shareID = *UUID::parse("10000000-2000-4000-8000-300000000000");

    // Declared first because the local store is made from it; it is also destroyed last.
    ServedFolder folder;
    std::shared_ptr<LocalFolderDriveStore> local = folder.makeStore();
    std::shared_ptr<platform::Clock> clock = std::make_shared<platform::SystemClock>();
    std::shared_ptr<PooledDriveServingExecutor> pool = std::make_shared<PooledDriveServingExecutor>(8);
    std::shared_ptr<DriveMultiplexer> mux;
    std::shared_ptr<DriveStoreAdapter> adapter;
    std::shared_ptr<RemoteDriveStore> remote;
    std::atomic<int64_t> requests{0};  // every request the remote store sent

    DriveServingLoop() {
        // The adapter is made before the multiplexer it replies to. That works because the
        // callback looks up `mux` when a reply comes, and no request can arrive before the
        // constructor has set both.
        adapter = DriveStoreAdapter::make(local, shareID, "Loop", false, 256, 16, 1'048'576, 1'048'576, 512,
                                          std::nullopt, DriveServingEnvironment{pool, nullptr, clock},
                                          [this](const DriveMessage& reply) { mux->handleInbound(reply); });
        mux = DriveMultiplexer::make(
            16, 10'000'000'000, 15'000'000'000, 0, [clock = clock] { return clock->uptimeNanos(); },
            [this](const DriveMessage& request) {
                ++requests;
                adapter->handle(request, "client-mac");
            });
        DriveManifestShare share{shareID, "Loop", false,
                                 DriveStoreWireMapping::wireCapacity(local->capacity())};
        // Replaces the local store's own write limit with the 1 MiB that the adapter is also given
        // above.
        share.capacity.maximumWriteBytes = 1'048'576;
        remote = RemoteDriveStore::make(share, local->root(), mux);
    }
    ~DriveServingLoop() {
        // Stops the serving side first, then cancels what the multiplexer still has open with the
        // offline error.
        pool->stop();
        mux->cancelAll(DriveMultiplexer::Error::offline);
    }
    // A copy's callbacks would still point to the loop it was copied from.
    DriveServingLoop(const DriveServingLoop&) = delete;
    DriveServingLoop& operator=(const DriveServingLoop&) = delete;
};

}  // namespace ferrovel::testing
