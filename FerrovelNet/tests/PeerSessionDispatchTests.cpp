/*
 * Checks how a session's control dispatcher gates, stamps and routes incoming messages. Most tests
 * build a bare session without a network, set its phase, key role or capabilities under the lock,
 * dispatch a message, and then read what the log capture, the recording owner and the recording
 * sink collected. The largest one runs one message of each kind against a hand-written table of
 * rules. The loopback tests at the end send messages over a real link between two Macs, because
 * the check for replaced or ending sessions runs before the dispatcher and a bare dispatch call
 * would not reach it. Records in the owner and sink pile up within a test, so several tests clear
 * them between steps.
 */
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/PeerSessionControlSupport.h"

namespace ferrovel {
namespace {

using sessiontest::BareSession;
using sessiontest::RecordingSink;
using sessiontest::TwoMacHarness;
using Phase = PeerSessionPhase;

// One message of every kind the decoder yields, with default payloads (hello carries version 3).
template <size_t... I>
std::vector<ControlMessage> everyKind(std::index_sequence<I...>) {
    // The pack expansion makes one message per alternative of the payload variant, in the
    // variant's own order, so a newly added alternative is covered without an edit here.
    return {ControlMessage(std::variant_alternative_t<I, ControlMessage::Payload>{})...};
}
std::vector<ControlMessage> oneOfEveryKind() {
    auto messages = everyKind(std::make_index_sequence<std::variant_size_v<ControlMessage::Payload>>());
    // The hello needs the local version, because a foreign one retires the peer instead of taking
    // the normal path that the rules describe.
    for (auto& message : messages)
        if (auto* hello = std::get_if<control::Hello>(&message.payload))
            hello->version = 3;
    return messages;
}

// Matched as a substring of the log, so a change to the logged wording, dash included, has to be
// made here too.
constexpr const char* pinLine = "drop session-phase control msg before pin-verified session — fail closed";

// What the dispatcher owes one kind of message. The two flags are independent: arrangement is live
// but dropped for a login-window key, while peerWillSleep passes that filter and leaves no
// liveness stamp.
struct Rule {
    // True when a message of this kind in the session phase sets lastInboundNanos to the current
    // time.
    bool live;
    // True when the kind passes the filter that applies while the peer's key role is loginWindow.
    bool loginWindow;
    const char* gateLine;  // the refusal on a pairing link; null for kinds without the pin gate
};

// The dispatch table as the protocol defines it, written out independently of the code.
const std::map<ControlKind, Rule>& expectedRules() {
    // Built once, on the first call. A kind listed twice would still give a single entry, and the
    // size check in the table test would then fail.
    static const std::map<ControlKind, Rule> rules = {
        {ControlKind::hello, {true, true, nullptr}},
        {ControlKind::pairRequest, {false, false, nullptr}},
        {ControlKind::pairResponse, {false, false, nullptr}},
        {ControlKind::pairConfirm, {false, false, nullptr}},
        {ControlKind::pairResult, {false, false, nullptr}},
        {ControlKind::pairingRefused, {false, false, nullptr}},
        {ControlKind::pairCommit, {false, false, nullptr}},
        {ControlKind::pairReveal, {false, false, nullptr}},
        {ControlKind::pairSasConfirm, {false, false, nullptr}},
        {ControlKind::capabilities,
         {true, true, "drop capabilities before pin-verified session — fail closed"}},
        {ControlKind::heartbeat, {true, true, pinLine}},
        {ControlKind::sessionKeyOffer, {true, true, pinLine}},
        {ControlKind::sessionKeyAccept, {true, true, pinLine}},
        {ControlKind::udpProbe, {true, true, pinLine}},
        {ControlKind::udpProbeAck, {true, true, pinLine}},
        {ControlKind::motionEndpoint, {true, true, pinLine}},
        {ControlKind::displaySet, {true, true, pinLine}},
        {ControlKind::arrangement, {true, false, pinLine}},
        {ControlKind::displayArrangement, {true, false, pinLine}},
        {ControlKind::screenIdentitySet, {true, true, pinLine}},
        {ControlKind::meshArrangement, {true, false, pinLine}},
        {ControlKind::meshRoster, {true, false, pinLine}},
        {ControlKind::meshSettings, {true, false, pinLine}},
        {ControlKind::networkContext, {true, true, pinLine}},
        {ControlKind::controlClaim, {true, false, pinLine}},
        {ControlKind::edgeApproachHint, {true, true, pinLine}},
        {ControlKind::jumpSwitcherToggle, {true, false, pinLine}},
        {ControlKind::jumpSwitcherSelection, {true, false, pinLine}},
        {ControlKind::clipboardOffer, {true, false, pinLine}},
        {ControlKind::clipboardUpdate, {true, false, pinLine}},
        {ControlKind::clipboardRequest, {true, false, pinLine}},
        {ControlKind::clipboardBundle, {true, false, pinLine}},
        {ControlKind::clipboardBundleOffer, {true, false, pinLine}},
        {ControlKind::clipboardBundleV2, {true, false, pinLine}},
        {ControlKind::clipboardBundleOfferV2, {true, false, pinLine}},
        {ControlKind::wakeEndpoints, {true, false, pinLine}},
        {ControlKind::meshActivity, {true, false, pinLine}},
        {ControlKind::dragHandoff,
         {false, false, "drop drag handoff before pin-verified session — fail closed"}},
        {ControlKind::dragGesture,
         {false, false,
          "drop dragGesture before pin-verified session or from a peer without the capability — fail "
          "closed"}},
        {ControlKind::dragGesturePiece,
         {false, false,
          "drop dragGesture before pin-verified session or from a peer without the capability — fail "
          "closed"}},
        {ControlKind::notchDropPayload, {true, false, pinLine}},
        {ControlKind::notchDropReceipt, {true, false, pinLine}},
        {ControlKind::loginWindowKey,
         {true, false, "drop loginWindowKey before pin-verified session — fail closed"}},
        {ControlKind::pointerLockState, {false, false, pinLine}},
        {ControlKind::unpair, {false, false, "drop unpair before pin-verified session — fail closed"}},
        {ControlKind::controlRelease, {true, true, pinLine}},
        {ControlKind::peerWillSleep, {false, true, pinLine}},
        {ControlKind::wakeDisplay, {true, false, pinLine}},
        {ControlKind::peerWillQuit, {false, true, pinLine}},
        {ControlKind::lockScreen, {false, false, pinLine}},
        {ControlKind::sleepNow, {false, false, pinLine}},
    };
    return rules;
}

// Everything here sits on Mac A's side: the owner is A's and the peer is B. The harness must stay
// declared ahead of owner and peer, since both are initialised from it and members are constructed
// in order of declaration.
struct PeerSessionDispatch : ::testing::Test {
    TwoMacHarness harness;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<sessiontest::RecordingOwner> owner = harness.a.owner;
    const std::string peer = harness.b.machineID;

    PeerSessionDispatch() { owner->setSink(sink); }

    // A session that counts as pin-verified and in the session phase, with no capability
    // advertised by the peer yet.
    BareSession pinned() { return BareSession::make(owner, peer); }
    // The same bare session with its phase forced back to pairing, which is enough to make the pin
    // gate refuse session-phase kinds.
    BareSession pairingLink() {
        auto bare = BareSession::make(owner, peer);
        bare.session->withLock([](PeerSession::Core& core) { core.phase = Phase::pairing; });
        return bare;
    }
    // Clearing the stamp before a dispatch means that a value found afterwards can only come from
    // that dispatch.
    static void stampAt(const BareSession& bare, std::optional<uint64_t> value) {
        bare.session->withLock([&](PeerSession::Core& core) { core.lastInboundNanos = value; });
    }
    // The stamp a live kind leaves, except where its handler then tears the link down: an offer
    // with no usable key fails closed, and the link's stamp goes with it.
    static std::optional<uint64_t> expectedStamp(const ControlMessage& message, const Rule& rule,
                                                 uint64_t nowNanos, const platform::LogCapture& log) {
        // The default offer carries no usable key, so although its rule says live, no stamp is
        // left to compare.
        if (message.kind() == ControlKind::sessionKeyOffer) {
            // Requiring the log line here keeps a missing stamp from being accepted for some other
            // reason. The helper therefore has to be called after the dispatch, with the capture
            // that was open during it.
            EXPECT_TRUE(log.contains("session-key offer accept failed — failing closed"));
            return std::nullopt;
        }
        // With the clock at nowNanos, a heartbeat gives nowNanos and a peerWillQuit gives an empty
        // value.
        return rule.live ? std::optional<uint64_t>(nowNanos) : std::nullopt;
    }
    // Reads from a snapshot of the core, so the comparison works on a value and holds no lock.
    static std::optional<uint64_t> stamp(const BareSession& bare) {
        return TwoMacHarness::snapshot(bare.session).lastInboundNanos;
    }
};

// Sends each kind through three fresh sessions: pin-verified, pairing, and login-window. Fresh
// ones are needed because a handler may tear its session down or change state that would colour
// the next result.
TEST_F(PeerSessionDispatch, EveryKindPassesItsGatesAsTheTableSays) {
    auto messages = oneOfEveryKind();
    // With equal sizes and each message found below, the table has neither a missing nor a
    // leftover row. Adding a kind to the protocol fails here until its rule is written down.
    ASSERT_EQ(messages.size(), expectedRules().size());
    harness.manual->advance(5'000);
    // One reading serves the whole loop, as nothing below advances the manual clock.
    uint64_t nowNanos = harness.queues->clock()->uptimeNanos();
    for (const auto& message : messages) {
        auto label = message.traceLabel();
        SCOPED_TRACE(label);
        auto found = expectedRules().find(message.kind());
        ASSERT_NE(found, expectedRules().end());
        const Rule& rule = found->second;
        // The same label appears in the dropped-message line, so this text names exactly the kind
        // under test.
        auto loginWindowDrop = "login-window session: dropped " + label;

        {  // pin-verified main-key session: the liveness stamp, no refusal
            // A capture holds what is logged from its construction on, so each block opens its own
            // and is not misled by lines from the block before.
            platform::LogCapture log;
            auto bare = pinned();
            stampAt(bare, std::nullopt);
            bare.session->dispatchControlMessage(message);
            EXPECT_EQ(stamp(bare), expectedStamp(message, rule, nowNanos, log));
            // The dispatcher's own gate lines only: a handler may still refuse for reasons of its own
            // (a missing capability, an empty payload).
            // The drag gesture kinds' capability is a gate of their own.
            if (message.kind() != ControlKind::dragGesture && message.kind() != ControlKind::dragGesturePiece) {
                // Looks for the gate lines of all kinds and not just this one's, so a message sent
                // through the wrong gate is noticed as well. The two drag gesture kinds are left
                // out because this peer has advertised no capability, and their shared line is
                // then expected even on a pinned session.
                for (const auto& [kind, other] : expectedRules()) {
                    if (other.gateLine) {
                        EXPECT_FALSE(log.contains(other.gateLine)) << other.gateLine;
                    }
                }
            }
            // The main key is not subject to the login-window filter, whatever the table says
            // about the kind.
            EXPECT_FALSE(log.contains(loginWindowDrop));
        }
        {  // pairing link: the gate's own line, and never a stamp outside the session phase
            platform::LogCapture log;
            auto bare = pairingLink();
            stampAt(bare, std::nullopt);
            bare.session->dispatchControlMessage(message);
            // Holds for live kinds too: a hello is handled on a pairing link, yet it must not make
            // the link look like a live session.
            EXPECT_EQ(stamp(bare), std::nullopt);
            // Kinds without a gate line are checked with the words that all the gate lines in the
            // table share, so a refusal by any of them would show.
            if (rule.gateLine)
                EXPECT_TRUE(log.contains(rule.gateLine));
            else
                EXPECT_FALSE(log.contains("before pin-verified session"));
        }
        {  // login-window session: the filter drops what it may not send, after the stamp
            platform::LogCapture log;
            auto bare = pinned();
            // Only the key role differs from the first block; the phase stays session, so the pin
            // gate is passed and the filter alone decides.
            bare.session->withLock(
                [](PeerSession::Core& core) { core.peerKeyRole = PeerKeyRole::loginWindow; });
            stampAt(bare, std::nullopt);
            bare.session->dispatchControlMessage(message);
            // Compared as equality, so it fails both when a forbidden kind gets through and when
            // an allowed one is dropped.
            EXPECT_EQ(log.contains(loginWindowDrop), !rule.loginWindow);
            // The expected stamp is the same as for the main key. A meshRoster, for example, is
            // dropped here and still leaves nowNanos, because the peer has shown that it is alive.
            EXPECT_EQ(stamp(bare), expectedStamp(message, rule, nowNanos, log));
        }
    }
}

// The owner hears of a control frame for a message in the session phase. PeerWillQuit is used
// because it leaves no liveness stamp, which shows that the report does not depend on one.
TEST_F(PeerSessionDispatch, SessionPhaseMessagesReportTheDialAnswer) {
    auto bare = pinned();
    bare.session->dispatchControlMessage(ControlMessage(control::PeerWillQuit{}));
    EXPECT_EQ(owner->countEvent("controlFrame " + peer), 1);
    auto pairing = pairingLink();
    // A heartbeat on a pairing link is refused at the gate, so the count stays at 1.
    pairing.session->dispatchControlMessage(ControlMessage(control::Heartbeat{1}));
    EXPECT_EQ(owner->countEvent("controlFrame " + peer), 1);
}

TEST_F(PeerSessionDispatch, ForeignProtocolVersionRetiresAfterPublishingDiscovered) {
    // Hello has no pin gate, so the version check must work the same before and after the pin is
    // verified.
    for (bool pinVerified : {true, false}) {
        SCOPED_TRACE(pinVerified ? "pinned" : "pairing link");
        platform::LogCapture log;
        // Both passes share one owner, and without this the second would also see the status and
        // retirement of the first.
        owner->clearRecords();
        auto bare = pinVerified ? pinned() : pairingLink();
        control::Hello hello;
        hello.version = 2;
        bare.session->dispatchControlMessage(ControlMessage(hello));
        EXPECT_TRUE(
            log.contains("peer protocol version 2 != local 3 — incompatible build; UPDATE the other Mac. "
                         "Refusing session (no "
                         "reconnect)."));
        auto statuses = owner->statuses();
        // Exactly one status goes out and one peer is retired. A second status would mean that the
        // refusal also went through another path.
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].first, PeerStatus::discovered);
        EXPECT_EQ(owner->retired(), std::vector<std::string>{peer});
    }
    // The last pass left a status and a retirement behind, so the records are emptied before
    // showing that a matching version adds neither.
    owner->clearRecords();
    auto current = pinned();
    control::Hello same;
    same.version = 3;
    current.session->dispatchControlMessage(ControlMessage(same));
    EXPECT_TRUE(owner->statuses().empty());
    EXPECT_TRUE(owner->retired().empty());
}

// Two groups of pairing kinds get different treatment: commit, reveal and SAS confirm end the
// session, while a pair request or a refusal has no effect at all.
TEST_F(PeerSessionDispatch, LegacyPairingMessagesRetireAndOldOnesAreIgnoredSilently) {
    for (auto message : {ControlMessage(control::PairCommit{}), ControlMessage(control::PairReveal{}),
                         ControlMessage(control::PairSasConfirm{})}) {
        SCOPED_TRACE(message.traceLabel());
        platform::LogCapture log;
        owner->clearRecords();
        // The temporary session lives to the end of this statement, which is long enough because
        // the dispatch does its work before returning.
        pinned().session->dispatchControlMessage(message);
        EXPECT_TRUE(log.contains("legacy pairing message received on product control — failing closed"));
        EXPECT_EQ(owner->retired().size(), 1u);
    }
    for (auto message : {ControlMessage(control::PairRequest{}), ControlMessage(control::PairingRefused{})}) {
        SCOPED_TRACE(message.traceLabel());
        platform::LogCapture log;
        owner->clearRecords();
        pinned().session->dispatchControlMessage(message);
        // The capture must be completely empty, so even a harmless note in the log would break the
        // silence this test asks for.
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(owner->retired().empty());
    }
}

TEST_F(PeerSessionDispatch, HeartbeatStatesReachTheManagerAndChangesAreReportedOnce) {
    auto bare = pinned();
    // The heartbeat value packs three states, one per byte. From the lowest up, 0x020102 holds 02
    // for readiness (ready), 01 for the display (awake) and 02 for input sharing.
    bare.session->dispatchControlMessage(ControlMessage(control::Heartbeat{0x020102}));
    EXPECT_EQ(owner->readiness(peer), LinkReadiness::ready);
    EXPECT_EQ(owner->countEvent("displayState " + peer + " awake"), 1);
    EXPECT_EQ(owner->countEvent("inputSharing " + peer), 1);

    // Same display state, input sharing now unknown (a byte of 7), readiness notReady.
    bare.session->dispatchControlMessage(ControlMessage(control::Heartbeat{0x070101}));
    EXPECT_EQ(owner->readiness(peer), LinkReadiness::notReady);
    // The middle byte is 01 again, so the display event is not repeated, while the top byte went
    // from 2 to 7 and input sharing is reported a second time. Becoming unknown counts as a
    // change.
    EXPECT_EQ(owner->countEvent("displayState " + peer + " awake"), 1);
    EXPECT_EQ(owner->countEvent("inputSharing " + peer), 2);

    // The low byte 07 matches no known readiness and reads as unknown instead of keeping the
    // earlier notReady. The middle byte 02 turns the display to asleep.
    bare.session->dispatchControlMessage(ControlMessage(control::Heartbeat{0x000207}));
    EXPECT_EQ(owner->readiness(peer), LinkReadiness::unknown);
    EXPECT_EQ(owner->countEvent("displayState " + peer + " asleep"), 1);
}

// The second context equals the first and is swallowed. The third differs only in its name, which
// shows that the comparison covers the name and not just the kind of link.
TEST_F(PeerSessionDispatch, RepeatedNetworkContextIsReportedOnce) {
    auto bare = pinned();
    NetworkLinkContext wifi{NetworkLinkKind::wifi, "Home"};
    bare.session->dispatchControlMessage(ControlMessage(control::NetworkContext{wifi}));
    bare.session->dispatchControlMessage(ControlMessage(control::NetworkContext{wifi}));
    EXPECT_EQ(owner->countEvent("networkContext " + peer), 1);
    bare.session->dispatchControlMessage(
        ControlMessage(control::NetworkContext{NetworkLinkContext{NetworkLinkKind::wifi, "Office"}}));
    EXPECT_EQ(owner->countEvent("networkContext " + peer), 2);
}

TEST_F(PeerSessionDispatch, DragGestureNeedsTheAdvertisedCapability) {
    platform::LogCapture log;
    auto bare = pinned();
    // The session is pinned, so the missing capability alone causes this refusal. The log line is
    // the same for both causes.
    bare.session->dispatchControlMessage(ControlMessage(control::DragGesture{}));
    EXPECT_TRUE(log.contains(
        "drop dragGesture before pin-verified session or from a peer without the capability — fail closed"));

    // Opened after the first dispatch, so the refusal logged above is not in it.
    platform::LogCapture capable;
    bare.session->withLock(
        [](PeerSession::Core& core) { core.peerCapabilities = CapabilityFlags::dragGesture; });
    bare.session->dispatchControlMessage(ControlMessage(control::DragGesture{}));
    // Each gate line in the table ends with these two words, so the short text rules out a refusal
    // by any of those gates.
    EXPECT_FALSE(capable.contains("fail closed"));
}

// Walks one session through three states of control: nobody controls, the peer controls this Mac,
// and this Mac drives. Hint and toggle need the second state, the selection needs the third.
TEST_F(PeerSessionDispatch, ControllerHintsActOnlyFromTheControllerAndSelectionOnlyWhileDriving) {
    auto bare = pinned();
    auto hint = ControlMessage(control::EdgeApproachHint{true, 2, 100, -40});
    auto toggle = ControlMessage(control::JumpSwitcherToggle{"⌃⌥J"});
    auto selection = ControlMessage(control::JumpSwitcherSelection{"machine-c"});
    for (auto& message : {hint, toggle, selection})
        bare.session->dispatchControlMessage(message);
    EXPECT_TRUE(sink->calls().empty());

    // From here the peer is the controller, so its edge hint and switcher toggle are obeyed.
    bare.session->withLock([&](PeerSession::Core& core) { core.controlledBy = peer; });
    bare.session->dispatchControlMessage(hint);
    bare.session->dispatchControlMessage(toggle);
    bare.session->dispatchControlMessage(selection);
    // Two calls for three messages: the selection is ignored while this Mac is the one being
    // controlled. The hint's fields arrive unchanged, with true printed as 1.
    EXPECT_EQ(sink->calls(), (std::vector<std::string>{"setReturnGlow 1 2 100,-40 " + peer,
                                                       "showRemoteJumpSwitcher ⌃⌥J " + peer}));

    sink->clear();
    // Both parts change under one lock: the peer stops being the controller, and the edge crossing
    // moves control ownership to the state in which a selection is accepted.
    bare.session->withLock([&](PeerSession::Core& core) {
        core.controlledBy.reset();
        core.controlOwnership.handle(ControlInput::edgeCross({1, 1}));
    });
    bare.session->dispatchControlMessage(selection);
    EXPECT_EQ(sink->calls(), std::vector<std::string>{"jumpSwitcherSelected machine-c " + peer});
}

// Five messages lead to nine owner events, since some kinds trigger follow-up work. The exact list
// also fixes the order, so moving a follow-up ahead of its document would fail.
TEST_F(PeerSessionDispatch, ManagerBoundKindsAreHandedOn) {
    auto bare = pinned();
    control::MeshArrangement mesh;
    mesh.revision = 9;
    mesh.editor = peer;
    bare.session->dispatchControlMessage(ControlMessage(mesh));
    bare.session->dispatchControlMessage(ControlMessage(control::MeshSettings{}));
    bare.session->dispatchControlMessage(ControlMessage(control::ScreenIdentitySet{{WireScreenIdentity{}}}));
    bare.session->dispatchControlMessage(ControlMessage(control::MeshRoster{}));
    bare.session->dispatchControlMessage(ControlMessage(control::ClipboardOffer{77, {}}));
    std::vector<std::string> handedOn;
    // With position 0, rfind can match only at the start, so this is a prefix test. It drops the
    // controlFrame reports that session-phase messages leave beside their own events.
    for (auto& event : owner->events())
        if (event.rfind("controlFrame", 0) != 0)
            handedOn.push_back(event);
    EXPECT_EQ(handedOn,
              (std::vector<std::string>{"meshDocument " + peer + " rev 9", "meshEffect", "repairOwnMeshSeats",
                                        "meshSettings " + peer, "sendMeshSettings none",
                                        "screenIdentities " + peer + " 1", "refreshMeshConfiguration",
                                        "meshRoster " + peer + " 0", "clipboardOffer " + peer + " 77"}));
}

// Over real TLS: the current-session check in front of the dispatcher.
struct PeerSessionDispatchLoopback : ::testing::Test {
    // Declared ahead of the harness, so it is capturing before the harness is built and is
    // destroyed after it.
    platform::LogCapture log;
    TwoMacHarness harness;

    // Returns A's dialing session and the one B accepted. The second can be null if the link never
    // came up, as the expectation inside does not stop the caller; the tests therefore assert on
    // it first.
    std::pair<std::shared_ptr<PeerSession>, std::shared_ptr<PeerSession>> establish(
        bool registerDialer = true) {
        harness.listen(harness.b);
        std::shared_ptr<PeerSession> dialer;
        if (registerDialer) {
            dialer = harness.dial(harness.a, harness.b);
        } else {
            // Made and started by hand with A's owner, without going through the harness, so the
            // owner never has this session registered.
            dialer = PeerSession::make(harness.b.machineID,
                                       PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort(
                                           "127.0.0.1", harness.b.port())),
                                       DeviceRole::host, nullptr, harness.a.owner);
            dialer->start();
        }
        // Ready means both ends: the dialer's control channel is up and B has established session
        // control. B has no session for A until it accepts the connection, hence the null check
        // before the snapshot.
        EXPECT_TRUE(harness.pumpUntil([&] {
            auto inbound = harness.b.owner->session(harness.a.machineID);
            return inbound && TwoMacHarness::snapshot(dialer).controlChannelReady() &&
                   TwoMacHarness::snapshot(inbound).sessionControlEstablished();
        }));
        return {dialer, harness.b.owner->session(harness.a.machineID)};
    }
    // The control channel is taken from a snapshot. A failed assertion leaves just this helper,
    // not the test that called it.
    void sendFrom(const std::shared_ptr<PeerSession>& session, const ControlMessage& message) {
        auto control = TwoMacHarness::snapshot(session).control;
        ASSERT_TRUE(control);
        ASSERT_TRUE(control->send(message));
    }
    const NetworkLinkContext wired{NetworkLinkKind::ethernet, std::nullopt};
};

TEST_F(PeerSessionDispatchLoopback, MessagesOfAReplacedOrEndingSessionChangeNothing) {
    auto [dialer, inbound] = establish();
    ASSERT_TRUE(inbound);
    auto& owner = *harness.b.owner;
    // The first message proves that the link delivers, so that the unchanged count at the end
    // means something.
    sendFrom(dialer, ControlMessage(control::NetworkContext{wired}));
    ASSERT_TRUE(harness.pumpUntil([&] { return owner.countEvent("networkContext machine-a") == 1; }));

    // The manager registered a newer session for the peer.
    owner.unregister(inbound);
    // The newer session has no connection of its own. The old one is kept alive by the local
    // inbound pointer and still reads from the open link.
    owner.registerSession(
        PeerSession::makeInboundSession("machine-a", harness.a.identity.fingerprint, harness.b.owner));
    // A different context is sent on purpose: a repeat of the wired one would go unreported anyway
    // and prove nothing.
    sendFrom(dialer, ControlMessage(control::NetworkContext{NetworkLinkContext{NetworkLinkKind::wifi, "x"}}));
    ASSERT_TRUE(
        harness.pumpUntil([&] { return log.contains("late control message ignored for replaced session"); }));
    EXPECT_EQ(owner.countEvent("networkContext machine-a"), 1);
}

TEST_F(PeerSessionDispatchLoopback, FinalTeardownMakesMessagesLateWhileStillRegistered) {
    auto [dialer, inbound] = establish();
    ASSERT_TRUE(inbound);
    // The session stays registered, so the flag by itself has to make the message late.
    inbound->withLock([](PeerSession::Core& core) { core.finalTeardownStarted = true; });
    sendFrom(dialer, ControlMessage(control::NetworkContext{wired}));
    ASSERT_TRUE(
        harness.pumpUntil([&] { return log.contains("late control message ignored for replaced session"); }));
    EXPECT_EQ(harness.b.owner->countEvent("networkContext machine-a"), 0);
}

// An owner with no session for the peer is not the same as an owner with a newer one: the message
// is late in the second case and dispatched in the first. The traffic runs from B to A here,
// because the dialer is the unregistered side.
TEST_F(PeerSessionDispatchLoopback, ASessionNeverRegisteredDispatchesNormally) {
    auto [dialer, inbound] = establish(false);
    ASSERT_TRUE(inbound);
    sendFrom(inbound, ControlMessage(control::NetworkContext{wired}));
    ASSERT_TRUE(
        harness.pumpUntil([&] { return harness.a.owner->countEvent("networkContext machine-b") == 1; }));
    EXPECT_FALSE(log.contains("late control message"));
    // The harness closes only what registered sessions hold.
    auto links = TwoMacHarness::snapshot(dialer);
    dialer->stop(false, false);
    EXPECT_TRUE(harness.pumpUntil([&] {
        return TwoMacHarness::closed(links.controlConn) && TwoMacHarness::closed(links.reliableConn);
    }));
}

}  // namespace
}  // namespace ferrovel
