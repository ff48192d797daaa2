/*
 * Takes a pairing from the first handshake message to the pinned session that replaces it: first
 * on the bare core state, then on one inbound session over a fake connection, then on two full
 * sessions that talk to each other. The single-session tests inject pairing events and handshake
 * messages by hand and read the outcome from the core snapshot, the owner's records, the pin store
 * and the captured log. The loopback tests let a dialer and a listener exchange the messages
 * themselves, so the test supplies just the Pair presses. With manual queues, queued work waits
 * until the test runs or pumps it, which is why expectations tend to follow such a call.
 */
#include <gtest/gtest.h>
#include <iostream>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/FakeNetwork.h"
#include "FerrovelNet/tests/PeerSessionProbe.h"
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeChannel.h"
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"

namespace ferrovel {
namespace {

using platform::LogLevel;
using sessiontest::loggedAt;
using sessiontest::Mac;
using sessiontest::RecordingOwner;
using sessiontest::TwoMacHarness;
using Msg = SecurityHandshakeMessage;
using Phase = PeerSessionPhase;

// A pin store whose write and removal can be made to fail, or to run something meanwhile.
class SteeredPinStore final : public PinStore {
public:
    std::vector<PinnedPeer> load() override { return inner.load(); }
    void add(const PinnedPeer& peer) override { inner.add(peer); }
    bool addPersisting(const PinnedPeer& peer) override {
        // The hook runs inside the write, before its result is known, so whatever it does reaches
        // the session while its own pin write is still in flight. An empty hook is skipped.
        if (duringWrite)
            duringWrite();
        // A refused write never reaches the inner store, so a failed pin leaves no entry behind
        // for later lookups.
        return refuseWrite ? false : inner.addPersisting(peer);
    }
    PinRemoval remove(const std::string& machineID) override {
        // The inner removal happens even when a failure is to be reported. The pin is then gone
        // from memory while the caller is told that the removal failed, the case in which a pin
        // could come back at the next load.
        auto removal = inner.remove(machineID);
        return failRemoval ? PinRemoval::failed : removal;
    }
    InMemoryPinStore inner;
    bool refuseWrite = false;
    bool failRemoval = false;
    std::function<void()> duringWrite;
};

// Each row sets a step by hand and asks the core for its verdict. Only bothConfirmed yields a
// pivot; the waiting steps yield a reason that names the missing press, and pivoting and expired
// yield neither.
TEST(PeerSessionCore, ConfirmationVerdicts) {
    struct Case {
        PairingStep step;
        bool pivot;
        std::optional<std::string> reason;
    };
    // In pinningPeerConfirmed the user here has already pressed, but the pin is not stored yet, so
    // the verdict is the same as for peerConfirmed: this Mac's confirmation still counts as
    // missing.
    const Case cases[] = {
        {PairingStep::bothConfirmed, true, std::nullopt},
        {PairingStep::localConfirmed, false, "waiting for the OTHER Mac's Pair press"},
        {PairingStep::peerConfirmed, false, "waiting for THIS Mac's Pair press"},
        {PairingStep::pinningPeerConfirmed, false, "waiting for THIS Mac's Pair press"},
        {PairingStep::confirming, false, "neither side has confirmed yet"},
        {PairingStep::pivoting, false, std::nullopt},
        {PairingStep::expired, false, std::nullopt},
    };
    auto registry = UnpinnedPairingRegistry::make();
    for (auto& c : cases) {
        SCOPED_TRACE(pairingStepName(c.step));
        PeerSessionCore core;
        // Each row gets its own attempt, so the checks below can tell whether the verdict took it
        // out of the core or left it there.
        core.unpinnedPairingAttempt = registry->beginOutbound(0);
        core.pairingStep = c.step;
        auto verdict = core.confirmationVerdict();
        EXPECT_EQ(verdict.pivot, c.pivot);
        EXPECT_EQ(verdict.reason, c.reason);
        // Ownership of the attempt moves with the decision: on a pivot the verdict holds it and
        // the core's pointer is null, otherwise the core keeps it and the verdict's is null.
        EXPECT_EQ(verdict.attempt != nullptr, c.pivot);
        EXPECT_EQ(core.unpinnedPairingAttempt == nullptr, c.pivot);
        if (c.pivot) {
            EXPECT_EQ(core.pairingStep, PairingStep::pivoting);
            EXPECT_TRUE(core.pinVerifiedReconnectStarted());
            // Asking again from pivoting gives no second pivot, so one pair of confirmations
            // cannot start two reconnects.
            EXPECT_FALSE(core.confirmationVerdict().pivot);
        }
    }
}

// Gives the core values a running pairing could have left behind, then checks that the reset
// clears them. A field left over from the unpinned link would otherwise count as progress of the
// pinned one.
TEST(PeerSessionCore, PivotResetStartsAFreshPinnedEstablishment) {
    PeerSessionCore core;
    core.phase = Phase::pairing;
    core.pairing = std::make_shared<PairingSession>(DeviceRole::host, "a", "A", TLSFingerprint{Bytes(32, 1)},
                                                    PairingKeyPair(), TLSFingerprint{Bytes(32, 2)});
    core.controlConn = std::make_shared<testing::FakeConnection>();
    core.link = LinkState::inputReady;
    core.capabilitiesReconciledThisEstablishment = true;
    // With all 64 bits set, a reset that cleared just some of the flags would still show up as
    // non-zero below.
    core.peerCapabilities = ~uint64_t(0);
    core.lastInboundNanos = 5;
    auto leftovers = core.resetForPinnedPivot();
    // The old connection is handed back to the caller instead of being dropped inside the reset,
    // so the caller decides when the link closes. The pivot needs that, because its confirm may
    // still be leaving on this link.
    EXPECT_TRUE(leftovers.controlConn);
    EXPECT_FALSE(core.controlConn);
    EXPECT_FALSE(core.pairing);
    EXPECT_EQ(core.phase, Phase::session);
    EXPECT_FALSE(core.inputReady() || core.controlChannelReady() || core.reliableChannelReady() ||
                 core.sessionControlEstablished() || core.capabilitiesReconciledThisEstablishment);
    EXPECT_EQ(core.peerCapabilities, 0u);
    EXPECT_FALSE(core.lastInboundNanos);
}

// An inbound pairing session of Mac B over a connection the test drives; its events are played
// directly, as the exchange and the Pair press would produce them.
struct PeerSessionPairingRig : ::testing::Test {
    // Declared first, so it is constructed before the harness and the session and destroyed after
    // them.
    platform::LogCapture log;
    TwoMacHarness harness;
    std::shared_ptr<UnpinnedPairingRegistry> registry = UnpinnedPairingRegistry::make();
    std::shared_ptr<SteeredPinStore> pins = std::make_shared<SteeredPinStore>();
    std::vector<std::string> shown;
    std::vector<std::string> refusedByPeer;
    std::shared_ptr<RecordingOwner> owner;
    std::shared_ptr<testing::FakeConnection> connection;
    std::shared_ptr<PeerSession> session;
    // Built from harness.a, so it has to stay declared below the harness: members are initialised
    // in declaration order.
    const PinnedPeer peerA{harness.a.machineID, harness.a.identity.fingerprint, "Mac A"};

    void SetUp() override { makeSession(); }

    // Tests call this again for a fresh session. Owner, connection and session are replaced, so
    // the list of retired sessions starts empty, but the pin store, the registry, shown and
    // refusedByPeer carry over and have to be cleared by the test where that matters.
    void makeSession() {
        auto config = harness.b.owner->sessionConfig();
        config.unpinnedPairings = registry;
        config.pinStore = pins;
        // The trust store is built on the same pin store that the pairing writes to, so a pin
        // stored by a press and the trust decisions share one source.
        config.trustStore = TrustStore{pins};
        owner = std::make_shared<RecordingOwner>(std::move(config));
        owner->setSASHandler([this](const std::string& id, uint32_t code, const std::string& name) {
            shown.push_back(id + " " + std::to_string(code) + " " + name);
        });
        owner->pairingRefusedByPeer = [this](const std::string& id) { refusedByPeer.push_back(id); };
        connection = std::make_shared<testing::FakeConnection>();
        auto queue = harness.queues->makeQueue("accepted.pairing");
        connection->start(queue);
        session = PeerSession::make(
            "inbound-1", PeerSession::Origin::inbound(connection, queue, harness.a.identity.fingerprint),
            DeviceRole::client, registry->beginInbound(0), owner);
        // Registration comes before the start because a session that its owner no longer lists
        // ignores handshake messages, as MessagesForAReplacedSessionAreIgnored shows.
        owner->registerSession(session);
        session->start();
        // Runs the queued start to its end, so a test begins with the channel ready and the
        // opening negotiate already sent.
        harness.manual->runUntilIdle();
    }
    // Returns a snapshot, not a live view: a test has to call it again after each step whose
    // effect it wants to see.
    PeerSession::Core core() { return TwoMacHarness::snapshot(session); }
    // The handshake messages the session sent so far.
    std::vector<Msg> sent() {
        // Each send is parsed as one frame from offset 0 with a limit of 65536 bytes. A send that
        // does not parse is left out of the list, so indexes count handshake messages and not raw
        // sends.
        std::vector<Msg> out;
        for (auto& send : connection->sends)
            if (auto parsed = SecurityFrameCodec::parseAt(send.content, 0, 1 << 16))
                out.push_back(Msg::decode(parsed->payload));
        return out;
    }
    int confirmsSent() {
        int n = 0;
        // Counts accepting confirms only; a decline is the same message with false and does not
        // compare equal.
        for (auto& m : sent())
            n += m == Msg::pairSasConfirm(true);
        return n;
    }
    // Plays the two actions of a Pair press in their real order, pin first and confirm second. A
    // pin that fails stops the list, so the peer never hears a confirm for a pin that was not
    // stored. The peer's identity is passed in, which lets a test claim a machine ID or
    // fingerprint that the exchange did not produce.
    void pressPair(const PinnedPeer& peer) {
        session->performPairingActions(
            {PairingEvent::pinPeer(peer.machineID, peer.fingerprint, peer.deviceName),
             PairingEvent::send(Msg::pairSasConfirm(true))});
        harness.manual->runUntilIdle();
    }
};

TEST_F(PeerSessionPairingRig, InboundPairingStartsOnTheAcceptedConnection) {
    auto c = core();
    EXPECT_EQ(c.phase, Phase::pairing);
    EXPECT_TRUE(c.pairing);
    EXPECT_EQ(c.pairingChannel != nullptr, true);
    EXPECT_EQ(c.controlConn, connection);
    // The fingerprint comes from the connection's origin, before the peer has sent any handshake
    // message.
    EXPECT_EQ(c.presentedFingerprint, harness.a.identity.fingerprint);
    EXPECT_EQ(owner->statusesOf("inbound-1"), std::vector<PeerStatus>{PeerStatus::pairing});
    EXPECT_TRUE(log.contains("pairing: channel ready as responder — starting commit-reveal"));
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent()[0].kind(), Msg::Kind::negotiate);
}

// A successful pin renames the session from its provisional "inbound-1" to the peer's machine ID,
// and the status is then reported under the new name. The step runs from confirming through
// pinning to localConfirmed, which is not enough for a pivot.
TEST_F(PeerSessionPairingRig, FirstPressPinsRenamesAndWaits) {
    pressPair(peerA);
    EXPECT_EQ(pins->pinnedPeer(peerA.machineID), peerA);
    auto c = core();
    EXPECT_EQ(c.peerID, peerA.machineID);
    EXPECT_EQ(c.pairingStep, PairingStep::localConfirmed);
    EXPECT_TRUE(c.localSasConfirmed());
    EXPECT_FALSE(c.localPinPersistenceInFlight());
    EXPECT_EQ(c.locallyPinnedMachineID, peerA.machineID);
    EXPECT_FALSE(c.pinVerifiedReconnectStarted());
    EXPECT_EQ(owner->statusesOf(peerA.machineID), std::vector<PeerStatus>{PeerStatus::paired});
    auto calls = owner->calls();
    EXPECT_NE(
        std::find(calls.begin(), calls.end(), "adoptPinVerifiedSession inbound-1 -> " + peerA.machineID),
        calls.end());
    EXPECT_TRUE(log.contains(
        "pairing: this side confirmed — pinned the peer; awaiting the peer's confirm before pivoting"));
    EXPECT_TRUE(log.contains("pairing: not pivoting yet — waiting for the OTHER Mac's Pair press"));
    EXPECT_EQ(confirmsSent(), 1);

    // A second pin write of the same pairing is a late confirmation.
    session->withLock([](PeerSession::Core& core) { core.pairingStep = PairingStep::pinning; });
    // With the step put back to pinning, a new write is not allowed. The different fingerprint and
    // name would show if the stored pin were overwritten, and the confirm count stays at 1 because
    // the ignored pin also stops the send after it.
    pressPair({peerA.machineID, TLSFingerprint{Bytes(32, 7)}, "other"});
    EXPECT_EQ(pins->pinnedPeer(peerA.machineID), peerA);
    EXPECT_TRUE(log.contains("late local pairing confirmation ignored after pairing retired"));
    EXPECT_EQ(confirmsSent(), 1);
}

// A pin kept after the other Mac declined would be one-sided, so the decline removes it, reports
// the refusal, sends out the roster again and retires the session. All of this must also happen
// when the store reports that the removal failed.
TEST_F(PeerSessionPairingRig, DeclineAfterPinningTakesThePinBackOff) {
    for (bool removalFails : {false, true}) {
        SCOPED_TRACE(removalFails ? "removal fails" : "removal works");
        // A capture for each pass, so lines logged in the first pass cannot satisfy the checks of
        // the second.
        platform::LogCapture capture;
        makeSession();
        refusedByPeer.clear();
        pins->failRemoval = removalFails;
        pressPair(peerA);
        session->receiveHandshakeMessage(Msg::pairSasConfirm(false));
        EXPECT_FALSE(pins->pinnedPeer(peerA.machineID));
        // Reported under the machine ID and not "inbound-1", because the press had already renamed
        // the session.
        EXPECT_EQ(refusedByPeer, std::vector<std::string>{peerA.machineID});
        auto calls = owner->calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "broadcastMeshRoster"), calls.end());
        EXPECT_EQ(owner->retired(), std::vector<std::string>{peerA.machineID});
        EXPECT_TRUE(capture.contains(
            "pairing: the other Mac refused the pairing — unpinned rather than leave this Mac "
            "holding a one-way pin"));
        EXPECT_TRUE(capture.contains("pairing: the other Mac declined to complete the pairing — retiring"));
        // The warning that the pin may return belongs to the failed removal alone; the pass whose
        // removal works must not log it.
        EXPECT_EQ(loggedAt(capture, LogLevel::error, "it may return at the next load"), removalFails);
    }
}

// Without a pin there was no rename either, so the session retires as "inbound-1" and the owner's
// refusal callback stays silent.
TEST_F(PeerSessionPairingRig, DeclineBeforePinningHasNothingToUndo) {
    session->receiveHandshakeMessage(Msg::pairSasConfirm(false));
    EXPECT_TRUE(log.contains(
        "pairing: the other Mac refused the pairing — this side had not pinned yet, nothing to undo"));
    EXPECT_TRUE(refusedByPeer.empty());
    EXPECT_EQ(owner->retired(), std::vector<std::string>{"inbound-1"});
}

TEST_F(PeerSessionPairingRig, DeclineDuringTheWriteIsCaughtAfterIt) {
    // The decline arrives inside the store's write, while the step is pinning. The transition
    // table turns that into pinningPeerRefused, then refusedMidPin when the write ends, and
    // confirming once the write is abandoned. The pin cannot be removed when the decline arrives,
    // because it has not been stored yet.
    pins->duringWrite = [this] {
        session->receiveHandshakeMessage(Msg::pairSasConfirm(false));
        // What the retirement's teardown does to the pairing link.
        session->withLock([](PeerSession::Core& core) { core.unpinnedPairingAttempt.reset(); });
    };
    pressPair(peerA);
    EXPECT_TRUE(
        log.contains("pairing: the other Mac refused while this side was still writing the pin — the pin "
                     "handler will take it back off"));
    EXPECT_TRUE(log.contains("pairing: pairing retired mid-persist — took the pin back off"));
    EXPECT_FALSE(pins->pinnedPeer(peerA.machineID));
    EXPECT_EQ(refusedByPeer, std::vector<std::string>{peerA.machineID});
    auto c = core();
    // No trace of the press may remain: a flag still set here would let a later event treat this
    // Mac as having confirmed, or as still writing.
    EXPECT_FALSE(c.localPinPersistenceInFlight());
    EXPECT_FALSE(c.locallyPinnedMachineID);
    EXPECT_FALSE(c.peerRefusedDuringPinPersistence());
    EXPECT_FALSE(c.localSasConfirmed());
    EXPECT_EQ(confirmsSent(), 0);
}

// The confirm tells the peer that this Mac holds its pin, so a write that fails must end the
// pairing without one. The session keeps its provisional name, since the rename follows a stored
// pin.
TEST_F(PeerSessionPairingRig, RefusedPinWriteSendsNoConfirm) {
    pins->refuseWrite = true;
    pressPair(peerA);
    EXPECT_TRUE(
        loggedAt(log, LogLevel::error, "pairing pin persistence failed — failing closed before re-key"));
    EXPECT_EQ(confirmsSent(), 0);
    EXPECT_EQ(owner->retired(), std::vector<std::string>{"inbound-1"});
    EXPECT_EQ(core().peerID, "inbound-1");
}

TEST_F(PeerSessionPairingRig, NewcomerClaimingAConnectedMacLeavesItsPinAlone) {
    const PinnedPeer connected{"machine-c", TLSFingerprint{Bytes(32, 0xcc)}, "Mac C"};
    // Two identities that a newcomer must not take over: a Mac with a live session, and this Mac
    // itself.
    for (auto claimed : {std::string("machine-c"), harness.b.machineID}) {
        SCOPED_TRACE(claimed);
        makeSession();
        pins->add(connected);
        auto established = PeerSession::makeInboundSession("machine-c", connected.fingerprint, owner);
        // The raised link state is what makes the established session count as connected. The last
        // part of the test has no such session registered, and there the same machine ID may be
        // pinned again.
        established->withLock([](PeerSession::Core& core) { core.link = LinkState::controlUp; });
        owner->registerSession(established);
        pressPair({claimed, TLSFingerprint{Bytes(32, 0x66)}, "Impostor"});
        // The stored fingerprint must still be the 0xcc one; the newcomer brought 0x66.
        EXPECT_EQ(pins->pinnedPeer("machine-c"), connected);
        EXPECT_FALSE(pins->pinnedPeer(harness.b.machineID));
        EXPECT_EQ(confirmsSent(), 0);
        EXPECT_EQ(owner->retired(), std::vector<std::string>{"inbound-1"});
        EXPECT_TRUE(loggedAt(log, LogLevel::error, "failing closed before re-key"));
    }
    // A re-pair of a Mac that is not connected replaces its pin.
    makeSession();
    // makeSession gave the session a new owner whose registry holds no session for "machine-c", so
    // this press replaces the 0xcc fingerprint with 0x67 and sends its confirm.
    pressPair({"machine-c", TLSFingerprint{Bytes(32, 0x67)}, "Mac C again"});
    EXPECT_EQ(pins->pinnedPeer("machine-c")->fingerprint.bytes, Bytes(32, 0x67));
    EXPECT_EQ(confirmsSent(), 1);
}

// Key offers, key accepts and complete belong to a pinned session. On the unpinned pairing channel
// each of them ends the session, so keys cannot be agreed before both users have confirmed the
// code.
TEST_F(PeerSessionPairingRig, SessionPhaseMessagesOnThePairingChannelRetire) {
    for (auto message :
         {Msg::sessionKeyOffer(Bytes(32, 1)), Msg::sessionKeyAccept(Bytes(32, 1)), Msg::complete()}) {
        SCOPED_TRACE(static_cast<int>(message.kind()));
        platform::LogCapture capture;
        makeSession();
        session->receiveHandshakeMessage(message);
        EXPECT_TRUE(loggedAt(capture, LogLevel::error,
                             "message rejected on security-handshake channel — failing closed"));
        EXPECT_EQ(owner->retired(), std::vector<std::string>{"inbound-1"});
    }
}

TEST_F(PeerSessionPairingRig, LateSasIsNotShownAndStopsTheRest) {
    session->withLock([](PeerSession::Core& core) { core.unpinnedPairingAttempt.reset(); });
    // The list stops at the code that could not be shown. If it went on, a confirm would leave for
    // a code that no user on this Mac had seen.
    session->performPairingActions(
        {PairingEvent::displaySAS(42), PairingEvent::send(Msg::pairSasConfirm(true))});
    harness.manual->runUntilIdle();
    EXPECT_TRUE(log.contains(
        "pairing: SAS computed but NOT shown — the unpinned pairing attempt was already retired"));
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(confirmsSent(), 0);

    // The attempt is still gone at this point, yet the line now names the phase: a wrong phase is
    // reported even when the attempt is missing too.
    session->withLock([](PeerSession::Core& core) { core.phase = Phase::session; });
    session->performPairingActions({PairingEvent::displaySAS(42)});
    EXPECT_TRUE(log.contains("pairing: SAS computed but NOT shown — phase=session (not pairing)"));
    EXPECT_TRUE(shown.empty());
    // In a pin-verified phase, handshake messages other than a decline are refused.
    session->receiveHandshakeMessage(Msg::negotiate(1));
    EXPECT_TRUE(
        loggedAt(log, LogLevel::error, "message rejected on security-handshake channel — failing closed"));
}

// The peer has sent nothing before this confirm, so no code exists that its user could have
// compared. The exchange rejects the message as unexpected, and the core must not record the
// confirmation.
TEST_F(PeerSessionPairingRig, PrematurePeerConfirmIsRefusedByTheExchange) {
    session->receiveHandshakeMessage(Msg::pairSasConfirm(true));
    EXPECT_TRUE(log.contains("pairing: peer confirmed, but the pairing state machine refused the message"));
    EXPECT_TRUE(loggedAt(log, LogLevel::error, "pairing failed (unexpectedMessage) — failing closed"));
    EXPECT_FALSE(core().peerSasConfirmed());
}

TEST_F(PeerSessionPairingRig, MessagesOfAClosedPairingLinkAreIgnored) {
    // Wraps a message in the framing the channel reads, so these tests go through the connection's
    // receive path instead of calling the session directly.
    auto frame = [](const Msg& m) {
        auto bytes = SecurityFrameCodec::frame(m.encode());
        return platform::NetworkBytes(bytes.begin(), bytes.end());
    };
    // Delivered while the link is held: a session-phase message is refused.
    connection->deliver(frame(Msg::complete()));
    harness.manual->runUntilIdle();
    EXPECT_TRUE(
        loggedAt(log, LogLevel::error, "message rejected on security-handshake channel — failing closed"));
    EXPECT_EQ(owner->retired().size(), 1u);

    makeSession();
    // The pivot let go of the link while a confirm was still on its way.
    auto leftovers = session->withLock([](PeerSession::Core& core) { return core.resetForPinnedPivot(); });
    // The session has let go of this link, but the connection can still deliver what was on its
    // way. Such a message is dropped with a log line; treating it as a failure would retire a
    // session that has just pivoted.
    connection->deliver(frame(Msg::pairSasConfirm(true)));
    harness.manual->runUntilIdle();
    EXPECT_TRUE(log.contains("security-handshake message from a closed pairing link ignored"));
    EXPECT_TRUE(owner->retired().empty());
}

// The Mac whose press completes the pair pivots at that moment, before its confirm has left: the
// peer dials as soon as it reads the confirm, and that dial must find a pin-verified session; the
// closing of the unpinned link is no loss of it.
TEST_F(PeerSessionPairingRig, PivotDecisionMakesTheSessionPinnedBeforeTheLinkCloses) {
    // The peer's confirmation is set by hand, so the press below completes the pair:
    // peerConfirmed, pinningPeerConfirmed, bothConfirmed, then pivoting, all before pressPair
    // returns.
    session->withLock([](PeerSession::Core& core) { core.pairingStep = PairingStep::peerConfirmed; });
    pressPair(peerA);
    auto c = core();
    EXPECT_TRUE(c.pinVerifiedReconnectStarted());
    EXPECT_EQ(c.phase, Phase::session);
    EXPECT_FALSE(c.pairingChannel || c.controlConn || c.pairing || c.unpinnedPairingAttempt);
    // The pairing slot is given back when the pivot is decided, not when the unpinned link closes.
    EXPECT_EQ(registry->recordCount(), 0u);
    // The link stays open until the confirm is handed to the network; only one confirm goes out.
    EXPECT_EQ(connection->cancelCount, 0);
    // The session no longer listens to the old link's state, so closing it later is not reported
    // as a loss.
    EXPECT_FALSE(connection->stateHandler);
    EXPECT_EQ(confirmsSent(), 1);
    // The fake connection has not completed its sends yet, and the dial waits for the confirm to
    // be handed over.
    EXPECT_FALSE(log.contains("pairing: pivoting to the pinned session — dialing"));

    // The peer's pinned control dial arrives first: it is adopted.
    auto adopted = std::make_shared<testing::FakeConnection>();
    session->attachAdopted(adopted, SessionPurpose::control, 0x77, session->controlQueue(), PeerKeyRole::main);
    harness.manual->runUntilIdle();
    EXPECT_FALSE(log.contains("attachAdopted: not a pin-verified session"));
    EXPECT_EQ(core().controlConn, adopted);
    EXPECT_EQ(core().sessionID, 0x77u);

    // A late report of the unpinned link's end leaves the pinned link alone.
    session->onChannelLost(PeerSession::ChannelKind::pairing);
    harness.manual->runUntilIdle();
    EXPECT_TRUE(log.contains("pairing link closed after both sides confirmed — the pivot owns it, not a channel loss"));
    EXPECT_FALSE(log.contains("awaiting peer re-dial"));
    EXPECT_EQ(core().controlConn, adopted);

    // Once the confirm is out the unpinned link closes and the pivot finishes without a reset.
    connection->completeSends();
    harness.manual->runUntilIdle();
    EXPECT_GE(connection->cancelCount, 1);
    EXPECT_TRUE(log.contains("pairing: pivoting to the pinned session — dialing"));
    // The reset already happened at the decision. A second one here would throw away the pinned
    // connection that was adopted in between.
    EXPECT_EQ(core().controlConn, adopted);
    EXPECT_TRUE(owner->retired().empty());
    session->stop(false, false);
}

TEST_F(PeerSessionPairingRig, APivotOfASessionEndedMeanwhileDoesNotRevive) {
    session->withLock([](PeerSession::Core& core) { core.pairingStep = PairingStep::peerConfirmed; });
    pressPair(peerA);
    ASSERT_TRUE(core().pinVerifiedReconnectStarted());
    // The stop falls between the pivot's decision and the completion of the confirm. The
    // completion still has to close the old link, but it must find the session ended and neither
    // dial nor bring its state back.
    session->stop(false, true);
    connection->completeSends();
    harness.manual->runUntilIdle();
    EXPECT_GE(connection->cancelCount, 1);
    EXPECT_TRUE(log.contains("pairing: session ended before the pivot — not dialing"));
    EXPECT_FALSE(log.contains("pairing: pivoting to the pinned session — dialing"));
    auto c = core();
    EXPECT_TRUE(c.finalTeardownStarted && c.timerStopped);
    EXPECT_EQ(c.phase, Phase::idle);
}

// Without a fingerprint there is nothing to pin and nothing to tie the code to, so the session
// retires instead of starting the exchange.
TEST_F(PeerSessionPairingRig, ReadyWithoutAFingerprintFailsClosed) {
    session->onPairingChannelReady(std::nullopt);
    EXPECT_TRUE(log.contains("pairing: channel ready but presented NO leaf fingerprint — failing closed"));
    EXPECT_EQ(owner->retired(), std::vector<std::string>{"inbound-1"});
}

TEST_F(PeerSessionPairingRig, MessagesForAReplacedSessionAreIgnored) {
    owner->clearRegistry();
    // The same decline retires a registered session; here the owner no longer lists this one, so
    // the message must not touch whatever has taken its place.
    session->receiveHandshakeMessage(Msg::pairSasConfirm(false));
    EXPECT_TRUE(log.contains("late security-handshake message ignored for replaced session"));
    EXPECT_TRUE(owner->retired().empty());
}

// Mac B's listener as the manager runs it: a pinned peer's connection goes to its session by the
// verified machine ID, an unpinned one starts an inbound pairing session with a slot.
void listenForPairing(TwoMacHarness& harness, Mac& mac, std::shared_ptr<UnpinnedPairingRegistry> registry) {
    auto parameters = platform::NetworkParameters::tcp(
        SecureInboundTLSAdmission::makePairingTLSOptions(mac.presented.self.identity, *harness.queues));
    parameters.localHost = "127.0.0.1";
    // Port 0 leaves the choice of port to the system; the real one is known once the listener has
    // started, hence the wait at the end of this function.
    mac.listener = harness.network->makeListener(parameters, 0);
    // Shared, because the handler that counts outlives this function. The increment comes first,
    // so the first session is named "inbound-1".
    auto counter = std::make_shared<int>(0);
    // The handlers hold the harness and the Mac by reference, so both must outlive the acceptor
    // and its connections.
    InboundAcceptor::Handlers handlers;
    // Classified by the presented leaf once the handshake is done: an unpinned one pairs on the
    // connection as it is, a pinned one goes on to its purpose header.
    handlers.takeBeforeHeader = [&harness, &mac, registry, counter](
                                    const std::shared_ptr<platform::Connection>& connection,
                                    const std::shared_ptr<platform::DispatchQueue>& queue) {
        // Returning true means the connection has been dealt with here, by cancelling it or by
        // giving it to a pairing session. Returning false lets the acceptor go on to read the
        // purpose header and call onHeader.
        auto fingerprint = SecureInboundTLSAdmission::fingerprintProvider(connection)();
        if (!fingerprint) {
            connection->cancel();
            return true;
        }
        if (PinnedLeaf::resolve(*fingerprint, *mac.pins, mac.loginWindowPins.get()))
            return false;
        auto session = PeerSession::make(
            "inbound-" + std::to_string(++*counter),
            PeerSession::Origin::inbound(connection, queue, *fingerprint), DeviceRole::client,
            registry->beginInbound(harness.queues->clock()->uptimeNanos()), mac.owner);
        // Registration and start happen under the owner's life-cycle lock, the same one onHeader
        // holds while it searches the sessions, so a search cannot run between the two.
        std::lock_guard lifeCycle(mac.owner->lifeCycleLock());
        mac.owner->registerSession(session);
        session->start();
        return true;
    };
    handlers.onHeader = [&mac](const SessionPurposeHeader& header,
                               std::shared_ptr<platform::Connection> connection,
                               std::shared_ptr<platform::DispatchQueue> queue) {
        // The leaf is resolved again because this handler receives only the header, the connection
        // and the queue. If the pin was removed in the meantime, the connection is cancelled.
        auto fingerprint = SecureInboundTLSAdmission::fingerprintProvider(connection)();
        auto leaf = fingerprint ? PinnedLeaf::resolve(*fingerprint, *mac.pins, mac.loginWindowPins.get())
                                : std::nullopt;
        if (!leaf) {
            connection->cancel();
            return;
        }
        std::lock_guard lifeCycle(mac.owner->lifeCycleLock());
        // A session that pinned its peer carries the peer's machine ID as its name. That is how
        // the dial that follows a pivot finds the session that started as "inbound-1".
        for (auto& session : mac.owner->sessions())
            if (TwoMacHarness::snapshot(session).peerID == leaf->machineID) {
                session->attachAdopted(connection, header.purpose, header.sessionID, queue, leaf->role);
                return;
            }
        // Reached when the peer is pinned but no session carries its machine ID: the connection is
        // closed, and no session is created for it.
        connection->cancel();
    };
    mac.acceptor = harness.makeAcceptor(std::move(handlers));
    mac.listener->setNewConnectionHandler([&mac](std::shared_ptr<platform::Connection> connection) {
        // Has to come before the move below, which leaves the local pointer empty.
        TwoMacHarness::keep(mac, connection);
        mac.acceptor->accept(std::move(connection));
    });
    mac.listener->start(harness.queues->makeQueue("listener." + mac.machineID));
    harness.pumpUntil([&] { return mac.listener->port().has_value(); });
}

// Two Macs that do not know each other: Mac A dials Mac B's listener, the test plays both users.
class UnpinnedPair {
public:
    explicit UnpinnedPair(bool live) : harness(live) {
        // A pin already held on either side would send the dial down the pinned path, and no code
        // would be shown.
        harness.a.pins->remove(harness.b.machineID);
        harness.b.pins->remove(harness.a.machineID);
        for (Mac* mac : {&harness.a, &harness.b}) {
            auto config = mac->owner->sessionConfig();
            // Each Mac gets a registry of its own, so the slot counts checked at the end belong to
            // one side each.
            config.unpinnedPairings = UnpinnedPairingRegistry::make();
            mac->owner = std::make_shared<RecordingOwner>(std::move(config));
            mac->owner->setSASHandler(
                [this, id = mac->machineID](const std::string&, uint32_t code, const std::string&) {
                    // With live queues the two Macs report their codes from different threads,
                    // while the test reads them from its own.
                    std::lock_guard lock(shownMutex);
                    shown[id].push_back(code);
                });
        }
    }
    ~UnpinnedPair() {
        // The unpinned links are closed before the harness closes the rest.
        for (Mac* mac : {&harness.a, &harness.b})
            for (auto& session : mac->owner->sessions())
                if (auto channel = TwoMacHarness::snapshot(session).pairingChannel)
                    channel->cancel();
    }
    std::vector<uint32_t> shownOn(Mac& mac) {
        std::lock_guard lock(shownMutex);
        // Returns a copy made under the lock. A Mac that has shown nothing yet gets an empty list,
        // which is what the waiting loops test for.
        return shown[mac.machineID];
    }
    // What the manager does when the user presses Pair.
    static bool pressPair(const std::shared_ptr<PeerSession>& session) {
        // The exchange is advanced under the session lock, and the resulting actions run after it
        // is released. Without a pairing there are no events, nothing is performed and the result
        // is false.
        auto events = session->withLock([](PeerSession::Core& core) {
            return core.pairing ? core.pairing->userConfirmed() : std::vector<PairingEvent>{};
        });
        session->performPairingActions(events);
        return !events.empty();
    }

    // Runs the whole pairing; with manual queues it also checks who decides the pivot first.
    void pairAndPivot(const platform::LogCapture& log) {
        auto& a = harness.a;
        auto& b = harness.b;
        bool manual = harness.manual != nullptr;
        listenForPairing(harness, b, b.owner->sessionConfig().unpinnedPairings);
        auto dialer = PeerSession::make(
            "discovered-b",
            PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", b.port())),
            DeviceRole::host, nullptr, a.owner);
        a.owner->registerSession(dialer);
        dialer->start();
        ASSERT_TRUE(harness.pumpUntil([&] { return !shownOn(a).empty() && !shownOn(b).empty(); }));
        // Equal codes show that both sides derived them from the same exchange; comparing whole
        // lists also catches a code shown twice on one side.
        EXPECT_EQ(shownOn(a), shownOn(b));
        ASSERT_EQ(b.owner->sessions().size(), 1u);
        auto responder = b.owner->sessions()[0];
        EXPECT_EQ(TwoMacHarness::snapshot(responder).peerID, "inbound-1");

        ASSERT_TRUE(pressPair(dialer));
        // Read without pumping: the pin and the rename are done by the time the press returns.
        EXPECT_EQ(TwoMacHarness::snapshot(dialer).peerID, b.machineID);
        EXPECT_TRUE(a.pins->pinnedPeer(b.machineID));
        EXPECT_EQ(a.owner->statusesOf(b.machineID), std::vector<PeerStatus>{PeerStatus::paired});
        EXPECT_TRUE(log.contains("pairing: not pivoting yet — waiting for the OTHER Mac's Pair press"));
        // The confirm is recorded before its line is logged: wait for the line.
        ASSERT_TRUE(harness.pumpUntil(
            [&] { return log.contains("pairing: not pivoting yet — waiting for THIS Mac's Pair press"); }));
        EXPECT_TRUE(TwoMacHarness::snapshot(responder).peerSasConfirmed());

        // The second Mac to press decides the pivot at once; the first follows on its confirm.
        ASSERT_TRUE(pressPair(responder));
        EXPECT_TRUE(TwoMacHarness::snapshot(responder).pinVerifiedReconnectStarted());
        if (manual) {
            // Checked with manual queues only. With live ones the dialer may have read the confirm
            // and pivoted already.
            EXPECT_FALSE(TwoMacHarness::snapshot(dialer).pinVerifiedReconnectStarted());
        }
        EXPECT_EQ(TwoMacHarness::snapshot(responder).peerID, a.machineID);
        EXPECT_TRUE(b.pins->pinnedPeer(a.machineID));

        if (manual) {
            // Each side either waits for the motion path or, when its keys came first, is ready.
            ASSERT_TRUE(harness.pumpUntil([&] {
                // Either state means that the timer has been armed or is no longer needed.
                // Advancing the clock before both sides get here would spend the wait before it
                // had begun.
                auto waitingOrReady = [](const PeerSession::Core& core) {
                    return core.reliableChannelReady() &&
                           (core.inputReadyUdpWaitPending() || core.inputReady());
                };
                return waitingOrReady(TwoMacHarness::snapshot(dialer)) &&
                       waitingOrReady(TwoMacHarness::snapshot(responder));
            }));
            // Virtual time moves only by such calls, so the wait for the motion path would never
            // end by itself.
            harness.manual->advance(PeerSession::udpWaitNanos);
        }
        // The flag is set under the session lock and reported after it: wait for the reports.
        ASSERT_TRUE(harness.pumpUntil([&] {
            return a.owner->count(PeerStatus::inputReady) >= 1 && b.owner->count(PeerStatus::inputReady) >= 1;
        }));
        auto x = TwoMacHarness::snapshot(dialer);
        auto y = TwoMacHarness::snapshot(responder);
        EXPECT_EQ(x.phase, Phase::session);
        EXPECT_FALSE(x.unpinnedPairingAttempt || y.unpinnedPairingAttempt);
        EXPECT_FALSE(x.pairingChannel || y.pairingChannel);
        EXPECT_EQ(x.peerKeyRole, PeerKeyRole::main);
        EXPECT_EQ(x.sessionID, y.sessionID);
        // Exactly one report on each side: a pivot that ran twice, or a link that was lost and
        // rebuilt, would raise the count.
        EXPECT_EQ(a.owner->count(PeerStatus::inputReady), 1);
        EXPECT_EQ(b.owner->count(PeerStatus::inputReady), 1);
        EXPECT_EQ(a.owner->sessionConfig().unpinnedPairings->recordCount(), 0u);
        EXPECT_EQ(b.owner->sessionConfig().unpinnedPairings->recordCount(), 0u);
        EXPECT_TRUE(x.inputReady() && y.inputReady());
        EXPECT_TRUE(log.contains("pairing: pivoting to the pinned session — dialing"));
        EXPECT_FALSE(log.contains("failing closed"));
        // The end of the unpinned link belongs to the pivot: neither side treats it as a lost link.
        EXPECT_FALSE(log.contains("reconnecting pinned peer"));
        EXPECT_FALSE(log.contains("awaiting peer re-dial"));
        EXPECT_FALSE(log.contains("fail closed"));
    }

    TwoMacHarness harness;

private:
    // Guards shown, which the code handlers fill and shownOn reads.
    std::mutex shownMutex;
    std::map<std::string, std::vector<uint32_t>> shown;
};

// A failed run prints what both sessions logged, in order, so the failing interleaving can be read.
void pairAndPivotReportingLog(bool live) {
    // Lives outside the inner block, so the pair is destroyed first: lines logged during teardown
    // are captured too, and the list is complete when it is printed.
    platform::LogCapture log;
    {
        UnpinnedPair pair(live);
        pair.pairAndPivot(log);
    }
    if (::testing::Test::HasFailure())
        for (auto& line : log.lines())
            std::cerr << "    | " << line << '\n';
}

TEST(PairingLoopback, BothMacsPinPivotAndReachInputReady) {
    pairAndPivotReportingLog(false);
}

// The same pairing with every queue on its own thread, for the ThreadSanitizer build.
TEST(PairingLiveLoopback, BothMacsPinPivotAndReachInputReady) {
    pairAndPivotReportingLog(true);
}

// Mac B's provisional session for an unpinned dialer lives at most the registry's lifetime: a user who
// never answers the code does not keep a slot and an open link for ever.
TEST(PairingLoopback, AnUnansweredInboundPairingIsRetiredAtItsLifetime) {
    platform::LogCapture log;
    UnpinnedPair pair(false);
    auto& harness = pair.harness;
    auto& b = harness.b;
    auto registry = b.owner->sessionConfig().unpinnedPairings;
    listenForPairing(harness, b, registry);
    auto dialer = PeerSession::make(
        "discovered-b", PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", b.port())),
        DeviceRole::host, nullptr, harness.a.owner);
    harness.a.owner->registerSession(dialer);
    dialer->start();
    ASSERT_TRUE(harness.pumpUntil([&] { return !pair.shownOn(harness.a).empty() && !pair.shownOn(b).empty(); }));
    ASSERT_EQ(b.owner->sessions().size(), 1u);
    auto responder = b.owner->sessions()[0];
    ASSERT_EQ(registry->recordCount(), 1u);
    // Read after both codes were shown, so it may lie slightly later than the start of the slot.
    // Checking a full second before the lifetime ends leaves room for that difference.
    const uint64_t began = harness.queues->clock()->uptimeNanos();
    const uint64_t second = 1'000'000'000;

    // The timers run in order as virtual time moves; no message crosses the idle link meanwhile.
    auto advanceTo = [&](uint64_t at) { harness.manual->advance(at - harness.queues->clock()->uptimeNanos()); };
    // advance takes a distance, so the helper subtracts the present time. The values are unsigned,
    // so a target must not lie in the past; the two used here, one second before the end and two
    // seconds after it, only move forward.
    advanceTo(began + registry->lifetimeNanos() - second);
    EXPECT_EQ(TwoMacHarness::snapshot(responder).phase, Phase::pairing) << "alive a second before";
    EXPECT_TRUE(b.owner->retired().empty());
    EXPECT_FALSE(log.contains("unpinned pairing lifetime expired — retiring provisional session"));

    advanceTo(began + registry->lifetimeNanos() + 2 * second);
    // The timer has fired by now, but the work it queued may still need pumping before the
    // retirement is visible.
    ASSERT_TRUE(harness.pumpUntil(
        [&] { return log.contains("unpinned pairing lifetime expired — retiring provisional session"); }));
    EXPECT_EQ(b.owner->retired(), std::vector<std::string>{"inbound-1"});
    EXPECT_EQ(registry->recordCount(), 0u) << "the slot is free again";
    EXPECT_FALSE(TwoMacHarness::snapshot(responder).pairing) << "nothing of the exchange is left to act";
    // Neither user pressed Pair, so running out of time must not leave a pin either.
    EXPECT_FALSE(b.pins->pinnedPeer(harness.a.machineID));
}

}  // namespace
}  // namespace ferrovel
