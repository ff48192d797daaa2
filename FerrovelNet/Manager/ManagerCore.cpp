#include "FerrovelNet/Manager/ManagerCore.h"

#include <random>

#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "FerrovelNet/Mesh/ArrangementStore.h"
#include "FerrovelNet/Mesh/MeshLayoutMemoryStore.h"
#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"

namespace ferrovel {

namespace {

std::function<double()> uniformJitter() {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mutex = std::make_shared<std::mutex>();
    return [engine, mutex] {
        std::lock_guard lock(*mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    };
}

std::shared_ptr<MeshArrangementStore> meshStoreFor(const std::shared_ptr<ArrangementStore>& store) {
    if (auto mesh = std::dynamic_pointer_cast<MeshArrangementStore>(store))
        return mesh;
    return std::make_shared<InMemoryMeshArrangementStore>();
}

MeshLayoutMemory loadedMemory(const std::shared_ptr<MeshLayoutMemoryStore>& store) {
    if (!store)
        return {};
    return store->load().value_or(MeshLayoutMemory{});
}

}  // namespace

ManagerCore::ManagerCore(PeerSessionManagerArguments arguments)
    : args(std::move(arguments)),
      jitter(args.jitter ? args.jitter : uniformJitter()),
      now(args.now ? args.now : [clock = args.queues->clock()] { return clock->uptimeNanos(); }),
      continuousNow(args.continuousNow ? args.continuousNow
                                       : [clock = args.queues->clock()] { return clock->continuousNanos(); }),
      localAwdlHost(args.localAwdlHost ? args.localAwdlHost : [] { return awdlLinkLocalAddress(); }),
      trustStore{args.pinStore},
      unpinnedPairings(
          UnpinnedPairingRegistry::make(maxConcurrentInboundPairings, unpinnedPairingLifetimeNanos)),
      dragBulkRegistry(DragBulkReceiveRegistry::make(
          dragBulkMaxConcurrentPerPeer, dragBulkStallTimeoutNanos, dragBulkSweepIntervalNanos,
          [clock = args.queues->clock()] { return clock->uptimeNanos(); }, *args.queues)),
      defaultBulkReceiveRoot(BulkReceiver::temporaryFallbackRoot()),
      layoutMemoryQueue(args.queues->makeQueue(layoutMemoryQueueLabel)),
      meshArrangementCoordinator(
          MeshArrangementCoordinator::make(meshStoreFor(args.arrangementStore), args.selfMachineID)),
      layoutMemory(std::make_shared<MeshLayoutMemoryEngine>(loadedMemory(args.layoutMemoryStore),
                                                            layoutMemoryWindowNanos)),
      farewellQueue(args.queues->makeQueue(farewellQueueLabel)) {}

}  // namespace ferrovel
