/*
 * Lets sessions run in a test without a real manager. Calls enter through the overridden role
 * methods and are kept in a recorder's own lists or in the shared journal; the test reads them
 * back through accessors that return by value. Each recorder derives virtually from its role and
 * from OwnerJournal, so an owner that composes several recorders still has a single journal.
 * Answers to the sessions come from steering fields: the atomic ones may change while sessions
 * run, whereas the plain ones have to be in place before a session can read them.
 */
#pragma once
// Test stand-ins for the manager, one recorder per role a session calls: each records what the sessions
// told it and answers from steering fields the test sets. The harness composes all of them into one
// owner; a test that fakes one role differently derives from that role's recorder and composes its own.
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
    // Virtual, so destroying a composed owner through a pointer to this base also destroys the
    // recorders derived from it.
    virtual ~OwnerJournal() = default;

    // What the sessions told the manager, in order, as short lines ("clearStatus machine-b").
    std::vector<std::string> events();
    int countEvent(const std::string& line);
    // What the sessions asked of this owner, in order, as short texts.
    void note(std::string what);
    // Like the other readers, this is not const: journalMutex_ is not mutable, so a const method
    // could not lock it.
    std::vector<std::string> calls();
    // What reached the manager's clipboard and drag callbacks, as the messages they came from.
    std::vector<std::pair<std::string, ControlMessage>> delivered();

protected:
    // Protected, so only derived recorders add event lines, whereas note() is public and open to
    // the test itself.
    void record(std::string line);
    // Told apart from the overload above by its argument count: a peer together with the whole
    // control message.
    void record(const std::string& peer, ControlMessage message);
    // Protected as well, so a test can empty the event list only through a method that a derived
    // recorder offers.
    void clearEvents();
    // Returns true when the map was changed, by a new key or a different value. On an empty map,
    // storing 3 under "a" gives true, storing 3 again gives false, and storing 4 gives true. It is
    // static and takes no lock, so the caller must hold whatever guards the map. The value needs
    // operator==, and the mapped type must be default constructible because of map[key].
    template <typename Map, typename Value>
    static bool storeIfChanged(Map& map, const std::string& key, const Value& value) {
        // Uses find because map[key] would insert a default entry, and a first value equal to that
        // default would then count as unchanged.
        auto found = map.find(key);
        // The end check has to come first, since an end iterator must not be dereferenced. A
        // missing key falls through to the store, even when the new value is a zero or empty one.
        if (found != map.end() && found->second == value)
            return false;
        // Inserts a missing key and overwrites an existing one, so both kinds of change share one
        // path.
        map[key] = value;
        return true;
    }

private:
    // Separate from each recorder's own mutex_, since the journal is one object shared by all of
    // them. A std::mutex is not recursive: a method that holds it must not call another journal
    // method that locks it.
    std::mutex journalMutex_;
    std::vector<std::string> events_;
    std::vector<std::string> calls_;
    // Events, calls and deliveries are three separate lists. Each keeps its own order, but no
    // shared sequence number links an entry in one to a position in another.
    std::vector<std::pair<std::string, ControlMessage>> delivered_;
};

// The sessions the test registered, read by the life-cycle and control-ownership recorders.
class RecordedRegistry {
public:
    virtual ~RecordedRegistry() = default;

    // The list holds shared pointers, so a session stays alive as long as it is registered, even
    // after the test drops its own pointer.
    void registerSession(const std::shared_ptr<PeerSession>& session);
    void unregister(const std::shared_ptr<PeerSession>& session);
    // The return type can report an unknown machine ID only as an empty pointer, so check the
    // result before using it.
    std::shared_ptr<PeerSession> session(const std::string& machineID);
    // Returns a copy of the list. The caller can walk it without a lock and its sessions stay
    // alive meanwhile, but sessions registered or removed after the call do not show in it.
    std::vector<std::shared_ptr<PeerSession>> sessions();
    void clearRegistry();

private:
    std::mutex registryMutex_;
    std::vector<std::shared_ptr<PeerSession>> registry_;
};

// Shares its RecordedRegistry base with ControlOwnershipRecorder. Because both derive from it
// virtually, a session registered once is seen by both roles in a composed owner. With plain
// inheritance there would be two registries, and a call to registerSession() on the owner would be
// ambiguous.
class LifeCycleRecorder : public virtual SessionLifeCycleRole,
                          public virtual OwnerJournal,
                          public virtual RecordedRegistry {
public:
    explicit LifeCycleRecorder(SessionConfig config);

    // Hands out a reference, so the owner must outlive every session that may still take this
    // lock.
    CallbackDeferringLock& lifeCycleLock() override;
    bool registryHolds(const PeerSession& session) override;
    std::vector<std::shared_ptr<PeerSession>> registeredSessions() override;
    // Returns a copy, so a later editConfig() does not alter a configuration already handed out,
    // apart from objects that both copies point to.
    SessionConfig sessionConfig() override;
    // Publishes a status only for a current session.
    void sessionDidChangeStatus(PeerStatus status, const std::string& peerMachineID,
                                const std::shared_ptr<PeerSession>& session) override;
    // The backing list retired_ holds only strings, so retired() cannot show which of two sessions
    // with the same peer was meant.
    void retireSession(const std::shared_ptr<PeerSession>&, const std::string& peerMachineID) override;
    void peerChannelReset(const std::string&) override;
    void noteDialStarted(const std::string&) override;
    void noteControlReady(const std::string&) override;
    void noteControlFrameReceived(const std::string& peer) override;
    bool isSuperseded(const PeerSession& session, const std::string& peer) override;
    std::optional<double> localSleepAnnouncementAgeSeconds() override;
    bool peerHasRecentlyDialedUs(const std::string&) override;
    bool foldDialAnswer(const std::string&) override;
    bool autoDialSuppressedByOneWayPin(const std::string&) override;
    void clearStatus(const std::string& peer, const std::shared_ptr<PeerSession>&) override;
    void peerUnreachable(const std::string& peer) override;

    // Steering: the manager state sessions read.
    std::atomic<bool> superseded{false};
    // One flag for the whole recorder, not one per peer. A test that needs different answers for
    // two peers has to override the method that gives the answer.
    std::atomic<bool> peerDialedRecently{false};
    std::atomic<bool> peerSilent{false};
    // An optional double is not atomic, hence a setter in place of a public field. An empty value
    // differs from 0.0, which is an age.
    void setSleepAnnouncementAge(std::optional<double> age);
    // The configuration later sessions get.
    void editConfig(const std::function<void(SessionConfig&)>& edit);
    void setJitter(double jitter);
    void setSink(std::shared_ptr<RemoteEffectSink> sink);
    // A std::function must not be replaced while another thread copies or calls it, so this is set
    // through a method and not through an open field like the flags.
    void setUnreachableHandler(std::function<void(const std::string&)> handler);

    std::vector<std::pair<PeerStatus, std::string>> statuses();
    std::vector<PeerStatus> statusesOf(const std::string& machineID);
    int count(PeerStatus status);
    std::vector<std::string> retired();
    void clearRecords();
    // This and the next two are totals over all peers: the counters behind them are plain ints
    // with no peer key.
    int channelResets();
    int dialsStarted();
    int controlReadies();

private:
    // The two locks differ in reach: this one is lent to sessions through lifeCycleLock(), whereas
    // mutex_ is private to this recorder. Keep the records off the lent lock, since sessions
    // decide how long they hold it.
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

// Has no record list of its own, so what it writes down goes to the journal. Its steering fields
// are all atomic, so a test can change an answer while sessions are running.
class ControlOwnershipRecorder : public virtual ControlOwnershipRole,
                                 public virtual OwnerJournal,
                                 public virtual RecordedRegistry {
public:
    // The lock is recursive, so a thread that already holds it can take it again in a nested call.
    // Each lock needs its own unlock before another thread gets in.
    std::recursive_mutex& controlRoleLock() override;
    bool localClaimRejection() override;
    bool screenLocked() override;
    uint8_t lastSuspendReason() override;
    bool localDisplayAsleep() override;
    void clearControlSuspendLatch() override;
    bool screenLockSuspendApplies() override;
    void noteLastControlling(const std::string& peer) override;
    bool isControllerHeldElsewhere(const std::string& machineID, const PeerSession& except) override;
    bool isDriving(const std::string&) override;

    // Steering.
    std::atomic<bool> suspendLatch{false};
    // Atomic by itself, not together with suspendLatch. When a test sets both, a session can read
    // them between the two writes, so set the value that must be seen first before the other.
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

    uint64_t advertisedCapabilities() override;
    std::optional<Bytes> loginWindowKeyAnnouncement(const std::string&) override;
    std::shared_ptr<UnpairTombstoneBook> unpairTombstones() override;
    void adoptPinVerifiedSession(const std::shared_ptr<PeerSession>&, const std::string& from,
                                 const std::string& as) override;
    void displaySAS(const std::string& machineID, uint32_t code, const std::string& deviceName,
                    const std::string&) override;
    // Returns the callback for the session to invoke. Asking for it is not yet a notification.
    PeerCallback onPeerUnpaired() override;
    PeerCallback onPairingRefusedByPeer() override;
    // Only the reason fits in failures_, so pairingFailures() does not tell which key or device
    // name a failure belonged to.
    void pairingFailed(const std::string& key, const std::string& deviceName, PairingFailure why) override;
    // The pairing failures reported, in order.
    std::vector<PairingFailure> pairingFailures();

    // Steering, set by the test before the session acts.
    std::atomic<uint64_t> capabilities{0};
    // Neither atomic nor private, and the same goes for the three fields below it: writing one
    // while a session thread reads it is a data race.
    std::optional<Bytes> loginWindowKey;
    std::shared_ptr<UnpairTombstoneBook> tombstones;
    PeerCallback peerUnpaired;
    PeerCallback pairingRefusedByPeer;
    // Kept private beside mutex_ and set through a method, unlike the public callbacks above.
    void setSASHandler(SASHandler handler);

private:
    std::mutex mutex_;
    SASHandler onSAS_;
    std::vector<PairingFailure> failures_;
};

class PowerPresenceRecorder : public virtual PowerPresenceRole, public virtual OwnerJournal {
public:
    bool wakeFeatureEnabled() override;
    std::vector<WireWakeEndpoint> localWakeEndpoints() override;
    std::shared_ptr<WakeEndpointStore> wakeEndpointStore() override;
    void storePeerWakeEndpoints(const std::vector<WireWakeEndpoint>& endpoints,
                                const std::string& peerMachineID) override;
    bool shouldHonorLockRequest(const std::string& from, bool peerAdvertised, bool controlling) override;
    bool shouldHonorSleepRequest(const std::string& from, bool peerAdvertised, bool controlling) override;
    PeerCallback onPeerAnnouncedQuit() override;
    std::shared_ptr<MeshActivityCoordinator> meshCoordinator() override;
    void meshSessionEnded(const std::string& peer) override;

    // Steering.
    std::atomic<bool> wakeFeature{false};
    // This flag, wakeFeature and honorSleep start out false, so a test has to opt in.
    // BulkRecorder::acceptBulk is the opposite and starts out true.
    std::atomic<bool> honorLock{false};
    std::atomic<bool> honorSleep{false};
    std::vector<WireWakeEndpoint> localWake;
    std::shared_ptr<WakeEndpointStore> wakeStore;
    // Weak, so the recorder does not keep the coordinator alive. The test must hold its own shared
    // pointer; once the last one is gone, lock() yields an empty pointer.
    std::weak_ptr<MeshActivityCoordinator> coordinator;
    PeerCallback peerAnnouncedQuit;

    std::vector<std::pair<std::string, std::vector<WireWakeEndpoint>>> storedWakeEndpoints();

private:
    std::mutex mutex_;
    // A list of pairs and not a map, so one peer can have several entries, in the order they were
    // added.
    std::vector<std::pair<std::string, std::vector<WireWakeEndpoint>>> storedWakeEndpoints_;
};

// Keeps the latest values in maps with one entry per peer, and beside them counters for how often
// two kinds of message arrived.
class MotionRecorder : public virtual MotionRole, public virtual OwnerJournal {
public:
    bool inputSharingPaused() override;
    NetworkLinkContext localNetworkContext() override;
    void setPeerReadiness(LinkReadiness readiness, const std::string& peer) override;
    bool storePeerDisplayState(PeerDisplayState state, const std::string& peer) override;
    void peerDisplayStateChanged(const std::string& peer, PeerDisplayState state) override;
    bool storePeerInputSharing(PeerInputSharingState state, const std::string& peer) override;
    void peerInputSharingChanged(const std::string& peer) override;
    bool storePeerNetworkContext(const NetworkLinkContext& context, const std::string& peer) override;
    void peerNetworkContextChanged(const std::string& peer, const NetworkLinkContext&) override;

    // Steering.
    std::atomic<bool> sharingPaused{false};
    void setNetworkContext(NetworkLinkContext context);
    // An empty result stands apart from every real LinkReadiness value, so a test can tell
    // "nothing stored" from a stored state.
    std::optional<LinkReadiness> readiness(const std::string& peer);
    // Heartbeats and network-context messages that arrived from a peer, changed or not.
    int heartbeatsFrom(const std::string& peer);
    int networkContextsFrom(const std::string& peer);

private:
    std::mutex mutex_;
    NetworkLinkContext networkContext_;
    std::map<std::string, LinkReadiness> readiness_;
    std::map<std::string, PeerDisplayState> displayStates_;
    std::map<std::string, PeerInputSharingState> inputSharing_;
    std::map<std::string, NetworkLinkContext> networkContexts_;
    std::map<std::string, int> heartbeatsReceived_;
    // Needed beside networkContexts_, where a repeat leaves no trace. Three equal contexts from
    // one peer leave a single map entry there, while networkContextsFrom() returns 3.
    std::map<std::string, int> networkContextsReceived_;
};

class ArrangementRecorder : public virtual ArrangementRole, public virtual OwnerJournal {
public:
    std::vector<Display> localDisplays() override;
    std::vector<WireScreenIdentity> localScreenIdentities() override;
    void recordPeerDisplays(const std::string& peerMachineID,
                            const std::vector<WireDisplay>& displays) override;
    void storePeerScreenIdentities(const std::string& peer,
                                   const std::vector<WireScreenIdentity>& identities) override;
    bool removePeerScreenEntries(const std::string& peerMachineID) override;
    void forgetLayoutMemory(const std::string& machineID) override;
    FirstRunSeat firstRunOffset(const std::string& peerMachineID,
                                const std::vector<Display>& displays) override;
    void arrangementApplied(const std::string& peerMachineID, const LayoutPlacement& placement) override;
    std::shared_ptr<MeshArrangementCoordinator> meshArrangementCoordinator() override;
    std::unordered_map<ScreenID, uint32_t> meshDisplayRefsByScreenID() override;
    // Returns the effect as a value, and performMeshEffect() takes one: working out an effect and
    // carrying it out are separate calls.
    MeshArrangementCoordinator::Effect receiveMeshDocument(const MeshArrangement& document,
                                                           const std::string& from) override;
    void performMeshEffect(const MeshArrangementCoordinator::Effect& effect) override;
    void repairOwnMeshSeats() override;
    void refreshMeshConfiguration() override;

    // Set before sessions use them.
    MeshScreenRegistry registry;
    MeshScreenRegistry screens;
    std::map<std::string, Point> firstRunSeats;
    // A shared pointer, so this recorder does keep its coordinator alive, unlike the weak one in
    // PowerPresenceRecorder.
    std::shared_ptr<MeshArrangementCoordinator> arrangementCoordinator;

    std::vector<std::pair<std::string, LayoutPlacement>> appliedPlacements();
    std::vector<MeshArrangementCoordinator::Effect> meshEffects();
    int meshRefreshes();

private:
    std::mutex mutex_;
    // A second lock beside mutex_. Code that holds both must take them in the same order
    // everywhere, or two threads can deadlock.
    std::mutex seatsMutex_;
    int meshRefreshes_ = 0;
    std::vector<MeshArrangementCoordinator::Effect> meshEffects_;
    std::vector<std::pair<std::string, LayoutPlacement>> applied_;
};

class MeshRecorder : public virtual MeshRole, public virtual OwnerJournal {
public:
    // Shares ownership of the store and does not copy it, so pins that the test changes through
    // its own pointer are visible here too.
    explicit MeshRecorder(std::shared_ptr<PinStore> pins);

    std::optional<MeshSettingsDocument> meshSettingsSnapshot() override;
    MeshSettingsSyncEngine::Effect meshSettingsReceived(const MeshSettingsDocument&,
                                                        const std::string& peer) override;
    // Takes the same Effect type that meshSettingsReceived() returns, not a bare document.
    void sendMeshSettingsDocument(const MeshSettingsSyncEngine::Effect& effect) override;
    std::set<std::string> pinnedMachineIDs() override;
    std::vector<WireMeshPeer> currentMeshRoster(const std::set<std::string>& members) override;
    void broadcastMeshRoster() override;
    void receiveMeshRoster(const std::vector<WireMeshPeer>& peers, const std::string& from) override;
    void noteSessionCompleted(const std::string& peer) override;

    // Steering.
    std::optional<MeshSettingsDocument> meshSettings;

private:
    std::mutex mutex_;
    std::shared_ptr<PinStore> pins_;
};

// The overrides receive unpacked fields, whereas the journal's delivered() list holds whole
// ControlMessage values, so a content call has to be packed into a message again. The only list
// kept here is the one of canceled batches.
class ClipboardRecorder : public virtual ClipboardRole, public virtual OwnerJournal {
public:
    void clipboardUpdate(const std::string& peer, const std::string& uti, const Bytes& data,
                         bool concealed) override;
    void clipboardOffer(const std::string& peer, uint64_t offerID,
                        const std::vector<WireClipboardFileMeta>&) override;
    void clipboardRequest(const std::string& peer, uint64_t offerID, uint32_t fileIndex,
                          uint64_t offset) override;
    void clipboardBundle(const std::string& peer, uint64_t sequence,
                         const std::vector<WireClipboardTextRep>& representations) override;
    // The sequence comes before the bundle ID and both are uint64_t, so swapped arguments compile
    // without an error. The V2 offer has the same order.
    void clipboardBundleOffer(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                              const std::vector<WireClipboardBundleMeta>& metas) override;
    void clipboardBundleV2(const std::string& peer, uint64_t sequence,
                           const std::vector<WireClipboardTextRepV2>& representations) override;
    void clipboardBundleOfferV2(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                                const std::vector<WireClipboardBundleMetaV2>& metas) override;
    // An empty answer is a state of its own, apart from every ClipboardDirection value, and it is
    // the one given by a field the test left untouched.
    std::optional<ClipboardDirection> clipboardDirection() override;
    void bulkCanceled(const std::string&, uint64_t batchID) override;

    // Steering.
    std::optional<ClipboardDirection> direction;
    std::vector<uint64_t> canceledBatches();

private:
    std::mutex mutex_;
    std::vector<uint64_t> canceledBatches_;
};

class DragRecorder : public virtual DragRole, public virtual OwnerJournal {
public:
    // Routed gestures have their own list, apart from what dragGesture() reports, so the two paths
    // can be checked separately.
    void routeGestureLinkUpdates(const DragGestureMessage& message, const std::string&,
                                 const std::string& peer, const PeerSession&) override;
    void dragHandoff(const std::string& peer, const DragHandoffRecord& record) override;
    void dragGesture(const std::string& peer, const DragGestureMessage& message) override;
    void dragPeerLost(const std::string& peer) override;
    std::vector<std::string> lostPeers;  // guarded by mutex_
    NotchDropPayloadCallback onNotchDropPayload() override;
    NotchDropReceiptCallback onNotchDropReceipt() override;

    // Steering.
    NotchDropPayloadCallback notchDropPayload;
    NotchDropReceiptCallback notchDropReceipt;
    // Gives only the number; the peers and messages stored in routedGestures_ are private.
    size_t routedGestureCount();

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, DragGestureMessage>> routedGestures_;
};

class BulkRecorder : public virtual BulkRole, public virtual OwnerJournal {
public:
    // An aggregate, so brace initialisation follows the order of the members. pullOfferID and
    // batchID are both uint64_t, and swapping them would compile.
    struct ReceivedFile {
        std::string peerID;
        std::filesystem::path url;
        BulkOrigin origin = BulkOrigin::clipboard;
        uint64_t pullOfferID = 0;
        uint32_t pullFileIndex = 0;
        uint64_t batchID = 0;
    };
    // Has no peer ID, so a test with several peers must tell failures apart by the other fields.
    struct FailedTransfer {
        uint64_t transferID = 0;
        std::string reason;
        BulkOrigin origin = BulkOrigin::clipboard;
        uint64_t pullOfferID = 0;
        uint32_t pullFileIndex = 0;
    };

    std::shared_ptr<DragBulkReceiveRegistry> dragBulkRegistry() override;
    void failDragBulkReceives(const std::string& peer) override;
    std::filesystem::path bulkReceiveRoot() override;
    // Optional, unlike bulkReceiveRoot(), so "no pull folder" can be said outright and need not be
    // read from an empty path.
    std::optional<std::filesystem::path> clipboardPullRoot() override;
    bool shouldAcceptBulk(BulkOrigin, uint64_t, bool) override;
    // The unnamed string and the last two numbers have no place in ReceivedFile. A test that needs
    // them must override this method or extend the struct.
    void bulkReceived(const std::string& peerID, const std::filesystem::path& url, const std::string&,
                      BulkOrigin origin, uint64_t pullOfferID, uint32_t pullFileIndex, uint64_t batchID,
                      uint32_t, uint32_t) override;
    void bulkReceiveProgress(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint32_t) override;
    void bulkFailed(const std::string&, uint64_t transferID, const std::string& reason, uint64_t,
                    BulkOrigin origin, uint64_t, uint32_t) override;
    void bulkSendProgress(const std::string&, uint64_t, uint64_t, uint64_t, uint64_t) override;
    void bulkSendTerminal(const PeerOperationKey& key, const BulkSendTerminal& terminal) override;
    void driveChannelReady(const std::string& peer) override;
    void driveChannelLost(const std::string& peer) override;

    // Steering: the receive folders and the drag registry.
    std::atomic<bool> acceptBulk{true};
    // Takes both folders at once. There is no setter for one alone, so a test that changes only
    // the receive root has to pass the pull root again.
    void setBulkRoots(std::filesystem::path root, std::optional<std::filesystem::path> pullRoot);
    void setDragBulkRegistry(std::shared_ptr<DragBulkReceiveRegistry> registry);
    std::vector<ReceivedFile> receivedFiles();
    std::vector<FailedTransfer> failedTransfers();
    std::vector<std::pair<PeerOperationKey, BulkSendTerminal>> sendTerminals();
    // One total over all peers and transfers; the counter keeps none of the reported amounts.
    int sendProgressReports();
    // The peers whose drive channel came up, and went, in order.
    std::vector<std::string> driveChannelsReady();
    std::vector<std::string> driveChannelsLost();

private:
    std::mutex mutex_;
    // Replacing a shared pointer while another thread reads the same one is a data race, so it is
    // private and has a setter.
    std::shared_ptr<DragBulkReceiveRegistry> dragRegistry_;
    std::filesystem::path receiveRoot_;
    std::optional<std::filesystem::path> pullRoot_;
    std::vector<ReceivedFile> received_;
    std::vector<FailedTransfer> failed_;
    std::vector<std::pair<PeerOperationKey, BulkSendTerminal>> terminals_;
    int sendProgressReports_ = 0;
    std::vector<std::string> driveReady_;
    // Losses and arrivals are separate lists. For one peer, up, down, up gives two entries in
    // driveReady_ and one here, with nothing to show that the loss fell between them.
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
    // As the most derived class, this one constructs the shared virtual bases itself. MeshRecorder
    // has no default constructor, so it must be given a pin store here, although config is the
    // only argument. Bases are built in the order of the base list, whatever the order of the
    // initialisers, so LifeCycleRecorder comes before MeshRecorder: if config is moved into the
    // first, nothing after it may still read config.
    explicit RecordingOwner(SessionConfig config);
};

}  // namespace ferrovel::sessiontest
