#pragma once
// Every paired Mac's shares as one store tree: a root directory, one directory per device below it,
// one per share below each device, and below a share everything that share's remote store holds.
// The synthetic levels are worked out from the current topology on each call; node IDs and handles
// are translated between this tree and the share stores, and every operation on a share's content
// goes to that share's store.
//
// Node IDs are the root's (drawn at random) plus 2, 3, ... in the order they are first needed, never
// reused or forgotten: a device, share or remote node that leaves and comes back has its old ID.
// Any thread may call anything; no lock is held while a share store is called or a line traced.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Support/UUID.h"
#include "FerrovelDrive/Client/RemoteDriveStore.h"
#include "FerrovelDrive/Serving/DriveServingExecutor.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

struct DriveCoordinatorShareSnapshot {
    UUID shareID;
    std::string displayName;  // the share directory's name, unique within its device
    std::shared_ptr<RemoteDriveStore> remote;
};

struct DriveCoordinatorPeerSnapshot {
    std::string deviceDisplayName;  // the device directory's name, unique among the peers
    std::vector<DriveCoordinatorShareSnapshot> shares;
};

// Peer machine ID to what that peer shows.
using DriveTopology = std::map<std::string, DriveCoordinatorPeerSnapshot>;

class CoordinatedDriveStore final : public DriveStore {
public:
    // What one topology change left to do once no lock is held: its trace line and the remote handles
    // it dropped, to close.
    struct TopologyChange {
        std::optional<std::string> trace;
        std::vector<std::pair<std::shared_ptr<RemoteDriveStore>, DriveHandleID>> droppedHandles;
    };

    // The most pages of its own listing a lookup in a synthetic directory reads.
    static constexpr size_t lookupPageLimit = 64;
    static constexpr int64_t lookupPageSize = 512;

    // Closes of dropped handles run as jobs on `closes` (held weakly: its owner stops it). The
    // folders of Macs and shares are dated when the topology last changed, by `clock`'s wall time;
    // without a clock their dates only count the changes from the reference date on.
    static std::shared_ptr<CoordinatedDriveStore> make(std::weak_ptr<DriveServingExecutor> closes);
    static std::shared_ptr<CoordinatedDriveStore> make(std::weak_ptr<DriveServingExecutor> closes,
                                                       std::shared_ptr<platform::Clock> clock);
    CoordinatedDriveStore(const CoordinatedDriveStore&) = delete;
    CoordinatedDriveStore& operator=(const CoordinatedDriveStore&) = delete;

    // Replaces the topology and closes, in the background, the remote handles it no longer covers.
    void applyTopology(const DriveTopology& topology);
    // The same in two steps, for a caller that keeps topologies in order under a lock of its own:
    // the state work, then (with that lock released) the trace line and the closes.
    TopologyChange replaceTopology(const DriveTopology& topology);
    void finishTopologyChange(TopologyChange change);

    // While set, everything but lock and unlock throws offline; topology, IDs and handles stay.
    void setOffline(bool offline);

    DriveNodeID root() const override { return root_; }
    DriveCapacity capacity() override;
    DriveNodeAttributes attributes(DriveNodeID node) override;
    DriveNodeAttributes setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) override;
    DriveDirectoryEntry lookup(std::string_view name, DriveNodeID directory) override;
    DriveDirectoryPage enumerate(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                 int64_t limit) override;
    DriveHandleID open(DriveNodeID node, DriveOpenMode mode) override;
    void close(DriveHandleID handle) override;
    Bytes read(DriveHandleID handle, uint64_t offset, int64_t length) override;
    int64_t write(DriveHandleID handle, uint64_t offset, ByteView data) override;
    DriveDirectoryEntry createFile(std::string_view name, DriveNodeID directory) override;
    DriveDirectoryEntry createDirectory(std::string_view name, DriveNodeID directory) override;
    void remove(std::string_view name, DriveNodeID directory) override;
    void rename(DriveNodeID sourceDirectory, std::string_view sourceName, DriveNodeID destinationDirectory,
                std::string_view destinationName) override;
    std::vector<std::string> listExtendedAttributes(DriveNodeID node) override;
    Bytes extendedAttribute(std::string_view name, DriveNodeID node) override;
    void setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) override;
    void removeExtendedAttribute(std::string_view name, DriveNodeID node) override;
    void lock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length,
              bool exclusive) override;
    void unlock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length) override;

    // What a node ID stands for.
    struct NodeKind {
        enum class Case : uint8_t { syntheticRoot, device, share, remote };
        Case kind = Case::syntheticRoot;
        std::string peerID;
        UUID shareID;
        DriveNodeID node;  // the share store's own ID, for a remote node
        bool operator==(const NodeKind&) const = default;
    };

private:
    struct NodeKindHash {
        size_t operator()(const NodeKind& kind) const noexcept;
    };
    struct ShareBinding {
        UUID shareID;
        std::string displayName;
        std::shared_ptr<RemoteDriveStore> remote;
    };
    struct DeviceBinding {
        std::string peerID;
        std::string displayName;
        DriveNodeID deviceNodeID;
        std::map<UUID, ShareBinding> shares;
    };
    struct HandleBinding {
        std::string peerID;
        UUID shareID;
        std::shared_ptr<RemoteDriveStore> remote;
        DriveHandleID remoteHandle;
    };
    struct StoreState {
        uint64_t nodeIDBase = 0;
        uint64_t nextSyntheticID = 2;
        std::unordered_map<uint64_t, NodeKind> nodeKinds;
        std::unordered_map<NodeKind, uint64_t, NodeKindHash> nodeIDsByKind;
        std::map<std::string, DeviceBinding> devices;
        std::unordered_map<uint64_t, HandleBinding> handles;
        uint64_t nextClientHandle = 1;
        bool offline = false;
        uint64_t topologyStamp = 0;
        double topologyDate = 0;  // seconds since 2001-01-01 of the last change
        std::string topologySignature;
    };
    // A share's store and the node of that store an operation addresses.
    struct Target {
        std::string peerID;
        UUID shareID;
        std::shared_ptr<RemoteDriveStore> remote;
        DriveNodeID node;
    };

    CoordinatedDriveStore(uint64_t nodeIDBase, std::weak_ptr<DriveServingExecutor> closes,
                          std::shared_ptr<platform::Clock> clock);

    void checkOnline() const;
    NodeKind kindOf(DriveNodeID node) const;
    // The share store of a share root or remote node; offline when its device or share left.
    Target targetOf(const NodeKind& kind) const;
    DriveNodeID identityLocked(const NodeKind& kind);
    DriveDirectoryEntry mapped(const Target& target, DriveDirectoryEntry entry);
    DriveNodeAttributes stampedAttributes() const;
    DriveDirectoryPage syntheticPage(const NodeKind& kind, std::optional<DriveDirectoryCursor> after,
                                     int64_t limit) const;
    std::optional<HandleBinding> binding(DriveHandleID handle) const;

    const DriveNodeID root_;
    const std::weak_ptr<DriveServingExecutor> closes_;
    const std::shared_ptr<platform::Clock> clock_;  // may be null
    mutable std::mutex mutex_;
    StoreState state_;
};

}  // namespace ferrovel
