// The recorders' bodies: what each role writes down and answers.
#include "FerrovelNet/tests/PeerSessionRecorders.h"

#include <algorithm>

namespace ferrovel::sessiontest {

// Hands back a copy made under the lock, so a caller can walk the list while other threads go on
// recording. Lines added later don't appear in a copy already taken.
std::vector<std::string> OwnerJournal::events() {
    std::lock_guard lock(journalMutex_);
    return events_;
}

// Compares whole lines, never prefixes. After "unreachable A", "unreachable A" and "unreachable
// B", asking for "unreachable A" gives 2 and asking for "unreachable" gives 0.
int OwnerJournal::countEvent(const std::string& line) {
    std::lock_guard lock(journalMutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), line));
}

// Appends to calls_, a list apart from events_. A line written here is invisible to events() and
// countEvent(), and it survives clearEvents().
void OwnerJournal::note(std::string what) {
    std::lock_guard lock(journalMutex_);
    calls_.push_back(std::move(what));
}

std::vector<std::string> OwnerJournal::calls() {
    std::lock_guard lock(journalMutex_);
    return calls_;
}

std::vector<std::pair<std::string, ControlMessage>> OwnerJournal::delivered() {
    std::lock_guard lock(journalMutex_);
    return delivered_;
}

void OwnerJournal::record(std::string line) {
    std::lock_guard lock(journalMutex_);
    events_.push_back(std::move(line));
}

// The argument list picks the store: a lone string goes to events_, a peer with a message goes
// here to delivered_. Typed messages therefore never show up in countEvent().
void OwnerJournal::record(const std::string& peer, ControlMessage message) {
    std::lock_guard lock(journalMutex_);
    delivered_.emplace_back(peer, std::move(message));
}

// Empties events_ only. calls_ and delivered_ keep growing for the life of the journal, so checks
// on those must allow for earlier entries.
void OwnerJournal::clearEvents() {
    std::lock_guard lock(journalMutex_);
    events_.clear();
}

// The flag is set before the session enters the registry, so whoever finds it there sees the flag
// already true. withLock has returned before registryMutex_ is taken, so the two locks are not
// nested here. Duplicates are not filtered: registering a session twice stores two entries.
void RecordedRegistry::registerSession(const std::shared_ptr<PeerSession>& session) {
    session->withLock([](PeerSession::Core& core) { core.wasRegisteredWithManager = true; });
    std::lock_guard lock(registryMutex_);
    registry_.push_back(session);
}

void RecordedRegistry::unregister(const std::shared_ptr<PeerSession>& session) {
    std::lock_guard lock(registryMutex_);
    // Removes every entry equal to this pointer, so a session registered twice is gone after one
    // call, and an unknown session changes nothing. The wasRegisteredWithManager flag is left as
    // it was.
    std::erase(registry_, session);
}

// The earliest registered match wins. If an old and a new session to the same machine are both
// present, the old one is returned. peerMachineID() runs with registryMutex_ held, so any lock it
// takes nests inside that one.
std::shared_ptr<PeerSession> RecordedRegistry::session(const std::string& machineID) {
    std::lock_guard lock(registryMutex_);
    for (auto& s : registry_)
        if (s->peerMachineID() == machineID)
            return s;
    return nullptr;
}

// Callers loop over this copy with registryMutex_ already released, so they may lock a session or
// change the registry on the way. The copied pointers also keep each session alive until the loop
// ends.
std::vector<std::shared_ptr<PeerSession>> RecordedRegistry::sessions() {
    std::lock_guard lock(registryMutex_);
    return registry_;
}

void RecordedRegistry::clearRegistry() {
    std::lock_guard lock(registryMutex_);
    // Only the registry's own references go. A session that nobody else holds is destroyed right
    // here, while registryMutex_ is still locked.
    registry_.clear();
}

LifeCycleRecorder::LifeCycleRecorder(SessionConfig config) : config_(std::move(config)) {}

CallbackDeferringLock& LifeCycleRecorder::lifeCycleLock() {
    return lifeCycle_;
}

// Compares addresses, not machine IDs: another session to the same peer does not count as this
// one.
bool LifeCycleRecorder::registryHolds(const PeerSession& session) {
    for (auto& s : sessions())
        if (s.get() == &session)
            return true;
    return false;
}

std::vector<std::shared_ptr<PeerSession>> LifeCycleRecorder::registeredSessions() {
    return sessions();
}

// Returns a copy, so a later editConfig() does not reach configs that were handed out before it.
SessionConfig LifeCycleRecorder::sessionConfig() {
    std::lock_guard lock(mutex_);
    return config_;
}

// The isCurrent() check and the new entry both happen under lifeCycle_, the lock that
// lifeCycleLock() hands out, so a caller holding that lock sees them as one step. Keep the order,
// lifeCycle_ first and mutex_ second.
void LifeCycleRecorder::sessionDidChangeStatus(PeerStatus status, const std::string& peerMachineID,
                                               const std::shared_ptr<PeerSession>& session) {
    std::lock_guard lifeCycle(lifeCycle_);
    // A report from a session that is no longer current is dropped without trace, so statuses()
    // lists only changes that passed this check.
    if (!session->isCurrent())
        return;
    std::lock_guard lock(mutex_);
    statuses_.push_back({status, peerMachineID});
}

// Writes down the machine ID and nothing more. The session stays in the registry until
// unregister() or clearRegistry() removes it.
void LifeCycleRecorder::retireSession(const std::shared_ptr<PeerSession>&, const std::string& peerMachineID) {
    std::lock_guard lock(mutex_);
    retired_.push_back(peerMachineID);
}

void LifeCycleRecorder::peerChannelReset(const std::string&) {
    std::lock_guard lock(mutex_);
    ++channelResets_;
}

void LifeCycleRecorder::noteDialStarted(const std::string&) {
    std::lock_guard lock(mutex_);
    ++dialsStarted_;
}

void LifeCycleRecorder::noteControlReady(const std::string&) {
    std::lock_guard lock(mutex_);
    ++controlReadies_;
}

void LifeCycleRecorder::noteControlFrameReceived(const std::string& peer) {
    record("controlFrame " + peer);
}

// The superseded flag forces a yes. Otherwise any other registered session to the same peer is
// enough, and registration order plays no part: with two sessions to "A" registered, each of them
// counts as superseded by the other.
bool LifeCycleRecorder::isSuperseded(const PeerSession& session, const std::string& peer) {
    if (superseded.load())
        return true;
    for (auto& s : sessions())
        if (s->peerMachineID() == peer && s.get() != &session)
            return true;
    return false;
}

// The age is a fixed number that does not grow as time passes. It changes only when
// setSleepAnnouncementAge() stores another one.
std::optional<double> LifeCycleRecorder::localSleepAnnouncementAgeSeconds() {
    std::lock_guard lock(mutex_);
    return sleepAnnouncementAge_;
}

bool LifeCycleRecorder::peerHasRecentlyDialedUs(const std::string&) {
    return peerDialedRecently.load();
}

// Shares the peerSilent flag with autoDialSuppressedByOneWayPin(), so the two answers always flip
// together, and for every peer at once.
bool LifeCycleRecorder::foldDialAnswer(const std::string&) {
    return peerSilent.load();
}

bool LifeCycleRecorder::autoDialSuppressedByOneWayPin(const std::string&) {
    return peerSilent.load();
}

void LifeCycleRecorder::clearStatus(const std::string& peer, const std::shared_ptr<PeerSession>&) {
    record("clearStatus " + peer);
}

// The handler is copied under mutex_ and called after its release, so it may call back into this
// recorder, for example to read statuses() or to install another handler.
void LifeCycleRecorder::peerUnreachable(const std::string& peer) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = onUnreachable_;
    }
    // Recorded before the handler runs, so a handler that looks at events() already finds this
    // line.
    record("unreachable " + peer);
    // Calling an empty std::function throws, so having no handler must be tested for.
    if (handler)
        handler(peer);
}

void LifeCycleRecorder::setSleepAnnouncementAge(std::optional<double> age) {
    std::lock_guard lock(mutex_);
    sleepAnnouncementAge_ = age;
}

// The callback runs with mutex_ held, which makes a change of several fields one step for
// sessionConfig(). It should touch only the config it is given and not call back into the
// recorder.
void LifeCycleRecorder::editConfig(const std::function<void(SessionConfig&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(config_);
}

void LifeCycleRecorder::setJitter(double jitter) {
    // The inner lambda is stored in the config and outlives this call, so it must capture the
    // number by value. After setJitter(0.5), each call of config.jitter() gives 0.5.
    editConfig([jitter](SessionConfig& config) { config.jitter = [jitter] { return jitter; }; });
}

void LifeCycleRecorder::setSink(std::shared_ptr<RemoteEffectSink> sink) {
    // Capturing by reference is fine here because editConfig() runs the lambda before it returns.
    // The sink is moved into the config, not copied.
    editConfig([&](SessionConfig& config) { config.sink = std::move(sink); });
}

void LifeCycleRecorder::setUnreachableHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    onUnreachable_ = std::move(handler);
}

std::vector<std::pair<PeerStatus, std::string>> LifeCycleRecorder::statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
}

// Keeps the order of arrival. If A reports s1, B reports s2 and A reports s3, asking for A gives
// s1, s3.
std::vector<PeerStatus> LifeCycleRecorder::statusesOf(const std::string& machineID) {
    std::lock_guard lock(mutex_);
    std::vector<PeerStatus> out;
    for (auto& [status, id] : statuses_)
        if (id == machineID)
            out.push_back(status);
    return out;
}

// Counts over all peers together; use statusesOf() to look at one machine.
int LifeCycleRecorder::count(PeerStatus status) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& [s, _] : statuses_)
        n += s == status;
    return n;
}

std::vector<std::string> LifeCycleRecorder::retired() {
    std::lock_guard lock(mutex_);
    return retired_;
}

// The journal is cleared under its own lock, which is released before mutex_ is taken, so a report
// from another thread can land between the two steps. calls(), delivered() and the counters for
// resets, dials and control readies are not reset; compare those with an earlier reading.
void LifeCycleRecorder::clearRecords() {
    clearEvents();
    std::lock_guard lock(mutex_);
    statuses_.clear();
    retired_.clear();
}

int LifeCycleRecorder::channelResets() {
    std::lock_guard lock(mutex_);
    return channelResets_;
}

int LifeCycleRecorder::dialsStarted() {
    std::lock_guard lock(mutex_);
    return dialsStarted_;
}

int LifeCycleRecorder::controlReadies() {
    std::lock_guard lock(mutex_);
    return controlReadies_;
}

// Hands out the mutex itself, so locking is up to the caller. Being recursive, it can be taken
// again by the thread that already holds it.
std::recursive_mutex& ControlOwnershipRecorder::controlRoleLock() {
    return controlRole_;
}

// With the latch clear the answer is false. With it set, the answer is true unless the reason is 1
// and the screen is locked: reason 1 and locked gives false, reason 1 and unlocked gives true,
// reason 2 gives true either way. The bracketed part is the exact opposite of
// screenLockSuspendApplies(), so change the two together.
bool ControlOwnershipRecorder::localClaimRejection() {
    return suspendLatch.load() && (lastSuspend.load() != 1 || !screenIsLocked.load());
}

bool ControlOwnershipRecorder::screenLocked() {
    return screenIsLocked.load();
}

uint8_t ControlOwnershipRecorder::lastSuspendReason() {
    return lastSuspend.load();
}

bool ControlOwnershipRecorder::localDisplayAsleep() {
    return displayAsleep.load();
}

void ControlOwnershipRecorder::clearControlSuspendLatch() {
    // Only the latch is dropped. The last suspend reason stays, so screenLockSuspendApplies()
    // answers the same before and after.
    suspendLatch = false;
}

bool ControlOwnershipRecorder::screenLockSuspendApplies() {
    return lastSuspend.load() == 1 && screenIsLocked.load();
}

void ControlOwnershipRecorder::noteLastControlling(const std::string& peer) {
    record("lastControlling " + peer);
}

// Looks at every registered session but the excepted one, and either match is enough: the session
// leads to the machine, or its core names the machine in controlledBy. With A's session excepted
// and one session to B controlled by C, both "B" and "C" give true, while "A" gives false.
bool ControlOwnershipRecorder::isControllerHeldElsewhere(const std::string& machineID,
                                                         const PeerSession& except) {
    for (auto& s : sessions()) {
        if (s.get() == &except)
            continue;
        // The value is copied out under the session's lock, so the comparison below works on a
        // stable copy.
        auto controller = s->withLock([](PeerSession::Core& core) { return core.controlledBy; });
        if (s->peerMachineID() == machineID || controller == machineID)
            return true;
    }
    return false;
}

bool ControlOwnershipRecorder::isDriving(const std::string&) {
    return driving.load();
}

uint64_t PairingRecorder::advertisedCapabilities() {
    return capabilities.load();
}

std::optional<Bytes> PairingRecorder::loginWindowKeyAnnouncement(const std::string&) {
    std::lock_guard lock(mutex_);
    return loginWindowKey;
}

// Read without mutex_, so the pointer must be in place before other threads ask for it and must
// not be reassigned while they do.
std::shared_ptr<UnpairTombstoneBook> PairingRecorder::unpairTombstones() {
    return tombstones;
}

// Adopts nothing: the move is only written to calls(), as "adoptPinVerifiedSession X -> Y".
void PairingRecorder::adoptPinVerifiedSession(const std::shared_ptr<PeerSession>&, const std::string& from,
                                              const std::string& as) {
    note("adoptPinVerifiedSession " + from + " -> " + as);
}

// Like peerUnreachable(), it calls a copy of the handler outside the lock. Nothing is recorded
// here, so without a handler the code leaves no trace.
void PairingRecorder::displaySAS(const std::string& machineID, uint32_t code, const std::string& deviceName,
                                 const std::string&) {
    SASHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = onSAS_;
    }
    if (handler)
        handler(machineID, code, deviceName);
}

PairingRecorder::PeerCallback PairingRecorder::onPeerUnpaired() {
    std::lock_guard lock(mutex_);
    return peerUnpaired;
}

PairingRecorder::PeerCallback PairingRecorder::onPairingRefusedByPeer() {
    std::lock_guard lock(mutex_);
    return pairingRefusedByPeer;
}

void PairingRecorder::pairingFailed(const std::string&, const std::string&, PairingFailure why) {
    std::lock_guard lock(mutex_);
    failures_.push_back(why);
}

std::vector<PairingFailure> PairingRecorder::pairingFailures() {
    std::lock_guard lock(mutex_);
    return failures_;
}

void PairingRecorder::setSASHandler(SASHandler handler) {
    std::lock_guard lock(mutex_);
    onSAS_ = std::move(handler);
}

bool PowerPresenceRecorder::wakeFeatureEnabled() {
    return wakeFeature.load();
}

std::vector<WireWakeEndpoint> PowerPresenceRecorder::localWakeEndpoints() {
    std::lock_guard lock(mutex_);
    return localWake;
}

std::shared_ptr<WakeEndpointStore> PowerPresenceRecorder::wakeEndpointStore() {
    return wakeStore;
}

// Adds an entry per report instead of replacing the last one. Two reports from the same peer give
// two entries, in order of arrival.
void PowerPresenceRecorder::storePeerWakeEndpoints(const std::vector<WireWakeEndpoint>& endpoints,
                                                   const std::string& peerMachineID) {
    std::lock_guard lock(mutex_);
    storedWakeEndpoints_.push_back({peerMachineID, endpoints});
}

// The answer depends on honorLock alone; the arguments are only logged. The booleans print as
// digits, so a request from A with peerAdvertised true and controlling false reads "lock? A 10".
bool PowerPresenceRecorder::shouldHonorLockRequest(const std::string& from, bool peerAdvertised,
                                                   bool controlling) {
    note("lock? " + from + " " + std::to_string(peerAdvertised) + std::to_string(controlling));
    return honorLock.load();
}

bool PowerPresenceRecorder::shouldHonorSleepRequest(const std::string& from, bool peerAdvertised,
                                                    bool controlling) {
    note("sleep? " + from + " " + std::to_string(peerAdvertised) + std::to_string(controlling));
    return honorSleep.load();
}

PowerPresenceRecorder::PeerCallback PowerPresenceRecorder::onPeerAnnouncedQuit() {
    std::lock_guard lock(mutex_);
    return peerAnnouncedQuit;
}

std::shared_ptr<MeshActivityCoordinator> PowerPresenceRecorder::meshCoordinator() {
    // The coordinator is held weakly, so this gives null once its last owner has let go.
    return coordinator.lock();
}

void PowerPresenceRecorder::meshSessionEnded(const std::string& peer) {
    record("meshSessionEnded " + peer);
}

std::vector<std::pair<std::string, std::vector<WireWakeEndpoint>>>
PowerPresenceRecorder::storedWakeEndpoints() {
    std::lock_guard lock(mutex_);
    return storedWakeEndpoints_;
}

bool MotionRecorder::inputSharingPaused() {
    return sharingPaused.load();
}

NetworkLinkContext MotionRecorder::localNetworkContext() {
    std::lock_guard lock(mutex_);
    return networkContext_;
}

void MotionRecorder::setPeerReadiness(LinkReadiness readiness, const std::string& peer) {
    std::lock_guard lock(mutex_);
    readiness_[peer] = readiness;
    // Counts every report, even one that repeats the same readiness, while readiness_ keeps only
    // the latest.
    ++heartbeatsReceived_[peer];
}

bool MotionRecorder::storePeerDisplayState(PeerDisplayState state, const std::string& peer) {
    std::lock_guard lock(mutex_);
    return storeIfChanged(displayStates_, peer, state);
}

void MotionRecorder::peerDisplayStateChanged(const std::string& peer, PeerDisplayState state) {
    record(std::string("displayState ") + peer + " " + peerDisplayStateName(state));
}

bool MotionRecorder::storePeerInputSharing(PeerInputSharingState state, const std::string& peer) {
    std::lock_guard lock(mutex_);
    return storeIfChanged(inputSharing_, peer, state);
}

void MotionRecorder::peerInputSharingChanged(const std::string& peer) {
    record("inputSharing " + peer);
}

bool MotionRecorder::storePeerNetworkContext(const NetworkLinkContext& context, const std::string& peer) {
    std::lock_guard lock(mutex_);
    // Raised before the comparison and whatever its result, so networkContextsFrom() also counts
    // repeats of an unchanged context.
    ++networkContextsReceived_[peer];
    return storeIfChanged(networkContexts_, peer, context);
}

void MotionRecorder::peerNetworkContextChanged(const std::string& peer, const NetworkLinkContext&) {
    record("networkContext " + peer);
}

void MotionRecorder::setNetworkContext(NetworkLinkContext context) {
    std::lock_guard lock(mutex_);
    networkContext_ = std::move(context);
}

// Uses find() so that asking does not create an entry. An empty result means that no readiness has
// come from this peer.
std::optional<LinkReadiness> MotionRecorder::readiness(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto found = readiness_.find(peer);
    return found == readiness_.end() ? std::nullopt : std::optional(found->second);
}

int MotionRecorder::heartbeatsFrom(const std::string& peer) {
    std::lock_guard lock(mutex_);
    // For a peer never heard from, operator[] inserts a zero and returns it. This read can
    // therefore change the map and needs the lock like any write.
    return heartbeatsReceived_[peer];
}

int MotionRecorder::networkContextsFrom(const std::string& peer) {
    std::lock_guard lock(mutex_);
    return networkContextsReceived_[peer];
}

std::vector<Display> ArrangementRecorder::localDisplays() {
    std::lock_guard lock(mutex_);
    return registry.localDisplays;
}

std::vector<WireScreenIdentity> ArrangementRecorder::localScreenIdentities() {
    std::lock_guard lock(mutex_);
    return registry.localIdentities;
}

void ArrangementRecorder::recordPeerDisplays(const std::string& peerMachineID,
                                             const std::vector<WireDisplay>& displays) {
    std::lock_guard lock(mutex_);
    registry.peerDisplays[peerMachineID] = displays;
}

void ArrangementRecorder::storePeerScreenIdentities(const std::string& peer,
                                                    const std::vector<WireScreenIdentity>& identities) {
    // Only the number of identities is logged; the identities themselves are not kept.
    record("screenIdentities " + peer + " " + std::to_string(identities.size()));
}

bool ArrangementRecorder::removePeerScreenEntries(const std::string& peerMachineID) {
    std::lock_guard lock(mutex_);
    // Both erasures run before the results are joined. Written straight into the || expression,
    // the second would be skipped whenever the first found something. A peer with displays only
    // gives true, and a repeated call gives false.
    bool identities = screens.peerIdentities.erase(peerMachineID) > 0;
    bool displays = screens.peerDisplays.erase(peerMachineID) > 0;
    return identities || displays;
}

void ArrangementRecorder::forgetLayoutMemory(const std::string& machineID) {
    note("forgetLayoutMemory " + machineID);
}

// Works on a copy of the screen registry, so mutex_ is free again before seatsMutex_ is taken and
// the two are never nested here. seatsMutex_ stays held for the whole calculation because
// firstRunSeats is passed into it.
FirstRunSeat ArrangementRecorder::firstRunOffset(const std::string& peerMachineID,
                                                 const std::vector<Display>& displays) {
    MeshScreenRegistry copy;
    {
        std::lock_guard lock(mutex_);
        copy = registry;
    }
    std::lock_guard seatsLock(seatsMutex_);
    return firstRunSeat(peerMachineID, displays, copy, firstRunSeats);
}

void ArrangementRecorder::arrangementApplied(const std::string& peerMachineID,
                                             const LayoutPlacement& placement) {
    std::lock_guard lock(mutex_);
    applied_.emplace_back(peerMachineID, placement);
}

std::shared_ptr<MeshArrangementCoordinator> ArrangementRecorder::meshArrangementCoordinator() {
    return arrangementCoordinator;
}

std::unordered_map<ScreenID, uint32_t> ArrangementRecorder::meshDisplayRefsByScreenID() {
    return {};
}

// Logs the sender and revision, such as "meshDocument A rev 7", and answers with the empty effect.
// The document is neither merged nor kept.
MeshArrangementCoordinator::Effect ArrangementRecorder::receiveMeshDocument(const MeshArrangement& document,
                                                                            const std::string& from) {
    record("meshDocument " + from + " rev " + std::to_string(document.stamp.revision));
    return MeshArrangementCoordinator::Effect::none();
}

void ArrangementRecorder::performMeshEffect(const MeshArrangementCoordinator::Effect& effect) {
    // The event is written before the effect is stored. A thread that waits for this line may
    // therefore look at meshEffects() a moment before the new entry is there.
    record("meshEffect");
    std::lock_guard lock(mutex_);
    meshEffects_.push_back(effect);
}

void ArrangementRecorder::repairOwnMeshSeats() {
    record("repairOwnMeshSeats");
}

// Leaves three traces: an event, a call and a count. clearRecords() wipes only the event, so the
// other two keep the running total.
void ArrangementRecorder::refreshMeshConfiguration() {
    record("refreshMeshConfiguration");
    note("refreshMeshConfiguration");
    std::lock_guard lock(mutex_);
    ++meshRefreshes_;
}

std::vector<std::pair<std::string, LayoutPlacement>> ArrangementRecorder::appliedPlacements() {
    std::lock_guard lock(mutex_);
    return applied_;
}

std::vector<MeshArrangementCoordinator::Effect> ArrangementRecorder::meshEffects() {
    std::lock_guard lock(mutex_);
    return meshEffects_;
}

int ArrangementRecorder::meshRefreshes() {
    std::lock_guard lock(mutex_);
    return meshRefreshes_;
}

MeshRecorder::MeshRecorder(std::shared_ptr<PinStore> pins) : pins_(std::move(pins)) {}

std::optional<MeshSettingsDocument> MeshRecorder::meshSettingsSnapshot() {
    std::lock_guard lock(mutex_);
    return meshSettings;
}

// Answers with the empty effect and drops the document; only the sender's name reaches the events.
MeshSettingsSyncEngine::Effect MeshRecorder::meshSettingsReceived(const MeshSettingsDocument&,
                                                                  const std::string& peer) {
    record("meshSettings " + peer);
    return MeshSettingsSyncEngine::Effect::none();
}

void MeshRecorder::sendMeshSettingsDocument(const MeshSettingsSyncEngine::Effect& effect) {
    record(effect.isNone() ? "sendMeshSettings none" : "sendMeshSettings broadcast");
}

// Reads the pin store afresh on each call, so new pins show up at once. Without a store the set is
// empty, and several pins for one machine collapse into one ID.
std::set<std::string> MeshRecorder::pinnedMachineIDs() {
    std::set<std::string> ids;
    if (pins_)
        for (auto& pin : pins_->load())
            ids.insert(pin.machineID);
    return ids;
}

// Lists the pins whose machine is also a member, in the store's order. With pins for A and B and
// members B and C, the roster holds B alone, since C has no pin to supply a fingerprint.
std::vector<WireMeshPeer> MeshRecorder::currentMeshRoster(const std::set<std::string>& members) {
    std::vector<WireMeshPeer> roster;
    if (pins_)
        for (auto& pin : pins_->load())
            if (members.contains(pin.machineID))
                roster.push_back({pin.machineID, pin.fingerprint.bytes});
    return roster;
}

void MeshRecorder::broadcastMeshRoster() {
    note("broadcastMeshRoster");
}

void MeshRecorder::receiveMeshRoster(const std::vector<WireMeshPeer>& peers, const std::string& from) {
    record("meshRoster " + from + " " + std::to_string(peers.size()));
}

void MeshRecorder::noteSessionCompleted(const std::string& peer) {
    note("sessionCompleted " + peer);
}

// Puts the arguments back together as a control message, so a test can check the whole payload
// through delivered() instead of matching text.
void ClipboardRecorder::clipboardUpdate(const std::string& peer, const std::string& uti, const Bytes& data,
                                        bool concealed) {
    record(peer, control::ClipboardUpdate{uti, data, concealed});
}

// Unlike the other clipboard callbacks that carry a payload, this one leaves a text event. Look
// for it in events(), not in delivered(); the file list is dropped.
void ClipboardRecorder::clipboardOffer(const std::string& peer, uint64_t offerID,
                                       const std::vector<WireClipboardFileMeta>&) {
    record("clipboardOffer " + peer + " " + std::to_string(offerID));
}

void ClipboardRecorder::clipboardRequest(const std::string& peer, uint64_t offerID, uint32_t fileIndex,
                                         uint64_t offset) {
    record(peer, control::ClipboardRequest{offerID, fileIndex, offset});
}

void ClipboardRecorder::clipboardBundle(const std::string& peer, uint64_t sequence,
                                        const std::vector<WireClipboardTextRep>& representations) {
    // The callback has no argument for the last field, so it is always false in delivered(). The
    // same holds for the three bundle callbacks below.
    record(peer, control::ClipboardBundle{sequence, representations, false});
}

void ClipboardRecorder::clipboardBundleOffer(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                                             const std::vector<WireClipboardBundleMeta>& metas) {
    record(peer, control::ClipboardBundleOffer{sequence, bundleID, metas, false});
}

void ClipboardRecorder::clipboardBundleV2(const std::string& peer, uint64_t sequence,
                                          const std::vector<WireClipboardTextRepV2>& representations) {
    record(peer, control::ClipboardBundleV2{sequence, representations, false});
}

void ClipboardRecorder::clipboardBundleOfferV2(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                                               const std::vector<WireClipboardBundleMetaV2>& metas) {
    record(peer, control::ClipboardBundleOfferV2{sequence, bundleID, metas, false});
}

std::optional<ClipboardDirection> ClipboardRecorder::clipboardDirection() {
    std::lock_guard lock(mutex_);
    return direction;
}

void ClipboardRecorder::bulkCanceled(const std::string&, uint64_t batchID) {
    std::lock_guard lock(mutex_);
    canceledBatches_.push_back(batchID);
}

std::vector<uint64_t> ClipboardRecorder::canceledBatches() {
    std::lock_guard lock(mutex_);
    return canceledBatches_;
}

// Kept in a list of its own. A gesture that arrives through dragGesture() goes to delivered() and
// does not raise routedGestureCount().
void DragRecorder::routeGestureLinkUpdates(const DragGestureMessage& message, const std::string&,
                                           const std::string& peer, const PeerSession&) {
    std::lock_guard lock(mutex_);
    routedGestures_.emplace_back(peer, message);
}

void DragRecorder::dragHandoff(const std::string& peer, const DragHandoffRecord& record) {
    // The parameter named record hides the method of the same name, so this-> is needed to reach
    // the method.
    this->record(peer, control::DragHandoff{record});
}

void DragRecorder::dragGesture(const std::string& peer, const DragGestureMessage& message) {
    record(peer, control::DragGesture{message});
}

void DragRecorder::dragPeerLost(const std::string& peer) {
    std::lock_guard lock(mutex_);
    lostPeers.push_back(peer);
}

// Returns a copy of the callback, so the caller runs it after mutex_ has been released.
DragRecorder::NotchDropPayloadCallback DragRecorder::onNotchDropPayload() {
    std::lock_guard lock(mutex_);
    return notchDropPayload;
}

DragRecorder::NotchDropReceiptCallback DragRecorder::onNotchDropReceipt() {
    std::lock_guard lock(mutex_);
    return notchDropReceipt;
}

size_t DragRecorder::routedGestureCount() {
    std::lock_guard lock(mutex_);
    return routedGestures_.size();
}

std::shared_ptr<DragBulkReceiveRegistry> BulkRecorder::dragBulkRegistry() {
    std::lock_guard lock(mutex_);
    return dragRegistry_;
}

void BulkRecorder::failDragBulkReceives(const std::string& peer) {
    // Only logged: the registry from dragBulkRegistry() is not touched, so no receive is failed by
    // this call.
    record("failDragBulkReceives " + peer);
}

std::filesystem::path BulkRecorder::bulkReceiveRoot() {
    std::lock_guard lock(mutex_);
    return receiveRoot_;
}

std::optional<std::filesystem::path> BulkRecorder::clipboardPullRoot() {
    std::lock_guard lock(mutex_);
    return pullRoot_;
}

bool BulkRecorder::shouldAcceptBulk(BulkOrigin, uint64_t, bool) {
    return acceptBulk.load();
}

// Stores the path without opening, moving or deleting the file. The values fill ReceivedFile by
// position, so their order must match its fields.
void BulkRecorder::bulkReceived(const std::string& peerID, const std::filesystem::path& url,
                                const std::string&, BulkOrigin origin, uint64_t pullOfferID,
                                uint32_t pullFileIndex, uint64_t batchID, uint32_t, uint32_t) {
    std::lock_guard lock(mutex_);
    received_.push_back({peerID, url, origin, pullOfferID, pullFileIndex, batchID});
}

// Receive progress leaves no trace, whereas send progress is at least counted in
// bulkSendProgress().
void BulkRecorder::bulkReceiveProgress(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint32_t) {}

void BulkRecorder::bulkFailed(const std::string&, uint64_t transferID, const std::string& reason, uint64_t,
                              BulkOrigin origin, uint64_t pullOfferID, uint32_t pullFileIndex) {
    std::lock_guard lock(mutex_);
    failed_.push_back({transferID, reason, origin, pullOfferID, pullFileIndex});
}

void BulkRecorder::bulkSendProgress(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard lock(mutex_);
    ++sendProgressReports_;
}

void BulkRecorder::bulkSendTerminal(const PeerOperationKey& key, const BulkSendTerminal& terminal) {
    std::lock_guard lock(mutex_);
    terminals_.push_back({key, terminal});
}

// Ready and lost channels go to separate lists. Ready, lost, ready for one peer gives two entries
// here and one there, but not the order between them.
void BulkRecorder::driveChannelReady(const std::string& peer) {
    std::lock_guard lock(mutex_);
    driveReady_.push_back(peer);
}

void BulkRecorder::driveChannelLost(const std::string& peer) {
    std::lock_guard lock(mutex_);
    driveLost_.push_back(peer);
}

// Replaces both roots in one step. Passing no pull root clears the one set before.
void BulkRecorder::setBulkRoots(std::filesystem::path root, std::optional<std::filesystem::path> pullRoot) {
    std::lock_guard lock(mutex_);
    receiveRoot_ = std::move(root);
    pullRoot_ = std::move(pullRoot);
}

void BulkRecorder::setDragBulkRegistry(std::shared_ptr<DragBulkReceiveRegistry> registry) {
    std::lock_guard lock(mutex_);
    dragRegistry_ = std::move(registry);
}

std::vector<BulkRecorder::ReceivedFile> BulkRecorder::receivedFiles() {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<BulkRecorder::FailedTransfer> BulkRecorder::failedTransfers() {
    std::lock_guard lock(mutex_);
    return failed_;
}

std::vector<std::pair<PeerOperationKey, BulkSendTerminal>> BulkRecorder::sendTerminals() {
    std::lock_guard lock(mutex_);
    return terminals_;
}

int BulkRecorder::sendProgressReports() {
    std::lock_guard lock(mutex_);
    return sendProgressReports_;
}

std::vector<std::string> BulkRecorder::driveChannelsReady() {
    std::lock_guard lock(mutex_);
    return driveReady_;
}

std::vector<std::string> BulkRecorder::driveChannelsLost() {
    std::lock_guard lock(mutex_);
    return driveLost_;
}

// The config is copied into the first base, not moved, because the second still reads pinStore
// from it. MeshRecorder keeps the store it gets here, so a later editConfig() that swaps pinStore
// does not change the roster or the pinned IDs.
RecordingOwner::RecordingOwner(SessionConfig config)
    : LifeCycleRecorder(config), MeshRecorder(config.pinStore) {}

}  // namespace ferrovel::sessiontest
