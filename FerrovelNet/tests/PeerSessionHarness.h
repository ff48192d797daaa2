#pragma once
// Two Macs on loopback for the peer session tests: each has its own identity, pins the other, owns a
// recording session owner and a listener that reads each connection's purpose header and adopts it
// into the peer's session, as the manager does. Every queue comes from one ManualDispatchQueueFactory
// that the test pumps; the network's I/O thread only posts onto those queues.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/Mesh/MeshScreenRegistry.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/tests/SecurityHandshakeLoopback.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Network/Network.h"

namespace ferrovel::sessiontest {

// Records what sessions tell their manager. Publishes a status only for a current session.
class RecordingOwner final : public PeerSessionOwner {
public:
    explicit RecordingOwner(SessionConfig config) : config_(std::move(config)) {}

    std::recursive_mutex& lifeCycleLock() override { return lifeCycle_; }
    bool registryHolds(const PeerSession& session) override {
        std::lock_guard lock(mutex_);
        for (auto& s : registry_)
            if (s.get() == &session)
                return true;
        return false;
    }
    SessionConfig sessionConfig() override {
        std::lock_guard lock(mutex_);
        return config_;
    }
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
    uint64_t advertisedCapabilities() override { return capabilities.load(); }

    std::atomic<uint64_t> capabilities{0};

    // ---- dispatch, control ownership, loss and teardown ----
    void noteControlFrameReceived(const std::string& peer) override { record("controlFrame " + peer); }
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
    MeshSettingsSyncEngine::Effect meshSettingsReceived(const MeshSettingsDocument&,
                                                        const std::string& peer) override {
        record("meshSettings " + peer);
        return MeshSettingsSyncEngine::Effect::none();
    }
    void sendMeshSettingsDocument(const MeshSettingsSyncEngine::Effect& effect) override {
        record(effect.isNone() ? "sendMeshSettings none" : "sendMeshSettings broadcast");
    }
    void storePeerScreenIdentities(const std::string& peer,
                                   const std::vector<WireScreenIdentity>& identities) override {
        record("screenIdentities " + peer + " " + std::to_string(identities.size()));
    }
    void refreshMeshConfiguration() override {
        record("refreshMeshConfiguration");
        note("refreshMeshConfiguration");
        std::lock_guard lock(mutex_);
        ++meshRefreshes_;
    }
    void receiveMeshRoster(const std::vector<WireMeshPeer>& peers, const std::string& from) override {
        record("meshRoster " + from + " " + std::to_string(peers.size()));
    }
    void clipboardOffer(const std::string& peer, uint64_t offerID,
                        const std::vector<WireClipboardFileMeta>&) override {
        record("clipboardOffer " + peer + " " + std::to_string(offerID));
    }
    std::recursive_mutex& controlRoleLock() override { return controlRole_; }
    std::vector<std::shared_ptr<PeerSession>> registeredSessions() override { return sessions(); }
    bool localClaimRejection() override {
        return suspendLatch.load() && (lastSuspend.load() != 1 || !screenIsLocked.load());
    }
    bool screenLocked() override { return screenIsLocked.load(); }
    uint8_t lastSuspendReason() override { return lastSuspend.load(); }
    bool localDisplayAsleep() override { return displayAsleep.load(); }
    void clearControlSuspendLatch() override { suspendLatch = false; }
    bool screenLockSuspendApplies() override { return lastSuspend.load() == 1 && screenIsLocked.load(); }
    void noteLastControlling(const std::string& peer) override { record("lastControlling " + peer); }
    bool isSuperseded(const PeerSession& session, const std::string& peer) override {
        if (superseded.load())
            return true;
        for (auto& s : sessions())
            if (s->peerMachineID() == peer && s.get() != &session)
                return true;
        return false;
    }
    std::optional<int64_t> localSleepAnnouncementAgeSeconds() override {
        std::lock_guard lock(mutex_);
        return sleepAnnouncementAge;
    }
    bool peerHasRecentlyDialedUs(const std::string&) override { return peerDialedRecently.load(); }
    bool foldDialAnswer(const std::string&) override { return peerSilent.load(); }
    bool autoDialSuppressedByOneWayPin(const std::string&) override { return peerSilent.load(); }
    void clearStatus(const std::string& peer, const std::shared_ptr<PeerSession>&) override {
        record("clearStatus " + peer);
    }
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
    void failDragBulkReceives(const std::string& peer) override { record("failDragBulkReceives " + peer); }
    void meshSessionEnded(const std::string& peer) override { record("meshSessionEnded " + peer); }

    // Steering: the manager state sessions read.
    std::atomic<bool> suspendLatch{false};
    std::atomic<uint8_t> lastSuspend{0};
    std::atomic<bool> screenIsLocked{false};
    std::atomic<bool> displayAsleep{false};
    std::atomic<bool> peerDialedRecently{false};
    std::atomic<bool> peerSilent{false};
    void setSleepAnnouncementAge(std::optional<int64_t> age) {
        std::lock_guard lock(mutex_);
        sleepAnnouncementAge = age;
    }
    void setJitter(double jitter) {
        std::lock_guard lock(mutex_);
        config_.jitter = [jitter] { return jitter; };
    }
    void setSink(std::shared_ptr<RemoteEffectSink> sink) {
        std::lock_guard lock(mutex_);
        config_.sink = std::move(sink);
    }
    void unregister(const std::shared_ptr<PeerSession>& session) {
        std::lock_guard lock(mutex_);
        std::erase(registry_, session);
    }
    // What the sessions told the manager, in order, as short lines ("clearStatus machine-b").
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int countEvent(const std::string& line) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), line));
    }
    std::vector<std::pair<PeerStatus, std::string>> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<std::string> retired() {
        std::lock_guard lock(mutex_);
        return retired_;
    }
    std::optional<LinkReadiness> readiness(const std::string& peer) {
        std::lock_guard lock(mutex_);
        auto found = readiness_.find(peer);
        return found == readiness_.end() ? std::nullopt : std::optional(found->second);
    }
    void clearRecords() {
        std::lock_guard lock(mutex_);
        events_.clear();
        statuses_.clear();
        retired_.clear();
    }
    // ---- end dispatch, control ownership, loss and teardown ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence ----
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
    std::optional<MeshSettingsDocument> meshSettingsSnapshot() override {
        std::lock_guard lock(mutex_);
        return meshSettings;
    }
    std::shared_ptr<MeshActivityCoordinator> meshCoordinator() override { return coordinator.lock(); }
    std::set<std::string> pinnedMachineIDs() override {
        std::set<std::string> ids;
        for (auto& pin : config_.pinStore->load())
            ids.insert(pin.machineID);
        return ids;
    }
    std::vector<WireMeshPeer> currentMeshRoster() override {
        std::vector<WireMeshPeer> roster;
        for (auto& pin : config_.pinStore->load())
            roster.push_back({pin.machineID, pin.fingerprint.bytes});
        return roster;
    }
    void broadcastMeshRoster() override { note("broadcastMeshRoster"); }
    bool removePeerScreenEntries(const std::string& peerMachineID) override {
        std::lock_guard lock(mutex_);
        bool identities = screens.peerIdentities.erase(peerMachineID) > 0;
        bool displays = screens.peerDisplays.erase(peerMachineID) > 0;
        return identities || displays;
    }
    void forgetLayoutMemory(const std::string& machineID) override {
        note("forgetLayoutMemory " + machineID);
    }
    std::optional<Bytes> loginWindowKeyAnnouncement(const std::string&) override {
        std::lock_guard lock(mutex_);
        return loginWindowKey;
    }
    PeerCallback onPeerUnpaired() override {
        std::lock_guard lock(mutex_);
        return peerUnpaired;
    }
    PeerCallback onPeerAnnouncedQuit() override {
        std::lock_guard lock(mutex_);
        return peerAnnouncedQuit;
    }
    PeerCallback onPairingRefusedByPeer() override {
        std::lock_guard lock(mutex_);
        return pairingRefusedByPeer;
    }
    NotchDropPayloadCallback onNotchDropPayload() override {
        std::lock_guard lock(mutex_);
        return notchDropPayload;
    }
    NotchDropReceiptCallback onNotchDropReceipt() override {
        std::lock_guard lock(mutex_);
        return notchDropReceipt;
    }
    bool isDriving(const std::string&) override { return driving.load(); }
    bool shouldHonorLockRequest(const std::string& from, bool peerAdvertised, bool controlling) override {
        note("lock? " + from + " " + std::to_string(peerAdvertised) + std::to_string(controlling));
        return honorLock.load();
    }
    bool shouldHonorSleepRequest(const std::string& from, bool peerAdvertised, bool controlling) override {
        note("sleep? " + from + " " + std::to_string(peerAdvertised) + std::to_string(controlling));
        return honorSleep.load();
    }
    std::shared_ptr<UnpairTombstoneBook> unpairTombstones() override { return tombstones; }
    void adoptPinVerifiedSession(const std::shared_ptr<PeerSession>&, const std::string& from,
                                 const std::string& as) override {
        note("adoptPinVerifiedSession " + from + " -> " + as);
    }

    // Steering, set by the test before the session acts.
    std::atomic<bool> wakeFeature{false};
    std::atomic<bool> driving{false};
    std::atomic<bool> honorLock{false};
    std::atomic<bool> honorSleep{false};
    std::vector<WireWakeEndpoint> localWake;
    std::shared_ptr<WakeEndpointStore> wakeStore;
    std::optional<MeshSettingsDocument> meshSettings;
    std::weak_ptr<MeshActivityCoordinator> coordinator;
    MeshScreenRegistry screens;
    std::optional<Bytes> loginWindowKey;
    std::shared_ptr<UnpairTombstoneBook> tombstones;
    PeerCallback peerUnpaired;
    PeerCallback peerAnnouncedQuit;
    PeerCallback pairingRefusedByPeer;
    NotchDropPayloadCallback notchDropPayload;
    NotchDropReceiptCallback notchDropReceipt;

    // What the sessions asked of this owner, in order, as short texts.
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(what));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::pair<std::string, std::vector<WireWakeEndpoint>>> storedWakeEndpoints() {
        std::lock_guard lock(mutex_);
        return storedWakeEndpoints_;
    }
    std::vector<PeerStatus> statusesOf(const std::string& machineID) {
        std::lock_guard lock(mutex_);
        std::vector<PeerStatus> out;
        for (auto& [status, id] : statuses_)
            if (id == machineID)
                out.push_back(status);
        return out;
    }
    // ---- end pairing, capabilities, login-window key, unpair, power and presence ----

    // ---- motion path, input and the tick ----
    bool inputSharingPaused() override { return sharingPaused.load(); }
    NetworkLinkContext localNetworkContext() override {
        std::lock_guard lock(mutex_);
        return networkContext;
    }
    std::atomic<bool> superseded{false};
    std::atomic<bool> sharingPaused{false};
    void setNetworkContext(NetworkLinkContext context) {
        std::lock_guard lock(mutex_);
        networkContext = std::move(context);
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
    // ---- end motion path, input and the tick ----

    // ---- arrangement ----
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
    PeerSessionCore::FirstRunSeat firstRunOffset(const std::string& peerMachineID,
                                                 const std::vector<Display>& displays) override {
        MeshScreenRegistry copy;
        {
            std::lock_guard lock(mutex_);
            copy = registry;
        }
        std::lock_guard seatsLock(seatsMutex_);
        return firstRunSeat(peerMachineID, displays, copy, firstRunSeats);
    }
    std::shared_ptr<MeshArrangementCoordinator> meshArrangementCoordinator() override { return arrangementCoordinator; }
    std::unordered_map<ScreenID, uint32_t> meshDisplayRefsByScreenID() override { return {}; }
    void arrangementApplied(const std::string& peerMachineID, const LayoutPlacement& placement) override {
        std::lock_guard lock(mutex_);
        applied_.emplace_back(peerMachineID, placement);
    }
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
    // Set before sessions use them.
    MeshScreenRegistry registry;
    std::map<std::string, Point> firstRunSeats;
    std::shared_ptr<MeshArrangementCoordinator> arrangementCoordinator;
    // ---- end arrangement ----

    // ---- clipboard and drag ----
    void clipboardUpdate(const std::string& peer, const std::string& uti, const Bytes& data,
                         bool concealed) override {
        record(peer, control::ClipboardUpdate{uti, data, concealed});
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
    // What reached the manager's clipboard and drag callbacks, as the messages they came from.
    std::vector<std::pair<std::string, ControlMessage>> delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    size_t routedGestureCount() {
        std::lock_guard lock(mutex_);
        return routedGestures_.size();
    }
    std::optional<ClipboardDirection> direction;
    // ---- end clipboard and drag ----

    // ---- bulk and drive channels ----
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

    // Steering: the configuration later sessions get, the receive folders, the drag registry.
    void editConfig(const std::function<void(SessionConfig&)>& edit) {
        std::lock_guard lock(mutex_);
        edit(config_);
    }
    void setBulkRoots(std::filesystem::path root, std::optional<std::filesystem::path> pullRoot) {
        std::lock_guard lock(mutex_);
        receiveRoot_ = std::move(root);
        pullRoot_ = std::move(pullRoot);
    }
    void setDragBulkRegistry(std::shared_ptr<DragBulkReceiveRegistry> registry) {
        std::lock_guard lock(mutex_);
        dragRegistry_ = std::move(registry);
    }
    std::atomic<bool> acceptBulk{true};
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
    std::vector<uint64_t> canceledBatches() {
        std::lock_guard lock(mutex_);
        return canceledBatches_;
    }
    int sendProgressReports() {
        std::lock_guard lock(mutex_);
        return sendProgressReports_;
    }
    // ---- end bulk and drive channels ----

    void registerSession(const std::shared_ptr<PeerSession>& session) {
        session->withLock([](PeerSession::Core& core) { core.wasRegisteredWithManager = true; });
        std::lock_guard lock(mutex_);
        registry_.push_back(session);
    }
    std::shared_ptr<PeerSession> session(const std::string& machineID) {
        std::lock_guard lock(mutex_);
        for (auto& s : registry_)
            if (s->peerMachineID() == machineID)
                return s;
        return nullptr;
    }
    std::vector<std::shared_ptr<PeerSession>> sessions() {
        std::lock_guard lock(mutex_);
        return registry_;
    }
    void clearRegistry() {
        std::lock_guard lock(mutex_);
        registry_.clear();
    }
    int count(PeerStatus status) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (auto& [s, _] : statuses_)
            n += s == status;
        return n;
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
    std::recursive_mutex lifeCycle_;
    std::mutex mutex_;
    SessionConfig config_;
    std::vector<std::shared_ptr<PeerSession>> registry_;
    std::vector<std::pair<PeerStatus, std::string>> statuses_;
    std::vector<std::string> retired_;
    int channelResets_ = 0;
    int dialsStarted_ = 0;
    int controlReadies_ = 0;
    // ---- dispatch, control ownership, loss and teardown: recorded ----
    template <typename Map, typename Value>
    static bool storeIfChanged(Map& map, const std::string& key, const Value& value) {
        auto found = map.find(key);
        if (found != map.end() && found->second == value)
            return false;
        map[key] = value;
        return true;
    }
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(line));
    }
    std::recursive_mutex controlRole_;
    std::vector<std::string> events_;
    std::map<std::string, LinkReadiness> readiness_;
    std::map<std::string, PeerDisplayState> displayStates_;
    std::map<std::string, PeerInputSharingState> inputSharing_;
    std::map<std::string, NetworkLinkContext> networkContexts_;
    std::optional<int64_t> sleepAnnouncementAge;
    // ---- end dispatch, control ownership, loss and teardown: recorded ----
    // ---- pairing, capabilities, login-window key, unpair, power and presence: recorded ----
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, std::vector<WireWakeEndpoint>>> storedWakeEndpoints_;
    // ---- end pairing, capabilities, login-window key, unpair, power and presence: recorded ----
    // ---- motion path, input and the tick: recorded ----
    NetworkLinkContext networkContext;
    std::map<std::string, int> heartbeatsReceived_;
    std::map<std::string, int> networkContextsReceived_;
    // ---- end motion path, input and the tick: recorded ----
    // ---- arrangement: recorded ----
    std::mutex seatsMutex_;
    int meshRefreshes_ = 0;
    std::vector<MeshArrangementCoordinator::Effect> meshEffects_;
    std::vector<std::pair<std::string, LayoutPlacement>> applied_;
    // ---- end arrangement: recorded ----
    // ---- clipboard and drag: recorded ----
    std::vector<std::pair<std::string, ControlMessage>> delivered_;
    std::vector<uint64_t> canceledBatches_;
    std::vector<std::pair<std::string, DragGestureMessage>> routedGestures_;
    void record(const std::string& peer, ControlMessage message) {
        std::lock_guard lock(mutex_);
        delivered_.emplace_back(peer, std::move(message));
    }
    // ---- end clipboard and drag: recorded ----
    // ---- bulk and drive channels: recorded ----
    std::shared_ptr<DragBulkReceiveRegistry> dragRegistry_;
    std::filesystem::path receiveRoot_;
    std::optional<std::filesystem::path> pullRoot_;
    std::vector<ReceivedFile> received_;
    std::vector<FailedTransfer> failed_;
    std::vector<std::pair<PeerOperationKey, BulkSendTerminal>> terminals_;
    int sendProgressReports_ = 0;
    // ---- end bulk and drive channels: recorded ----
};

struct Mac {
    explicit Mac(std::string id)
        : machineID(std::move(id)), identity(testsupport::makeTestIdentity(machineID)), presented(identity) {}
    std::string machineID;
    testing::TestIdentity identity;
    // What this Mac's listener presents (its main identity unless a test swaps in another key).
    testing::TestIdentity presented;
    std::shared_ptr<InMemoryPinStore> pins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<InMemoryPinStore> loginWindowPins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<RecordingOwner> owner;
    std::shared_ptr<platform::Listener> listener;
    // Every connection the listener accepted, so teardown can wait for each to close.
    std::vector<std::shared_ptr<platform::Connection>> accepted;
    std::mutex acceptedMutex;

    uint16_t port() const { return *listener->port(); }
};

class TwoMacHarness {
public:
    // Manual queues pumped by the test, or (live) queues on their own threads against each other.
    std::shared_ptr<platform::ManualDispatchQueueFactory> manual;
    std::shared_ptr<platform::LiveDispatchQueueFactory> live;
    std::shared_ptr<platform::DispatchQueueFactory> queues;
    std::shared_ptr<platform::LiveNetwork> network =
        platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
    Mac a{"machine-a"};
    Mac b{"machine-b"};

    explicit TwoMacHarness(bool live = false) {
        if (live) {
            this->live = std::make_shared<platform::LiveDispatchQueueFactory>(2);
            queues = this->live;
        } else {
            manual = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
            queues = manual;
        }
        setUp(a);
        setUp(b);
        a.pins->add({b.machineID, b.identity.fingerprint, "Mac B"});
        b.pins->add({a.machineID, a.identity.fingerprint, "Mac A"});
    }
    ~TwoMacHarness() {
        shutDown();
        // The live queue threads are joined here, not when the last holder of the factory lets go:
        // every session and owner holds it too, and a task still running (a state report that
        // reached a session) holds its session, so that could be a pool thread after the test, even
        // after main returned. A task running now finishes first; what is still queued is dropped.
        if (live)
            live->shutDown();
        queues.reset();
        manual.reset();
        live.reset();
    }

    void listen(Mac& mac) {
        auto parameters = platform::NetworkParameters::tcp(
            SecureInboundTLSAdmission::makePairingTLSOptions(mac.presented.self.identity, *queues));
        parameters.localHost = "127.0.0.1";
        mac.listener = network->makeListener(parameters, 0);
        mac.listener->setNewConnectionHandler([this, &mac](std::shared_ptr<platform::Connection> connection) {
            accept(mac, std::move(connection));
        });
        mac.listener->start(queues->makeQueue("listener." + mac.machineID));
        pumpUntil([&] { return mac.listener->port().has_value(); });
    }

    // A pinned outbound session of `from` toward `to`'s listener, registered and started.
    std::shared_ptr<PeerSession> dial(Mac& from, Mac& to) {
        auto session = PeerSession::make(
            to.machineID,
            PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", to.port())),
            DeviceRole::host, nullptr, from.owner);
        from.owner->registerSession(session);
        session->start();
        return session;
    }

    // Pumps the queues until the predicate holds; false after the bounded wait.
    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (manual)
                manual->runUntilIdle();
            if (predicate())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static PeerSession::Core snapshot(const std::shared_ptr<PeerSession>& session) {
        return session->withLock([](PeerSession::Core& core) { return core; });
    }

    void shutDown() {
        // The sessions stop hearing their connections before any is cancelled: the accepted
        // connections are the ones adopted into sessions, and a cancel reported to a live session
        // is a channel loss it would act on while the harness is taken down around it.
        std::vector<std::shared_ptr<ControlChannel>> controls;
        std::vector<std::shared_ptr<ReliableInputChannel>> reliables;
        for (Mac* mac : {&a, &b}) {
            if (!mac->owner)
                continue;
            for (auto& session : mac->owner->sessions()) {
                auto [control, reliable, controlConn, reliableConn] =
                    session->withLock([](PeerSession::Core& core) {
                        return std::tuple{core.control, core.reliable, core.controlConn, core.reliableConn};
                    });
                for (auto& c : {controlConn, reliableConn})
                    if (c)
                        c->setStateUpdateHandler(nullptr);
                if (control)
                    controls.push_back(control);
                if (reliable)
                    reliables.push_back(reliable);
            }
        }
        for (Mac* mac : {&a, &b}) {
            if (mac->listener)
                mac->listener->cancel();
            for (auto& connection : acceptedOf(*mac))
                connection->cancel();
        }
        for (auto& control : controls)
            control->cancel();
        for (auto& reliable : reliables)
            reliable->cancel();
        // Let the network finish every cancellation before anything it made is released, so the
        // last reference never goes away on its own I/O thread.
        pumpUntil([&] { return allClosed(); });
        for (Mac* mac : {&a, &b})
            if (mac->owner)
                mac->owner->clearRegistry();
        if (manual)
            manual->runUntilIdle();
    }

    static bool closed(const std::shared_ptr<platform::Connection>& connection) {
        if (!connection)
            return true;
        auto kind = connection->state().kind;
        return kind == platform::ConnectionState::Kind::cancelled ||
               kind == platform::ConnectionState::Kind::failed;
    }

    static std::vector<std::shared_ptr<platform::Connection>> acceptedOf(Mac& mac) {
        std::lock_guard lock(mac.acceptedMutex);
        return mac.accepted;
    }

    bool allClosed() {
        for (Mac* mac : {&a, &b}) {
            for (auto& connection : acceptedOf(*mac))
                if (!closed(connection))
                    return false;
            if (!mac->owner)
                continue;
            for (auto& session : mac->owner->sessions()) {
                auto [controlConn, reliableConn] = session->withLock([](PeerSession::Core& core) {
                    return std::pair{core.controlConn, core.reliableConn};
                });
                if (!closed(controlConn) || !closed(reliableConn))
                    return false;
            }
        }
        return true;
    }

private:
    void setUp(Mac& mac) {
        const auto& machineID = mac.machineID;
        SessionConfig config;
        config.selfMachineID = machineID;
        config.selfDeviceName = "Mac " + machineID;
        config.selfPublicKey = Bytes(32, 0x42);
        config.selfFingerprint = mac.identity.fingerprint;
        config.identity = mac.identity.self.identity;
        config.pinStore = mac.pins;
        config.trustStore = TrustStore{mac.pins};
        config.loginWindowPins = mac.loginWindowPins;
        config.jitter = [] { return 0.5; };
        auto clock = queues->clock();
        config.now = [clock] { return clock->uptimeNanos(); };
        config.localAwdlHost = [] { return std::optional<std::string>{}; };
        config.network = network;
        config.queues = queues;
        mac.owner = std::make_shared<RecordingOwner>(std::move(config));
    }

    void accept(Mac& mac, std::shared_ptr<platform::Connection> connection) {
        {
            std::lock_guard lock(mac.acceptedMutex);
            mac.accepted.push_back(connection);
        }
        auto queue = queues->makeQueue("accepted." + mac.machineID);
        connection->start(queue);
        // Held weakly: `accepted` keeps it, and a strong hold here would let the pending read keep its own
        // connection (and the network runtime) alive past shutDown.
        std::weak_ptr<platform::Connection> weak = connection;
        connection->receive(
            SessionPurposeHeader::framedSize, SessionPurposeHeader::framedSize,
            [this, &mac, weak, queue](platform::NetworkBytes bytes, bool, std::error_code error) {
                auto connection = weak.lock();
                if (!connection)
                    return;
                std::optional<SessionPurposeHeader> header;
                if (!error) {
                    try {
                        Bytes buffer(bytes.begin(), bytes.end());
                        if (auto payload =
                                LengthPrefixCodec::parse(buffer, SessionPurposeHeader::payloadSize))
                            header = SessionPurposeHeader::decode(*payload);
                    } catch (const std::exception&) {
                    }
                }
                auto fingerprint = SecureInboundTLSAdmission::fingerprintProvider(connection)();
                std::optional<PinnedLeaf> leaf;
                if (fingerprint)
                    leaf = PinnedLeaf::resolve(*fingerprint, *mac.pins, mac.loginWindowPins.get());
                if (!header || !leaf) {
                    connection->cancel();
                    return;
                }
                std::lock_guard lifeCycle(mac.owner->lifeCycleLock());
                auto session = mac.owner->session(leaf->machineID);
                if (!session) {
                    session = PeerSession::makeInboundSession(leaf->machineID, *fingerprint, mac.owner);
                    mac.owner->registerSession(session);
                }
                session->attachAdopted(connection, header->purpose, header->sessionID, queue, leaf->role);
            });
    }
};

}  // namespace ferrovel::sessiontest
