/*
 * Keeps one entry per attached peer, holding a client multiplexer, an optional serving adapter and
 * the epoch of the channel they were built for. A channel coming up builds a new entry and retires
 * the old one, and a lost channel or stop() takes entries out. Inbound messages pass through
 * routeInbound to the adapter, the manifest handler and the multiplexer in that order, while
 * adapter replies return through adapterReply, which checks their epoch. Methods copy what they
 * need under mutex_ and act on the copies after releasing it. Where locks nest, mutex_ is the
 * outer one, so code holding one of the smaller mutexes must not take it.
 */
#include "FerrovelDrive/Session/DriveSessionBridge.h"

#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

std::shared_ptr<DriveSessionBridge> DriveSessionBridge::make(std::shared_ptr<DriveChannelPort> port,
                                                             Configuration configuration,
                                                             std::optional<Send> send,
                                                             Environment environment) {
    // The constructor is private, so std::make_shared could not reach it. The object has to be
    // owned by a shared_ptr, because weak_from_this() yields an empty pointer otherwise and every
    // callback would do nothing.
    return std::shared_ptr<DriveSessionBridge>(new DriveSessionBridge(
        std::move(port), std::move(configuration), std::move(send), std::move(environment)));
}

namespace {
DriveServingEnvironment servingEnvironment(const DriveSessionBridge::Environment& environment,
                                           const std::shared_ptr<platform::DispatchQueue>& queue) {
    return DriveServingEnvironment{environment.servingPool, queue, environment.clock,
                                   environment.handleBudget};
}
}  // namespace

// Members initialise in declaration order, so environment_ is filled before serving_ reads it, and
// serving_ before reaper_ takes its timer queue. The initialisers read environment_ and not the
// parameter, which has been moved from by then. The queue factory must not be null.
DriveSessionBridge::DriveSessionBridge(std::shared_ptr<DriveChannelPort> port, Configuration configuration,
                                       std::optional<Send> send, Environment environment)
    : port_(std::move(port)),
      config_(std::move(configuration)),
      send_(std::move(send)),
      environment_(std::move(environment)),
      serving_(servingEnvironment(environment_, environment_.queues->makeQueue(deadlineQueueLabel))),
      reaper_(DriveDeadlineReaper::make(serving_.timerQueue)) {}

void DriveSessionBridge::stop() {
    // Every peer is detached: its pending requests fail offline now, since no tick will reap them.
    std::map<std::string, PeerState> peers;
    {
        // Emptying the map first means that replies made during the teardown find no live epoch in
        // adapterReply and are dropped.
        std::lock_guard lock(mutex_);
        peers.swap(peers_);
    }
    reaper_->stop();
    for (const auto& [peerID, state] : peers) {
        if (state.clientMux)
            state.clientMux->cancelAll(DriveMultiplexer::Error::offline);
        if (state.servingAdapter)
            state.servingAdapter->invalidateAll(DriveStoreError(DriveStoreError::Kind::offline));
        port_->setDriveHandler(peerID, std::nullopt);
    }
    if (environment_.servingPool)
        environment_.servingPool->stop();
}

void DriveSessionBridge::setManifestHandler(std::optional<ManifestHandler> handler) {
    std::lock_guard lock(manifestHandlerMutex_);
    // The handler sits behind a shared pointer so that routeInbound can copy the pointer under the
    // lock and call it afterwards. A call already under way keeps its handler alive and may still
    // finish after the handler was replaced or cleared.
    manifestHandler_ = handler ? std::make_shared<const ManifestHandler>(std::move(*handler)) : nullptr;
}

uint64_t DriveSessionBridge::servingGeneration() const {
    std::lock_guard lock(servingGenerationMutex_);
    return servingGeneration_;
}

bool DriveSessionBridge::sendMessage(const std::string& peerID, const DriveMessage& message) {
    // A custom sender returns nothing, so its outcome cannot be seen here and true is reported.
    // Only the port can report false.
    if (send_) {
        (*send_)(peerID, message);
        return true;
    }
    return port_->sendDriveMessage(peerID, message);
}

bool DriveSessionBridge::send(const std::string& peerID, const DriveMessage& message) {
    return sendMessage(peerID, message);
}

std::shared_ptr<DriveMultiplexer> DriveSessionBridge::clientMultiplexer(const std::string& peerID) const {
    std::lock_guard lock(mutex_);
    const auto found = peers_.find(peerID);
    return found == peers_.end() ? nullptr : found->second.clientMux;
}

// MARK: serving adapters

std::shared_ptr<MultiShareDriveStoreAdapter> DriveSessionBridge::makeServingAdapter(
    const std::vector<ServingShare>& shares, const std::string& peerID,
    const std::shared_ptr<EpochBox>& box) {
    if (shares.empty())
        return nullptr;
    // The bridge owns the adapter through peers_, so a strong pointer in the reply callback would
    // form a cycle and neither would be freed.
    std::weak_ptr<DriveSessionBridge> weak = weak_from_this();
    auto adapter = MultiShareDriveStoreAdapter::make(
        shares, config_.deviceDisplayName, MultiShareDriveStoreAdapter::defaultAggregationDeadlineNanos,
        serving_, [weak, peerID, box](const DriveMessage& message) {
            if (const auto self = weak.lock())
                self->adapterReply(peerID, box, message);
        });
    // Taken from the current count, so an adapter built after a share change starts with the
    // raised generation and not with 1.
    adapter->adoptGeneration(servingGeneration());
    uint64_t handleGeneration = 0;
    {
        std::lock_guard lock(handleGenerationMutex_);
        // One counter serves all peers and rebuilds, so no two adapters get the same handle
        // generation. It starts at 1 and is raised before use, which gives the first adapter 2.
        handleGeneration = ++handleGeneration_;
    }
    adapter->adoptHandleGeneration(handleGeneration);
    return adapter;
}

void DriveSessionBridge::adapterReply(const std::string& peerID, const std::shared_ptr<EpochBox>& box,
                                      const DriveMessage& message) {
    std::optional<uint64_t> live;
    {
        std::lock_guard lock(mutex_);
        const auto found = peers_.find(peerID);
        if (found != peers_.end())
            live = found->second.channelEpoch;
    }
    // The box holds the epoch the adapter was built for. If a peer attached at epoch 4 re-attaches
    // at 5, a late reply from the first adapter compares 4 with 5 and is dropped. After a lost
    // channel there is no live epoch, so the reply is dropped as well.
    const std::optional<uint64_t> stamped = box->read();
    const auto* manifest = message.as<DriveManifest>();
    if (live && stamped && *stamped == *live) {
        if (manifest)
            DebugTrace::log("drive", [&] {
                std::string names;
                for (const auto& share : manifest->shares)
                    names += (names.empty() ? "" : ", ") + share.displayName;
                return "serve manifest → peer=" + peerID + " gen=" + std::to_string(manifest->generation) +
                       " shares=" + std::to_string(manifest->shares.size()) + " [" + names + "]";
            });
        sendMessage(peerID, message);
        return;
    }
    if (manifest)
        DebugTrace::log("drive", [&] {
            return "serve manifest → peer=" + peerID + " DROPPED — epoch " +
                   (stamped ? std::to_string(*stamped) : std::string("unstamped")) + " is not the live " +
                   (live ? std::to_string(*live) : std::string("none"));
        });
}

void DriveSessionBridge::sendEmptyManifest(const std::string& peerID) {
    // Used for attached peers that have no serving adapter. It carries the same generation an
    // adapter would adopt, so the count a peer sees does not depend on which path answered.
    const uint64_t generation = servingGeneration();
    DebugTrace::log("drive", [&] {
        return "serve manifest → peer=" + peerID + " gen=" + std::to_string(generation) +
               " shares=0 — this Mac is sharing nothing, answering so the peer stops retrying";
    });
    sendMessage(peerID, DriveMessage(DriveManifest{generation, config_.deviceDisplayName, {}}));
}

void DriveSessionBridge::configureServing(std::vector<ServingShare> shares) {
    {
        // The list is stored before the peers are visited. A peer attaching meanwhile either is in
        // the map already and gets rebuilt below, or takes mutex_ later and reads the new list
        // itself.
        std::lock_guard lock(servingSharesMutex_);
        servingShares_ = shares;
    }
    std::vector<std::shared_ptr<MultiShareDriveStoreAdapter>> old;
    {
        std::lock_guard lock(mutex_);
        for (auto& [peerID, state] : peers_) {
            // The channel has not changed, so the new adapter keeps the peer's epoch. Replies the
            // replaced adapter still makes, such as those caused by invalidateAll, therefore pass
            // the epoch check too.
            auto box = std::make_shared<EpochBox>(state.channelEpoch);
            if (state.servingAdapter)
                old.push_back(state.servingAdapter);
            state.servingAdapter = makeServingAdapter(shares, peerID, box);
        }
    }
    // Done after mutex_ is released, because a reply sent from inside this call would enter
    // adapterReply, which locks the same non-recursive mutex.
    for (const auto& adapter : old)
        adapter->invalidateAll(DriveStoreError(DriveStoreError::Kind::offline));
}

void DriveSessionBridge::servingSharesDidChange() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(servingGenerationMutex_);
        // Raised before mutex_ is taken, so an adapter being built at the same time either reads
        // the new number or is already in the map and adopts it below.
        generation = ++servingGeneration_;
    }
    std::vector<std::pair<std::string, std::shared_ptr<MultiShareDriveStoreAdapter>>> attached;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [peerID, state] : peers_) {
            if (state.servingAdapter)
                state.servingAdapter->adoptGeneration(generation);
            attached.emplace_back(peerID, state.servingAdapter);
        }
    }
    // Handles and cursors of the old share list go; the adapters stay in service (not offline).
    for (const auto& [peerID, adapter] : attached)
        if (adapter)
            adapter->invalidateAll(DriveStoreError(DriveStoreError::Kind::unsupported));
    // Handing the adapter a manifest request as if the peer had sent it makes it answer with its
    // manifest through the normal reply path. This runs after the invalidation loop, so the push
    // follows the reset of every adapter.
    for (const auto& [peerID, adapter] : attached) {
        if (adapter)
            adapter->handle(DriveMessage(DriveManifestRequest{0}), peerID);
        else
            sendEmptyManifest(peerID);
        sendMessage(peerID, DriveMessage(DriveManifestRequest{0}));
    }
}

// MARK: attachment

void DriveSessionBridge::peerDriveChannelReady(const std::string& peerID, bool requestManifest) {
    const uint64_t directionBit = ManagerDrive::driveDirectionBit(config_.selfMachineID, peerID);
    std::weak_ptr<DriveSessionBridge> weak = weak_from_this();
    const std::shared_ptr<platform::Clock> clock = environment_.clock;
    auto mux = DriveMultiplexer::make(
        multiplexerMaxInFlight, metadataDeadlineNanos, dataDeadlineNanos, directionBit,
        [clock] { return clock->uptimeNanos(); },
        DriveMultiplexer::Deliver([weak, peerID](const DriveMessage& message) {
            // Reports the message as undelivered once the bridge is gone.
            const auto self = weak.lock();
            return self && self->sendMessage(peerID, message);
        }));

    std::optional<PeerState> previous;
    std::shared_ptr<MultiShareDriveStoreAdapter> adapter;
    {
        std::lock_guard lock(mutex_);
        const auto found = peers_.find(peerID);
        if (found != peers_.end())
            previous = found->second;
        uint64_t epoch = 0;
        {
            std::lock_guard epochLock(channelEpochMutex_);
            // Raised while mutex_ is held, so epochs grow in the same order in which entries are
            // put into the map.
            epoch = ++channelEpoch_;
        }
        auto box = std::make_shared<EpochBox>(epoch);
        std::vector<ServingShare> shares;
        {
            std::lock_guard sharesLock(servingSharesMutex_);
            shares = servingShares_;
        }
        adapter = makeServingAdapter(shares, peerID, box);
        peers_[peerID] = PeerState{mux, adapter, epoch};
    }
    // The new entry is already in the map, so replies the old adapter makes while being
    // invalidated carry an outdated epoch and stay off the new channel.
    if (previous) {
        if (previous->clientMux && previous->clientMux != mux) {
            reaper_->unregisterMultiplexer(previous->clientMux);
            previous->clientMux->cancelAll(DriveMultiplexer::Error::offline);
        }
        if (previous->servingAdapter && previous->servingAdapter != adapter)
            previous->servingAdapter->invalidateAll(DriveStoreError(DriveStoreError::Kind::offline));
    }
    reaper_->registerMultiplexer(mux);
    // Installed after the entry is in the map, so the first inbound message finds its multiplexer
    // and adapter. The request below goes out last, when the answer can be routed.
    port_->setDriveHandler(
        peerID, DriveChannelPort::Handler([weak](const std::string& peer, const DriveMessage& message) {
            if (const auto self = weak.lock())
                self->routeInbound(peer, message);
        }));
    if (requestManifest)
        sendMessage(peerID, DriveMessage(DriveManifestRequest{0}));
}

void DriveSessionBridge::peerDriveChannelLost(const std::string& peerID) {
    std::optional<PeerState> removed;
    {
        std::lock_guard lock(mutex_);
        const auto found = peers_.find(peerID);
        if (found != peers_.end()) {
            removed = std::move(found->second);
            peers_.erase(found);
        }
    }
    if (removed) {
        if (removed->clientMux) {
            reaper_->unregisterMultiplexer(removed->clientMux);
            removed->clientMux->cancelAll(DriveMultiplexer::Error::offline);
        }
        if (removed->servingAdapter)
            removed->servingAdapter->invalidateAll(DriveStoreError(DriveStoreError::Kind::offline));
    }
    // Runs for an unknown peer too, so repeating the call is harmless to the map and still clears
    // the port's handler.
    port_->setDriveHandler(peerID, std::nullopt);
}

// MARK: inbound

void DriveSessionBridge::routeInbound(const std::string& peerID, const DriveMessage& message) {
    bool attached = false;
    std::shared_ptr<DriveMultiplexer> mux;
    std::shared_ptr<MultiShareDriveStoreAdapter> adapter;
    {
        std::lock_guard lock(mutex_);
        const auto found = peers_.find(peerID);
        if (found != peers_.end()) {
            attached = true;
            mux = found->second.clientMux;
            adapter = found->second.servingAdapter;
        }
    }
    // The adapter and the multiplexer are both offered every message whatever its kind, so each
    // has to ignore what is not meant for it.
    if (adapter)
        adapter->handle(message, peerID);
    else if (attached && message.as<DriveManifestRequest>())
        sendEmptyManifest(peerID);

    // This does not depend on the peer being attached: a manifest that arrives just after the
    // entry was removed still reaches the handler.
    if (const auto* manifest = message.as<DriveManifest>()) {
        std::shared_ptr<const ManifestHandler> handler;
        {
            std::lock_guard lock(manifestHandlerMutex_);
            handler = manifestHandler_;
        }
        if (handler)
            (*handler)(peerID, *manifest);
    }
    if (mux) {
        // Deadlines are checked before the message is handed on, so overdue requests need not wait
        // for the next timer tick.
        mux->reapDeadlines();
        mux->handleInbound(message);
    }
}

}  // namespace ferrovel
