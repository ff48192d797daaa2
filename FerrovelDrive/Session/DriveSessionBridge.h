#pragma once
// Joins each peer's drive channel to both sides of the drive: a client multiplexer per attached peer
// (this Mac's requests for the peer's shares) and, while this Mac shares anything, a serving adapter
// per peer (the peer's requests for this Mac's shares). Routes what arrives, keeps replies made for
// a replaced or lost channel off the wire (channel epochs), counts the manifest and handle
// generations, and runs the one deadline timer of all multiplexers.
//
// Any thread may call anything. Nothing is sent, traced or called back under a lock. The owner
// calls stop() before letting go: it ends the timer and joins the serving pool.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelDrive/Client/DriveMultiplexer.h"
#include "FerrovelDrive/Serving/DriveServingExecutor.h"
#include "FerrovelDrive/Serving/MultiShareDriveStoreAdapter.h"
#include "FerrovelDrive/Session/DriveChannelPort.h"
#include "FerrovelDrive/Session/DriveDeadlineReaper.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class DriveSessionBridge : public std::enable_shared_from_this<DriveSessionBridge> {
public:
    using ServingShare = MultiShareDriveStoreAdapter::Share;
    using Send = std::function<void(const std::string& peerMachineID, const DriveMessage& message)>;
    using ManifestHandler =
        std::function<void(const std::string& peerMachineID, const DriveManifest& manifest)>;

    struct Configuration {
        std::string selfMachineID;
        std::string deviceDisplayName;  // the name this Mac shows to peers
    };

    // The client multiplexers' settings.
    static constexpr int64_t multiplexerMaxInFlight = 16;
    static constexpr uint64_t metadataDeadlineNanos = 10'000'000'000;
    static constexpr uint64_t dataDeadlineNanos = 15'000'000'000;
    // The label of the queue the deadline timer runs on.
    static constexpr const char* deadlineQueueLabel = "app.ferrovel.drive.deadlines";

    struct Environment {
        std::shared_ptr<platform::DispatchQueueFactory> queues;  // the deadline and aggregation timers
        std::shared_ptr<platform::Clock> clock;                  // multiplexer deadlines, manifest deadline
        std::shared_ptr<DriveServingExecutor> servingPool;       // owned: stopped and joined by stop()
        // Shared by every peer's serving adapter; none: each multi-share adapter holds its peer alone.
        std::shared_ptr<DriveHandleBudget> handleBudget = nullptr;
    };

    // With `send`, every outgoing message goes through it and counts as sent; without, through the port.
    static std::shared_ptr<DriveSessionBridge> make(std::shared_ptr<DriveChannelPort> port,
                                                    Configuration configuration, std::optional<Send> send,
                                                    Environment environment);
    DriveSessionBridge(const DriveSessionBridge&) = delete;
    DriveSessionBridge& operator=(const DriveSessionBridge&) = delete;

    void setManifestHandler(std::optional<ManifestHandler> handler);
    // Replaces the folders this Mac serves and rebuilds every attached peer's serving adapter.
    void configureServing(std::vector<ServingShare> shares);
    // Raises the manifest generation, resets the live adapters, pushes this Mac's manifest to every
    // attached peer and asks each for its own.
    void servingSharesDidChange();
    // Attaches (or re-attaches) a peer whose drive channel just came up.
    void peerDriveChannelReady(const std::string& peerID, bool requestManifest);
    void peerDriveChannelLost(const std::string& peerID);
    // The attached peer's multiplexer; null when the peer is not attached.
    std::shared_ptr<DriveMultiplexer> clientMultiplexer(const std::string& peerID) const;
    bool send(const std::string& peerID, const DriveMessage& message);
    // Detaches every peer (pending requests fail offline), cancels the deadline timer and joins the
    // serving pool. Safe to repeat.
    void stop();

    bool isReaperTicking() const { return reaper_->isTicking(); }

private:
    // The channel epoch a serving adapter's replies were made for; unstamped until set.
    struct EpochBox {
        std::mutex mutex;
        std::optional<uint64_t> epoch;
        explicit EpochBox(std::optional<uint64_t> e) : epoch(e) {}
        std::optional<uint64_t> read() {
            std::lock_guard lock(mutex);
            return epoch;
        }
    };
    struct PeerState {
        std::shared_ptr<DriveMultiplexer> clientMux;
        std::shared_ptr<MultiShareDriveStoreAdapter> servingAdapter;
        uint64_t channelEpoch = 0;
    };

    DriveSessionBridge(std::shared_ptr<DriveChannelPort> port, Configuration configuration,
                       std::optional<Send> send, Environment environment);

    // Called with mutex_ held; none for an empty list.
    std::shared_ptr<MultiShareDriveStoreAdapter> makeServingAdapter(const std::vector<ServingShare>& shares,
                                                                    const std::string& peerID,
                                                                    const std::shared_ptr<EpochBox>& box);
    void routeInbound(const std::string& peerID, const DriveMessage& message);
    void adapterReply(const std::string& peerID, const std::shared_ptr<EpochBox>& box,
                      const DriveMessage& message);
    void sendEmptyManifest(const std::string& peerID);
    bool sendMessage(const std::string& peerID, const DriveMessage& message);
    uint64_t servingGeneration() const;

    const std::shared_ptr<DriveChannelPort> port_;
    const Configuration config_;
    const std::optional<Send> send_;
    const Environment environment_;
    const DriveServingEnvironment serving_;
    const std::shared_ptr<DriveDeadlineReaper> reaper_;

    mutable std::mutex mutex_;
    std::map<std::string, PeerState> peers_;
    mutable std::mutex servingSharesMutex_;
    std::vector<ServingShare> servingShares_;
    mutable std::mutex servingGenerationMutex_;
    uint64_t servingGeneration_ = 1;
    std::mutex handleGenerationMutex_;
    uint64_t handleGeneration_ = 1;
    std::mutex channelEpochMutex_;
    uint64_t channelEpoch_ = 0;
    std::mutex manifestHandlerMutex_;
    std::shared_ptr<const ManifestHandler> manifestHandler_;
};

}  // namespace ferrovel
