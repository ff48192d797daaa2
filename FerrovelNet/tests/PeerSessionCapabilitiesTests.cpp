/*
 * Checks how a peer session acts on the capability flags, login-window keys and unpair notices its
 * peer sends. Two plain tests cover the flag arithmetic and the store step on a bare core. The
 * fixture tests work on Mac B's session for Mac A: they prepare the owner's state, call a handler
 * on the session directly, then look at the messages A's end received, the pins, the log or the
 * owner's record of calls. Where messages are counted, the probe is drained first.
 */
#include <gtest/gtest.h>

#include <bit>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Session/AdvertisedCapabilities.h"
#include "FerrovelNet/tests/PeerSessionProbe.h"

namespace ferrovel {
namespace {

using platform::LogLevel;
using sessiontest::ControlProbe;
using sessiontest::loggedAt;
using sessiontest::TwoMacHarness;

// One ethernet endpoint with a fixed address. The tests check how many endpoints are sent and
// whether a stored one is gone, not the address itself.
WireWakeEndpoint someWakeEndpoint() {
    const Bytes mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    return WireWakeEndpoint(mac, WakeInterfaceKind::ethernet);
}

// The same line is logged for each kind of refusal below, so finding it shows that a key was
// refused but not which check refused it.
constexpr const char* refusedKeyLine =
    "ignored a login-window key (wrong sender, malformed, or another Mac's key) — fail closed";

TEST(AdvertisedCapabilities, ServedFlagsMinusTheWithheldOnes) {
    // Passing 0 withholds nothing, so this is the number of served flags. Serving one more flag or
    // retiring one changes this count and the 26 below.
    EXPECT_EQ(std::popcount(AdvertisedCapabilities::minus(0)), 27);
    EXPECT_TRUE(AdvertisedCapabilities::minus(0) & CapabilityFlags::pairingRefusalReason);
    EXPECT_TRUE(AdvertisedCapabilities::minus(0) & CapabilityFlags::dragGesturePieces);
    EXPECT_FALSE(AdvertisedCapabilities::minus(0) & CapabilityFlags::retiredSessionPreferences);
    EXPECT_FALSE(AdvertisedCapabilities::minus(0) & CapabilityFlags::nativeDragHandoffV2);
    // Withholding drive takes 27 bits to 26, which also shows that drive is among the served flags
    // and is a single bit.
    auto withoutDrive = AdvertisedCapabilities::minus(CapabilityFlags::drive);
    EXPECT_EQ(std::popcount(withoutDrive), 26);
    EXPECT_EQ(withoutDrive, AdvertisedCapabilities::served & ~CapabilityFlags::drive);
}

TEST(PeerSessionCore, StoringPeerCapabilities) {
    // The result says whether the sends must run: true for the first message of an establishment
    // or for a changed value, false for a repeat.
    PeerSessionCore core;
    // The first message of an establishment runs the sends even when nothing changed.
    EXPECT_TRUE(core.storePeerCapabilities(0));
    EXPECT_TRUE(core.capabilitiesReconciledThisEstablishment);
    EXPECT_FALSE(core.storePeerCapabilities(0));
    EXPECT_TRUE(core.storePeerCapabilities(CapabilityFlags::bulk));
    EXPECT_FALSE(core.storePeerCapabilities(CapabilityFlags::bulk));
    // Clearing the mark by hand plays a new establishment. The stored value is still bulk, yet the
    // same message counts as news again.
    core.capabilitiesReconciledThisEstablishment = false;
    EXPECT_TRUE(core.storePeerCapabilities(CapabilityFlags::bulk));

    PeerSessionCore loginWindow;
    // The role has to be set before the store, because the store does the masking: all 64 bits are
    // offered and the 5 allowed in a login-window session remain.
    loginWindow.peerKeyRole = PeerKeyRole::loginWindow;
    loginWindow.storePeerCapabilities(~uint64_t(0));
    EXPECT_EQ(loginWindow.peerCapabilities, CapabilityFlags::loginWindowSessionAllowed);
    EXPECT_EQ(std::popcount(loginWindow.peerCapabilities), 5);
}

// Mac B's session for Mac A, with A's end of the control channel held by the test.
struct PeerSessionCapabilities : ::testing::Test {
    // Declared before the harness, so it is built first and destroyed last and captures for the
    // harness's whole life.
    platform::LogCapture log;
    TwoMacHarness harness;
    sessiontest::RecordingOwner& owner = *harness.b.owner;

    // Returns the peer's name once per frame sent to it, so the size is the number of frames.
    // Frames without a named target are not included.
    std::vector<std::string> framesTo(const std::string& peer) {
        std::lock_guard lock(framesMutex);
        std::vector<std::string> out;
        for (auto& target : frameTargets)
            if (target == peer)
                out.push_back(target);
        return out;
    }
    std::shared_ptr<MeshActivityCoordinator> makeCoordinator() {
        auto clock = harness.queues->clock();
        // The heartbeat scheduler drops the callback it is given and returns an idle token, so no
        // timer adds frames and the counts come from the session's own calls.
        auto coordinator = MeshActivityCoordinator::make(
            [clock] { return clock->uptimeNanos(); }, harness.b.machineID,
            [](uint64_t, std::function<void()>) { return std::make_shared<MeshHeartbeatToken>([] {}); },
            [this](const MeshActivityFrame&, const MeshSendTarget& target) {
                std::lock_guard lock(framesMutex);
                frameTargets.push_back(target.peerID() ? *target.peerID() : "*");
            });
        owner.coordinator = coordinator;
        return coordinator;
    }
    // Guards frameTargets, which the coordinator's send callback fills while framesTo reads it.
    std::mutex framesMutex;
    std::vector<std::string> frameTargets;
};

TEST_F(PeerSessionCapabilities, TheFirstCapabilitiesPublishThisMacsArrangementOnce) {
    ControlProbe probe(harness);
    auto session = probe.establishedSession();
    ASSERT_TRUE(session);
    // Empties the channel of whatever establishment sent, so that the count taken next is a true
    // starting point for the difference checked at the end.
    probe.drain(session);
    int before = probe.count<control::DisplaySet>();
    // The arrangement is written straight into the core under its lock, and before the first
    // reconcile, since that is the call expected to publish it.
    session->withLock([&](PeerSession::Core& core) {
        core.localMachine = Machine{MachineID(harness.b.machineID),
                                    {Display{DisplayID(1), Rect{0, 0, 1920, 1080}, 2.0}}};
    });
    session->reconcileCapabilities({CapabilityFlags::arrangement});
    session->reconcileCapabilities({CapabilityFlags::arrangement});
    probe.drain(session);
    EXPECT_EQ(probe.count<control::DisplaySet>(), before + 1);
}

TEST_F(PeerSessionCapabilities, IdenticalMessagesSendOnceButConnectTheMeshEachTime) {
    // The owner gets a coordinator, a wake endpoint, a settings entry and a key before the session
    // exists, so each of the five flags below has something to send.
    auto coordinator = makeCoordinator();
    owner.wakeFeature = true;
    owner.localWake = {someWakeEndpoint()};
    owner.meshSettings = MeshSettingsDocument{{{"k", MeshSettingsEntry{}}}};
    owner.loginWindowKey = Bytes(32, 0x17);
    ControlProbe probe(harness);
    auto session = probe.establishedSession();
    ASSERT_TRUE(session);
    uint64_t flags = CapabilityFlags::wakeOnLAN | CapabilityFlags::meshIntroduction |
                     CapabilityFlags::meshSettings | CapabilityFlags::loginWindowKey |
                     CapabilityFlags::meshSleepSync;
    session->reconcileCapabilities({flags});
    session->reconcileCapabilities({flags});
    probe.drain(session);

    EXPECT_EQ(probe.count<control::WakeEndpoints>(), 1);
    EXPECT_EQ(probe.count<control::MeshRoster>(), 1);
    EXPECT_EQ(probe.count<control::MeshSettings>(), 1);
    EXPECT_EQ(probe.count<control::LoginWindowKey>(), 1);
    // Two calls give two frames: connecting the mesh does not depend on the flags having changed,
    // unlike the four messages counted above.
    EXPECT_EQ(framesTo(harness.a.machineID).size(), 2u);
    auto core = TwoMacHarness::snapshot(session);
    EXPECT_EQ(core.peerCapabilities, flags);
    // The session remembers which machines its last roster named. Here that is A alone, matching
    // the single entry in the roster message checked below.
    EXPECT_EQ(core.lastMeshRosterSent, (std::set<std::string>{harness.a.machineID}));
    for (auto& message : probe.received()) {
        if (auto* key = std::get_if<control::LoginWindowKey>(&message.payload)) {
            EXPECT_EQ(key->fingerprint, Bytes(32, 0x17));
        }
        if (auto* roster = std::get_if<control::MeshRoster>(&message.payload)) {
            ASSERT_EQ(roster->peers.size(), 1u);
            EXPECT_EQ(roster->peers[0].machineID, harness.a.machineID);
        }
    }

    // A change runs the sends again; a wake feature turned off sends an empty list.
    owner.wakeFeature = false;
    // Dropping one flag makes the value differ from the stored one, so the wake list goes out a
    // second time. The dropped flag is the mesh sleep one, so the frame count stays at 2.
    session->reconcileCapabilities({flags & ~CapabilityFlags::meshSleepSync});
    probe.drain(session);
    EXPECT_EQ(probe.count<control::WakeEndpoints>(), 2);
    std::vector<size_t> wakeListSizes;
    for (auto& message : probe.received())
        if (auto* wake = std::get_if<control::WakeEndpoints>(&message.payload))
            wakeListSizes.push_back(wake->endpoints.size());
    EXPECT_EQ(wakeListSizes, (std::vector<size_t>{1, 0}));
    EXPECT_EQ(framesTo(harness.a.machineID).size(), 2u);
}

TEST_F(PeerSessionCapabilities, SendersStaySilentWithoutTheFlagOrTheMainKey) {
    // Everything is ready on the owner's side, so the zero counts below come from the peer's
    // missing flags and not from having nothing to send.
    owner.wakeFeature = true;
    owner.meshSettings = MeshSettingsDocument{{{"k", MeshSettingsEntry{}}}};
    owner.loginWindowKey = Bytes(32, 0x17);
    ControlProbe probe(harness);
    auto session = probe.establishedSession();
    ASSERT_TRUE(session);
    session->reconcileCapabilities({CapabilityFlags::clipboard});
    probe.drain(session);
    EXPECT_EQ(probe.count<control::WakeEndpoints>(), 0);
    EXPECT_EQ(probe.count<control::MeshRoster>(), 0);
    EXPECT_EQ(probe.count<control::MeshSettings>(), 0);
    EXPECT_EQ(probe.count<control::LoginWindowKey>(), 0);

    // A withheld key is not announced; a login-window link never gets it.
    owner.loginWindowKey = std::nullopt;
    session->reconcileCapabilities({CapabilityFlags::loginWindowKey});
    // An empty key is not the same as a withheld one: nullopt means nothing to announce, while
    // empty bytes are a value that gets sent.
    owner.loginWindowKey = Bytes{};
    // The role changes after the flag was stored, so the role alone holds the key back here. Once
    // it is main again, the same call sends one message, even with the empty key.
    session->withLock([](PeerSession::Core& core) { core.peerKeyRole = PeerKeyRole::loginWindow; });
    session->sendLoginWindowKeyIfCapable();
    probe.drain(session);
    EXPECT_EQ(probe.count<control::LoginWindowKey>(), 0);
    session->withLock([](PeerSession::Core& core) { core.peerKeyRole = PeerKeyRole::main; });
    session->sendLoginWindowKeyIfCapable();
    probe.drain(session);
    ASSERT_EQ(probe.count<control::LoginWindowKey>(), 1);
}

TEST_F(PeerSessionCapabilities, LoginWindowKeyChecks) {
    auto& a = harness.a;
    auto& b = harness.b;
    auto session = PeerSession::makeInboundSession(a.machineID, a.identity.fingerprint, b.owner);
    // Machine C is pinned under two different keys, 0xcc as its main one and 0xdd for its login
    // window, so that a key can clash with either list.
    b.pins->add({"machine-c", TLSFingerprint{Bytes(32, 0xcc)}, "Mac C"});
    b.loginWindowPins->add({"machine-c", TLSFingerprint{Bytes(32, 0xdd)}, "Mac C"});
    struct Case {
        const char* what;
        Bytes key;
        PeerKeyRole role;
    };
    // The lengths sit one byte on each side of the required 32. The last two rows carry keys that
    // a main session would act on, so the role is what gets them refused.
    const Case refused[] = {
        {"31 bytes", Bytes(31, 1), PeerKeyRole::main},
        {"33 bytes", Bytes(33, 1), PeerKeyRole::main},
        {"the main fingerprint", a.identity.fingerprint.bytes, PeerKeyRole::main},
        {"another Mac's main key", Bytes(32, 0xcc), PeerKeyRole::main},
        {"another Mac's login-window key", Bytes(32, 0xdd), PeerKeyRole::main},
        {"sent in a login-window session", Bytes(32, 0x01), PeerKeyRole::loginWindow},
        {"an empty key in a login-window session", Bytes{}, PeerKeyRole::loginWindow},
    };
    // Gives A an earlier pin, so each refusal can be shown to leave it as it was. Without it, a
    // wrongly accepted empty key would go unnoticed.
    b.loginWindowPins->add({a.machineID, TLSFingerprint{Bytes(32, 0xee)}, "old"});
    for (auto& c : refused) {
        SCOPED_TRACE(c.what);
        // A new capture for each row keeps a line logged by an earlier row from satisfying this
        // one.
        platform::LogCapture capture;
        session->withLock([&](PeerSession::Core& core) { core.peerKeyRole = c.role; });
        session->handleLoginWindowKey({c.key});
        EXPECT_TRUE(loggedAt(capture, LogLevel::error, refusedKeyLine));
        EXPECT_EQ(b.loginWindowPins->pinnedPeer(a.machineID)->fingerprint.bytes, Bytes(32, 0xee));
    }

    // The last refused row left the session in the login-window role, in which a valid key would
    // still be turned down.
    session->withLock([](PeerSession::Core& core) { core.peerKeyRole = PeerKeyRole::main; });
    {
        platform::LogCapture capture;
        session->handleLoginWindowKey({Bytes(32, 0x5a)});
        EXPECT_TRUE(loggedAt(capture, LogLevel::notice, "pinned the login-window key of a paired Mac"));
        // The new pin replaces the whole entry: key 0xee becomes 0x5a and the name "old" becomes
        // "Mac A".
        EXPECT_EQ(b.loginWindowPins->pinnedPeer(a.machineID),
                  (PinnedPeer{a.machineID, TLSFingerprint{Bytes(32, 0x5a)}, "Mac A"}));
        // The key a peer already holds is not "another Mac's".
        session->handleLoginWindowKey({Bytes(32, 0x5a)});
        EXPECT_FALSE(capture.contains(refusedKeyLine));
    }
    {
        platform::LogCapture capture;
        // From a main session an empty key is a withdrawal: the pin is removed and nothing is
        // logged.
        session->handleLoginWindowKey({Bytes{}});
        EXPECT_FALSE(b.loginWindowPins->pinnedPeer(a.machineID));
        EXPECT_TRUE(capture.lines().empty());
    }

    // A Mac that is not pinned cannot announce a key.
    auto stranger = PeerSession::makeInboundSession("machine-x", TLSFingerprint{Bytes(32, 9)}, b.owner);
    platform::LogCapture capture;
    // The key has the right length and belongs to no other Mac, so neither of those checks
    // explains the refusal.
    stranger->handleLoginWindowKey({Bytes(32, 0x44)});
    EXPECT_TRUE(loggedAt(capture, LogLevel::error, refusedKeyLine));
    EXPECT_FALSE(b.loginWindowPins->pinnedPeer("machine-x"));
}

TEST_F(PeerSessionCapabilities, UnpairForgetsThePeerAndRetiresWithoutRedial) {
    for (bool callbackSet : {true, false}) {
        SCOPED_TRACE(callbackSet ? "with onPeerUnpaired" : "without onPeerUnpaired");
        // Each round gets its own pair of Macs, and the names declared here hide the fixture's.
        // The log capture is still the fixture's.
        TwoMacHarness pair;
        auto& owner = *pair.b.owner;
        // The test keeps its own handle on the persistence, so it can check that the saved copy is
        // gone as well as the store's value.
        auto persistence = std::make_shared<InMemoryWakeEndpointPersistence>();
        owner.wakeStore = std::make_shared<WakeEndpointStore>(persistence, [] { return ProfileInstant{}; });
        auto pinOfA = *pair.b.pins->pinnedPeer(pair.a.machineID);
        owner.wakeStore->replace(pinOfA, {someWakeEndpoint()});
        // Two entries with opposite fates: A's identity must be dropped, while the displays of the
        // unrelated machine C must survive.
        owner.screens.peerIdentities[pair.a.machineID] = {};
        owner.screens.peerDisplays["machine-c"] = {};
        std::vector<std::string> unpaired;
        if (callbackSet)
            owner.peerUnpaired = [&](const std::string& id) { unpaired.push_back(id); };

        pair.listen(pair.b);
        auto dialer = pair.dial(pair.a, pair.b);
        ASSERT_TRUE(pair.pumpUntil([&] {
            auto inbound = owner.session(pair.a.machineID);
            return inbound && TwoMacHarness::snapshot(inbound).sessionControlEstablished();
        }));
        auto session = owner.session(pair.a.machineID);
        int dials = pair.b.owner->dialsStarted();
        session->handleUnpair({});
        // Moves the manual clock 30 seconds on, so that a redial scheduled within that time would
        // have started before the dial counts are compared.
        pair.manual->advance(30'000'000'000ull);

        EXPECT_EQ(owner.retired(), std::vector<std::string>{pair.a.machineID});
        EXPECT_EQ(pair.b.owner->dialsStarted(), dials);
        EXPECT_FALSE(persistence->load(pair.a.machineID));
        EXPECT_FALSE(owner.wakeStore->value(pinOfA));
        EXPECT_FALSE(owner.screens.peerIdentities.count(pair.a.machineID));
        EXPECT_TRUE(owner.screens.peerDisplays.count("machine-c"));
        auto calls = owner.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "refreshMeshConfiguration"), calls.end());
        EXPECT_NE(std::find(calls.begin(), calls.end(), "forgetLayoutMemory " + pair.a.machineID),
                  calls.end());
        EXPECT_EQ(unpaired,
                  callbackSet ? std::vector<std::string>{pair.a.machineID} : std::vector<std::string>{});
        // The pins are the receiver's business.
        EXPECT_TRUE(pair.b.pins->pinnedPeer(pair.a.machineID));
        EXPECT_TRUE(log.contains("peer sent unpair — forgetting + tearing down (no reconnect)"));
    }
}

}  // namespace
}  // namespace ferrovel
