/*
 * Drives a SettingsSyncCoordinator through local edits, documents from peers, races between the
 * two, and restarts. Each test builds a Mac whose clock and main queue stand still until the test
 * moves them, so stamps and quiet periods can be checked to the millisecond. A local change
 * travels from the store's observer through the main queue to an effect, while a received document
 * goes through apply, which writes to the store and returns its relay to the caller. Stamps made
 * of a time and an editor decide which value wins, and they are kept in the same store as the
 * settings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Settings/SettingsSyncCoordinator.h"
#include "FerrovelCore/tests/MeshTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using platform::DefaultsValue;
using Effect = SettingsSyncCoordinator::Effect;
using Value = MeshSettingsCodec::Value;

namespace {

namespace Key = SettingsKey;
// Editor names are compared as text when two stamps have the same time, so the tests pick names
// around this one: "mac-0" loses a tie against it and "mac-z" wins.
constexpr const char* self = "mac-a";
constexpr const char* syncPeer = "mac-b";
using ferrovel::nanoseconds::ms;

// The result of encode is used without a check, so pass just values that the codec can encode.
Bytes encoded(const Value& value) {
    return *MeshSettingsCodec::encode(value);
}

// Serves both for entries arriving from a peer and for expected results. The editor defaults to
// the peer, so an entry stamped by this Mac has to name self.
MeshSettingsEntry syncEntry(const Value& value, uint64_t stampMs, const std::string& editor = syncPeer) {
    return MeshSettingsEntry{encoded(value), MeshSettingsStamp{stampMs, editor}};
}

// One Mac: registered defaults in memory, the main queue and wall clock in virtual time, and every
// effect the coordinator hands its owner.
struct Mac {
    // Members are destroyed in reverse order, so the queue factory outlives this struct's hold on
    // the coordinator that was built with its clock and queue.
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults;
    std::shared_ptr<SettingsSyncCoordinator> coordinator;
    // Some tests use the coordinator from several threads, so the list is filled and emptied under
    // this lock.
    std::mutex effectsLock;
    std::vector<Effect> effects;

    // Without a store the Mac starts from fresh registered defaults. Passing another Mac's store
    // imitates a restart, since stamps and values are then found as they were left.
    explicit Mac(std::shared_ptr<platform::InMemoryDefaultsStore> store = nullptr)
        : defaults(store ? std::move(store) : registered()) {
        // The clock is set before observing starts, which is why a first local edit is stamped
        // 5,000 throughout these tests.
        queues.manualClock()->setWallClockMs(5'000);
        start();
    }
    // Registration writes its migration markers into the store. Doing that before a coordinator
    // observes keeps those writes from being taken for changes by the user.
    static std::shared_ptr<platform::InMemoryDefaultsStore> registered() {
        auto store = std::make_shared<platform::InMemoryDefaultsStore>();
        SettingsDefaults::registerInto(*store);
        return store;
    }
    // The effect callback is installed before observing begins, so that no effect can come up
    // without a receiver. It captures this, so the Mac must stay where it was built.
    void start() {
        coordinator = SettingsSyncCoordinator::make(defaults, self, queues.clock(), queues.mainQueue());
        coordinator->setOnEffect([this](const Effect& effect) {
            std::lock_guard guard(effectsLock);
            effects.push_back(effect);
        });
        coordinator->startObserving();
    }
    // Local commits run on the main queue, so it has to be drained before the list is read. Taking
    // the list also empties it, and each call returns just what happened since the one before.
    std::vector<Effect> takeEffects() {
        queues.runUntilIdle();
        // The lock is taken after the queue has run. The effect callback locks the same mutex, and
        // holding it during the run would deadlock.
        std::lock_guard guard(effectsLock);
        return std::exchange(effects, {});
    }
    // The entries this Mac holds with the values stored now.
    std::map<std::string, MeshSettingsEntry> held() { return coordinator->currentSnapshot().entries; }
};

// The one broadcast of a local commit, checked whole: the full snapshot, excluding nobody.
MeshSettingsDocument onlyBroadcast(const std::vector<Effect>& effects, Mac& mac) {
    EXPECT_EQ(effects.size(), 1u);
    // A failed EXPECT does not stop the test, so this return keeps effects[0] from being read when
    // the list is empty.
    if (effects.size() != 1 || !effects[0].asBroadcast())
        return {};
    EXPECT_EQ(effects[0].asBroadcast()->excluding, std::nullopt);
    EXPECT_EQ(effects[0].asBroadcast()->document, mac.coordinator->currentSnapshot());
    return effects[0].asBroadcast()->document;
}

// Each row prepares a store, starts a Mac on it, makes one change and looks at what is stamped and
// sent. The state set up in the first step counts as already known and is not sent by itself.
TEST(SettingsSyncCoordinatorLocal, StampsAndSendsOnlyWhatIsSharedAndReadable) {
    struct Case {
        const char* what;
        std::function<void(platform::DefaultsStore&)> before;  // ahead of observing
        std::function<void(platform::DefaultsStore&)> change;
        const char* key;
        std::optional<Value> sent;  // none: nothing stamped, nothing sent
    };
    const auto nothing = [](platform::DefaultsStore&) {};
    // A removed key is sent with the value it now reads, so edgePeek stored off and then removed
    // goes out as its registered true. A dependent key goes out just while its master is on.
    // Numbers equal to 0 or 1 are sent as Booleans whatever their kind, 0.0 as false, and other
    // whole reals as integers: 8192.0 becomes 8192.
    const Case cases[] = {
        {"a key that is not shared", nothing, [](auto& d) { d.set(Key::appearance, "dark"); },
         Key::appearance, std::nullopt},
        {"a shared switch", nothing, [](auto& d) { d.set(Key::edgePeek, false); }, Key::edgePeek, false},
        {"removed, reading its registered default", [](auto& d) { d.set(Key::edgePeek, false); },
         [](auto& d) { d.remove(Key::edgePeek); }, Key::edgePeek, true},
        {"removed with no default left",
         [](auto& d) {
             d.set(Key::edgePeek, false);
             // With the registered default gone, the stored false is the last value left. Removing
             // it later leaves nothing to read and therefore nothing to send.
             d.unregisterDefaults({Key::edgePeek});
         },
         [](auto& d) { d.remove(Key::edgePeek); }, Key::edgePeek, std::nullopt},
        {"a dependent key with its master off", [](auto& d) { d.set(Key::selectToCopyEnabled, false); },
         [](auto& d) { d.set(Key::selectToCopyAccuracy, "precise"); }, Key::selectToCopyAccuracy,
         std::nullopt},
        {"a dependent key with its master on", nothing,
         [](auto& d) { d.set(Key::selectToCopyAccuracy, "precise"); }, Key::selectToCopyAccuracy, "precise"},
        {"an integer 1 travels as a Boolean", nothing, [](auto& d) { d.set(Key::clipboardMaxBytes, 1); },
         Key::clipboardMaxBytes, true},
        {"a real 0 travels as a Boolean", nothing, [](auto& d) { d.set(Key::clipboardMaxBytes, 0.0); },
         Key::clipboardMaxBytes, false},
        {"another integer stays one", nothing, [](auto& d) { d.set(Key::clipboardMaxBytes, 4096); },
         Key::clipboardMaxBytes, int64_t{4096}},
        {"an integral real becomes an integer", nothing,
         [](auto& d) { d.set(Key::clipboardMaxBytes, 8192.0); }, Key::clipboardMaxBytes, int64_t{8192}},
        {"data has no value", nothing,
         [](auto& d) {
             // Raw data has no counterpart among the values that can be sent, so the change is
             // passed over without an error.
             d.set(Key::clipboardDirection, DefaultsValue::Data{1, 2});
         },
         Key::clipboardDirection, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The store is made outside the Mac because constructing a Mac starts observing at once,
        // and the preparation has to come first.
        auto store = Mac::registered();
        c.before(*store);
        Mac mac(store);
        c.change(*mac.defaults);
        const auto effects = mac.takeEffects();
        // A change that is not sent must leave no trace anywhere: no effect, no held entry and no
        // stamp record in the store.
        if (!c.sent) {
            EXPECT_TRUE(effects.empty());
            EXPECT_TRUE(mac.held().empty());
            EXPECT_FALSE(mac.defaults->hasObject(SettingsSyncCoordinator::stampsKey));
            continue;
        }
        const MeshSettingsDocument sent = onlyBroadcast(effects, mac);
        ASSERT_EQ(sent.entries.count(c.key), 1u);
        EXPECT_EQ(sent.entries.at(c.key), syncEntry(*c.sent, 5'000, self));
        // The stamp is written to the store as well, one small dictionary per key with the time
        // and the editor, which is what a restart reads back.
        const auto stamps = mac.defaults->dictionaryForKey(SettingsSyncCoordinator::stampsKey);
        ASSERT_TRUE(stamps);
        EXPECT_EQ(stamps->at(c.key),
                  (DefaultsValue(DefaultsValue::Dictionary{{"ms", 5'000}, {"editor", self}})));
    }
}

// The accuracy is stamped at 5,000 and its master turned off at 6,000. A change at 7,000 is then
// neither stamped nor sent. The snapshot pairs the value stored now with the old stamp, so it
// shows "aggressive" at 5,000.
TEST(SettingsSyncCoordinatorLocal, ADependentKeyChangedWithItsMasterOffKeepsItsOldStamp) {
    Mac mac;
    mac.defaults->set(Key::selectToCopyAccuracy, "precise");
    mac.takeEffects();
    mac.queues.manualClock()->setWallClockMs(6'000);
    mac.defaults->set(Key::selectToCopyEnabled, false);
    // The master is a shared setting itself, so turning it off is still sent.
    EXPECT_EQ(mac.takeEffects().size(), 1u);
    mac.queues.manualClock()->setWallClockMs(7'000);
    mac.defaults->set(Key::selectToCopyAccuracy, "aggressive");
    EXPECT_TRUE(mac.takeEffects().empty());
    EXPECT_EQ(mac.held().at(Key::selectToCopyAccuracy), syncEntry("aggressive", 5'000, self));
}

// Slider settings wait for 250 ms without a change before they are committed, so dragging does not
// send every step.
TEST(SettingsSyncCoordinatorLocal, SliderChangesCommitOnceTheyRest) {
    Mac mac;
    // Ten changes 20 ms apart take the value from 0.53 to 0.8. The loop ends 20 ms after the last
    // one.
    for (int i = 1; i <= 10; ++i) {
        mac.defaults->set(Key::pointerTrackpadSensitivity, 0.5 + i * 0.03);
        mac.queues.advance(20 * ms);
    }
    EXPECT_TRUE(mac.takeEffects().empty());
    // Now 249 ms have passed since the last change, one short of the quiet period. The next
    // advance of 1 ms completes it.
    mac.queues.advance(229 * ms);
    EXPECT_TRUE(mac.takeEffects().empty()) << "the last change restarted the quiet period";
    mac.queues.advance(1 * ms);
    const MeshSettingsDocument sent = onlyBroadcast(mac.takeEffects(), mac);
    // The value is computed with the same expression as in the loop, so both doubles have
    // identical bits and encode alike.
    EXPECT_EQ(sent.entries.at(Key::pointerTrackpadSensitivity).value, encoded(0.5 + 10 * 0.03));

    // A change that is not debounced takes the waiting slider with it.
    mac.queues.manualClock()->setWallClockMs(9'000);
    mac.defaults->set(Key::pushThroughThreshold, 0.4);
    mac.queues.advance(100 * ms);
    // This commit happens at 9,100, when the threshold has waited 100 ms. Both entries carry
    // 9,100, so a stamp tells when a change was committed, not when it was made.
    mac.defaults->set(Key::edgePeek, false);
    const MeshSettingsDocument both = onlyBroadcast(mac.takeEffects(), mac);
    EXPECT_EQ(both.entries.at(Key::pushThroughThreshold), syncEntry(0.4, 9'100, self));
    EXPECT_EQ(both.entries.at(Key::edgePeek), syncEntry(false, 9'100, self));
    // Half a second is past the slider's quiet period, which shows that the wait was settled by
    // the joint commit and sends nothing again.
    mac.queues.advance(500 * ms);
    EXPECT_TRUE(mac.takeEffects().empty());
}

// An entry is adopted if its setting is shared, its stamp beats the held one and its master is on.
// The test takes these conditions one after another and then mixes them in a single document.
TEST(SettingsSyncCoordinatorReceive, KeepsOnlyNewerEntriesItsMastersAllow) {
    Mac mac;
    mac.defaults->set(Key::edgePeek, false);  // held at 5000 by this Mac
    mac.takeEffects();
    const auto before = mac.defaults->persistentValues();

    MeshSettingsDocument stale;
    stale.entries[Key::edgePeek] = syncEntry(true, 5'000, "mac-0");  // equal stamp, editor sorts first
    // Both stamps say 5,000, so the editor decides: "mac-0" sorts before "mac-a" and loses, and
    // the stored values stay untouched.
    EXPECT_EQ(mac.coordinator->apply(stale, syncPeer),
              (SettingsSyncCoordinator::Reception{Effect::none(), {}}));
    EXPECT_EQ(mac.defaults->persistentValues(), before);

    mac.defaults->set(Key::wakeOnLANEnabled, false);
    mac.takeEffects();
    MeshSettingsDocument dependent;
    // The stamp is newer than anything held, but automatic waking depends on wake on LAN, which is
    // off here.
    dependent.entries[Key::autoWakeEnabled] = syncEntry(false, 8'000);
    EXPECT_EQ(mac.coordinator->apply(dependent, syncPeer),
              (SettingsSyncCoordinator::Reception{Effect::none(), {}}));
    EXPECT_TRUE(mac.defaults->boolForKey(Key::autoWakeEnabled));

    MeshSettingsDocument withMaster = dependent;
    // A master arriving in the same document counts for its dependents, so the entry refused a
    // moment ago is now adopted together with it.
    withMaster.entries[Key::wakeOnLANEnabled] = syncEntry(true, 8'000);
    withMaster.entries[Key::edgePeek] = syncEntry(true, 5'000, "mac-z");  // equal stamp, editor sorts after
    withMaster.entries[Key::appearance] = syncEntry("dark", 9'000);       // never shared
    const auto reception = mac.coordinator->apply(withMaster, syncPeer);
    // The relay carries just the adopted entries with their stamps unchanged. The appearance entry
    // is left out although its stamp is the newest.
    MeshSettingsDocument relayed;
    for (const char* key : {Key::autoWakeEnabled, Key::edgePeek, Key::wakeOnLANEnabled})
        relayed.entries[key] = withMaster.entries.at(key);
    // The sender is excluded from the relay, because it already has these values. The applied keys
    // come in the order of their key texts, with the advanced ones ahead of the settings ones.
    EXPECT_EQ(reception, (SettingsSyncCoordinator::Reception{
                             Effect::broadcast(relayed, std::string(syncPeer)),
                             {Key::autoWakeEnabled, Key::wakeOnLANEnabled, Key::edgePeek}}));
    // An entry equal to the held one is not newer, which is what stops a document from circling
    // between Macs.
    EXPECT_EQ(mac.coordinator->receive(withMaster, syncPeer), Effect::none()) << "now held";
    EXPECT_EQ(mac.defaults->object(Key::autoWakeEnabled), DefaultsValue(false));
    EXPECT_EQ(mac.defaults->object(Key::edgePeek), DefaultsValue(true));
    EXPECT_EQ(mac.defaults->object(Key::wakeOnLANEnabled), DefaultsValue(true));
    EXPECT_EQ(mac.defaults->object(Key::appearance), DefaultsValue("system"));
    // Writing to the store also notifies the coordinator's own observer. If those writes passed
    // for local edits, they would get a new stamp and be sent back.
    EXPECT_TRUE(mac.takeEffects().empty()) << "written values come back as no local change";
    EXPECT_EQ(mac.held().at(Key::edgePeek), withMaster.entries.at(Key::edgePeek));
}

// Two guards are checked: how far a stamp may lie ahead of this Mac's clock, and which editors a
// peer may speak for.
TEST(SettingsSyncCoordinatorReceive, AFarFutureStampOrAnEditorThePeerCannotVouchForIsNotAdopted) {
    Mac mac;  // the settings clock stands at 5000 ms
    const auto before = mac.defaults->persistentValues();
    // The limit is inclusive: a stamp of exactly this time is adopted further down, and one a
    // millisecond later is refused.
    const uint64_t dayAhead = 5'000 + MeshSettingsSyncEngine::maxStampLeadMs;
    MeshSettingsDocument far;
    // A stamp at the top of the range could not be beaten by a later edit, so adopting it would
    // fix the value for good.
    far.entries[Key::edgePeek] = syncEntry(false, std::numeric_limits<uint64_t>::max(), "~~~~");
    far.entries[Key::transferNotify] = syncEntry(false, dayAhead + 1);
    EXPECT_EQ(mac.coordinator->apply(far, syncPeer),
              (SettingsSyncCoordinator::Reception{Effect::none(), {}}));
    EXPECT_EQ(mac.defaults->persistentValues(), before);

    // Once the peer's roster is known, an editor outside it (and not the peer or this Mac) is refused.
    mac.coordinator->setPeerRoster([](const std::string& of) {
        return of == syncPeer ? std::set<std::string>{"mac-c"} : std::set<std::string>{};
    });
    MeshSettingsDocument mixed;
    // The peer's roster holds "mac-c" alone, so this editor is refused although its time is fine.
    // The other two entries come from "mac-c" and from the peer itself and are adopted, so one bad
    // entry does not sink the document.
    mixed.entries[Key::edgePeek] = syncEntry(false, 8'000, "mac-mallory");
    mixed.entries[Key::transferNotify] = syncEntry(false, 8'000, "mac-c");
    mixed.entries[Key::arrivalNotice] = syncEntry(false, dayAhead);
    const auto reception = mac.coordinator->apply(mixed, syncPeer);
    EXPECT_EQ(reception.appliedKeys, (std::vector<std::string>{Key::arrivalNotice, Key::transferNotify}));
    EXPECT_TRUE(mac.defaults->boolForKey(Key::edgePeek));
    EXPECT_FALSE(mac.defaults->boolForKey(Key::transferNotify));
}

// Two Macs whose clocks are 25 h apart: the one behind refuses the other's edits and says so in the log,
// once per peer however many documents come, and again once that peer's clock has agreed in between.
TEST(SettingsSyncCoordinatorReceive, StampsADayAheadAreRefusedAndLoggedOncePerPeer) {
    constexpr uint64_t hourMs = 3'600'000;
    Mac ahead, behind;
    ahead.queues.manualClock()->setWallClockMs(5'000 + 25 * hourMs);
    ahead.defaults->set(Key::edgePeek, false);
    const MeshSettingsDocument fromAhead = onlyBroadcast(ahead.takeEffects(), ahead);
    ASSERT_FALSE(fromAhead.entries.empty());
    MeshSettingsDocument fromThird;
    fromThird.entries[Key::transferNotify] = syncEntry(false, 5'000 + 30 * hourMs, "mac-c");

    // Capturing starts after the Mac that runs ahead has made its edit, so the log holds what the
    // receiving side says about it.
    platform::LogCapture log;
    const auto refusals = [&] {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("entries stamped up to") != std::string::npos;
        });
    };
    for (int round = 0; round < 2; ++round) {
        // Both Macs are built with the same ID, so the one ahead is named self as the sender here.
        EXPECT_EQ(behind.coordinator->apply(fromAhead, self).appliedKeys, std::vector<std::string>{});
        EXPECT_EQ(behind.coordinator->apply(fromThird, "mac-c").appliedKeys, std::vector<std::string>{});
    }
    EXPECT_TRUE(behind.defaults->boolForKey(Key::edgePeek));
    // Four documents were refused but just two lines logged, one for each sender. The hours are
    // the stamp minus the receiver's clock: 25 h and 30 h past 5,000, measured from 5,000.
    EXPECT_EQ(refusals(), 2);
    EXPECT_TRUE(log.contains("25.0 h ahead of this Mac's clock"));
    EXPECT_TRUE(log.contains("30.0 h ahead of this Mac's clock"));

    // The third Mac's clock agrees for a while, then runs ahead again: logged anew.
    MeshSettingsDocument agreed;
    agreed.entries[Key::transferNotify] = syncEntry(false, 6'000, "mac-c");
    // A stamp of 6,000 is within the limit. Accepting it ends the quiet for this peer, so the next
    // refusal is logged as a new event.
    behind.coordinator->apply(agreed, "mac-c");
    behind.coordinator->apply(fromThird, "mac-c");
    EXPECT_EQ(refusals(), 3);
}

// A decoded value has to be stored in its own kind, since readers treat kinds differently; some
// ignore a number kept as text, for instance.
TEST(SettingsSyncCoordinatorReceive, WritesEachKindAsItself) {
    Mac mac;
    MeshSettingsDocument document;
    document.entries[Key::clipboardMaxBytes] = syncEntry(int64_t{2048}, 8'000);
    document.entries[Key::pushThroughThreshold] = syncEntry(0.5, 8'000);
    document.entries[Key::clipboardDirection] = syncEntry("oneWay", 8'000);
    document.entries[Key::transferNotify] = syncEntry(false, 8'000);
    document.entries[Key::arrivalNotice] =
        MeshSettingsEntry{Bytes{0x00, 0x01}, {8'000, syncPeer}};  // undecodable
    const auto reception = mac.coordinator->apply(document, syncPeer);
    // The undecodable entry counts among the five. Its stamp is adopted although no value is
    // written, so the same entry is not taken for news when it comes again.
    EXPECT_EQ(reception.appliedKeys.size(), 5u);
    EXPECT_EQ(mac.defaults->object(Key::clipboardMaxBytes), DefaultsValue(2048));
    EXPECT_EQ(mac.defaults->object(Key::pushThroughThreshold), DefaultsValue(0.5));
    EXPECT_EQ(mac.defaults->object(Key::clipboardDirection), DefaultsValue("oneWay"));
    EXPECT_EQ(mac.defaults->object(Key::transferNotify), DefaultsValue(false));
    EXPECT_FALSE(mac.defaults->persistentValues().contains(Key::arrivalNotice)) << "not written";
    EXPECT_EQ(mac.coordinator->receive(document, syncPeer), Effect::none()) << "still adopted";
    // The threshold is a slider, so an echo of it would show up only after the quiet period.
    // Waiting 500 ms rules that out.
    mac.queues.advance(500 * ms);
    EXPECT_TRUE(mac.takeEffects().empty());
}

// A slider set to 0.7 is still waiting when a peer's 1.3 arrives, stamped 20,000. The waiting
// commit is not cancelled; it reads the value stored by then, so 1.3 goes out and 0.7 is dropped.
TEST(SettingsSyncCoordinatorReceive, APendingSliderIsCommittedWithTheAppliedValueUnderANewStamp) {
    Mac mac;
    mac.defaults->set(Key::pointerTrackpadSensitivity, 0.7);
    mac.queues.advance(100 * ms);
    MeshSettingsDocument document;
    document.entries[Key::pointerTrackpadSensitivity] = syncEntry(1.3, 20'000);
    EXPECT_EQ(mac.coordinator->apply(document, syncPeer).appliedKeys,
              std::vector<std::string>{Key::pointerTrackpadSensitivity});
    mac.queues.advance(200 * ms);
    const MeshSettingsDocument sent = onlyBroadcast(mac.takeEffects(), mac);
    // This Mac's clock is still near 5,300, behind the adopted stamp. The new stamp is therefore
    // the held time plus one, 20,001, so that a local commit always beats what it replaces.
    EXPECT_EQ(sent.entries.at(Key::pointerTrackpadSensitivity), syncEntry(1.3, 20'001, self));
}

// The store runs observers on the writer's thread, in the order they were registered: this one runs
// after the coordinator's own has seen a reception's write of the key, and before the reception
// goes on.
struct DuringWrite {
    platform::DefaultsObservation observation;
    DuringWrite(platform::DefaultsStore& store, std::string key, std::function<void()> act) {
        // The action runs once, at the first write of the watched key. Other keys return before
        // the done flag is touched, so they do not use up that single run.
        observation = store.observeAll(
            [key = std::move(key), act = std::move(act), done = false](const std::string& changed) mutable {
                if (changed != key || std::exchange(done, true))
                    return;
                act();
            });
    }
};

// A reception is stopped in the middle of its write while the user changes another key. That
// change must be neither taken for part of the reception nor lost.
TEST(SettingsSyncCoordinatorReceive, ALocalChangeMadeWhileAReceptionWritesIsSentAfterIt) {
    Mac mac;
    MeshSettingsDocument document;
    document.entries[Key::edgePeek] = syncEntry(false, 8'000);
    // Mac A's user turns the arrival notice off, on another thread, while the reception writes;
    // the main queue runs the change notice before the reception ends.
    std::thread reception;
    std::atomic<bool> writing = false, released = false;
    // The hook keeps the reception's thread inside its write until released is set, which turns a
    // rare overlap into a certain one.
    DuringWrite hook(*mac.defaults, Key::edgePeek, [&] {
        writing = true;
        while (!released)
            std::this_thread::yield();
    });
    reception = std::thread([&] { mac.coordinator->apply(document, syncPeer); });
    // The user's change must not start before the reception is known to be inside its write;
    // otherwise the overlap under test might not happen.
    EXPECT_TRUE(testsupport::waitFor([&] { return writing.load(); }));
    std::thread user([&] { mac.defaults->set(Key::arrivalNotice, false); });
    // Joining here also shows that a local write can finish while a reception is held up.
    user.join();
    // The notice of the change is handled while the reception is still open, so the coordinator
    // has to remember it and look again afterwards.
    mac.queues.runUntilIdle();
    released = true;
    reception.join();

    // The reception's relay is returned by apply and does not pass through the callback, so the
    // one effect here is the user's change.
    const MeshSettingsDocument sent = onlyBroadcast(mac.takeEffects(), mac);
    EXPECT_EQ(sent.entries.at(Key::arrivalNotice), syncEntry(false, 5'000, self));
    EXPECT_EQ(sent.entries.at(Key::edgePeek), syncEntry(false, 8'000))
        << "relayed with the peer's stamp, not echoed";
}

// One thread applies documents while another makes local changes. The two sets of keys do not
// overlap, so a received key stamped by this Mac can only be an echo.
TEST(SettingsSyncCoordinatorConcurrency, ReceptionsAndLocalWritesLoseNothingAndEchoNothing) {
    Mac mac;
    const std::vector<std::string> remoteKeys = {Key::edgePeek, Key::arrivalRipple, Key::showNotchDropZone};
    const std::vector<std::string> localKeys = {Key::arrivalNotice, Key::transferNotify,
                                                Key::easyEdgeCrossing};
    constexpr int rounds = 200;
    std::atomic<bool> receiving = true;
    std::thread receptions([&] {
        // The stamps rise from 10,001 to 10,200, so each document beats the one before, and the
        // values alternate to make each round a real change. The last round is even and leaves
        // true.
        for (int i = 1; i <= rounds; ++i) {
            MeshSettingsDocument document;
            for (const auto& key : remoteKeys)
                document.entries[key] = syncEntry(i % 2 == 0, 10'000 + i);
            mac.coordinator->apply(document, syncPeer);
        }
        receiving = false;
    });
    // Every local key is registered on: the writes end on off, so that the last of them shows as a
    // change even when each notice before it came while a reception wrote, which only asks for a
    // recheck against the values seen last (ending where it started, there would be nothing to send).
    int i = 0;
    // The loop runs at least 200 rounds, goes on while receptions do, and ends on an odd count,
    // which writes false.
    while (receiving || i < rounds || i % 2 == 0) {
        ++i;
        for (const auto& key : localKeys)
            mac.defaults->set(key, i % 2 == 0);
        mac.queues.runUntilIdle();
    }
    receptions.join();
    // A local change noticed while the last reception wrote is looked at again from the main queue.
    mac.queues.runUntilIdle();
    const auto effects = mac.takeEffects();
    // A broadcast carries the full snapshot, so received keys may well appear in it. What matters
    // is that they still name the peer as their editor.
    for (const Effect& effect : effects) {
        for (const auto& key : remoteKeys) {
            const auto& entries = effect.asBroadcast()->document.entries;
            if (entries.count(key)) {
                EXPECT_EQ(entries.at(key).stamp.editorMachineID, syncPeer) << key;
            }
        }
    }
    const auto held = mac.held();
    for (const auto& key : remoteKeys) {
        ASSERT_EQ(held.count(key), 1u) << key;
        EXPECT_EQ(held.at(key), syncEntry(rounds % 2 == 0, 10'000 + rounds)) << key;
    }
    for (const auto& key : localKeys) {
        ASSERT_EQ(held.count(key), 1u) << key;
        // The time of the stamp is not compared, because the number of local commits depends on
        // how the threads happened to interleave.
        EXPECT_EQ(held.at(key).stamp.editorMachineID, self) << key;
        EXPECT_EQ(held.at(key).value, encoded(i % 2 == 0)) << key;
    }
}

// A second Mac on the same store has nothing but the saved stamp record and the values to start
// from. Each record is judged by itself, so damaged ones do not take the good ones with them.
TEST(SettingsSyncCoordinatorStamps, SurviveARestartKeyByKey) {
    Mac mac;
    mac.defaults->set(Key::edgePeek, false);
    mac.defaults->set(Key::transferNotify, false);
    mac.takeEffects();
    MeshSettingsDocument document;
    document.entries[Key::arrivalRipple] = syncEntry(false, 8'000);
    mac.coordinator->apply(document, syncPeer);

    auto record = *mac.defaults->dictionaryForKey(SettingsSyncCoordinator::stampsKey);
    // Each of these records is unusable in its own way: a setting that is not shared, a negative
    // time, a missing editor, something other than a dictionary, and a time kept as text.
    record[Key::appearance] = DefaultsValue::Dictionary{{"ms", 1}, {"editor", syncPeer}};  // not shared
    record[Key::easyEdgeCrossing] = DefaultsValue::Dictionary{{"ms", -1}, {"editor", syncPeer}};
    record[Key::arrivalNotice] = DefaultsValue::Dictionary{{"ms", 3}};  // no editor
    record[Key::clipboardDirection] = DefaultsValue("not a dictionary");
    record[Key::pushThroughFriction] = DefaultsValue::Dictionary{{"ms", "3"}, {"editor", syncPeer}};
    mac.defaults->set(SettingsSyncCoordinator::stampsKey, record);
    // A stamp whose key has no value at start is dropped.
    mac.defaults->unregisterDefaults({Key::transferNotify});
    mac.defaults->remove(Key::transferNotify);

    Mac restarted(mac.defaults);
    // What remains is the local edit and the entry received from the peer, each with its first
    // time and editor, so a restart does not turn a peer's edit into one of this Mac's.
    EXPECT_EQ(restarted.held(), (std::map<std::string, MeshSettingsEntry>{
                                    {Key::edgePeek, syncEntry(false, 5'000, self)},
                                    {Key::arrivalRipple, syncEntry(false, 8'000)},
                                }));
}

// Fixes the wording of the trace lines and their order, so a changed message or an extra line
// fails here.
TEST(SettingsSyncCoordinatorStamps, TracesReadAsTheyShould) {
    mesh_test::TraceCapture capture;
    Mac mac;
    mac.defaults->set(Key::edgePeek, false);
    mac.takeEffects();
    MeshSettingsDocument document;
    // Each entry is meant for one verdict. The first has 4,000 against the held 5,000, the second
    // is newer but its master is off by default, and the third is applied.
    document.entries[Key::edgePeek] = syncEntry(true, 4'000);
    document.entries[Key::autoWakeEnabled] = syncEntry(false, 8'000);
    document.entries[Key::arrivalRipple] = syncEntry(false, 8'000);
    mac.coordinator->apply(document, syncPeer);
    // The winners are counted by stamp before masters are looked at, which gives 2 although one
    // entry is applied. The lines follow these stages and not the key order, so the entry that
    // lost on its stamp comes first.
    EXPECT_EQ(capture.messages(SettingsSyncCoordinator::traceCategory),
              (std::vector<std::string>{
                  "author key=app.ferrovel.settings.edgePeek stamp=5000 editor=mac-a",
                  "snapshot recv peer=mac-b entries=3 winners=2",
                  "apply key=app.ferrovel.settings.edgePeek verdict=notNewer",
                  "apply key=app.ferrovel.advanced.autoWakeEnabled verdict=masterOff",
                  "apply key=app.ferrovel.settings.arrivalRipple verdict=applied",
              }));
}

}  // namespace
