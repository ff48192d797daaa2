#pragma once
// A Mac of the manager harness with its drive session bridge, attached and detached by the manager's
// drive channel callbacks, which asks each peer for its manifest and keeps the last one with shares.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FerrovelDrive/Session/DriveSessionBridge.h"
#include "FerrovelNet/tests/ManagerHarness.h"

namespace ferrovel::testing {

// One Mac's bridge on its manager, attached and detached by the manager's drive channel callbacks.
struct BridgedMac {
    std::shared_ptr<DriveSessionBridge> bridge;
    std::mutex mutex;
    std::optional<DriveManifest> lastManifest;

    BridgedMac(managertest::ManagedMac& mac, const std::shared_ptr<platform::DispatchQueueFactory>& queues) {
        bridge = DriveSessionBridge::make(
            std::make_shared<ManagerDriveChannelPort>(mac.manager), {mac.machineID, "Mac " + mac.machineID},
            std::nullopt, {queues, queues->clock(), std::make_shared<PooledDriveServingExecutor>()});
        bridge->setManifestHandler([this](const std::string&, const DriveManifest& manifest) {
            std::lock_guard lock(mutex);
            if (!manifest.shares.empty())
                lastManifest = manifest;
        });
        std::weak_ptr<DriveSessionBridge> weak = bridge;
        mac.manager->callbacks().onDriveChannelReady.set([weak](const std::string& peer) {
            if (const auto b = weak.lock()) {
                b->peerDriveChannelReady(peer, false);
                b->send(peer, DriveMessage(DriveManifestRequest{0}));
            }
        });
        mac.manager->callbacks().onDriveChannelLost.set([weak](const std::string& peer) {
            if (const auto b = weak.lock())
                b->peerDriveChannelLost(peer);
        });
    }
    ~BridgedMac() { bridge->stop(); }
    std::optional<DriveManifest> manifest() {
        std::lock_guard lock(mutex);
        return lastManifest;
    }
};

}  // namespace ferrovel::testing
