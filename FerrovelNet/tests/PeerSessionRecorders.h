#pragma once
// Test stand-ins for the manager, one recorder per role a session calls: each records what the sessions
// told it and answers from steering fields the test sets. The harness composes all of them into one
// owner; a test that fakes one role differently derives from that role's recorder and composes its own.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelNet/Mesh/MeshScreenRegistry.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel::sessiontest {

// What the recorders write down, shared by all of them so the order across roles shows.
class OwnerJournal {
public:
    virtual ~OwnerJournal() = default;

    // What the sessions told the manager, in order, as short lines ("clearStatus machine-b").
    std::vector<std::string> events() {
        std::lock_guard lock(journalMutex_);
        return events_;
    }
    int countEvent(const std::string& line) {
        std::lock_guard lock(journalMutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), line));
    }
    // What the sessions asked of this owner, in order, as short texts.
    void note(std::string what) {
        std::lock_guard lock(journalMutex_);
        calls_.push_back(std::move(what));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(journalMutex_);
        return calls_;
    }
    // What reached the manager's clipboard and drag callbacks, as the messages they came from.
    std::vector<std::pair<std::string, ControlMessage>> delivered() {
        std::lock_guard lock(journalMutex_);
        return delivered_;
    }

protected:
    void record(std::string line) {
        std::lock_guard lock(journalMutex_);
        events_.push_back(std::move(line));
    }
    void record(const std::string& peer, ControlMessage message) {
        std::lock_guard lock(journalMutex_);
        delivered_.emplace_back(peer, std::move(message));
    }
    void clearEvents() {
        std::lock_guard lock(journalMutex_);
        events_.clear();
    }
    template <typename Map, typename Value>
    static bool storeIfChanged(Map& map, const std::string& key, const Value& value) {
        auto found = map.find(key);
        if (found != map.end() && found->second == value)
            return false;
        map[key] = value;
        return true;
    }

private:
    std::mutex journalMutex_;
    std::vector<std::string> events_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, ControlMessage>> delivered_;
};

// The sessions the test registered, read by the life-cycle and control-ownership recorders.
class RecordedRegistry {
public:
    virtual ~RecordedRegistry() = default;

    void registerSession(const std::shared_ptr<PeerSession>& session) {
        session->withLock([](PeerSession::Core& core) { core.wasRegisteredWithManager = true; });
        std::lock_guard lock(registryMutex_);
        registry_.push_back(session);
    }
    void unregister(const std::shared_ptr<PeerSession>& session) {
        std::lock_guard lock(registryMutex_);
        std::erase(registry_, session);
    }
    std::shared_ptr<PeerSession> session(const std::string& machineID) {
        std::lock_guard lock(registryMutex_);
        for (auto& s : registry_)
            if (s->peerMachineID() == machineID)
                return s;
        return nullptr;
    }
    std::vector<std::shared_ptr<PeerSession>> sessions() {
        std::lock_guard lock(registryMutex_);
        return registry_;
    }
    void clearRegistry() {
        std::lock_guard lock(registryMutex_);
        registry_.clear();
    }

private:
    std::mutex registryMutex_;
    std::vector<std::shared_ptr<PeerSession>> registry_;
};

class LifeCycleRecorder : public virtual SessionLifeCycleRole,
                          public virtual OwnerJournal,
                          public virtual RecordedRegistry {
public:
    explicit LifeCycleRecorder(SessionConfig config) : config_(std::move(config)) {}

    CallbackDeferringLock& lifeCycleLock() override { return lifeCycle_; }
    bool registryHolds(const PeerSession& session) override {
        for (auto& s : sessions())
            if (s.get() == &session)
                return true;
        return false;
    }
    std::vector<std::shared_ptr<PeerSession>> registeredSessions() override { return sessions(); }
    SessionConfig sessionConfig() override {
        std::lock_guard lock(mutex_);
        return config_;
    }
    // Publishes a status only for a current session.
    void sessionDidChangeStatus(PeerStatus status, const std::string& peerMachineID,
                                const std::shared_ptr<PeerSession>& session) override {
        std::lock_guard lifeCycle(lifeCycle_);
        if (!session->isCurrent())
            return;
        std::lock_guard lock(mutex_);
        statuses_.push_back({status, peerMachineID});
    }
    void retireSession(const std::shared_ptr<PeerSession>&, const std::string& peerMachineID) override {
        std::lock_guard lock(mutex_);
        retired_.push_back(peerMachineID);
    }
    void peerChannelReset(const std::string&) override {
        std::lock_guard lock(mutex_);
        ++channelResets_;
    }
    void noteDialStarted(const std::string&) override {
        std::lock_guard lock(mutex_);
        ++dialsStarted_;
    }
    void noteControlReady(const std::string&) override {
        std::lock_guard lock(mutex_);
        ++controlReadies_;
    }
    void noteControlFrameReceived(const std::string& peer) override { record("controlFrame " + peer); }
    bool isSuperseded(const PeerSession& session, const std::string& peer) override {
        if (superseded.load())
            return true;
        for (auto& s : sessions())
            if (s->peerMachineID() == peer && s.get() != &session)
                return true;
        return false;
    }
    std::optional<double> localSleepAnnouncementAgeSeconds() override {
        std::lock_guard lock(mutex_);
        return sleepAnnouncementAge_;
    }
    bool peerHasRecentlyDialedUs(const std::string&) override { return peerDialedRecently.load(); }
    bool foldDialAnswer(const std::string&) override { return peerSilent.load(); }
    bool autoDialSuppressedByOneWayPin(const std::string&) override { return peerSilent.load(); }
    void clearStatus(const std::string& peer, const std::shared_ptr<PeerSession>&) override {
        record("clearStatus " + peer);
    }
    void peerUnreachable(const std::string& peer) override {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = onUnreachable_;
        }
        record("unreachable " + peer);
        if (handler)
            handler(peer);
    }

    // Steering: the manager state sessions read.
    std::atomic<bool> superseded{false};
    std::atomic<bool> peerDialedRecently{false};
    std::atomic<bool> peerSilent{false};
    void setSleepAnnouncementAge(std::optional<double> age) {
        std::lock_guard lock(mutex_);
        sleepAnnouncementAge_ = age;
    }
    // The configuration later sessions get.
    void editConfig(const std::function<void(SessionConfig&)>& edit) {
        std::lock_guard lock(mutex_);
        edit(config_);
    }
    void setJitter(double jitter) {
        editConfig([jitter](SessionConfig& config) { config.jitter = [jitter] { return jitter; }; });
    }
    void setSink(std::shared_ptr<RemoteEffectSink> sink) {
        editConfig([&](SessionConfig& config) { config.sink = std::move(sink); });
    }
    void setUnreachableHandler(std::function<void(const std::string&)> handler) {
        std::lock_guard lock(mutex_);
        onUnreachable_ = std::move(handler);
    }

    std::vector<std::pair<PeerStatus, std::string>> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<PeerStatus> statusesOf(const std::string& machineID) {
        std::lock_guard lock(mutex_);
        std::vector<PeerStatus> out;
        for (auto& [status, id] : statuses_)
            if (id == machineID)
                out.push_back(status);
        return out;
    }
    int count(PeerStatus status) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (auto& [s, _] : statuses_)
            n += s == status;
        return n;
    }
    std::vector<std::string> retired() {
        std::lock_guard lock(mutex_);
        return retired_;
    }
    void clearRecords() {
        clearEvents();
        std::lock_guard lock(mutex_);
        statuses_.clear();
        retired_.clear();
    }
    int channelResets() {
        std::lock_guard lock(mutex_);
        return channelResets_;
    }
    int dialsStarted() {
        std::lock_guard lock(mutex_);
        return dialsStarted_;
    }
    int controlReadies() {
        std::lock_guard lock(mutex_);
        return controlReadies_;
    }

private:
    CallbackDeferringLock lifeCycle_;
    std::mutex mutex_;
    SessionConfig config_;
    std::vector<std::pair<PeerStatus, std::string>> statuses_;
    std::vector<std::string> retired_;
    int channelResets_ = 0;
    int dialsStarted_ = 0;
    int controlReadies_ = 0;
    std::optional<double> sleepAnnouncementAge_;
    std::function<void(const std::string&)> onUnreachable_;
};

class ControlOwnershipRecorder : public virtual ControlOwnershipRole,
                                 public virtual OwnerJournal,
                                 public virtual RecordedRegistry {
public:
    std::recursive_mutex& controlRoleLock() override { return controlRole_; }
    bool localClaimRejection() override {
        return suspendLatch.load() && (lastSuspend.load() != 1 || !screenIsLocked.load());
    }
    bool screenLocked() override { return screenIsLocked.load(); }
    uint8_t lastSuspendReason() override { return lastSuspend.load(); }
    bool localDisplayAsleep() override { return displayAsleep.load(); }
    void clearControlSuspendLatch() override { suspendLatch = false; }
    bool screenLockSuspendApplies() override { return lastSuspend.load() == 1 && screenIsLocked.load(); }
    void noteLastControlling(const std::string& peer) override { record("lastControlling " + peer); }
    bool isControllerHeldElsewhere(const std::string& machineID, const PeerSession& except) override {
        for (auto& s : sessions()) {
            if (s.get() == &except)
                continue;
            auto controller = s->withLock([](PeerSession::Core& core) { return core.controlledBy; });
            if (s->peerMachineID() == machineID || controller == machineID)
                return true;
        }
        return false;
    }
    bool isDriving(const std::string&) override { return driving.load(); }

    // Steering.
    std::atomic<bool> suspendLatch{false};
    std::atomic<uint8_t> lastSuspend{0};
    std::atomic<bool> screenIsLocked{false};
    std::atomic<bool> displayAsleep{false};
    std::atomic<bool> driving{false};

private:
    std::recursive_mutex controlRole_;
};

class PairingRecorder : public virtual PairingRole, public virtual OwnerJournal {
public:
    using SASHandler =
        std::function<void(const std::string& machineID, uint32_t code, const std::string& name)>;

    uint64_t advertisedCapabilities() override { return capabilities.load(); }
    std::optional<Bytes> loginWindowKeyAnnouncement(const std::string&) override {
        std::lock_guard lock(mutex_);
        return loginWindowKey;
    }
    std::shared_ptr<UnpairTombstoneBook> unpairTombstones() override { return tombstones; }
    void adoptPinVerifiedSession(const std::shared_ptr<PeerSession>&, const std::string& from,
                                 const std::string& as) override {
        note("adoptPinVerifiedSession " + from + " -> " + as);
    }
    void displaySAS(const std::string& machineID, uint32_t code, const std::string& deviceName,
                    const std::string&) override {
        SASHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = onSAS_;
        }
        if (handler)
            handler(machineID, code, deviceName);
    }
    PeerCallback onPeerUnpaired() override {
        std::lock_guard lock(mutex_);
        return peerUnpaired;
    }
    PeerCallback onPairingRefusedByPeer() override {
        std::lock_guard lock(mutex_);
        return pairingRefusedByPeer;
    }

    // Steering, set by the test before the session acts.
    std::atomic<uint64_t> capabilities{0};
    std::optional<Bytes> loginWindowKey;
    std::shared_ptr<UnpairTombstoneBook> tombstones;
    PeerCallback peerUnpaired;
    PeerCallback pairingRefusedByPeer;
    void setSASHandler(SASHandler handler) {
        std::lock_guard lock(mutex_);
        onSAS_ = std::move(handler);
    }

private:
    std::mutex mutex_;
    SASHandler onSAS_;
};

class PowerPresenceRecorder : public virtual PowerPresenceRole, public virtual OwnerJournal {
public:
    bool wakeFeatureEnabled() override { return wakeFeature.load(); }
    std::vector<WireWakeEndpoint> localWakeEndpoints() override {
        std::lock_guard lock(mutex_);
        return localWake;
    }
    std::shared_ptr<WakeEndpointStore> wakeEndpointStore() override { return wakeStore; }
    void storePeerWakeEndpoints(const std::vector<WireWakeEndpoint>& endpoints,
                                const std::string& peerMachineID) override {
        std::lock_guard lock(mutex_);
        storedWakeEndpoints_.push_back({peerMachineID, endpoints});
    }
    bool shouldHonorLockRequest(const std::string& from, bool peerAdvertised, bool controlling) override {
        note("lock? " + from + " " + std::to_string(peerAdvertised) + std::to_string(controlling));
        return honorLock.load();
    }
    bool shouldHonorSleepRequest(const std::string& from, bool peerAdvertised, bool controlling) override {
        note("sleep? " + from + " " + std::to_string(peerAdvertised) + std::to_string(controlling));
        return honorSleep.load();
    }
    PeerCallback onPeerAnnouncedQuit() override {
        std::lock_guard lock(mutex_);
        return peerAnnouncedQuit;
    }
    std::shared_ptr<MeshActivityCoordinator> meshCoordinator() override { return coordinator.lock(); }
    void meshSessionEnded(const std::string& peer) override { record("meshSessionEnded " + peer); }

    // Steering.
    std::atomic<bool> wakeFeature{false};
    std::atomic<bool> honorLock{false};
    std::atomic<bool> honorSleep{false};
    std::vector<WireWakeEndpoint> localWake;
    std::shared_ptr<WakeEndpointStore> wakeStore;
    std::weak_ptr<MeshActivityCoordinator> coordinator;
    PeerCallback peerAnnouncedQuit;

    std::vector<std::pair<std::string, std::vector<WireWakeEndpoint>>> storedWakeEndpoints() {
        std::lock_guard lock(mutex_);
        return storedWakeEndpoints_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::vector<WireWakeEndpoint>>> storedWakeEndpoints_;
};

class MotionRecorder : public virtual MotionRole, public virtual OwnerJournal {
public:
    bool inputSharingPaused() override { return sharingPaused.load(); }
    NetworkLinkContext localNetworkContext() override {
        std::lock_guard lock(mutex_);
        return networkContext_;
    }
    void setPeerReadiness(LinkReadiness readiness, const std::string& peer) override {
        std::lock_guard lock(mutex_);
        readiness_[peer] = readiness;
        ++heartbeatsReceived_[peer];
    }
    bool storePeerDisplayState(PeerDisplayState state, const std::string& peer) override {
        std::lock_guard lock(mutex_);
        return storeIfChanged(displayStates_, peer, state);
    }
    void peerDisplayStateChanged(const std::string& peer, PeerDisplayState state) override {
        record(std::string("displayState ") + peer + " " + peerDisplayStateName(state));
    }
    bool storePeerInputSharing(PeerInputSharingState state, const std::string& peer) override {
        std::lock_guard lock(mutex_);
        return storeIfChanged(inputSharing_, peer, state);
    }
    void peerInputSharingChanged(const std::string& peer) override { record("inputSharing " + peer); }
    bool storePeerNetworkContext(const NetworkLinkContext& context, const std::string& peer) override {
        std::lock_guard lock(mutex_);
        ++networkContextsReceived_[peer];
        return storeIfChanged(networkContexts_, peer, context);
    }
    void peerNetworkContextChanged(const std::string& peer, const NetworkLinkContext&) override {
        record("networkContext " + peer);
    }

    // Steering.
    std::atomic<bool> sharingPaused{false};
    void setNetworkContext(NetworkLinkContext context) {
        std::lock_guard lock(mutex_);
        networkContext_ = std::move(context);
    }
    std::optional<LinkReadiness> readiness(const std::string& peer) {
        std::lock_guard lock(mutex_);
        auto found = readiness_.find(peer);
        return found == readiness_.end() ? std::nullopt : std::optional(found->second);
    }
    // Heartbeats and network-context messages that arrived from a peer, changed or not.
    int heartbeatsFrom(const std::string& peer) {
        std::lock_guard lock(mutex_);
        return heartbeatsReceived_[peer];
    }
    int networkContextsFrom(const std::string& peer) {
        std::lock_guard lock(mutex_);
        return networkContextsReceived_[peer];
    }

private:
    std::mutex mutex_;
    NetworkLinkContext networkContext_;
    std::map<std::string, LinkReadiness> readiness_;
    std::map<std::string, PeerDisplayState> displayStates_;
    std::map<std::string, PeerInputSharingState> inputSharing_;
    std::map<std::string, NetworkLinkContext> networkContexts_;
    std::map<std::string, int> heartbeatsReceived_;
    std::map<std::string, int> networkContextsReceived_;
};

class ArrangementRecorder : public virtual ArrangementRole, public virtual OwnerJournal {
public:
    std::vector<Display> localDisplays() override {
        std::lock_guard lock(mutex_);
        return registry.localDisplays;
    }
    std::vector<WireScreenIdentity> localScreenIdentities() override {
        std::lock_guard lock(mutex_);
        return registry.localIdentities;
    }
    void recordPeerDisplays(const std::string& peerMachineID,
                            const std::vector<WireDisplay>& displays) override {
        std::lock_guard lock(mutex_);
        registry.peerDisplays[peerMachineID] = displays;
    }
    void storePeerScreenIdentities(const std::string& peer,
                                   const std::vector<WireScreenIdentity>& identities) override {
        record("screenIdentities " + peer + " " + std::to_string(identities.size()));
    }
    bool removePeerScreenEntries(const std::string& peerMachineID) override {
        std::lock_guard lock(mutex_);
        bool identities = screens.peerIdentities.erase(peerMachineID) > 0;
        bool displays = screens.peerDisplays.erase(peerMachineID) > 0;
        return identities || displays;
    }
    void forgetLayoutMemory(const std::string& machineID) override {
        note("forgetLayoutMemory " + machineID);
    }
    FirstRunSeat firstRunOffset(const std::string& peerMachineID,
                                const std::vector<Display>& displays) override {
        MeshScreenRegistry copy;
        {
            std::lock_guard lock(mutex_);
            copy = registry;
        }
        std::lock_guard seatsLock(seatsMutex_);
        return firstRunSeat(peerMachineID, displays, copy, firstRunSeats);
    }
    void arrangementApplied(const std::string& peerMachineID, const LayoutPlacement& placement) override {
        std::lock_guard lock(mutex_);
        applied_.emplace_back(peerMachineID, placement);
    }
    std::shared_ptr<MeshArrangementCoordinator> meshArrangementCoordinator() override {
        return arrangementCoordinator;
    }
    std::unordered_map<ScreenID, uint32_t> meshDisplayRefsByScreenID() override { return {}; }
    MeshArrangementCoordinator::Effect receiveMeshDocument(const MeshArrangement& document,
                                                           const std::string& from) override {
        record("meshDocument " + from + " rev " + std::to_string(document.stamp.revision));
        return MeshArrangementCoordinator::Effect::none();
    }
    void performMeshEffect(const MeshArrangementCoordinator::Effect& effect) override {
        record("meshEffect");
        std::lock_guard lock(mutex_);
        meshEffects_.push_back(effect);
    }
    void repairOwnMeshSeats() override { record("repairOwnMeshSeats"); }
    void refreshMeshConfiguration() override {
        record("refreshMeshConfiguration");
        note("refreshMeshConfiguration");
        std::lock_guard lock(mutex_);
        ++meshRefreshes_;
    }

    // Set before sessions use them.
    MeshScreenRegistry registry;
    MeshScreenRegistry screens;
    std::map<std::string, Point> firstRunSeats;
    std::shared_ptr<MeshArrangementCoordinator> arrangementCoordinator;

    std::vector<std::pair<std::string, LayoutPlacement>> appliedPlacements() {
        std::lock_guard lock(mutex_);
        return applied_;
    }
    std::vector<MeshArrangementCoordinator::Effect> meshEffects() {
        std::lock_guard lock(mutex_);
        return meshEffects_;
    }
    int meshRefreshes() {
        std::lock_guard lock(mutex_);
        return meshRefreshes_;
    }

private:
    std::mutex mutex_;
    std::mutex seatsMutex_;
    int meshRefreshes_ = 0;
    std::vector<MeshArrangementCoordinator::Effect> meshEffects_;
    std::vector<std::pair<std::string, LayoutPlacement>> applied_;
};

class MeshRecorder : public virtual MeshRole, public virtual OwnerJournal {
public:
    explicit MeshRecorder(std::shared_ptr<PinStore> pins) : pins_(std::move(pins)) {}

    std::optional<MeshSettingsDocument> meshSettingsSnapshot() override {
        std::lock_guard lock(mutex_);
        return meshSettings;
    }
    MeshSettingsSyncEngine::Effect meshSettingsReceived(const MeshSettingsDocument&,
                                                        const std::string& peer) override {
        record("meshSettings " + peer);
        return MeshSettingsSyncEngine::Effect::none();
    }
    void sendMeshSettingsDocument(const MeshSettingsSyncEngine::Effect& effect) override {
        record(effect.isNone() ? "sendMeshSettings none" : "sendMeshSettings broadcast");
    }
    std::set<std::string> pinnedMachineIDs() override {
        std::set<std::string> ids;
        if (pins_)
            for (auto& pin : pins_->load())
                ids.insert(pin.machineID);
        return ids;
    }
    std::vector<WireMeshPeer> currentMeshRoster(const std::set<std::string>& members) override {
        std::vector<WireMeshPeer> roster;
        if (pins_)
            for (auto& pin : pins_->load())
                if (members.contains(pin.machineID))
                    roster.push_back({pin.machineID, pin.fingerprint.bytes});
        return roster;
    }
    void broadcastMeshRoster() override { note("broadcastMeshRoster"); }
    void receiveMeshRoster(const std::vector<WireMeshPeer>& peers, const std::string& from) override {
        record("meshRoster " + from + " " + std::to_string(peers.size()));
    }
    void noteSessionCompleted(const std::string& peer) override { note("sessionCompleted " + peer); }

    // Steering.
    std::optional<MeshSettingsDocument> meshSettings;

private:
    std::mutex mutex_;
    std::shared_ptr<PinStore> pins_;
};

class ClipboardRecorder : public virtual ClipboardRole, public virtual OwnerJournal {
public:
    void clipboardUpdate(const std::string& peer, const std::string& uti, const Bytes& data,
                         bool concealed) override {
        record(peer, control::ClipboardUpdate{uti, data, concealed});
    }
    void clipboardOffer(const std::string& peer, uint64_t offerID,
                        const std::vector<WireClipboardFileMeta>&) override {
        record("clipboardOffer " + peer + " " + std::to_string(offerID));
    }
    void clipboardRequest(const std::string& peer, uint64_t offerID, uint32_t fileIndex,
                          uint64_t offset) override {
        record(peer, control::ClipboardRequest{offerID, fileIndex, offset});
    }
    void clipboardBundle(const std::string& peer, uint64_t sequence,
                         const std::vector<WireClipboardTextRep>& representations) override {
        record(peer, control::ClipboardBundle{sequence, representations, false});
    }
    void clipboardBundleOffer(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                              const std::vector<WireClipboardBundleMeta>& metas) override {
        record(peer, control::ClipboardBundleOffer{sequence, bundleID, metas, false});
    }
    void clipboardBundleV2(const std::string& peer, uint64_t sequence,
                           const std::vector<WireClipboardTextRepV2>& representations) override {
        record(peer, control::ClipboardBundleV2{sequence, representations, false});
    }
    void clipboardBundleOfferV2(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                                const std::vector<WireClipboardBundleMetaV2>& metas) override {
        record(peer, control::ClipboardBundleOfferV2{sequence, bundleID, metas, false});
    }
    std::optional<ClipboardDirection> clipboardDirection() override {
        std::lock_guard lock(mutex_);
        return direction;
    }
    void bulkCanceled(const std::string&, uint64_t batchID) override {
        std::lock_guard lock(mutex_);
        canceledBatches_.push_back(batchID);
    }

    // Steering.
    std::optional<ClipboardDirection> direction;
    std::vector<uint64_t> canceledBatches() {
        std::lock_guard lock(mutex_);
        return canceledBatches_;
    }

private:
    std::mutex mutex_;
    std::vector<uint64_t> canceledBatches_;
};

class DragRecorder : public virtual DragRole, public virtual OwnerJournal {
public:
    void routeGestureLinkUpdates(const DragGestureMessage& message, const std::string&,
                                 const std::string& peer, const PeerSession&) override {
        std::lock_guard lock(mutex_);
        routedGestures_.emplace_back(peer, message);
    }
    void dragHandoff(const std::string& peer, const DragHandoffRecord& record) override {
        this->record(peer, control::DragHandoff{record});
    }
    void dragGesture(const std::string& peer, const DragGestureMessage& message) override {
        record(peer, control::DragGesture{message});
    }
    void dragPeerLost(const std::string& peer) override {
        std::lock_guard lock(mutex_);
        lostPeers.push_back(peer);
    }
    std::vector<std::string> lostPeers;  // guarded by mutex_
    NotchDropPayloadCallback onNotchDropPayload() override {
        std::lock_guard lock(mutex_);
        return notchDropPayload;
    }
    NotchDropReceiptCallback onNotchDropReceipt() override {
        std::lock_guard lock(mutex_);
        return notchDropReceipt;
    }

    // Steering.
    NotchDropPayloadCallback notchDropPayload;
    NotchDropReceiptCallback notchDropReceipt;
    size_t routedGestureCount() {
        std::lock_guard lock(mutex_);
        return routedGestures_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, DragGestureMessage>> routedGestures_;
};

class BulkRecorder : public virtual BulkRole, public virtual OwnerJournal {
public:
    struct ReceivedFile {
        std::string peerID;
        std::filesystem::path url;
        BulkOrigin origin = BulkOrigin::clipboard;
        uint64_t pullOfferID = 0;
        uint32_t pullFileIndex = 0;
        uint64_t batchID = 0;
    };
    struct FailedTransfer {
        uint64_t transferID = 0;
        std::string reason;
        BulkOrigin origin = BulkOrigin::clipboard;
    };

    std::shared_ptr<DragBulkReceiveRegistry> dragBulkRegistry() override {
        std::lock_guard lock(mutex_);
        return dragRegistry_;
    }
    void failDragBulkReceives(const std::string& peer) override { record("failDragBulkReceives " + peer); }
    std::filesystem::path bulkReceiveRoot() override {
        std::lock_guard lock(mutex_);
        return receiveRoot_;
    }
    std::optional<std::filesystem::path> clipboardPullRoot() override {
        std::lock_guard lock(mutex_);
        return pullRoot_;
    }
    bool shouldAcceptBulk(BulkOrigin, uint64_t, bool) override { return acceptBulk.load(); }
    void bulkReceived(const std::string& peerID, const std::filesystem::path& url, const std::string&,
                      BulkOrigin origin, uint64_t pullOfferID, uint32_t pullFileIndex, uint64_t batchID,
                      uint32_t, uint32_t) override {
        std::lock_guard lock(mutex_);
        received_.push_back({peerID, url, origin, pullOfferID, pullFileIndex, batchID});
    }
    void bulkReceiveProgress(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint32_t) override {}
    void bulkFailed(const std::string&, uint64_t transferID, const std::string& reason, uint64_t,
                    BulkOrigin origin, uint64_t, uint32_t) override {
        std::lock_guard lock(mutex_);
        failed_.push_back({transferID, reason, origin});
    }
    void bulkSendProgress(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t) override {
        std::lock_guard lock(mutex_);
        ++sendProgressReports_;
    }
    void bulkSendTerminal(const PeerOperationKey& key, const BulkSendTerminal& terminal) override {
        std::lock_guard lock(mutex_);
        terminals_.push_back({key, terminal});
    }
    void driveChannelReady(const std::string& peer) override {
        std::lock_guard lock(mutex_);
        driveReady_.push_back(peer);
    }
    void driveChannelLost(const std::string& peer) override {
        std::lock_guard lock(mutex_);
        driveLost_.push_back(peer);
    }

    // Steering: the receive folders and the drag registry.
    std::atomic<bool> acceptBulk{true};
    void setBulkRoots(std::filesystem::path root, std::optional<std::filesystem::path> pullRoot) {
        std::lock_guard lock(mutex_);
        receiveRoot_ = std::move(root);
        pullRoot_ = std::move(pullRoot);
    }
    void setDragBulkRegistry(std::shared_ptr<DragBulkReceiveRegistry> registry) {
        std::lock_guard lock(mutex_);
        dragRegistry_ = std::move(registry);
    }
    std::vector<ReceivedFile> receivedFiles() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<FailedTransfer> failedTransfers() {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    std::vector<std::pair<PeerOperationKey, BulkSendTerminal>> sendTerminals() {
        std::lock_guard lock(mutex_);
        return terminals_;
    }
    int sendProgressReports() {
        std::lock_guard lock(mutex_);
        return sendProgressReports_;
    }
    // The peers whose drive channel came up, and went, in order.
    std::vector<std::string> driveChannelsReady() {
        std::lock_guard lock(mutex_);
        return driveReady_;
    }
    std::vector<std::string> driveChannelsLost() {
        std::lock_guard lock(mutex_);
        return driveLost_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<DragBulkReceiveRegistry> dragRegistry_;
    std::filesystem::path receiveRoot_;
    std::optional<std::filesystem::path> pullRoot_;
    std::vector<ReceivedFile> received_;
    std::vector<FailedTransfer> failed_;
    std::vector<std::pair<PeerOperationKey, BulkSendTerminal>> terminals_;
    int sendProgressReports_ = 0;
    std::vector<std::string> driveReady_;
    std::vector<std::string> driveLost_;
};

// Every role recorded: the owner the harness gives each Mac.
class RecordingOwner final : public PeerSessionOwner,
                             public LifeCycleRecorder,
                             public ControlOwnershipRecorder,
                             public PairingRecorder,
                             public PowerPresenceRecorder,
                             public MotionRecorder,
                             public ArrangementRecorder,
                             public MeshRecorder,
                             public ClipboardRecorder,
                             public DragRecorder,
                             public BulkRecorder {
public:
    explicit RecordingOwner(SessionConfig config)
        : LifeCycleRecorder(config), MeshRecorder(config.pinStore) {}
};

}  // namespace ferrovel::sessiontest
