#pragma once
// A Mac of the manager harness with its drive coordinator, told of its manager's drive channels as
// they come and go.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelDrive/Client/DriveCoordinator.h"
#include "FerrovelNet/tests/ManagerHarness.h"

namespace ferrovel::testing {

// One Mac's coordinator, told of its manager's drive channels as they come and go.
struct CoordinatedMac {
    std::shared_ptr<DriveCoordinator> coordinator;

    CoordinatedMac(managertest::ManagedMac& mac,
                   const std::shared_ptr<platform::DispatchQueueFactory>& queues) {
        coordinator = DriveCoordinator::make(
            std::make_shared<ManagerDriveChannelPort>(mac.manager),
            {mac.machineID, "Mac " + mac.machineID, DriveCoordinator::defaultManifestRetryDelayNanos},
            std::nullopt, {queues, queues->clock(), std::make_shared<PooledDriveServingExecutor>(4)});
        std::weak_ptr<DriveCoordinator> weak = coordinator;
        mac.manager->callbacks().onDriveChannelReady.set([weak](const std::string& peer) {
            if (const auto c = weak.lock())
                c->peerDriveChannelReady(peer);
        });
        mac.manager->callbacks().onDriveChannelLost.set([weak](const std::string& peer) {
            if (const auto c = weak.lock())
                c->peerDriveChannelLost(peer);
        });
    }
    ~CoordinatedMac() { coordinator->stop(); }

    CoordinatedDriveStore& store() { return *coordinator->store(); }
    // The share directories under the device, or none while the device is not listed.
    std::optional<std::vector<std::string>> sharesOf(const std::string& device) {
        try {
            const DriveNodeID id = store().lookup(device, store().root()).id;
            std::vector<std::string> names;
            for (const auto& entry : store().enumerate(id, std::nullopt, 100).entries)
                names.push_back(entry.name);
            return names;
        } catch (const DriveStoreError&) {
            return std::nullopt;
        }
    }
};

}  // namespace ferrovel::testing
