/*
 * Runs a TLS listener that carries one DNS-SD service, and a browser for the same service type. A
 * ready listener, a changed name or a path update leads to one refresh step, which builds the TXT
 * record and registers it if it differs from the last. Browse results are filtered into peers for
 * the change handler, while a timer judges whether silence means a denied permission. State shared
 * between the queue and callers sits under one mutex, which is released before handlers run or
 * another method that takes it is called.
 */
#include "FerrovelNet/Discovery/PeerDiscovery.h"

#include <algorithm>

#include "FerrovelNet/Discovery/DirectHost.h"

namespace ferrovel {

namespace {

// The peer key of an accepted connection, read again each time it is asked for.
class ConnectionPeerKey final : public TLSPeerPublicKeyMetadata {
public:
    explicit ConnectionPeerKey(std::shared_ptr<platform::Connection> connection)
        : connection_(std::move(connection)) {}
    // Asks the connection at each call and stores nothing, so the answer follows the connection's
    // present state.
    std::optional<Bytes> copyPeerPublicKeyBytes() const override { return connection_->peerPublicKeyBytes(); }

private:
    // Shared ownership: a fingerprint provider that outlives the inbound callback still has a
    // connection to ask.
    std::shared_ptr<platform::Connection> connection_;
};

// Peer-to-peer links included: discovery should reach every Mac nearby.
platform::NetworkParameters discoveryParameters(std::shared_ptr<platform::TlsOptions> tls) {
    // Used by the listener with its pairing options and by the browser with null, as browsing sets
    // up no TLS of its own.
    platform::NetworkParameters parameters;
    parameters.tls = std::move(tls);
    parameters.noDelay = true;
    parameters.serviceClass = platform::ServiceClass::interactiveVoice;
    parameters.includePeerToPeer = true;
    return parameters;
}

std::string stateText(const platform::ListenerState& state) {
    return state.description();
}

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
// shared_ptr, because the callbacks are built from weak_from_this.
std::shared_ptr<PeerDiscovery> PeerDiscovery::make(std::string machineID, std::string serviceType,
                                                   std::shared_ptr<platform::Network> network,
                                                   std::shared_ptr<platform::DispatchQueueFactory> queues,
                                                   InfraHostProvider localInfraHost) {
    return std::shared_ptr<PeerDiscovery>(new PeerDiscovery(std::move(machineID), std::move(serviceType),
                                                            std::move(network), std::move(queues),
                                                            std::move(localInfraHost)));
}

// The queue is made from the member queues_, since the parameter has been moved from by then. This
// relies on queues_ being declared before queue_ in the class. An empty host provider is replaced
// here by the live-interface lookup.
PeerDiscovery::PeerDiscovery(std::string machineID, std::string serviceType,
                             std::shared_ptr<platform::Network> network,
                             std::shared_ptr<platform::DispatchQueueFactory> queues,
                             InfraHostProvider localInfraHost)
    : machineID_(std::move(machineID)),
      serviceType_(std::move(serviceType)),
      network_(std::move(network)),
      queues_(std::move(queues)),
      queue_(queues_->makeQueue("app.ferrovel.peerdiscovery")),
      localInfraHost_(localInfraHost ? std::move(localInfraHost)
                                     : InfraHostProvider(&DirectHost::defaultLocalInfraHost)) {}

// Takes no lock: once the last shared_ptr is gone, a callback's weak pointer no longer locks, so
// nothing else reaches these members.
PeerDiscovery::~PeerDiscovery() {
    // Whatever is still running holds this object only weakly; release it without further calls
    // beyond closing the sockets.
    if (listener_)
        listener_->cancel();
    if (browser_)
        browser_->cancel();
    if (pathMonitor_)
        pathMonitor_->cancel();
    if (denialTimer_)
        denialTimer_->cancel();
}

std::string PeerDiscovery::broadcastName() const {
    std::lock_guard lock(lock_);
    return broadcastName_;
}

// A name set before advertising is only stored, since the refresh finds no listener;
// startAdvertising then reads it.
void PeerDiscovery::updateBroadcastName(const std::string& name) {
    bool changed;
    {
        std::lock_guard lock(lock_);
        changed = broadcastName_ != name;
        broadcastName_ = name;
    }
    // Called after the lock is released, because the refresh takes the same non-recursive mutex.
    if (changed)
        refreshAdvertisedService();
}

bool PeerDiscovery::localNetworkDenied() const {
    std::lock_guard lock(lock_);
    return localNetworkDenied_;
}

std::optional<std::string> PeerDiscovery::browseUnavailable() const {
    std::lock_guard lock(lock_);
    return browseUnavailable_;
}

std::function<void()> PeerDiscovery::onPathSatisfied() const {
    std::lock_guard lock(lock_);
    return onPathSatisfied_;
}

// The handler runs only when the path goes from unsatisfied to satisfied. One set while the path
// is already up waits until the path is lost and regained.
void PeerDiscovery::setOnPathSatisfied(std::function<void()> handler) {
    std::lock_guard lock(lock_);
    onPathSatisfied_ = std::move(handler);
}

std::string PeerDiscovery::lastListenerState() const {
    std::lock_guard lock(lock_);
    return lastListenerState_;
}

int64_t PeerDiscovery::serviceRegistrations() const {
    std::lock_guard lock(lock_);
    return serviceRegistrations_;
}

std::optional<uint16_t> PeerDiscovery::advertisedPort() const {
    std::lock_guard lock(lock_);
    return advertisedPort_;
}

// Read when a timer is armed without a delay of its own. A timer already running keeps its delay,
// and the longer waits in denialTimerFired do not depend on this value.
void PeerDiscovery::setDenialTimeoutNanos(uint64_t nanos) {
    std::lock_guard lock(lock_);
    denialTimeoutNanos_ = nanos;
}

// The instance name is the same string that startBrowsing compares with each record's hash to
// leave this Mac out of its own list.
platform::DnsSdService PeerDiscovery::serviceWith(const DiscoveryTXT::Record& txt) const {
    return platform::DnsSdService{DiscoveryTXT::serviceInstanceName(machineID_), serviceType_, "local.", txt};
}

// The new listener is made before any member is touched, so a failure leaves an earlier listener
// running. It is stored before it starts, so that its first ready report already matches
// listener_.
void PeerDiscovery::startAdvertising(uint16_t port, const std::optional<platform::TlsLocalIdentity>& identity,
                                     InboundHandler onInbound) {
    std::shared_ptr<platform::Listener> listener;
    try {
        auto tls = SecureInboundTLSAdmission::makePairingTLSOptions(identity, *queues_);
        listener = network_->makeListener(discoveryParameters(std::move(tls)), port);
    } catch (const std::exception&) {
        // No identity to present, or the port cannot be had: nothing is advertised.
        return;
    }
    if (!listener)
        return;

    std::string name = broadcastName();
    // The port is not known until the listener is ready, so the first record carries an empty host
    // and port 0. refreshAdvertisedService replaces it later; this first registration is not
    // counted in serviceRegistrations_.
    listener->setService(serviceWith(DiscoveryTXT::make(machineID_, name, protocolVersion, "", 0)));

    listener->setNewConnectionHandler([onInbound](std::shared_ptr<platform::Connection> connection) {
        // With no one to take it, the connection is closed at once instead of being left open.
        if (!onInbound) {
            connection->cancel();
            return;
        }
        // Built before the call below, which moves the connection away; the provider keeps its own
        // reference.
        auto provider =
            SecureInboundTLSAdmission::fingerprintProvider(std::make_shared<ConnectionPeerKey>(connection));
        onInbound(std::move(connection), std::move(provider));
    });
    std::weak_ptr<PeerDiscovery> weakSelf = weak_from_this();
    // Weak, so that the listener's own handler does not keep the listener alive.
    std::weak_ptr<platform::Listener> weakListener = listener;
    listener->setStateUpdateHandler([weakSelf, weakListener](const platform::ListenerState& state) {
        auto self = weakSelf.lock();
        if (!self)
            return;
        self->listenerStateChanged(state, weakListener.lock());
    });

    std::shared_ptr<platform::Listener> previous;
    {
        std::lock_guard lock(lock_);
        previous = std::move(listener_);
        listener_ = listener;
        // A refresh already under way for the previous listener sees the new number and gives up.
        // Clearing the last record makes the first refresh for this listener register even if the
        // text is the same.
        ++listenerGeneration_;
        lastRegisteredTXT_.reset();
        advertisedPort_.reset();
    }
    listener->start(queue_);
    if (previous)
        previous->cancel();
}

// Each report updates the state text, even one from a replaced listener, but only a ready one goes
// on to the port and the refresh. If the listener is already gone, the port is cleared and the
// refresh does nothing.
void PeerDiscovery::listenerStateChanged(const platform::ListenerState& state,
                                         const std::shared_ptr<platform::Listener>& listener) {
    bool ready = state.kind == platform::ListenerState::Kind::ready;
    {
        std::lock_guard lock(lock_);
        lastListenerState_ = stateText(state);
        // Only the current listener's port is advertised: a replaced listener reporting late must
        // not put its port into the new listener's record.
        if (ready && listener && listener != listener_)
            return;
        if (ready)
            advertisedPort_ = listener ? listener->port() : std::nullopt;
    }
    if (ready)
        refreshAdvertisedService();
}

// Works in three steps: copy the state under the lock, look up the host without it, then check
// under the lock that the copy still holds. The lookup reads the system's interfaces and would
// otherwise hold up the getters.
void PeerDiscovery::refreshAdvertisedService() {
    std::shared_ptr<platform::Listener> listener;
    std::optional<uint16_t> port;
    std::string name;
    uint64_t generation;
    {
        std::lock_guard lock(lock_);
        listener = listener_;
        port = advertisedPort_;
        name = broadcastName_;
        generation = listenerGeneration_;
    }
    // Before the listener is ready, or after stop, there is no port to advertise.
    if (!listener || !port)
        return;
    std::optional<std::string> host = localInfraHost_ ? localInfraHost_() : std::nullopt;
    // Without a local host the record still goes out, with an empty host text and the real port.
    auto txt = DiscoveryTXT::make(machineID_, name, protocolVersion, host.value_or(""), *port);
    {
        std::lock_guard lock(lock_);
        // For example, generation 3 is copied, startAdvertising moves it to 4 during the host
        // lookup, and the record built for the old listener is dropped here.
        if (listenerGeneration_ != generation)
            return;
        // Path updates often change nothing in the record; an equal one is not registered again.
        if (lastRegisteredTXT_ && *lastRegisteredTXT_ == txt)
            return;
        lastRegisteredTXT_ = txt;
        ++serviceRegistrations_;
    }
    listener->setService(serviceWith(txt));
}

void PeerDiscovery::startBrowsing(ChangeHandler onChange) {
    auto browser = network_->makeBrowser(serviceType_, "local.", discoveryParameters(nullptr));
    // Computed once and captured, so each result is compared with a ready string.
    std::string ownHash = DiscoveryTXT::serviceInstanceName(machineID_);
    std::weak_ptr<PeerDiscovery> weakSelf = weak_from_this();
    browser->setResultsHandler(
        [weakSelf, ownHash, onChange](const std::vector<platform::DnsSdBrowseResult>& results) {
            auto self = weakSelf.lock();
            if (!self)
                return;
            std::vector<DiscoveredPeer> peers;
            for (const auto& result : results) {
                if (!result.txt)
                    continue;
                const auto& record = *result.txt;
                // A record with no version, or with any other version than this one, is skipped.
                if (DiscoveryTXT::protocolVersion(record) != std::optional<uint16_t>(protocolVersion))
                    continue;
                auto hash = DiscoveryTXT::machineIDHash(record);
                if (!hash)
                    continue;
                // This Mac's own advertisement comes back as a result. It is kept out of the list
                // but still counts as a sign that browsing works.
                if (*hash == ownHash)
                    continue;
                DiscoveredPeer peer;
                peer.machineIDHash = *hash;
                peer.name = DiscoveryTXT::broadcastName(record).value_or("");
                peer.endpoint = result.endpoint;
                auto host = DiscoveryTXT::infraHost(record);
                auto port = DiscoveryTXT::infraPort(record);
                // An unusable host or a missing port costs the peer only its direct endpoint. It
                // stays in the list with its service endpoint.
                if (host && DirectHost::isDialableHost(*host) && port)
                    peer.directEndpoint = platform::NetworkEndpoint::hostPort(*host, *port);
                peers.push_back(std::move(peer));
            }
            {
                std::lock_guard lock(self->lock_);
                // Set for each delivery, even if the filter left no peers: any delivery shows that
                // browsing is not blocked, so an earlier verdict is withdrawn.
                self->receivedAnyBrowseResult_ = true;
                self->localNetworkDenied_ = false;
                self->lastPeers_ = peers;
            }
            // Called without the lock, so the handler may use the getters or stop.
            if (onChange)
                onChange(peers);
        });
    browser->setStateUpdateHandler([weakSelf, onChange](const platform::NetworkState& state) {
        if (auto self = weakSelf.lock())
            self->browserStateChanged(state, onChange);
    });

    auto monitor = network_->makePathMonitor();
    monitor->setUpdateHandler([weakSelf](const platform::NetworkPath& path) {
        if (auto self = weakSelf.lock())
            self->pathChanged(path);
    });

    std::shared_ptr<platform::DnsSdBrowser> previousBrowser;
    std::shared_ptr<platform::PathMonitor> previousMonitor;
    {
        std::lock_guard lock(lock_);
        previousBrowser = std::move(browser_);
        previousMonitor = std::move(pathMonitor_);
        browser_ = browser;
        pathMonitor_ = monitor;
        receivedAnyBrowseResult_ = false;
        localNetworkDenied_ = false;
        browseUnavailable_.reset();
        lastPeers_.clear();
        stopped_ = false;
        denialRearmCount_ = 0;
    }
    // Started only once the state above is fresh: the first thing a browser tells (the daemon not
    // running, a first result) can arrive on the queue at once, and must not be reset after it.
    browser->start(queue_);
    monitor->start(queue_);
    if (previousBrowser)
        previousBrowser->cancel();
    if (previousMonitor)
        previousMonitor->cancel();
    // Comes after stopped_ was cleared above, because armDenialTimer does nothing while it is set.
    // It also replaces a timer left from earlier browsing.
    armDenialTimer(std::nullopt);
}

// Turns browser states into a reason or its absence. Waiting or failed with the
// service-unavailable error gives a reason, ready clears it, and other states are ignored and
// leave the reason as it was.
void PeerDiscovery::browserStateChanged(const platform::NetworkState& state, const ChangeHandler& onChange) {
    using Kind = platform::NetworkState::Kind;
    std::optional<std::string> reason;
    if ((state.kind == Kind::waiting || state.kind == Kind::failed) &&
        state.error == platform::dnsSdServiceUnavailable())
        reason = state.error.message();
    else if (state.kind != Kind::ready)
        return;
    std::vector<DiscoveredPeer> peers;
    bool back = false;
    {
        std::lock_guard lock(lock_);
        // Two empty values are equal too, so an ordinary first ready state is not reported, and a
        // repeated failure with the same reason is reported once.
        if (stopped_ || browseUnavailable_ == reason)
            return;
        // True only when a reason was set and is now gone, so it must be worked out before the
        // member is overwritten.
        back = browseUnavailable_ && !reason;
        browseUnavailable_ = reason;
        // The cause is known: no permission is inferred to be missing.
        if (reason)
            localNetworkDenied_ = false;
        else
            denialRearmCount_ = 0;
        peers = lastPeers_;
    }
    // Browsing really starts now: the denial check starts over with it.
    if (back)
        armDenialTimer(std::nullopt);
    if (onChange)
        onChange(peers);
}

// Only the step from unsatisfied to satisfied notifies: updates of down, up, up, down, up call the
// handler twice. The record is refreshed at each update, whichever way the path went.
void PeerDiscovery::pathChanged(const platform::NetworkPath& path) {
    bool satisfied = path.isSatisfied();
    std::function<void()> notify;
    {
        std::lock_guard lock(lock_);
        if (satisfied) {
            if (!lastKnownPathSatisfied_)
                notify = onPathSatisfied_;
            lastKnownPathSatisfied_ = true;
        } else {
            lastKnownPathSatisfied_ = false;
        }
    }
    if (notify)
        notify();
    // The infrastructure host may have changed with the path.
    refreshAdvertisedService();
}

// Without an argument the delay is the configured first window; with one it is the longer wait
// chosen by denialTimerFired.
void PeerDiscovery::armDenialTimer(std::optional<uint64_t> afterNanos) {
    uint64_t delay;
    {
        std::lock_guard lock(lock_);
        if (stopped_)
            return;
        delay = afterNanos.value_or(denialTimeoutNanos_);
    }
    std::weak_ptr<PeerDiscovery> weakSelf = weak_from_this();
    auto timer = queue_->makeTimer(delay, 0, 0, [weakSelf] {
        if (auto self = weakSelf.lock())
            self->denialTimerFired();
    });
    std::shared_ptr<platform::DispatchTimer> replaced;
    {
        std::lock_guard lock(lock_);
        // stop may have run while the timer was being made without the lock. The new timer is then
        // cancelled below instead of being stored, where nothing would end it. Otherwise the timer
        // it replaces is cancelled, so one at most is kept.
        if (stopped_) {
            replaced = timer;
        } else {
            replaced = std::move(denialTimer_);
            denialTimer_ = timer;
        }
    }
    if (replaced)
        replaced->cancel();
}

// Ends in one of three ways: a result has arrived and the check is over, no verdict is possible
// yet and the timer is armed again, or the permission is taken as denied.
void PeerDiscovery::denialTimerFired() {
    std::optional<uint64_t> rearmAfter;
    {
        std::lock_guard lock(lock_);
        if (stopped_)
            return;
        if (receivedAnyBrowseResult_) {
            denialTimer_.reset();
            return;
        }
        // No verdict while the path is down, nor while browsing cannot reach the directory at all.
        if (!lastKnownPathSatisfied_ || browseUnavailable_) {
            int64_t n = ++denialRearmCount_;
            denialTimer_.reset();
            // 5 s x 2^n, at most 60 s: 10, 20, 40, then 60 s.
            uint64_t seconds = n >= 4 ? 60 : std::min<uint64_t>(60, 5ull << n);
            rearmAfter = seconds * 1'000'000'000ull;
        } else {
            // No handler is called for this; owners read it through localNetworkDenied. The timer
            // is not armed again, and the flag stays until a browse result, a known browse failure
            // or a new startBrowsing clears it.
            localNetworkDenied_ = true;
            denialTimer_.reset();
        }
    }
    // armDenialTimer takes the lock itself, so it has to wait until the block above has released
    // it.
    if (rearmAfter)
        armDenialTimer(rearmAfter);
}

// Takes the objects out under the lock and cancels them after it. A second call finds them empty
// and cancels nothing.
void PeerDiscovery::stop() {
    std::shared_ptr<platform::Listener> listener;
    std::shared_ptr<platform::DnsSdBrowser> browser;
    std::shared_ptr<platform::PathMonitor> monitor;
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard lock(lock_);
        // Stays set until startBrowsing clears it, and keeps the denial timer from being armed
        // again meanwhile.
        stopped_ = true;
        listener = std::move(listener_);
        browser = std::move(browser_);
        monitor = std::move(pathMonitor_);
        timer = std::move(denialTimer_);
        listener_.reset();
        browser_.reset();
        pathMonitor_.reset();
        denialTimer_.reset();
        advertisedPort_.reset();
        // Makes a refresh that is between its two locked steps drop its record.
        ++listenerGeneration_;
        lastRegisteredTXT_.reset();
        // The first satisfied path after a restart then counts as a change and notifies again.
        lastKnownPathSatisfied_ = false;
        denialRearmCount_ = 0;
    }
    if (listener)
        listener->cancel();
    if (browser)
        browser->cancel();
    if (monitor)
        monitor->cancel();
    if (timer)
        timer->cancel();
}

}  // namespace ferrovel
