/*
 * Builds the app model over a test environment and checks what construction leaves behind:
 * published values, stores, identity, device name and capture state. Journaling wrappers around
 * the queue factory, defaults and keychain write into one shared list, from which the order of
 * construction is read. Tests put settings, keychain items or failures into the environment before
 * they call make(), because the model picks them up while it is built. Later tests cover change
 * signals, tasks on the main queue and what destruction releases. Queues and clock are manual, so
 * queued work runs and time passes when a test says so.
 */
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QVariant>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/ForwardingDefaults.h"
#include "testsupport/TemporaryFolder.h"
#include "platform/Log/Logger.h"
#include "platform/Security/Keychain.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/HotkeyWords.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Transfers/TransferProgressModel.h"
#include "FerrovelCore/Input/HotkeyCombo.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "FerrovelSecurityTransport/Pins/PinRecords.h"

using namespace ferrovel;

namespace {

// One ordered list of what construction touched: queues made, defaults keys read, keychain services
// and key labels searched.
struct Journal {
    // Guards the entries, as the wrappers that share this journal may be called from more than one
    // thread.
    std::mutex lock;
    std::vector<std::string> entries;
    void note(std::string entry) {
        std::lock_guard guard(lock);
        entries.push_back(std::move(entry));
    }
    // The position of the first entry, or -1.
    int indexOf(const std::string& entry) {
        // Searches from the front, so repeated reads or searches of the same thing don't move its
        // position. A missing entry gives -1, which also fails the order test's first comparison,
        // since that one starts from -1 and asks for more.
        std::lock_guard guard(lock);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i] == entry)
                return static_cast<int>(i);
        return -1;
    }
};

// Passes every call to the wrapped factory and notes the label of each queue made. The model
// therefore runs on the test's own manual queues while the journal fills.
class JournalingQueues final : public platform::DispatchQueueFactory {
public:
    JournalingQueues(std::shared_ptr<platform::DispatchQueueFactory> inner, std::shared_ptr<Journal> journal)
        : inner_(std::move(inner)), journal_(std::move(journal)) {}
    std::shared_ptr<platform::DispatchQueue> makeQueue(const std::string& label) override {
        // Noted before the call is passed on, so the entry stands ahead of whatever making the
        // queue leads to.
        journal_->note("queue " + label);
        return inner_->makeQueue(label);
    }
    std::shared_ptr<platform::DispatchQueue> mainQueue() override { return inner_->mainQueue(); }
    std::shared_ptr<platform::Clock> clock() override { return inner_->clock(); }
    bool isMainThread() const override { return inner_->isMainThread(); }

private:
    std::shared_ptr<platform::DispatchQueueFactory> inner_;
    std::shared_ptr<Journal> journal_;
};

// Notes the key of each read that comes through object() and leaves the rest to the forwarding
// base, so values and writes are those of the wrapped store.
class JournalingDefaults final : public testsupport::ForwardingDefaultsStore {
public:
    JournalingDefaults(std::shared_ptr<platform::DefaultsStore> inner, std::shared_ptr<Journal> journal)
        : ForwardingDefaultsStore(std::move(inner)), journal_(std::move(journal)) {}
    std::optional<platform::DefaultsValue> object(const std::string& key) const override {
        journal_->note("read " + key);
        return ForwardingDefaultsStore::object(key);
    }

private:
    std::shared_ptr<Journal> journal_;
};

// Notes the two searches, listing a service and finding keys by label, and forwards the other
// operations without an entry. Results come unchanged from the wrapped keychain.
class JournalingKeychain final : public platform::Keychain {
public:
    JournalingKeychain(std::shared_ptr<platform::Keychain> inner, std::shared_ptr<Journal> journal)
        : inner_(std::move(inner)), journal_(std::move(journal)) {}
    platform::KeychainStatus addGenericPassword(const platform::GenericPasswordItem& item) override {
        return inner_->addGenericPassword(item);
    }
    platform::KeychainStatus updateGenericPassword(const std::string& service, const std::string& account,
                                                   const platform::GenericPasswordUpdate& update) override {
        return inner_->updateGenericPassword(service, account, update);
    }
    platform::KeychainResult<std::vector<platform::GenericPasswordAttributes>> listGenericPasswords(
        const std::string& service) override {
        // The prefix keeps a service listing apart from a key search, which is noted with "keys"
        // instead, even if both used the same text.
        journal_->note("list " + service);
        return inner_->listGenericPasswords(service);
    }
    platform::KeychainResult<platform::KeyBytes> readGenericPasswordData(
        const std::string& service, const std::string& account) override {
        return inner_->readGenericPasswordData(service, account);
    }
    platform::KeychainStatus deleteGenericPassword(const std::string& service,
                                                   const std::string& account) override {
        return inner_->deleteGenericPassword(service, account);
    }
    platform::KeychainResult<std::string> addKey(const std::string& label,
                                                 const platform::P256PrivateKey& key,
                                                 const std::string& accessibility) override {
        return inner_->addKey(label, key, accessibility);
    }
    platform::KeychainResult<std::vector<platform::KeyItem>> findKeys(const std::string& label) override {
        journal_->note("keys " + label);
        return inner_->findKeys(label);
    }
    platform::KeychainStatus relabelKeys(const std::string& from, const std::string& to) override {
        return inner_->relabelKeys(from, to);
    }
    platform::KeychainResult<platform::KeyBytes> exportKey(const std::string& itemID) override {
        return inner_->exportKey(itemID);
    }

private:
    std::shared_ptr<platform::Keychain> inner_;
    std::shared_ptr<Journal> journal_;
};

// Holds the environment and the options apart from the model, so a test can change either before
// it builds one.
struct PairingViewModelFixture : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};

    PairingViewModelFixture() { SettingsDefaults::registerInto(*test.defaults); }
    // Each call builds another model over the same defaults and keychain, which lets a test play a
    // second launch. The queues are not drained here, so what a test sees right after this call
    // was done during construction itself.
    std::shared_ptr<PairingViewModel> make() {
        return PairingViewModel::make(test.environment(), "m-self", options);
    }
};

// The published values; a derived one is not stored.
int storedPropertyCount(const QMetaObject& meta) {
    // Counting starts at the class's own offset, so properties inherited from QObject, such as
    // objectName, are left out.
    int count = 0;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        count += meta.property(i).isStored() ? 1 : 0;
    return count;
}

template <typename T>
QVariant variantOf(T v) {
    // Wraps types that QVariant has no constructor for. The plain booleans in the tables convert
    // by themselves.
    return QVariant::fromValue(std::move(v));
}

}  // namespace

TEST_F(PairingViewModelFixture, EveryPublishedPropertyStartsAtItsDefault) {
    // All three stored values are the opposite of the registered ones (off, on, not paused), so
    // the rows below can match only if the model read the store.
    test.defaults->set(SettingsKey::wakeOnLANEnabled, platform::DefaultsValue(true));
    test.defaults->set(SettingsKey::autoWakeEnabled, platform::DefaultsValue(false));
    test.defaults->set(SettingsKey::inputSharingPaused, platform::DefaultsValue(true));
    const auto model = make();

    using OptionalText = std::optional<std::string>;
    // One row for each stored property, with the type wrapped exactly as the property holds it: an
    // empty optional is expected as an empty optional and not as an invalid QVariant.
    const std::vector<std::pair<const char*, QVariant>> expected = {
        // Browsing starts with the model, and shows the scanning indication until something is found.
        {"isBrowsing", true},
        {"scanning", true},
        {"discoveredPeers", variantOf(std::vector<DiscoveredPeer>{})},
        {"unreachablePeers", variantOf(MachineIDSet{})},
        {"pairedPeers", variantOf(std::vector<PinnedPeer>{})},
        {"localNetworkDenied", false},
        {"discoveryUnavailable", variantOf(OptionalText{})},
        {"accessibilityGranted", true},
        {"inputMonitoringGranted", true},
        {"setupError", variantOf(OptionalText{})},
        {"peerStatuses", variantOf(PeerStatusMap{})},
        {"beingDrivenBy", variantOf(OptionalText{})},
        {"beingDrivenByMachineID", variantOf(OptionalText{})},
        {"localDisplays", variantOf(std::vector<ferrovel::Display>{})},
        {"arrangementPlacement", variantOf(std::optional<LayoutPlacement>{})},
        {"arrangementSeatRefused", false},
        {"meshFixLayoutTrouble", variantOf(std::optional<MeshFixLayoutTrouble>{})},
        {"connectionTroublePeer", variantOf(OptionalText{})},
        {"connectionUnreachablePeer", variantOf(OptionalText{})},
        {"trustTrouble", variantOf(std::optional<TrustTrouble::Notice>{})},
        {"localNetworkContext", variantOf(NetworkLinkContext::unknown())},
        {"localLinkState", variantOf(LocalLinkState::attached)},
        {"jumpFailureMessage", variantOf(OptionalText{})},
        {"pairingFailureMessage", variantOf(OptionalText{})},
        {"unresponsivePeers", variantOf(MachineIDSet{})},
        // The three settings as stored.
        {"wakeOnLANEnabled", true},
        {"autoWakeEnabled", false},
        {"inputSharingPaused", true},
        {"pointerLockedToScreen", false},
        {"pointerHeldByPeerID", variantOf(OptionalText{})},
        {"pointerLockHotkeyDisplay", variantOf(HotkeyWords::text(HotkeyCombo::defaultLock()))},
        {"meshParticipants", variantOf(std::vector<MeshParticipantSummary>{})},
        {"meshForceAwake", false},
        {"powerControlProblem", QString()},
        {"pendingPairing", variantOf(std::optional<PendingPairing>{})},
    };
    const QMetaObject* meta = model->metaObject();
    // Ties the table to the class: adding a stored property without a row stops the test here,
    // before the loop could pass over it.
    ASSERT_EQ(storedPropertyCount(*meta), static_cast<int>(expected.size()))
        << "a published property without a row here";
    for (const auto& [name, want] : expected) {
        SCOPED_TRACE(name);
        const int index = meta->indexOfProperty(name);
        // indexOfProperty gives -1 for an unknown name, so a misspelt or renamed row stops the
        // test before the index is used.
        ASSERT_GE(index, 0);
        // A property without a notify signal would keep its right starting value yet never tell a
        // bound view of a change.
        EXPECT_TRUE(meta->property(index).hasNotifySignal());
        EXPECT_EQ(model->property(name), want);
    }
}

TEST_F(PairingViewModelFixture, SettingsBackedDefaultsFollowTheRegistrationAndTheStoredHotkey) {
    struct Case {
        const char* what;
        std::optional<std::string> storedLockHotkey;
        std::string display;
    };
    // Differs from the default lock hotkey, so the second case can't pass by falling back to the
    // default.
    const HotkeyCombo commandK{HotkeyCombo::Modifiers::command, "k"};
    const Case cases[] = {
        {"nothing stored", std::nullopt, HotkeyWords::text(HotkeyCombo::defaultLock())},
        {"a stored hotkey", commandK.encoded(), HotkeyWords::text(commandK)},
        {"text that does not decode", "not a hotkey", HotkeyWords::text(HotkeyCombo::defaultLock())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one defaults store, so the key is set or removed each time; without the
        // removal, a case with nothing stored could see the value of an earlier one.
        if (c.storedLockHotkey)
            test.defaults->set(SettingsKey::lockHotkey, platform::DefaultsValue(*c.storedLockHotkey));
        else
            test.defaults->remove(SettingsKey::lockHotkey);
        // A new model for every case, because the stored hotkey is looked up during construction.
        const auto model = make();
        EXPECT_EQ(model->pointerLockHotkeyDisplay(), c.display);
        // The registered values: wake-on-LAN off, automatic wake on, sharing not paused, notch zone offered.
        EXPECT_FALSE(model->wakeOnLANEnabled());
        EXPECT_TRUE(model->autoWakeEnabled());
        EXPECT_FALSE(model->inputSharingPaused());
        EXPECT_TRUE(model->notchDropEnabled());
    }
    // The opposite of the registered value. It is written after the loop so that the cases above
    // see only the registration.
    test.defaults->set(SettingsKey::showNotchDropZone, platform::DefaultsValue(false));
    EXPECT_FALSE(make()->notchDropEnabled());
}

TEST_F(PairingViewModelFixture, AboutToChangePrecedesEveryChangeSignalAndAnUnchangedValueSignalsNothing) {
    const auto model = make();
    using Signal = void (PairingViewModel::*)();
    // One property, the signal that must announce it, and a call that changes it. The call is
    // applied twice, so it has to set a fixed value and not toggle.
    struct Change {
        const char* property;
        Signal changed;
        std::function<void(PairingViewModel&)> apply;
    };
    using M = PairingViewModel;
    const PinnedPeer peer{"m-peer", TLSFingerprint{Bytes(32, 7)}, "Peer"};
    const DiscoveredPeer found{"h", "Peer", platform::NetworkEndpoint::service("x", "_ferrovel._tcp"),
                               std::nullopt};
    // Each value has to differ from what a new model holds, or the first application would signal
    // nothing. That is why isBrowsing, which starts true, is set to false, and wakeOnLANEnabled,
    // registered as off, is set to true.
    const std::vector<Change> changes = {
        {"isBrowsing", &M::isBrowsingChanged, [](M& m) { m.setIsBrowsing(false); }},
        {"scanning", &M::scanningChanged, [](M& m) { m.setScanning(false); }},
        {"discoveredPeers", &M::discoveredPeersChanged, [&](M& m) { m.setDiscoveredPeers({found}); }},
        {"unreachablePeers", &M::unreachablePeersChanged, [](M& m) { m.setUnreachablePeers({"m-peer"}); }},
        {"pairedPeers", &M::pairedPeersChanged, [&](M& m) { m.setPairedPeers({peer}); }},
        {"localNetworkDenied", &M::localNetworkDeniedChanged, [](M& m) { m.setLocalNetworkDenied(true); }},
        {"discoveryUnavailable", &M::discoveryUnavailableChanged,
         [](M& m) { m.setDiscoveryUnavailable("no daemon"); }},
        {"accessibilityGranted", &M::accessibilityGrantedChanged,
         [](M& m) { m.setAccessibilityGranted(false); }},
        {"inputMonitoringGranted", &M::inputMonitoringGrantedChanged,
         [](M& m) { m.setInputMonitoringGranted(false); }},
        {"setupError", &M::setupErrorChanged, [](M& m) { m.setSetupError("broken"); }},
        {"peerStatuses", &M::peerStatusesChanged,
         [](M& m) {
             m.setPeerStatuses({{"m-peer", PeerStatus::remote}});
         }},
        {"beingDrivenBy", &M::beingDrivenByChanged, [](M& m) { m.setBeingDrivenBy("Peer"); }},
        {"beingDrivenByMachineID", &M::beingDrivenByMachineIDChanged,
         [](M& m) { m.setBeingDrivenByMachineID("m-peer"); }},
        {"localDisplays", &M::localDisplaysChanged, [](M& m) { m.setLocalDisplays({ferrovel::Display{}}); }},
        {"arrangementPlacement", &M::arrangementPlacementChanged,
         [](M& m) { m.setArrangementPlacement(LayoutPlacement{}); }},
        {"arrangementSeatRefused", &M::arrangementSeatRefusedChanged,
         [](M& m) { m.setArrangementSeatRefused(true); }},
        {"meshFixLayoutTrouble", &M::meshFixLayoutTroubleChanged,
         [](M& m) { m.setMeshFixLayoutTrouble(MeshFixLayoutTrouble::refused); }},
        {"connectionTroublePeer", &M::connectionTroublePeerChanged,
         [](M& m) { m.setConnectionTroublePeer("Peer"); }},
        {"connectionUnreachablePeer", &M::connectionUnreachablePeerChanged,
         [](M& m) { m.setConnectionUnreachablePeer("Peer"); }},
        {"trustTrouble", &M::trustTroubleChanged,
         [](M& m) {
             m.setTrustTrouble(TrustTrouble::Notice{"m-peer", "Peer", TrustTrouble::Cause::peerNotAnswering});
         }},
        {"localNetworkContext", &M::localNetworkContextChanged,
         [](M& m) {
             m.setLocalNetworkContext(NetworkLinkContext{NetworkLinkKind::wifi, "Home"});
         }},
        {"localLinkState", &M::localLinkStateChanged,
         [](M& m) { m.setLocalLinkState(LocalLinkState::wifiOff); }},
        {"jumpFailureMessage", &M::jumpFailureMessageChanged,
         [](M& m) { m.setJumpFailureMessage("No route"); }},
        {"pairingFailureMessage", &M::pairingFailureMessageChanged,
         [](M& m) { m.setPairingFailureMessage("Couldn't pair with Peer: it closed the connection."); }},
        {"unresponsivePeers", &M::unresponsivePeersChanged, [](M& m) { m.setUnresponsivePeers({"m-peer"}); }},
        {"wakeOnLANEnabled", &M::wakeOnLANEnabledChanged, [](M& m) { m.setWakeOnLANEnabled(true); }},
        {"autoWakeEnabled", &M::autoWakeEnabledChanged, [](M& m) { m.setAutoWakeEnabled(false); }},
        {"inputSharingPaused", &M::inputSharingPausedChanged, [](M& m) { m.setInputSharingPaused(true); }},
        {"pointerLockedToScreen", &M::pointerLockedToScreenChanged,
         [](M& m) { m.setPointerLockedToScreen(true); }},
        {"pointerHeldByPeerID", &M::pointerHeldByPeerIDChanged,
         [](M& m) { m.setPointerHeldByPeerID("m-peer"); }},
        {"pointerLockHotkeyDisplay", &M::pointerLockHotkeyDisplayChanged,
         [](M& m) { m.setPointerLockHotkeyDisplay("X"); }},
        {"meshParticipants", &M::meshParticipantsChanged,
         [](M& m) {
             m.setMeshParticipants({MeshParticipantSummary{"m-peer", MeshParticipantSummary::State::idle}});
         }},
        {"meshForceAwake", &M::meshForceAwakeChanged, [](M& m) { m.publishMeshForceAwake(true); }},
        {"powerControlProblem", &M::powerControlProblemChanged,
         [](M& m) { m.publishPowerControlProblem("logind refused the inhibitor"); }},
        {"pendingPairing", &M::pendingPairingChanged,
         [](M& m) { m.setPendingPairing(PendingPairing{"m-peer", {"amber"}, "Peer"}); }},
    };
    const QMetaObject* meta = model->metaObject();
    // As in the test of the defaults, a stored property without a row fails the count instead of
    // going unchecked.
    ASSERT_EQ(static_cast<int>(changes.size()), storedPropertyCount(*meta));

    std::vector<std::string> heard;
    // The listeners write into one list, so the order of the signals can be compared, not just
    // whether they came.
    QObject::connect(model.get(), &M::aboutToChange, [&] { heard.push_back("about"); });
    QObject::connect(model.get(), &M::publishedStateChanged, [&] { heard.push_back("after"); });
    // Every property's signal is connected before the first change, so a setter that also signals
    // some other property adds a name to the list and fails its row.
    for (const auto& change : changes)
        QObject::connect(model.get(), change.changed,
                         [&heard, name = change.property] { heard.push_back(name); });

    // The changes pile up on one model. A row therefore reads its own starting value just before
    // it applies, instead of taking the default.
    for (const auto& change : changes) {
        SCOPED_TRACE(change.property);
        // The signal in the row must be the one the property declares as its notifier, since that
        // is what a binding listens to.
        ASSERT_EQ(meta->property(meta->indexOfProperty(change.property)).notifySignal(),
                  QMetaMethod::fromSignal(change.changed));
        const QVariant before = model->property(change.property);
        // Runs inside the setter while aboutToChange is being emitted, and compares the property
        // with its value from before the call. A setter that stored first and announced afterwards
        // would be caught here, though the list of signals would look the same.
        auto stillOld = QObject::connect(model.get(), &M::aboutToChange, [&] {
            EXPECT_EQ(model->property(change.property), before) << "announced after the change";
        });
        heard.clear();
        change.apply(*model);
        // The listener refers to locals of this loop step, so it must be gone before the step ends
        // and before the next row changes something else.
        QObject::disconnect(stillOld);
        EXPECT_EQ(heard, (std::vector<std::string>{"about", change.property, "after"}));
        // Shows that the value really moved, as the signals alone could come from a setter that
        // stores nothing.
        EXPECT_NE(model->property(change.property), before);

        heard.clear();
        // The value is already in place, so not even aboutToChange may be heard.
        change.apply(*model);
        EXPECT_TRUE(heard.empty()) << "the same value again";
    }
}

TEST_F(PairingViewModelFixture, BuildsStoresTopologyPinsDiscoverySettingsAndIdentityInThatOrder) {
    auto journal = std::make_shared<Journal>();
    // A copy of the environment in which three parts are replaced by wrappers around the
    // originals, so the model still works on the fixture's own queues, defaults and keychain.
    platform::Environment environment = test.environment();
    environment.queues = std::make_shared<JournalingQueues>(test.queues, journal);
    environment.defaults = std::make_shared<JournalingDefaults>(test.defaults, journal);
    environment.keychain = std::make_shared<JournalingKeychain>(test.keychain, journal);
    const auto model = PairingViewModel::make(environment, "m-self", options);

    // One mark per step, each one only that step leaves.
    const std::vector<std::string> steps = {
        "read app.ferrovel.peer.lastKnownEndpoints",
        "read app.ferrovel.peer.lastAdvertisedNames",
        "read app.ferrovel.mesh.introducedBy",
        "queue app.ferrovel.arrangementstore.write",
        "queue app.ferrovel.input.topology",
        "list dev.torvek.ferrovel.pin",
        "list app.ferrovel.pin",
        "list dev.torvek.ferrovel.pin.login-window",
        "list dev.torvek.ferrovel.pin.unpair-notice",
        "queue app.ferrovel.peerdiscovery",
        "read app.ferrovel.settings.showNotchDropZone",
        "read app.ferrovel.settings.lockHotkey",
    };
    // Starting at -1 makes the first step fail too if its mark is missing, since its index would
    // also be -1.
    int previous = -1;
    // Each mark must lie strictly behind the one before it, while other entries may stand between
    // them. Marks at 4, 9 and 12 pass; 4, 12 and 9 fail at the third.
    for (const auto& step : steps) {
        SCOPED_TRACE(step);
        const int at = journal->indexOf(step);
        EXPECT_GT(at, previous);
        // Moved on even after a failed step, so the next one is compared with its direct neighbour
        // and a single misplaced mark does not fail all that follow.
        previous = at;
    }
    // The identity comes last: the pin stores asked for its key first, and it was made from that key.
    EXPECT_LT(journal->indexOf("keys dev.torvek.ferrovel.identity"),
              journal->indexOf("list dev.torvek.ferrovel.pin"));
    ASSERT_TRUE(model->identity());
    // The published fingerprint has to be the one derived from the identity's public key, not a
    // value of its own.
    EXPECT_EQ(model->fingerprint(), TLSFingerprint::ofSPKI(model->identity()->spkiDER));
    EXPECT_FALSE(model->setupError());

    // Named, but without a network nothing is advertised.
    EXPECT_EQ(model->discovery()->broadcastName(), model->lastAdvertisedBroadcastName());
    // A name is set at this point, but no port: naming discovery and advertising are separate
    // steps.
    EXPECT_FALSE(model->discovery()->advertisedPort());
    EXPECT_EQ(model->arrangementTopology()->current().id, MachineID("m-self"));
}

TEST_F(PairingViewModelFixture, PinsLandUnderTheCurrentServiceAndLegacyPinsAreRead) {
    const PinnedPeer legacy{"m-old", TLSFingerprint{Bytes(32, 1)}, "Old Mac"};
    platform::GenericPasswordItem item;
    // Written straight into the keychain under the legacy service, as if an earlier launch had
    // left it there. It must be in place before make(), where the pin store looks for it.
    item.service = PairingViewModel::legacyPinService;
    item.account = legacy.machineID;
    const Bytes record = pinrecord::recordData(legacy);
    item.data = platform::KeyBytes(record.begin(), record.end());
    test.keychain->putItem(item);

    const auto model = make();
    EXPECT_EQ(model->pinStore()->pinnedPeer("m-old"), legacy);
    // The legacy pin is not just readable: once the model is built, it also exists under the
    // current service.
    EXPECT_TRUE(test.keychain->item("dev.torvek.ferrovel.pin", "m-old"));

    // The same pin goes into three stores, and each must file it under its own service name;
    // otherwise removing or listing pins in one would touch another.
    const PinnedPeer added{"m-new", TLSFingerprint{Bytes(32, 2)}, "New Mac"};
    EXPECT_TRUE(model->pinStore()->addPersisting(added));
    EXPECT_TRUE(test.keychain->item("dev.torvek.ferrovel.pin", "m-new"));
    EXPECT_TRUE(model->loginWindowPins()->addPersisting(added));
    EXPECT_TRUE(test.keychain->item("dev.torvek.ferrovel.pin.login-window", "m-new"));
    // A tombstone keeps its pin in the unpair-notice store.
    model->unpairTombstones()->add(added);
    EXPECT_TRUE(test.keychain->item("dev.torvek.ferrovel.pin.unpair-notice", "m-new"));
    // The tombstone can be found by fingerprint, which gives the machine it belonged to.
    EXPECT_EQ(model->unpairTombstones()->machineID(added.fingerprint), "m-new");

    // Signed with this Mac's identity key: a second launch over the same keychain reads them back.
    const auto again = make();
    EXPECT_EQ(again->pinStore()->pinnedPeer("m-new"), added);
    EXPECT_EQ(again->fingerprint(), model->fingerprint());
}

TEST_F(PairingViewModelFixture, TheDeviceNameIsTheHostNameOrMac) {
    // The last two cases differ: one reader is called and returns nothing, the other is an empty
    // function. Calling an empty std::function throws, so the model has to test for it first.
    struct Case {
        const char* what;
        std::function<std::optional<std::string>()> hostName;
        std::string deviceName;
    };
    const Case cases[] = {
        {"a host name", [] { return std::optional<std::string>("Studio"); }, "Studio"},
        {"none", [] { return std::optional<std::string>(); }, "Mac"},
        {"blank", [] { return std::optional<std::string>("  "); }, "Mac"},
        {"no reader", nullptr, "Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Changed before make(), which hands the options to the new model.
        options.localizedHostName = c.hostName;
        EXPECT_EQ(make()->deviceName(), c.deviceName);
    }
    // The loop left the options without a reader, so this also shows that the wake endpoint store
    // does not depend on a host name.
    EXPECT_TRUE(make()->wakeEndpointStore());
}

TEST_F(PairingViewModelFixture, WithoutAnIdentityTheErrorIsPublishedAndNothingPastItIsBuilt) {
    // Makes the search for keys fail before the model is built, so loading the identity ends in an
    // error while the listing of pins is left alone.
    test.keychain->failOperation(platform::KeychainOperation::findKeys,
                                 platform::keychainStatus::interactionNotAllowed);
    const auto model = make();

    // The expected text is made by running the same failing lookup directly, so the test does not
    // spell out the error's wording. It relies on the failure staying in force after the model has
    // met it once.
    std::string expected;
    try {
        IdentityFactory(test.keychain)
            .loadOrCreateSelfSigned(PairingViewModel::identityLabel, {PairingViewModel::legacyIdentityLabel});
    } catch (const std::exception& error) {
        expected = std::string("Could not create local identity: ") + error.what();
    }
    // If the lookup had not thrown, the text would be empty and the comparison below would mean
    // nothing, so the test stops here.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(model->setupError(), expected);
    EXPECT_FALSE(model->identity());
    EXPECT_FALSE(model->fingerprint());
    EXPECT_FALSE(model->wakeEndpointStore());
    // Empty, and not Mac: the fallback name belongs to a step behind the identity that was never
    // reached.
    EXPECT_EQ(model->deviceName(), "");
    // What comes before the identity is all there.
    EXPECT_TRUE(model->pinStore() && model->loginWindowPins() && model->unpairTombstones());
    EXPECT_TRUE(model->discovery() && model->arrangementTopology() && model->arrangementStore());
    EXPECT_TRUE(model->lastKnownEndpoints() && model->lastAdvertisedNames() && model->introductionLedger());
    EXPECT_EQ(model->pointerLockHotkeyDisplay(), HotkeyWords::text(HotkeyCombo::defaultLock()));
    // With no sessions to say goodbye to, quitting needs no delay.
    EXPECT_EQ(model->shouldTerminateApplication(), TerminateReply::terminateNow);
    // Quick Share is made but never started.
    ASSERT_TRUE(model->quickShare());
    EXPECT_FALSE(model->quickShare()->coordinator());
    EXPECT_EQ(model->quickShare()->viewModel().mountState(), QuickShareMountState::unavailable());
    // No session manager: the termination steps do nothing.
    EXPECT_FALSE(model->sessionManager());
    // Both calls go through the missing session manager's path, and the test passes if they simply
    // return.
    model->announceQuitToPeers();
    model->prepareForTermination();
}

TEST_F(PairingViewModelFixture, ACaptureThatCannotStartMarksInputInertRightAfterConstruction) {
    // Capture works: neither moves.
    const auto working = make();
    // The sink must exist, or the flag below would be false merely because nothing had tried to
    // capture.
    ASSERT_TRUE(working->remoteSink());
    EXPECT_FALSE(working->inputCaptureInert());
    EXPECT_TRUE(working->inputMonitoringGranted());

    // The event system refuses the tap: the failure inside the sink's construction is seen at once.
    test.events->setListenEventAccess(false);
    const auto refused = make();
    // No queue is drained after make(), so the flag and the permission must both be set by the
    // time construction returns.
    EXPECT_TRUE(refused->inputCaptureInert());
    EXPECT_FALSE(refused->inputMonitoringGranted());
}

TEST_F(PairingViewModelFixture, AMainActorTaskRunsOnTheMainQueueOnlyWhileTheModelLives) {
    auto model = make();
    std::vector<std::string> ran;
    // Wraps the function in a callable that can outlive the model. When its block runs, it passes
    // the living model along with the argument.
    const auto task = model->mainActorTask<std::string>(
        [&ran](PairingViewModel& m, const std::string& text) { ran.push_back(m.machineID() + " " + text); });
    task("one");
    EXPECT_TRUE(ran.empty()) << "runs in a main-queue block, not in the caller";
    test.queues->runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"m-self one"}));

    // Two ways to be late: this block is already queued when the model goes, the next call is made
    // when it is gone. Neither may run the function, keep the model alive or touch freed memory.
    task("queued before the model went");
    model.reset();
    task("after");
    test.queues->runUntilIdle();
    // The one entry is from before the reset. The empty queues also show that no block was left
    // waiting for the model to return.
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(test.queues->pendingTaskCount(), 0u);
}

TEST_F(PairingViewModelFixture, DestructionStopsTheTopologyAndLetsGoOfWhatItBuilt) {
    auto model = make();
    // Someone else still holding the topology must not keep it reporting.
    const std::shared_ptr<CGDisplayTopology> topology = model->arrangementTopology();
    const std::weak_ptr<PeerDiscovery> discovery = model->discovery();
    const std::weak_ptr<KeychainPinStore> pins = model->pinStore();
    int notified = 0;
    // Observing reports the current state at once, which accounts for the first notification.
    topology->observe([&](const Machine&) { ++notified; });
    ASSERT_EQ(notified, 1);
    platform::EventSystem::DisplayInfo display;
    display.id = 7;
    display.width = 1440;
    display.height = 900;
    test.events->setDisplays({display});
    // Display changes are reported only after a debounce, so virtual time has to pass before the
    // second notification can arrive.
    test.queues->advance(CGDisplayTopology::debounceNanos);
    ASSERT_EQ(notified, 2) << "the topology reports while the model lives";

    model.reset();
    // A new width makes this a real change, which a running topology would report just as it did
    // the one above. With the same width, silence would prove nothing.
    display.width = 1920;
    test.events->setDisplays({display});
    test.queues->advance(CGDisplayTopology::debounceNanos);
    EXPECT_EQ(notified, 2);
    // An expired pointer means the model held the last reference. A callback that captured either
    // object strongly, forming a cycle, would show up here.
    EXPECT_TRUE(discovery.expired());
    EXPECT_TRUE(pins.expired());
}

TEST_F(PairingViewModelFixture, ThePullProgressStartsEmptyAndRunsOnTheEnvironmentClock) {
    const auto model = make();
    TransferProgressModel& pulls = *model->clipboardPullProgress();
    EXPECT_TRUE(pulls.active().empty());
    // The first update comes at the same instant as the start, then 0.5 s pass. From 100 to 600
    // bytes is 500 bytes in 0.5 s, so 1,000 per second; counting from zero would give 1,200. If
    // the model used another clock than the environment's, no time would have passed between the
    // updates.
    pulls.start("1-0", "file", 0);
    pulls.update("1-0", 100);
    test.clock->advance(500'000'000);
    pulls.update("1-0", 600);
    EXPECT_DOUBLE_EQ(pulls.active().front().bytesPerSec, 1'000);
}

// A key file overwritten on disk: the error names the file and says it was kept, the keychain logs the
// damage once however often it is read, and the file is left as it was.
TEST_F(PairingViewModelFixture, ADamagedKeyFileIsNamedInTheErrorLoggedOnceAndKept) {
    testsupport::TemporaryFolder home;
    const std::filesystem::path folder = home.path() / "keychain";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const std::filesystem::path keyFile = folder / "key-0123456789abcdef0123456789abcdef.item";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the keychain opens the file.
    std::ofstream(keyFile) << "overwritten";

    // Capturing starts before the keychain and the model are made, so damage logged during
    // construction is counted too.
    platform::LogCapture log;
    auto environment = test.environment();
    // Only the keychain is replaced by one that works on real files; the rest of the environment
    // stays the fixture's.
    environment.keychain = std::make_shared<platform::FileKeychain>(folder);
    const auto model = PairingViewModel::make(environment, "m-self", options);

    ASSERT_TRUE(model->setupError());
    const std::string& error = *model->setupError();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The status number inside the brackets is left open.
    EXPECT_EQ(error.rfind("Could not create local identity: keychainUnavailable(", 0), 0u) << error;
    EXPECT_NE(error.find("The key file " + keyFile.string() + " is damaged and was kept as it is."),
              std::string::npos)
        << error;
    EXPECT_FALSE(model->identity());
    int damageLines = 0;
    // Construction searches for keys and needs the identity's key for the pin stores as well as
    // for itself, so a line for each read would push the count past one.
    for (const std::string& line : log.lines())
        damageLines += line.find("is damaged") != std::string::npos ? 1 : 0;
    EXPECT_EQ(damageLines, 1) << ::testing::PrintToString(log.lines());
    // Read back from disk and compared whole, since a repair or a new key under the same name
    // would replace the text.
    std::ifstream kept(keyFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "overwritten");
    // A keychain that keeps no files has none to name.
    EXPECT_EQ(PairingViewModel::identityErrorText("keychainUnavailable(-25308)", std::nullopt),
              "Could not create local identity: keychainUnavailable(-25308)");
}
