/*
 * Brings up a peer session manager with everything that feeds it, and takes it down again in two
 * stages. start builds the manager first, then the input tap, cursor watch, display watch,
 * discovery and statistics timer, whose callbacks hold weak references and lead back to the
 * manager or the sink. Browse results and the statistics tick both go through dialBrowsedPeers to
 * peersToDial, which weighs the enrolment, the statuses recorded by the manager's hooks and the
 * time of the last dial. handOff ends input and releases peers but leaves the manager running;
 * stop runs handOff if it has not run and then ends the manager.
 */
#include "FerrovelPreLogin/Agent/PreLoginAgentHost.h"

#include <cstdio>
#include <set>
#include <unordered_map>
#include <utility>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/ArrangementStore.h"
#include "FerrovelNet/Mesh/MeshLayoutMemoryStore.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelPreLogin/Agent/LoginWindowScreens.h"
#include "FerrovelPreLogin/Enrollment/GrantedOnlyPinStore.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"

namespace ferrovel {

namespace {

// Two peers named A and B give ["A", "B"], and no peers give []. The names go in unescaped, so the
// text is for reading in the log, not for parsing.
std::string quotedList(const std::vector<PreLoginEnrollment::Peer>& peers) {
    std::string text = "[";
    for (size_t i = 0; i < peers.size(); ++i)
        text += (i ? ", \"" : "\"") + peers[i].deviceName + "\"";
    return text + "]";
}

// Shows at most the first four bytes: 0a ff 10 22 33 becomes 0aff1022…, and the ellipsis is added
// even when nothing was cut.
std::string shortHex(const Bytes& bytes) {
    std::string text;
    // Two hex digits and the terminating null.
    char digits[3];
    for (size_t i = 0; i < bytes.size() && i < 4; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text + "…";
}

}  // namespace

// The mask names what is held back, so a capability flag added elsewhere is not withheld until it
// is listed here. start hands the mask to the manager before advertising begins.
uint64_t PreLoginAgentHost::withheldCapabilities() {
    namespace C = CapabilityFlags;
    static const uint64_t mask = C::remoteJumpSwitcher | C::remoteJumpSwitcherSelection | C::nativeDragHandoffV1 |
                                 C::dragGesture | C::drive | C::notchDrop | C::clipboard | C::bulk |
                                 C::lazyFileTransfer | C::richClipboardText | C::compressedClipboardText |
                                 C::meshIntroduction | C::wakeOnLAN | C::meshSleepSync | C::meshSettings |
                                 C::networkContext | C::returnGlow | C::loginWindowKey | C::lockScreenSync |
                                 C::pointerLockState | C::sleepSync;
    return mask;
}

// The constructor is private, so std::make_shared cannot reach it and the object is made with new.
// Shared ownership is required: start takes weak_from_this, which would be empty for a host that
// no shared_ptr owns.
std::shared_ptr<PreLoginAgentHost> PreLoginAgentHost::make(PreLoginEnrollment enrollment,
                                                           PreLoginKeyVault::Stored loginKey,
                                                           std::shared_ptr<LoginWindowSink> sink,
                                                           std::shared_ptr<const PreLoginLogger> logger,
                                                           bool cursorFollowsPosts, Services services) {
    return std::shared_ptr<PreLoginAgentHost>(new PreLoginAgentHost(std::move(enrollment), std::move(loginKey),
                                                                    std::move(sink), std::move(logger),
                                                                    cursorFollowsPosts, std::move(services)));
}

PreLoginAgentHost::PreLoginAgentHost(PreLoginEnrollment enrollment, PreLoginKeyVault::Stored loginKey,
                                     std::shared_ptr<LoginWindowSink> sink,
                                     std::shared_ptr<const PreLoginLogger> logger, bool cursorFollowsPosts,
                                     Services services)
    : enrollment_(std::move(enrollment)),
      loginKey_(std::move(loginKey)),
      logger_(std::move(logger)),
      sink_(std::move(sink)),
      cursorFollowsPosts_(cursorFollowsPosts),
      services_(std::move(services)) {}

// When the last owner lets go, the weak references in the callbacks no longer lock, so a timer or
// browse result arriving now does nothing. After an explicit stop this call returns at once.
PreLoginAgentHost::~PreLoginAgentHost() {
    stop();
}

void PreLoginAgentHost::start() {
    // The only step that may fail comes first, so a failure leaves nothing running.
    const PreLoginEnrollment::Identity identity = PreLoginKeyVault::identity(loginKey_, enrollment_.identityLabel);
    const TLSFingerprint fingerprint = identity.fingerprint();
    logger_->log("net", "identity machineID=" + enrollment_.machineID + " fp=" + shortHex(fingerprint.bytes) +
                            " peers=" + quotedList(enrollment_.peers));

    // Copied into a local so that the closures below keep the clock itself alive and do not
    // capture this.
    const auto clock = services_.clock;
    auto wakeEndpoints = std::make_shared<WakeEndpointStore>(
        std::make_shared<InMemoryWakeEndpointPersistence>(),
        [clock] { return ProfileInstant::fromUnixMs(clock->wallClockMs()); });
    manager_ = PeerSessionManager::make(
        enrollment_.machineID, enrollment_.deviceName, identity.spkiDER, fingerprint, identity.identity,
        enrollment_.pinStore(), nullptr, nullptr, nullptr, std::make_shared<InMemoryArrangementStore>(),
        std::move(wakeEndpoints), std::make_shared<InMemoryMeshLayoutMemoryStore>(std::nullopt), sink_,
        // The manager's own uniform jitter.
        nullptr, [clock] { return clock->uptimeNanos(); }, [clock] { return clock->continuousNanos(); },
        [] { return std::optional<std::string>(); }, services_.queues, services_.network);
    // These settings and the hooks go in before advertising and browsing start further down, so
    // the first peer to connect already meets a locked screen, the withheld capabilities and the
    // read-only arrangement.
    manager_->setScreenLocked(true);
    manager_->setWithheldCapabilities(withheldCapabilities());
    manager_->setArrangementReadOnly(true);
    installHooks();

    // The host owns the tap, the timers, the display topology and the discovery. If their
    // callbacks held a strong reference, host and member would keep each other alive and the
    // destructor would never run.
    const std::weak_ptr<PreLoginAgentHost> weak = weak_from_this();
    hostTap_ = std::make_shared<LoginWindowHostInputTap>(services_.events, logger_,
                                                         [weak](const platform::InputEvent& event) {
                                                             if (const auto self = weak.lock())
                                                                 self->hostInput(event);
                                                         });
    hostTap_->start();

    // At 100'000'000 ns the sink is asked ten times a second whether the cursor calls for a
    // reclaim. Without the watch cursorWatch_ stays null, which handOff allows for.
    if (cursorFollowsPosts_) {
        cursorQueue_ = services_.queues->makeQueue("prelogin.cursor-watch");
        cursorWatch_ = cursorQueue_->makeTimer(cursorWatchIntervalNanos, cursorWatchIntervalNanos, 0, [weak] {
            if (const auto self = weak.lock())
                self->cursorWatchTick();
        });
    } else {
        logger_->log("host", "no cursor watch: the pointer method is not postMouseEvent, so the cursor does "
                             "not follow posts");
    }

    // Comes after the manager is built, because displaysChanged passes the displays on to it and
    // drops them when there is none.
    topology_ = CGDisplayTopology::make(MachineID(enrollment_.machineID), *services_.queues, services_.events);
    topology_->observe([weak](const Machine& machine) {
        if (const auto self = weak.lock())
            self->displaysChanged(machine);
    });

    // Without a closure of its own the discovery finds this Mac's address itself.
    discovery_ = PeerDiscovery::make(enrollment_.machineID, serviceType, services_.network, services_.queues);
    discovery_->updateBroadcastName(enrollment_.deviceName);
    // The accept closure needs only the manager and the logger, so it does not refer to the host
    // at all. A connection that arrives once the manager is gone is cancelled instead of being
    // left open.
    const std::weak_ptr<PeerSessionManager> weakManager = manager_;
    const auto logger = logger_;
    discovery_->startAdvertising(
        0, identity.identity,
        [weakManager, logger](std::shared_ptr<platform::Connection> connection, FingerprintProvider provider) {
            const auto manager = weakManager.lock();
            if (!manager) {
                connection->cancel();
                return;
            }
            // The remote endpoint is optional; the log line falls back to the connection's own
            // endpoint.
            const auto remote = connection->remoteEndpoint();
            logger->log("net", "inbound connection from " +
                                   (remote ? remote->description() : connection->endpoint().description()));
            manager->accept(std::move(connection), std::move(provider));
        });
    discovery_->startBrowsing([weak](const std::vector<DiscoveredPeer>& peers) {
        const auto self = weak.lock();
        if (!self)
            return;
        {
            // The list is kept so that statisticsTick can run the dial pass again without a new
            // browse result. The lock ends before dialing, which logs and calls the manager.
            std::lock_guard guard(self->browseMutex_);
            self->lastBrowse_ = peers;
        }
        self->dialBrowsedPeers(peers);
    });
    logger_->log("net", std::string("advertising and browsing ") + serviceType);

    statsQueue_ = services_.queues->makeQueue("prelogin.stats");
    statsTimer_ = statsQueue_->makeTimer(statsIntervalNanos, statsIntervalNanos, 0, [weak] {
        if (const auto self = weak.lock())
            self->statisticsTick();
    });
}

// Must run after manager_ is set and before anything can connect. The manager belongs to the host,
// so the hooks capture weak references to both, or shared copies of the logger and event system,
// and form no ownership cycle.
void PreLoginAgentHost::installHooks() {
    ManagerCallbacks& callbacks = manager_->callbacks();
    const auto logger = logger_;
    // Returning false refuses every transfer, whatever its origin or size.
    callbacks.shouldAcceptBulkProvider.set([logger](BulkOrigin, uint64_t bytes, bool) {
        logger->log("net", "refused bulk transfer bytes=" + std::to_string(bytes));
        return false;
    });
    const auto events = services_.events;
    // Only the first active display is asked. With no active display the answer is false, that is,
    // not asleep.
    callbacks.localDisplayAsleepProvider.set([events] {
        const auto displays = events->activeDisplayList();
        return !displays.empty() && events->displayIsAsleep(displays.front());
    });
    const std::weak_ptr<PeerSessionManager> weakManager = manager_;
    // A pairing attempt is answered with a refusal and never shown to anyone. The log uses the
    // peer's name, or its identifier when the name is empty.
    callbacks.onDisplaySAS.set([weakManager, logger](const std::string& peer, uint32_t, const std::string& name,
                                                     const std::string&) {
        logger->log("net", "refused pairing from " + (name.empty() ? peer : name) +
                               ": not allowed at the login window");
        if (const auto manager = weakManager.lock())
            manager->refusePairing(peer, PairingRefusalReason::notAllowedAtLoginWindow);
    });
    const std::weak_ptr<PreLoginAgentHost> weak = weak_from_this();
    callbacks.onStatusChange.set([weak](const std::string& peer, PeerStatus status) {
        if (const auto self = weak.lock())
            self->noteStatus(peer, status);
    });
    callbacks.onPeerStatusCleared.set([weak](const std::string& peer) {
        if (const auto self = weak.lock())
            self->noteStatusCleared(peer);
    });
}

// Comparing and storing happen under one lock, so two reports of the same status log one line
// between them; a peer's first status counts as a change. The log line waits until the lock is
// released.
void PreLoginAgentHost::noteStatus(const std::string& peer, PeerStatus status) {
    bool changed = false;
    {
        std::lock_guard guard(statusMutex_);
        const auto found = statuses_.find(peer);
        changed = found == statuses_.end() || found->second != status;
        statuses_[peer] = status;
    }
    if (changed)
        logger_->log("net", "status " + peerName(peer) + "=" + peerStatusName(status));
}

// Once its entry is erased, a peer counts as having no status, and peersToDial may choose it
// again.
void PreLoginAgentHost::noteStatusCleared(const std::string& peer) {
    {
        std::lock_guard guard(statusMutex_);
        statuses_.erase(peer);
    }
    logger_->log("net", "status " + peerName(peer) + " cleared");
}

// Returns a copy, so handOff can walk the statuses while it calls the manager without holding
// statusMutex_, which noteStatus also needs.
std::map<std::string, PeerStatus> PreLoginAgentHost::statuses() const {
    std::lock_guard guard(statusMutex_);
    return statuses_;
}

std::string PreLoginAgentHost::peerName(const std::string& machineID) const {
    for (const auto& peer : enrollment_.peers)
        if (peer.machineID == machineID)
            return peer.deviceName;
    return machineID;
}

// The sink decides whether this event takes control back and from which peer; without a peer
// nothing is sent. cursorWatchTick does the same for the cursor.
void PreLoginAgentHost::hostInput(const platform::InputEvent& event) {
    const auto peer = sink_->hostInputReclaim(event);
    if (!peer || !manager_)
        return;
    logger_->log("control", "reclaiming from " + *peer + " for this Mac's own input");
    manager_->localInputReclaim(*peer);
}

void PreLoginAgentHost::cursorWatchTick() {
    const auto peer = sink_->hostCursorReclaim(now());
    if (!peer || !manager_)
        return;
    logger_->log("control", "reclaiming from " + *peer + " for this Mac's own mouse");
    manager_->localInputReclaim(*peer);
}

// The display list comes from the topology callback, while the screen identities are read afresh
// from the event system at this moment. The manager gets both on each change.
void PreLoginAgentHost::displaysChanged(const Machine& machine) {
    const auto identities = LoginWindowScreens::current(*services_.events);
    logger_->log("net", "displays n=" + std::to_string(machine.displays.size()) +
                            " identities=" + LoginWindowScreens::describe(identities));
    if (!manager_)
        return;
    manager_->updateLocalDisplays(machine.displays);
    manager_->updateLocalScreenIdentities(identities);
}

// Besides flushing the sink's statistics, each tick repeats the dial pass over the last browse
// list. A peer passed over earlier because of its status or the redial interval is thus tried
// again even if browsing reports nothing new.
void PreLoginAgentHost::statisticsTick() {
    sink_->flushStats();
    std::vector<DiscoveredPeer> browsed;
    {
        // Copied out so that the browse callback can replace the list while this pass is dialing.
        std::lock_guard guard(browseMutex_);
        browsed = lastBrowse_;
    }
    dialBrowsedPeers(browsed);
    // Discovery infers a denial when browsing finds nothing, not even this Mac, while the network is up.
    if (discovery_ && discovery_->localNetworkDenied())
        logger_->log("net", "no Bonjour results while the network is up: Local Network may be denied");
}

std::vector<PreLoginAgentHost::DialChoice> PreLoginAgentHost::peersToDial(
    const std::vector<DiscoveredPeer>& browsed) {
    // The first result of each machine-ID hash is the one used.
    std::unordered_map<std::string, const DiscoveredPeer*> byHash;
    // emplace leaves an existing entry alone, which is what keeps the first result. The map points
    // into browsed, so the list must stay unchanged until the choices are copied out.
    for (const auto& result : browsed)
        byHash.emplace(result.machineIDHash, &result);
    // The candidates before any lock: the manager is asked about each outside the maps' mutexes.
    struct Candidate {
        const PreLoginEnrollment::Peer* peer;
        const DiscoveredPeer* result;
    };
    std::vector<Candidate> candidates;
    std::set<std::string> seen;
    for (const auto& peer : enrollment_.peers) {
        // Of two Macs that enrolled each other, only the one with the smaller machine ID dials, so
        // they do not both open a connection: A1 dials B2, and B2 waits. IDs compare as strings,
        // so "10" sorts before "9". The set drops a machine ID enrolled twice.
        if (peer.machineID == enrollment_.machineID || !(enrollment_.machineID < peer.machineID) ||
            !seen.insert(peer.machineID).second)
            continue;
        // A browse result carries a hash and not the machine ID, so the enrolled ID is turned into
        // its instance name to find the match.
        const auto found = byHash.find(DiscoveryTXT::serviceInstanceName(peer.machineID));
        if (found == byHash.end())
            continue;
        if (manager_ && manager_->autoDialSuppressedByOneWayPin(peer.machineID))
            continue;
        candidates.push_back({&peer, found->second});
    }
    std::vector<DialChoice> chosen;
    const uint64_t at = now();
    std::lock_guard dialGuard(dialMutex_);
    // Holds dialMutex_ throughout and takes statusMutex_ inside it for one lookup at a time; code
    // that needs both must take them in this order or it can deadlock.
    for (const auto& candidate : candidates) {
        const std::string& id = candidate.peer->machineID;
        {
            std::lock_guard statusGuard(statusMutex_);
            const auto status = statuses_.find(id);
            // No entry or paired means free to dial. Any other status means the manager is already
            // busy with the peer, or has something to say about it that a new dial should not
            // disturb.
            if (status != statuses_.end() && status->second != PeerStatus::paired)
                continue;
        }
        const auto last = lastDial_.find(id);
        // A peer chosen at 4 s is skipped at 12 s, as 8 s is below the 10 s interval, and may be
        // chosen again at 14 s, because exactly 10 s is enough.
        if (last != lastDial_.end() && at - last->second < redialNanos)
            continue;
        // Stamped when chosen, not when connected, so a failed attempt also waits out the
        // interval, and calling peersToDial uses up the turn even if the caller does not connect.
        lastDial_[id] = at;
        chosen.push_back({id, candidate.peer->deviceName, *candidate.result});
    }
    return chosen;
}

std::vector<std::string> PreLoginAgentHost::dialBrowsedPeers(const std::vector<DiscoveredPeer>& browsed) {
    std::vector<std::string> dialed;
    if (!manager_)
        return dialed;
    {
        // A pass that begins after the handoff dials nobody, even if a late browse result or tick
        // starts it. The lock is released before peersToDial takes its own.
        std::lock_guard guard(lifeMutex_);
        if (handedOff_)
            return dialed;
    }
    for (const auto& choice : peersToDial(browsed)) {
        logger_->log("net", "dialing " + choice.deviceName + " at " + choice.result.endpoint.description());
        manager_->connect(choice.machineID, choice.result.endpoint, choice.result.directEndpoint);
        dialed.push_back(choice.machineID);
    }
    return dialed;
}

// Runs its steps once, from the first call, whichever thread makes it. The manager is left running
// on purpose: the releases and the quit message still have to reach the peers, and stop ends it
// later.
void PreLoginAgentHost::handOff(const std::string& reason) {
    {
        std::lock_guard guard(lifeMutex_);
        if (handedOff_)
            return;
        handedOff_ = true;
    }
    // Comes first, so that input from a controlling peer is no longer injected while the remaining
    // steps run.
    sink_->stopInjecting(reason);
    // Members are tested because a host may not have all of them; cursorWatch_, for one, is null
    // when the cursor does not follow posts.
    if (hostTap_)
        hostTap_->stop();
    if (cursorWatch_)
        cursorWatch_->cancel();
    if (manager_) {
        for (const auto& [peer, status] : statuses()) {
            // Only inputReady and remote count as controlling. The other peers have nothing to
            // release and just hear the broadcast.
            if (status != PeerStatus::inputReady && status != PeerStatus::remote)
                continue;
            manager_->localInputReclaim(peer);
            logger_->log("life", "handoff: released " + peerName(peer));
        }
        // Follows the releases, so control is given back before the peers learn that the session
        // ends.
        manager_->broadcastImpendingQuit();
        logger_->log("life", "handoff: told peers this session is ending");
    }
    if (discovery_)
        discovery_->stop();
    if (statsTimer_)
        statsTimer_->cancel();
    if (topology_)
        topology_->stop();
}

void PreLoginAgentHost::stop() {
    {
        std::lock_guard guard(lifeMutex_);
        // A host whose start failed has nothing running.
        if (stopped_ || !manager_)
            return;
    }
    // Called without lifeMutex_, because handOff locks it and a std::mutex cannot be locked twice
    // by one thread. That gap is why stopped_ is checked again below: of two overlapping calls,
    // one goes on to stop the manager.
    handOff("the agent is ending");
    {
        std::lock_guard guard(lifeMutex_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    if (manager_)
        manager_->stop();
}

}  // namespace ferrovel
