/*
 * Turns the manifests that peers send into records, the records into a topology, and hands that
 * topology to the store that presents it as a tree. A channel coming up requests a manifest and
 * starts a repeating retry timer; an arriving manifest stops the timer, and a newer one replaces
 * the peer's record; a lost channel removes the record. Records and timers share mutex_, under
 * which each topology reaches the store in order. Traces, timer cancels, handle closes and the
 * peers-changed handler run after it is released.
 */
#include "FerrovelDrive/Client/DriveCoordinator.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDriveMountKit/Store/DriveName.h"

namespace ferrovel {

// Gives the name itself when free, else the first free numbered form: with "Mac" and "Mac 2"
// taken, "Mac" becomes "Mac 3". Length is not limited here; uniqueComponent sees to that.
std::string DriveDisplayNameCollision::disambiguate(const std::string& name,
                                                    const std::set<std::string>& taken) {
    if (!taken.count(name))
        return name;
    for (uint64_t n = 2;; ++n) {
        std::string candidate = name + " " + std::to_string(n);
        if (!taken.count(candidate))
            return candidate;
    }
}

namespace {

// Lines traced once the lock that gathered them is released.
class PendingTrace {
public:
    PendingTrace() : enabled_(DebugTrace::isEnabled()) {}
    // Runs text at once, under the caller's lock, so it may capture references to guarded state.
    // With tracing off it is not called and no string is built.
    template <typename Text>
    void add(Text&& text) {
        if (enabled_)
            lines_.push_back(std::string(std::forward<Text>(text)()));
    }
    void flush() {
        for (const auto& line : lines_)
            DebugTrace::log("drive", line);
        lines_.clear();
    }

private:
    bool enabled_;
    std::vector<std::string> lines_;
};

// A peer's name made a directory name unique among `taken`, shortened (by whole characters) where the
// number that sets it apart would take it past the component limit.
std::string uniqueComponent(const std::string& name, const char* fallback,
                            const std::set<std::string>& taken) {
    const std::string base = DriveName::component(name, fallback);
    std::string plain = DriveDisplayNameCollision::disambiguate(base, taken);
    if (plain.size() <= DriveName::maxUTF8Bytes)
        return plain;
    const std::vector<std::string> characters = UnicodeText::characters(base);
    // The cut is redone for each number because a longer suffix leaves less room: " 9" takes two
    // bytes, " 10" three. A character that does not fit whole ends the cut, so no UTF-8 sequence
    // is split.
    for (uint64_t n = 2;; ++n) {
        const std::string suffix = " " + std::to_string(n);
        std::string cut;
        for (const auto& character : characters) {
            if (cut.size() + character.size() + suffix.size() > DriveName::maxUTF8Bytes)
                break;
            cut += character;
        }
        std::string candidate = cut + suffix;
        if (!taken.count(candidate))
            return candidate;
    }
}

// The positions of the names in file-browser order; names are unique.
std::map<std::string, size_t> fileBrowserRanks(std::vector<std::string> names) {
    // Callers sort by these ranks and fetch them with at(), which throws for a name missing from
    // the list, so the list must hold every name being sorted.
    UnicodeText::sortInFileBrowserOrder(names);
    std::map<std::string, size_t> ranks;
    for (size_t i = 0; i < names.size(); ++i)
        ranks.emplace(names[i], i);
    return ranks;
}

DriveMessage manifestRequest() {
    return DriveMessage(DriveManifestRequest{0});
}

}  // namespace

std::shared_ptr<DriveCoordinator> DriveCoordinator::make(std::shared_ptr<DriveChannelPort> port,
                                                         Configuration configuration,
                                                         std::optional<DriveSessionBridge::Send> send,
                                                         Environment environment) {
    auto coordinator = std::shared_ptr<DriveCoordinator>(new DriveCoordinator(
        std::move(port), std::move(configuration), std::move(send), std::move(environment)));
    // Set here because the constructor has no owning shared_ptr to take a weak one from. A strong
    // pointer in the handler would let the coordinator's own bridge keep the coordinator alive.
    std::weak_ptr<DriveCoordinator> weak = coordinator;
    coordinator->bridge_->setManifestHandler(
        DriveSessionBridge::ManifestHandler([weak](const std::string& peerID, const DriveManifest& manifest) {
            if (const auto self = weak.lock())
                self->handleManifest(peerID, manifest);
        }));
    return coordinator;
}

// The bridge's names come from config_ because configuration has been moved from by then.
// environment is passed on without a move, since the later initialisers still read its pool, clock
// and queues.
DriveCoordinator::DriveCoordinator(std::shared_ptr<DriveChannelPort> port, Configuration configuration,
                                   std::optional<DriveSessionBridge::Send> send, Environment environment)
    : config_(std::move(configuration)),
      bridge_(DriveSessionBridge::make(std::move(port), {config_.selfMachineID, config_.deviceDisplayName},
                                       std::move(send), environment)),
      store_(CoordinatedDriveStore::make(environment.servingPool, environment.clock)),
      retryQueue_(environment.queues->makeQueue(retryQueueLabel)) {}

DriveCoordinator::~DriveCoordinator() {
    stop();
}

void DriveCoordinator::stop() {
    std::map<std::string, std::shared_ptr<platform::DispatchTimer>> timers;
    {
        std::lock_guard lock(mutex_);
        // Swapping leaves the map empty, so a second stop finds no timers to cancel, and the
        // cancels run unlocked.
        timers.swap(state_.manifestRetries);
    }
    for (const auto& [peerID, timer] : timers)
        timer->cancel();
    bridge_->stop();
}

// MARK: serving and the owner's view

void DriveCoordinator::configureServing(std::vector<DriveSessionBridge::ServingShare> shares) {
    bridge_->configureServing(std::move(shares));
    bridge_->servingSharesDidChange();
    notifyPeersChanged();
}

void DriveCoordinator::setPeersChangedHandler(std::optional<PeersChanged> handler) {
    std::lock_guard lock(peersChangedMutex_);
    peersChanged_ = handler ? std::make_shared<const PeersChanged>(std::move(*handler)) : nullptr;
}

// The copied pointer keeps the handler alive while it runs, even if it is replaced meanwhile.
// Callers must not hold mutex_: a handler that calls peerSummaries would lock it a second time.
void DriveCoordinator::notifyPeersChanged() {
    std::shared_ptr<const PeersChanged> handler;
    {
        std::lock_guard lock(peersChangedMutex_);
        handler = peersChanged_;
    }
    if (handler && *handler)
        (*handler)();
}

// Device names are the unique directory names, while share names are as the peer sent them, so one
// peer's shares may repeat a name. Peers are sorted after unlocking, on the copies; shares keep
// manifest order.
std::vector<DriveCoordinator::PeerSummary> DriveCoordinator::peerSummaries() const {
    std::vector<PeerSummary> summaries;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [peerID, record] : state_.peers) {
            PeerSummary summary{peerID, record.deviceDisplayName, {}};
            for (const auto& share : record.manifest.shares)
                summary.shares.push_back(ShareSummary{share.shareID, share.displayName});
            summaries.push_back(std::move(summary));
        }
    }
    std::vector<std::string> names;
    for (const auto& summary : summaries)
        names.push_back(summary.deviceName);
    const auto ranks = fileBrowserRanks(std::move(names));
    std::stable_sort(summaries.begin(), summaries.end(), [&](const PeerSummary& a, const PeerSummary& b) {
        return ranks.at(a.deviceName) < ranks.at(b.deviceName);
    });
    return summaries;
}

// Maps names as peerSummaries gives them to the store's directory names, which differ where a
// share's name was adjusted or numbered. The first matching share in manifest order that has a
// remote store decides; without one the result is empty.
std::optional<std::pair<std::string, std::string>> DriveCoordinator::volumeFolderNames(
    const std::string& deviceName, const std::string& shareName) const {
    std::lock_guard lock(mutex_);
    for (const auto& [peerID, record] : state_.peers) {
        if (record.deviceDisplayName != deviceName)
            continue;
        for (const auto& share : record.manifest.shares) {
            if (share.displayName != shareName)
                continue;
            const auto remote = record.remoteByShareID.find(share.shareID);
            if (remote != record.remoteByShareID.end() && remote->second)
                return std::make_pair(record.deviceDisplayName, remote->second->share().displayName);
        }
    }
    return std::nullopt;
}

// MARK: channel events

void DriveCoordinator::requestManifest(const std::string& peerID) {
    bridge_->send(peerID, manifestRequest());
}

void DriveCoordinator::peerDriveChannelReady(const std::string& peerID) {
    DebugTrace::log("drive", [&] { return "channel-ready peer=" + peerID + " \u2014 requesting manifest"; });
    {
        // The record stays, but its generation drops to 0 so that a peer that counts afresh is
        // heard: with 7 known, a manifest of generation 1 would otherwise be ignored.
        std::lock_guard lock(mutex_);
        const auto found = state_.peers.find(peerID);
        if (found != state_.peers.end())
            found->second.manifestGeneration = 0;
    }
    bridge_->peerDriveChannelReady(peerID, false);
    requestManifest(peerID);
    armManifestRetry(peerID);

    // The remote stores of a record made before this channel speak to the old one: bind them anew.
    PendingTrace trace;
    std::optional<CoordinatedDriveStore::TopologyChange> change;
    {
        std::lock_guard lock(mutex_);
        const auto found = state_.peers.find(peerID);
        if (found != state_.peers.end() && !found->second.manifest.shares.empty()) {
            auto remotes = makeRemoteStores(peerID, found->second.manifest.shares);
            // Without a client multiplexer the map is empty, and the record keeps the stores it
            // had.
            if (!remotes.empty()) {
                found->second.remoteByShareID = std::move(remotes);
                trace.add([&] {
                    return "rebind peer=" + peerID +
                           " shares=" + std::to_string(found->second.remoteByShareID.size()) +
                           " \u2014 bound to the live channel";
                });
                change = store_->replaceTopology(topologyLocked());
            }
        }
    }
    trace.flush();
    if (change) {
        store_->finishTopologyChange(std::move(*change));
        notifyPeersChanged();
    }
}

void DriveCoordinator::peerDriveChannelLost(const std::string& peerID) {
    dropPeer(peerID);
}

void DriveCoordinator::peerOffline(const std::string& peerID) {
    dropPeer(peerID);
}

// Removing the record also forgets its generation, so the peer's next manifest is accepted
// whatever its number. For a peer without a record the topology is left alone, yet the handler
// still runs.
void DriveCoordinator::dropPeer(const std::string& peerID) {
    DebugTrace::log("drive",
                    [&] { return "channel-lost peer=" + peerID + " \u2014 dropping manifest and remotes"; });
    if (const auto timer = takeRetryTimer(peerID))
        timer->cancel();
    bridge_->peerDriveChannelLost(peerID);
    std::optional<CoordinatedDriveStore::TopologyChange> change;
    {
        std::lock_guard lock(mutex_);
        const auto found = state_.peers.find(peerID);
        if (found != state_.peers.end()) {
            state_.deviceNamesInUse.erase(found->second.deviceDisplayName);
            state_.peers.erase(found);
            change = store_->replaceTopology(topologyLocked());
        }
    }
    if (change)
        store_->finishTopologyChange(std::move(*change));
    notifyPeersChanged();
}

// MARK: manifest retries

std::shared_ptr<platform::DispatchTimer> DriveCoordinator::takeRetryTimer(const std::string& peerID) {
    // Moving the timer out under the lock gives it to one caller alone, who cancels it unlocked.
    // Null means there was none left to take.
    std::lock_guard lock(mutex_);
    const auto found = state_.manifestRetries.find(peerID);
    if (found == state_.manifestRetries.end())
        return nullptr;
    auto timer = std::move(found->second);
    state_.manifestRetries.erase(found);
    return timer;
}

void DriveCoordinator::armManifestRetry(const std::string& peerID) {
    // Shared by the firings of one timer. The timer's callback holds this object, so a strong
    // pointer back to the timer would form a cycle and keep both alive.
    struct Attempts {
        std::atomic<int> count{0};
        std::mutex mutex;
        std::weak_ptr<platform::DispatchTimer> timer;
    };
    const auto attempts = std::make_shared<Attempts>();
    std::weak_ptr<DriveCoordinator> weak = weak_from_this();
    const uint64_t delay = config_.manifestRetryDelayNanos;
    auto timer = retryQueue_->makeTimer(delay, delay, 0, [weak, peerID, attempts] {
        const auto self = weak.lock();
        if (!self)
            return;
        // Local copies stay valid even if cancelling the timer inside retryFired destroys this
        // lambda and its captures.
        const std::string peer = peerID;
        const auto box = attempts;
        const int attempt = ++box->count;
        std::shared_ptr<platform::DispatchTimer> me;
        {
            std::lock_guard lock(box->mutex);
            me = box->timer.lock();
        }
        self->retryFired(peer, attempt, me);
    });
    {
        // The timer may fire before this assignment; the lock lets that firing read either null or
        // the complete pointer.
        std::lock_guard lock(attempts->mutex);
        attempts->timer = timer;
    }
    std::shared_ptr<platform::DispatchTimer> previous;
    {
        std::lock_guard lock(mutex_);
        auto& slot = state_.manifestRetries[peerID];
        previous = std::exchange(slot, timer);
    }
    if (previous)
        previous->cancel();
}

// Attempts count from 1. With a limit of 3, for example, firings 1 to 3 each repeat the request
// and firing 4 gives up and cancels the timer, which would otherwise go on firing.
void DriveCoordinator::retryFired(const std::string& peerID, int attempt,
                                  const std::shared_ptr<platform::DispatchTimer>& timer) {
    if (attempt <= manifestRetryLimit) {
        DebugTrace::log("drive", [&] {
            return "manifest peer=" + peerID + " \u2014 no reply, retry " + std::to_string(attempt);
        });
        requestManifest(peerID);
        return;
    }
    DebugTrace::log("drive", [&] {
        return "manifest peer=" + peerID + " \u2014 no reply after " + std::to_string(manifestRetryLimit) +
               " retries, giving up until the channel bounces";
    });
    {
        // Only this timer: a newer one armed since by a channel that came up again stays.
        std::lock_guard lock(mutex_);
        const auto found = state_.manifestRetries.find(peerID);
        if (found != state_.manifestRetries.end() && found->second == timer)
            state_.manifestRetries.erase(found);
    }
    if (timer)
        timer->cancel();
}

// MARK: manifests

std::map<UUID, std::shared_ptr<RemoteDriveStore>> DriveCoordinator::makeRemoteStores(
    const std::string& peerID, const std::vector<DriveManifestShare>& shares) {
    std::map<UUID, std::shared_ptr<RemoteDriveStore>> remotes;
    const auto mux = bridge_->clientMultiplexer(peerID);
    if (!mux)
        return remotes;
    // Names are made unique within this peer, in manifest order: two shares called "Docs" become
    // "Docs" and "Docs 2", so the order decides which gets the number.
    std::set<std::string> taken;
    for (const auto& share : shares) {
        DriveManifestShare named = share;
        named.displayName = uniqueComponent(share.displayName, fallbackShareName, taken);
        taken.insert(named.displayName);
        remotes[share.shareID] = RemoteDriveStore::make(std::move(named), DriveNodeID{1}, mux);
    }
    return remotes;
}

// Call with mutex_ held. It rebuilds the whole tree because the store replaces its topology as a
// whole. Names come from the remote stores, which carry the unique forms that ranking relies on.
DriveTopology DriveCoordinator::topologyLocked() const {
    DriveTopology topology;
    for (const auto& [peerID, record] : state_.peers) {
        DriveCoordinatorPeerSnapshot peer{record.deviceDisplayName, {}};
        std::vector<std::string> names;
        for (const auto& [shareID, remote] : record.remoteByShareID) {
            peer.shares.push_back(
                DriveCoordinatorShareSnapshot{shareID, remote->share().displayName, remote});
            names.push_back(remote->share().displayName);
        }
        const auto ranks = fileBrowserRanks(std::move(names));
        std::stable_sort(peer.shares.begin(), peer.shares.end(), [&](const auto& a, const auto& b) {
            return ranks.at(a.displayName) < ranks.at(b.displayName);
        });
        topology.emplace(peerID, std::move(peer));
    }
    return topology;
}

void DriveCoordinator::handleManifest(const std::string& peerID, const DriveManifest& manifest) {
    // Any manifest counts as a reply and ends the retries, even one that is ignored below.
    if (const auto timer = takeRetryTimer(peerID))
        timer->cancel();

    PendingTrace trace;
    std::optional<CoordinatedDriveStore::TopologyChange> change;
    {
        std::lock_guard lock(mutex_);
        const auto found = state_.peers.find(peerID);
        // A known peer needs a strictly higher generation: with 4 known, 4 is ignored and 5
        // accepted. A peer without a record is accepted at any generation.
        if (found != state_.peers.end() && found->second.manifestGeneration >= manifest.generation) {
            trace.add([&] {
                return "manifest peer=" + peerID + " gen=" + std::to_string(manifest.generation) +
                       " <= known gen=" + std::to_string(found->second.manifestGeneration) +
                       " \u2014 ignored";
            });
        } else {
            trace.add([&] {
                std::string names;
                for (const auto& share : manifest.shares)
                    names += (names.empty() ? "" : ", ") + share.displayName;
                return "manifest peer=" + peerID + " device=\"" + manifest.deviceDisplayName +
                       "\" gen=" + std::to_string(manifest.generation) +
                       " shares=" + std::to_string(manifest.shares.size()) + " [" + names + "]";
            });
            if (found != state_.peers.end())
                state_.deviceNamesInUse.erase(found->second.deviceDisplayName);
            // The peer's own current name is left out, so a Mac that sends "Studio" again keeps it
            // instead of becoming "Studio 2".
            std::set<std::string> others;
            for (const auto& [otherID, record] : state_.peers)
                if (otherID != peerID)
                    others.insert(record.deviceDisplayName);
            const std::string name = uniqueComponent(manifest.deviceDisplayName, fallbackDeviceName, others);
            state_.deviceNamesInUse.insert(name);
            // The record keeps the share names as received; the unique ones live in the stores. If
            // there is no multiplexer yet, the device appears without shares until a later
            // manifest or channel-ready call binds them.
            state_.peers[peerID] =
                PeerRecord{name, manifest.generation, manifest, makeRemoteStores(peerID, manifest.shares)};
            // Done before unlocking, so topologies reach the store in the order the records
            // changed. An ignored manifest leaves change empty, but the handler below still runs.
            change = store_->replaceTopology(topologyLocked());
        }
    }
    trace.flush();
    if (change)
        store_->finishTopologyChange(std::move(*change));
    notifyPeersChanged();
}

}  // namespace ferrovel
