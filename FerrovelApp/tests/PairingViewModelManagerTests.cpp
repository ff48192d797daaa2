// The app model's session manager and remote control sink over loopback TLS.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/FerrovelStatusItemController.h"
#include "FerrovelApp/Shell/StatusIcons.h"
#include "FerrovelApp/tests/ModelOverLoopback.h"
#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Mesh/MeshSettingsCodec.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "platform/AppKit/StatusBar.h"
#include "platform/Log/Logger.h"

using namespace ferrovel;
using modeltest::Heard;
using modeltest::ModelOverLoopback;

TEST_F(ModelOverLoopback, AMacWithAFreshIdentityStartsAPairingAndSeesTheNormalisedName) {
    // The blanks at both ends and the control character are dropped while the single space inside
    // stays: "  Studio\x07 Mac\t\n" becomes "Studio Mac". It is set before makeModel() so that the
    // name is there when the model first advertises.
    test.defaults->set(SettingsKey::broadcastDisplayName, std::string("  Studio\x07 Mac\t\n"));
    makeModel();
    EXPECT_EQ(model->lastAdvertisedBroadcastName(), "Studio Mac");
    EXPECT_EQ(model->discovery()->broadcastName(), "Studio Mac");

    auto& stranger = addMac("machine-p", false);
    // The advertised record carries the name. What the browser reports outlives this test's body.
    struct Seen {
        // Guards the list between the browser's callback, which replaces it whole, and the test,
        // which reads it while pumping.
        std::mutex lock;
        std::vector<DiscoveredPeer> peers;
    };
    const auto seen = std::make_shared<Seen>();
    stranger.discovery->startBrowsing([seen](const std::vector<DiscoveredPeer>& peers) {
        std::lock_guard lock(seen->lock);
        seen->peers = peers;
    });
    const std::string modelHash = DiscoveryTXT::serviceInstanceName("m-model");
    EXPECT_TRUE(pumpUntil([&] {
        std::lock_guard lock(seen->lock);
        // Hash and name have to match in one and the same peer, so another service on the network
        // cannot satisfy this with the name alone.
        return std::any_of(seen->peers.begin(), seen->peers.end(), [&](const DiscoveredPeer& peer) {
            return peer.machineIDHash == modelHash && peer.name == "Studio Mac";
        });
    }));

    const auto codes = std::make_shared<Heard<uint32_t>>();
    stranger.manager->callbacks().onDisplaySAS.set(
        [codes](const std::string&, uint32_t code, const std::string&, const std::string&) { codes->add(code); });
    auto dialer = PeerSession::make("discovered-model", PeerSession::Origin::outbound(modelEndpoint()),
                                    DeviceRole::host, nullptr, stranger.manager);
    stranger.manager->registerSession("discovered-model", dialer);
    // The model's manager took the unknown Mac's connection as a pairing of its own.
    EXPECT_TRUE(pumpUntil([&] {
        // rfind with position 0 is a prefix test: the one session must still go by an ID starting
        // with inbound-, not by machine-p. Its pairing is part of the session's guarded core, so
        // it is read inside withLock().
        const auto sessions = manager().registeredSessions();
        return sessions.size() == 1 && sessions[0]->peerMachineID().rfind("inbound-", 0) == 0 &&
               sessions[0]->withLock([](PeerSession::Core& core) { return core.pairing != nullptr; });
    }));
    EXPECT_TRUE(pumpUntil([&] { return !codes->all().empty(); }))
        << "the words to compare are shown on the dialing Mac";
    stranger.manager->callbacks().onDisplaySAS.set(nullptr);
}

TEST_F(ModelOverLoopback, APinnedMacDrivesThisOneThroughTheSinkTheManagerHolds) {
    makeModel();
    ASSERT_TRUE(model->remoteSink());
    // Compares the pointers: it must be the very same sink, or input from a peer would be applied
    // to one object while the model watches another.
    EXPECT_EQ(manager().sessionConfig().sink, model->remoteSink()) << "the manager applies through the sink";
    auto& mac = addMac("machine-b", true);
    model->refreshPairedPeers();
    mac.manager->connect("m-model", modelEndpoint(), std::nullopt);
    ASSERT_TRUE(linked(mac));

    // The other Mac starts the drive. Just the machine ID is waited for; the name, the local
    // status and the driver's own view are checked at once and so must be in place by then.
    mac.manager->edge("m-model", ControlInput::edgeCross(Point{40, 30}));
    EXPECT_TRUE(pumpUntil(
        [&] { return model->beingDrivenByMachineID() == std::optional<std::string>("machine-b"); }));
    EXPECT_EQ(model->beingDrivenBy(), std::optional<std::string>("Mac machine-b"));
    EXPECT_EQ(manager().localStatus("machine-b"), PeerStatus::remote);
    EXPECT_TRUE(mac.manager->isDriving("m-model"));

    // Keys and clicks reach this Mac's event system once each, in order.
    using platform::InputEventType;
    using sinktest::keyEvent;
    using sinktest::mouseEvent;
    const auto session = mac.manager->session("m-model");
    ASSERT_TRUE(session);
    // Key 0 and the left button each go down and up, but key 2 is pressed and not released, so
    // that the end of the drive has a held key to deal with.
    for (const auto& event :
         {keyEvent(InputEventType::keyDown, 0), keyEvent(InputEventType::keyUp, 0),
          mouseEvent(InputEventType::leftMouseDown, 0, 0), mouseEvent(InputEventType::leftMouseUp, 0, 0),
          keyEvent(InputEventType::keyDown, 2)})
        session->sendOutgoingInput(EventCodec::encode(event), false);
    // Each entry is the event type's number followed by k and a key or b and a button: "10 k0" is
    // key 0 going down, "11 k0" the same key coming up, "1 b0" and "2 b0" the left button.
    const std::vector<std::string> typed{"10 k0", "11 k0", "1 b0", "2 b0", "10 k2"};
    // Waiting for at least five rather than exactly five lets a duplicate through to the
    // comparison below, which then fails and shows it.
    EXPECT_TRUE(pumpUntil([&] { return sinktest::keysAndButtons(test.events->delivered()).size() >= 5; }));
    EXPECT_EQ(sinktest::keysAndButtons(test.events->delivered()), typed);

    // The driving Mac holds the pointer lock here, as its session reports to the sink.
    model->remoteSink()->setPointerLockHeld(true, "machine-b");
    EXPECT_TRUE(
        pumpUntil([&] { return model->pointerHeldByPeerID() == std::optional<std::string>("machine-b"); }));

    // Control goes back: nobody drives this Mac any more, the lock it held goes with it, and the key
    // still down here comes up.
    mac.manager->edge("m-model", ControlInput::edgeExit());
    EXPECT_TRUE(pumpUntil([&] { return !model->beingDrivenByMachineID() && !model->beingDrivenBy(); }));
    // Not waited for: the lock must already be gone when the driver is.
    EXPECT_FALSE(model->pointerHeldByPeerID());
    EXPECT_TRUE(pumpUntil([&] { return sinktest::keysAndButtons(test.events->delivered()).size() >= 6; }));
    // The sixth event is the release of key 2, which the driving Mac never sent; without it the
    // key would stay held on this Mac.
    EXPECT_EQ(sinktest::keysAndButtons(test.events->delivered()).back(), "11 k2");
}

TEST_F(ModelOverLoopback, TerminationAnnouncesTheQuitAndDisconnectsOnlyPairedMacsWithASession) {
    makeModel();
    auto& remote = addMac("machine-b", true);
    model->pinStore()->add(PinnedPeer{"machine-c", TLSFingerprint{Bytes(32, 3)}, "Mac C"});
    model->pinStore()->add(PinnedPeer{"machine-d", TLSFingerprint{Bytes(32, 4)}, "Mac D"});
    // This Mac's own pin is never listed.
    model->pinStore()->add(PinnedPeer{"m-model", *model->fingerprint(), "Studio"});
    model->refreshPairedPeers();
    // B, C and D make three; the model's own pin would make it four.
    ASSERT_EQ(model->pairedPeers().size(), 3u);
    remote.manager->connect("m-model", modelEndpoint(), std::nullopt);
    ASSERT_TRUE(linked(remote));

    const auto quitHeard = std::make_shared<Heard<std::string>>();
    const auto cleared = std::make_shared<Heard<std::string>>();
    remote.manager->callbacks().onPeerAnnouncedQuit.set(
        [quitHeard](const std::string& peer) { quitHeard->add(peer); });
    manager().callbacks().onPeerStatusCleared.set([cleared](const std::string& peer) { cleared->add(peer); });
    // B remote, C paired, D without a status.
    model->setPeerStatuses({{"machine-b", PeerStatus::remote}, {"machine-c", PeerStatus::paired}});

    // The announcement needs the link that prepareForTermination() then takes down, so B must have
    // heard it before the next step.
    model->announceQuitToPeers();
    EXPECT_TRUE(pumpUntil([&] { return quitHeard->all() == std::vector<std::string>{"m-model"}; }));
    model->prepareForTermination();
    EXPECT_TRUE(pumpUntil([&] { return remote.manager->localStatus("m-model") != PeerStatus::inputReady; }));
    // One more round gives a wrongly cleared C or D time to show up before the list is compared as
    // a whole.
    pump();
    // C has a status but no session and D has neither, so B alone qualifies.
    EXPECT_EQ(cleared->all(), std::vector<std::string>{"machine-b"});
    remote.manager->callbacks().onPeerAnnouncedQuit.set(nullptr);
    manager().callbacks().onPeerStatusCleared.set(nullptr);
}

TEST_F(ModelOverLoopback, ProvidersAndSettingsReachTheManager) {
    // These are set before makeModel(), so the checks that follow see what the model passes on at
    // start, with no change notice posted.
    test.defaults->set(SettingsKey::dualPathMotion, false);
    test.defaults->set(SettingsKey::sleepSyncAllowIncoming, true);
    test.defaults->set(SettingsKey::lockSyncAllowIncoming, true);
    test.defaults->set(SettingsKey::inputSharingPaused, true);
    test.defaults->set(SettingsKey::transferAutoAccept, false);
    makeModel();
    EXPECT_FALSE(NetworkPathPreference::dualPathMotion());
    EXPECT_TRUE(manager().sleepSyncConsent());
    EXPECT_FALSE(manager().lockSyncConsent()) << "no screen locker: never consented";
    EXPECT_TRUE(manager().inputSharingPaused());
    EXPECT_FALSE(manager().localDisplayAsleep());
    // The main display's sleep is the event system's word, read on every ask.
    platform::EventSystem::DisplayInfo display;
    // Just the asleep flag differs between the two setDisplays() calls. Nothing is pumped or
    // posted in between, so an answer kept from an earlier ask would fail here.
    display.id = 4;
    display.width = 1440;
    display.height = 900;
    display.asleep = true;
    test.events->setDisplays({display});
    EXPECT_TRUE(manager().localDisplayAsleep());
    display.asleep = false;
    test.events->setDisplays({display});
    EXPECT_FALSE(manager().localDisplayAsleep());
    EXPECT_FALSE(manager().shouldAcceptBulk(BulkOrigin::notchDrop, 1, false)) << "read from the settings";
    test.defaults->set(SettingsKey::transferAutoAccept, true);
    EXPECT_TRUE(manager().shouldAcceptBulk(BulkOrigin::notchDrop, 1, false)) << "read afresh";

    // The dual-path notice carries no value: the model reads the setting again, on the main queue.
    test.defaults->set(SettingsKey::dualPathMotion, true);
    notifications->post("app.ferrovel.dualPathMotionChanged");
    pump();
    EXPECT_TRUE(NetworkPathPreference::dualPathMotion());
    model.reset();
    // An observer left here would be called for a model that is gone.
    EXPECT_EQ(notifications->observerCount(), 0u);
}

TEST_F(ModelOverLoopback, APinnedMacThatDialsIsPublishedInputReadyAndTheStatusItemShowsItConnected) {
    makeModel();
    FerrovelStatusItemController::Dependencies deps;
    const auto bar = std::make_shared<platform::InMemoryStatusBar>();
    deps.pairing = model;
    deps.statusBar = bar;
    deps.defaults = test.defaults;
    deps.mainQueue = live->mainQueue();
    deps.menuTracking = std::make_shared<platform::MenuTracking>();
    deps.quit = [] {};
    // The same black as in the expected image below; another colour would make the two images
    // differ.
    deps.iconColour = [] { return QColor(Qt::black); };
    // Made before the other Mac is added, so the connected icon has to come from a later update
    // and not from the first drawing.
    const auto controller = FerrovelStatusItemController::make(std::move(deps));
    ASSERT_TRUE(bar->item());

    auto& mac = addMac("machine-b", true);
    model->refreshPairedPeers();
    mac.manager->connect("m-model", modelEndpoint(), std::nullopt);
    EXPECT_TRUE(pumpUntil([&] {
        const auto status = model->peerStatuses().find("machine-b");
        return status != model->peerStatuses().end() && status->second == PeerStatus::inputReady;
    }));
    const QImage connected = StatusIcons::baseImage(StatusIconName::connected, Qt::black);
    EXPECT_TRUE(pumpUntil([&] { return bar->item()->image() == connected; }));
    EXPECT_TRUE(bar->item()->isTemplate());
}

// A paired Mac sends shared settings: edits by itself or by a Mac its roster names are adopted, an
// edit naming a Mac it does not pair with is not. Both stamps are recent and newer than anything held.
TEST_F(ModelOverLoopback, SharedSettingsFromAPeerAreTakenOnlyFromEditorsItsRosterVouchesFor) {
    makeModel();
    auto& mac = addMac("machine-b", true);
    // C is pinned by B and not by the model, so whether C's edit is taken rests on B's roster.
    mac.pins->add(PinnedPeer{"machine-c", TLSFingerprint{Bytes(32, 0xCC)}, "Mac machine-c"});
    model->refreshPairedPeers();
    mac.manager->connect("m-model", modelEndpoint(), std::nullopt);
    ASSERT_TRUE(linked(mac));
    // Without this wait C's edit could arrive before the roster that vouches for it and be treated
    // like the unknown editor's.
    ASSERT_TRUE(pumpUntil([&] { return manager().meshRosterOf("machine-b").contains("machine-c"); }))
        << "the peer's roster never arrived";

    const uint64_t now = live->clock()->wallClockMs();
    // Both entries carry the same time, one second ahead of now, so they differ in key and editor
    // alone and neither can lose for being older.
    const auto entry = [&](bool value, const std::string& editor) {
        return MeshSettingsEntry{*MeshSettingsCodec::encode(MeshSettingsCodec::Value(value)),
                                 MeshSettingsStamp{now + 1'000, editor}};
    };
    ASSERT_TRUE(test.defaults->boolForKey(SettingsKey::edgePeek));
    ASSERT_TRUE(test.defaults->boolForKey(SettingsKey::transferNotify));
    MeshSettingsDocument unvouched, vouched;
    unvouched.entries[SettingsKey::edgePeek] = entry(false, "machine-mallory");
    vouched.entries[SettingsKey::transferNotify] = entry(false, "machine-c");
    // One link keeps the order: the second document is applied after the first.
    mac.manager->broadcastMeshSettings(unvouched, std::nullopt);
    mac.manager->broadcastMeshSettings(vouched, std::nullopt);
    // A refused edit leaves nothing to wait for, so the accepted one marks the moment: once
    // transferNotify is false the earlier document has been dealt with, and edgePeek can be
    // checked at once.
    EXPECT_TRUE(pumpUntil([&] { return !test.defaults->boolForKey(SettingsKey::transferNotify); }));
    EXPECT_TRUE(test.defaults->boolForKey(SettingsKey::edgePeek))
        << "adopted an edit the peer cannot vouch for";
}

TEST_F(ModelOverLoopback, TheSinkReachesTheManagerWithForwardedInputAndWithTheLocalUsersReclaim) {
    makeModel();
    auto& mac = addMac("machine-b", true);
    // This Mac's machine ID sorts first: it dials B once discovery sees B, over one session.
    model->refreshPairedPeers();
    ASSERT_TRUE(linked(mac));
    using platform::InputEventType;

    // This Mac drives B: keys typed here go out through the manager's session to B, in order.
    ASSERT_TRUE(manager().claimControl("machine-b", Point{5, 5}, ControlFeedOrigin::ordinary()));
    model->remoteSink()->setActiveTarget("machine-b", std::nullopt, std::nullopt, 1);
    for (const uint16_t key : {4, 5})
        for (const auto type : {InputEventType::keyDown, InputEventType::keyUp})
            test.events->injectHardwareEvent(sinktest::keyEvent(type, key));
    // Decodes what B's sink has recorded so far, from the start each time, and holds the sink's
    // lock so the list cannot change meanwhile.
    const auto typedOnB = [&] {
        std::vector<platform::InputEvent> events;
        {
            std::lock_guard lock(mac.sink->mutex);
            for (const auto& injected : mac.sink->injected)
                events.push_back(EventCodec::decode(injected.event));
        }
        return sinktest::keysAndButtons(events);
    };
    EXPECT_TRUE(pumpUntil([&] { return typedOnB().size() >= 4; }));
    EXPECT_EQ(typedOnB(), (std::vector<std::string>{"10 k4", "11 k4", "10 k5", "11 k5"}));
    EXPECT_TRUE(test.events->delivered().empty()) << "nothing typed for B lands here";
    model->remoteSink()->setActiveTarget("m-model", std::nullopt, std::nullopt, 2);
    manager().releaseControl("machine-b", ControlFeedOrigin::ordinary());
    // B must have let go before the drive in the other direction starts, or the two would overlap.
    ASSERT_TRUE(pumpUntil([&] { return mac.sink->called("clearBeingControlled m-model"); }));

    // B drives this Mac; the local user's own key takes it back, and B hears so.
    mac.manager->edge("m-model", ControlInput::edgeCross(Point{40, 30}));
    ASSERT_TRUE(pumpUntil([&] { return model->beingDrivenByMachineID().has_value(); }))
        << ::testing::PrintToString(mac.sink->calls());
    // Injected as hardware input, not sent over a session, which is what makes it the local
    // user's. The test makes no release call: the key alone must end the drive, on B's side and on
    // this one.
    test.events->injectHardwareEvent(sinktest::keyEvent(InputEventType::keyDown, 7));
    EXPECT_TRUE(pumpUntil([&] { return !mac.manager->isDriving("m-model"); }));
    EXPECT_TRUE(pumpUntil([&] { return !model->beingDrivenByMachineID() && !model->beingDrivenBy(); }));
}

TEST_F(ModelOverLoopback, AMacThatLinksWhileThePostResumeWindowIsOpenIsAskedToWakeItsDisplay) {
    // Both wake settings are on before the model is made, and the window is open before B is
    // added, so the link falls inside it.
    test.defaults->set(SettingsKey::wakeOnLANEnabled, true);
    test.defaults->set(SettingsKey::autoWakeEnabled, true);
    makeModel();
    model->systemDidResume();
    ASSERT_TRUE(pumpUntil([&] { return model->postResumeWakeDisplayGateOpen(); }));

    auto& mac = addMac("machine-b", true);
    model->refreshPairedPeers();
    ASSERT_TRUE(linked(mac));
    EXPECT_TRUE(pumpUntil([&] { return mac.sink->called("wakeLocalDisplay"); }));
}
