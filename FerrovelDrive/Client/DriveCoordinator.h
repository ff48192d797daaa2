#pragma once
// Runs the drive between this Mac and its paired Macs. Owns the session bridge (both directions of
// every peer's drive channel) and the coordinated store (every peer's shares as one tree). Per peer it
// keeps the last manifest it accepted: it asks for one whenever the peer's drive channel comes up,
// retries while no answer comes, accepts only a newer generation, names each peer and share so that
// the tree's directory names are valid and unique, makes a remote store per share and hands the
// whole topology to the store. Its owner learns through one callback that the peers may have changed.
//
// Any thread may call anything. Nothing is sent, traced or called back under its lock. Retry timers
// run on a queue of the injected factory; the owner calls stop() (or lets go) to end them and the
// bridge.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelDrive/Client/CoordinatedDriveStore.h"
#include "FerrovelDrive/Client/RemoteDriveStore.h"
#include "FerrovelDrive/Session/DriveSessionBridge.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

struct DriveDisplayNameCollision {
    // The name itself when `taken` lacks it, else the first of "name 2", "name 3", ... that it lacks.
    static std::string disambiguate(const std::string& name, const std::set<std::string>& taken);
};

class DriveCoordinator : public std::enable_shared_from_this<DriveCoordinator> {
public:
    struct Configuration {
        std::string selfMachineID;
        std::string deviceDisplayName;  // this Mac's name in the manifests it serves
        uint64_t manifestRetryDelayNanos = defaultManifestRetryDelayNanos;
    };
    using Environment = DriveSessionBridge::Environment;
    using PeersChanged = std::function<void()>;

    struct ShareSummary {
        UUID id;
        std::string name;  // the manifest's own name
        bool operator==(const ShareSummary&) const = default;
    };
    struct PeerSummary {
        std::string peerID;
        std::string deviceName;  // the name the tree shows
        std::vector<ShareSummary> shares;
        bool operator==(const PeerSummary&) const = default;
    };

    static constexpr uint64_t defaultManifestRetryDelayNanos = 2'000'000'000;
    // Retries after the first request; the peer is then left alone until its channel comes up again.
    static constexpr int manifestRetryLimit = 5;
    static constexpr const char* retryQueueLabel = "app.ferrovel.drive.manifest-retries";
    // What a peer's device or share directory is called when its own name cannot be one.
    static constexpr const char* fallbackDeviceName = "Mac";
    static constexpr const char* fallbackShareName = "Share";

    // With `send`, every outgoing drive message goes through it; without, through the port.
    static std::shared_ptr<DriveCoordinator> make(std::shared_ptr<DriveChannelPort> port,
                                                  Configuration configuration,
                                                  std::optional<DriveSessionBridge::Send> send,
                                                  Environment environment);
    ~DriveCoordinator();
    DriveCoordinator(const DriveCoordinator&) = delete;
    DriveCoordinator& operator=(const DriveCoordinator&) = delete;

    const std::shared_ptr<CoordinatedDriveStore>& store() const { return store_; }

    // Replaces the folders this Mac serves, pushes the new manifest to every attached peer and calls
    // the peers-changed callback.
    void configureServing(std::vector<DriveSessionBridge::ServingShare> shares);
    void setPeersChangedHandler(std::optional<PeersChanged> handler);
    // Every peer with an accepted manifest, by device name in file-browser order.
    std::vector<PeerSummary> peerSummaries() const;
    // The volume's own folder names (device, share) of the share that the peer shown as `deviceName`
    // calls `shareName` in its manifest; none when no such peer or share is known.
    std::optional<std::pair<std::string, std::string>> volumeFolderNames(const std::string& deviceName,
                                                                         const std::string& shareName) const;

    void peerDriveChannelReady(const std::string& peerID);
    void peerDriveChannelLost(const std::string& peerID);
    void peerOffline(const std::string& peerID);

    // Cancels every retry timer and stops the bridge. Safe to repeat.
    void stop();

private:
    struct PeerRecord {
        std::string deviceDisplayName;
        uint64_t manifestGeneration = 0;
        DriveManifest manifest;
        std::map<UUID, std::shared_ptr<RemoteDriveStore>> remoteByShareID;
    };
    struct State {
        std::map<std::string, PeerRecord> peers;
        std::set<std::string> deviceNamesInUse;
        std::map<std::string, std::shared_ptr<platform::DispatchTimer>> manifestRetries;
    };

    DriveCoordinator(std::shared_ptr<DriveChannelPort> port, Configuration configuration,
                     std::optional<DriveSessionBridge::Send> send, Environment environment);

    void handleManifest(const std::string& peerID, const DriveManifest& manifest);
    void armManifestRetry(const std::string& peerID);
    void retryFired(const std::string& peerID, int attempt,
                    const std::shared_ptr<platform::DispatchTimer>& timer);
    std::shared_ptr<platform::DispatchTimer> takeRetryTimer(const std::string& peerID);
    void requestManifest(const std::string& peerID);
    // Called with mutex_ held.
    std::map<UUID, std::shared_ptr<RemoteDriveStore>> makeRemoteStores(
        const std::string& peerID, const std::vector<DriveManifestShare>& shares);
    DriveTopology topologyLocked() const;
    void dropPeer(const std::string& peerID);
    void notifyPeersChanged();

    const Configuration config_;
    const std::shared_ptr<DriveSessionBridge> bridge_;
    const std::shared_ptr<CoordinatedDriveStore> store_;
    const std::shared_ptr<platform::DispatchQueue> retryQueue_;

    mutable std::mutex mutex_;
    State state_;
    std::mutex peersChangedMutex_;
    std::shared_ptr<const PeersChanged> peersChanged_;
};

}  // namespace ferrovel
