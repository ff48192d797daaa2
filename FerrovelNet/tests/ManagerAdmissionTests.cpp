// The manager's admission of connections other Macs open to it, through its real listener on loopback:
// the classification by presented leaf, the farewell to unpaired Macs and two managers linking up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/TcpRelay.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

// One client connection: whether it is ready or ended, and everything it read.
struct Client {
    std::shared_ptr<platform::Connection> connection;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<bool> ready = std::make_shared<bool>(false);
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
    std::shared_ptr<Bytes> received = std::make_shared<Bytes>();

    Client(std::shared_ptr<platform::Connection> dialed,
           const std::shared_ptr<platform::DispatchQueue>& queue)
        : connection(std::move(dialed)) {
        connection->setStateUpdateHandler(
            [mutex = mutex, ready = ready](const platform::ConnectionState& state) {
                std::lock_guard lock(*mutex);
                if (state.kind == platform::ConnectionState::Kind::ready)
                    *ready = true;
            });
        connection->start(queue);
    }
    bool isReady() const {
        std::lock_guard lock(*mutex);
        return *ready;
    }
    bool hasEnded() const {
        std::lock_guard lock(*mutex);
        return *ended;
    }
    void send(const Bytes& bytes) {
        connection->send(platform::NetworkBytes(bytes.begin(), bytes.end()), [](std::error_code) {});
    }
    // Reads until the stream ends.
    void readToEnd() {
        std::weak_ptr<platform::Connection> weak = connection;
        auto read = std::make_shared<std::function<void()>>();
        *read = [weak, read, mutex = mutex, ended = ended, received = received] {
            auto connection = weak.lock();
            if (!connection)
                return;
            connection->receive(1, 65'536,
                                [read, mutex, ended, received](platform::NetworkBytes data, bool complete,
                                                               std::error_code error) {
                                    {
                                        std::lock_guard lock(*mutex);
                                        received->insert(received->end(), data.begin(), data.end());
                                        if (complete || error || data.empty()) {
                                            *ended = true;
                                            return;
                                        }
                                    }
                                    (*read)();
                                });
        };
        (*read)();
    }
    // The control messages read so far.
    std::vector<ControlMessage> messages() const {
        std::lock_guard lock(*mutex);
        Bytes buffer = *received;
        std::vector<ControlMessage> decoded;
        while (auto payload = LengthPrefixCodec::parse(buffer, 4096))
            decoded.push_back(ControlMessage::decode(*payload));
        return decoded;
    }
};

Bytes purposeFrame(SessionPurpose purpose, uint64_t sessionID) {
    return LengthPrefixCodec::frameData(SessionPurposeHeader{purpose, sessionID}.encode());
}

// 19 bytes whose length prefix asks for more than a purpose header: what a pairing peer opens with.
Bytes oversizedFrame() {
    Bytes bytes(19, 0x41);
    bytes[0] = 0;
    bytes[1] = 0;
    bytes[2] = 0;
    bytes[3] = 16;
    return bytes;
}

using managertest::linesContaining;

size_t provisionalSessions(PeerSessionManager& manager) {
    size_t count = 0;
    for (const auto& session : manager.registeredSessions())
        count += session->peerMachineID().rfind("inbound-", 0) == 0;
    return count;
}

class ManagerAdmissionLoopback : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualDispatchQueueFactory> manual =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    managertest::ListeningManager rig{manual, [this] { manual->runUntilIdle(); }};
    std::shared_ptr<platform::DispatchQueue> clientQueue = manual->makeQueue("client");
    std::deque<Client> clients;

    Client& dial(const testsupport::TestIdentity& self) {
        clients.emplace_back(rig.dial(self), clientQueue);
        return clients.back();
    }
    testsupport::TestIdentity tombstoned(const std::string& machineID) {
        auto identity = testsupport::makeTestIdentity(machineID);
        rig.tombstones->add(PinnedPeer{machineID, identity.fingerprint, "Mac"});
        return identity;
    }
    void TearDown() override {
        for (auto& client : clients)
            client.connection->cancel();
        rig.shutDown();
        manual->runUntilIdle();
    }
};

TEST_F(ManagerAdmissionLoopback, EachPresentedLeafIsClassifiedAndEveryDoubtfulConnectionFailsClosed) {
    platform::LogCapture log;
    struct Row {
        const char* name;
        Bytes sent;
        const char* line;
    };
    const Row rows[] = {
        {"18 bytes", Bytes(18, 0), "inbound session: short/failed purpose header \u2014 fail closed"},
        {"a frame longer than a header", oversizedFrame(),
         "inbound session: undecodable purpose header \u2014 fail closed"},
    };
    for (const auto& row : rows) {
        auto& client = dial(rig.tls.client);
        ASSERT_TRUE(rig.pumpUntil([&] { return client.isReady(); })) << row.name;
        client.send(row.sent);
        if (row.sent.size() < 19)
            client.connection->cancel();
        EXPECT_TRUE(rig.pumpUntil([&] { return linesContaining(log, row.line) == 1; })) << row.name;
    }
    auto& silent = dial(rig.tls.client);
    ASSERT_TRUE(rig.pumpUntil([&] { return silent.isReady(); }));
    // The listener's side classifies on its own queue: time moves on until its 1 s deadline fires.
    auto expired = [&] {
        return linesContaining(log, "inbound session: purpose header deadline expired \u2014 fail closed") ==
               1;
    };
    for (int elapsed = 0; elapsed < 8 && !expired(); ++elapsed) {
        manual->advance(second);
        rig.pumpUntil(expired, std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(expired());
    EXPECT_EQ(linesContaining(log, "inbound: TLS handshake did not complete before deadline"), 0u);
    EXPECT_FALSE(rig.manager->peerHasRecentlyDialedUs("machine-a")) << "a refused header stamped a dial";

    // A client that starts TLS but never finishes it (one byte of a record header, then nothing) is
    // cancelled at the 10 s handshake deadline.
    Client raw(rig.tls.network()->makeConnection(rig.endpoint(), platform::NetworkParameters::tcp(nullptr)),
               clientQueue);
    ASSERT_TRUE(rig.pumpUntil([&] { return raw.isReady(); }));
    raw.send(Bytes{0x16});
    auto handshakeExpired = [&] {
        return linesContaining(
                   log, "inbound: TLS handshake did not complete before deadline \u2014 fail closed") == 1;
    };
    for (int elapsed = 0; elapsed < 14 && !handshakeExpired(); ++elapsed) {
        manual->advance(second);
        rig.pumpUntil(handshakeExpired, std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(handshakeExpired());
    raw.connection->cancel();

    // Five Macs nobody pinned, all dialling from this one local user: one becomes a pairing
    // responder, and the others are refused while it holds that user's slot.
    for (int i = 0; i < 5; ++i)
        dial(testsupport::makeTestIdentity("stranger-" + std::to_string(i)));
    EXPECT_TRUE(rig.pumpUntil([&] {
        return provisionalSessions(*rig.manager) == 1 &&
               linesContaining(log,
                               "inbound pairing capacity reached \u2014 rejecting unpinned connection") == 4;
    })) << provisionalSessions(*rig.manager);
}

TEST_F(ManagerAdmissionLoopback, AStrangerThatSendsNoCommitLosesItsPairingSlotWithinTenSeconds) {
    platform::LogCapture log;
    // Four stalled attempts from one local user: they connect to pair and then say nothing.
    for (int i = 0; i < 4; ++i)
        dial(testsupport::makeTestIdentity("staller-" + std::to_string(i)));
    ASSERT_TRUE(rig.pumpUntil([&] {
        return provisionalSessions(*rig.manager) == 1 &&
               linesContaining(log,
                               "inbound pairing capacity reached \u2014 rejecting unpinned connection") == 3;
    })) << provisionalSessions(*rig.manager);
    auto overdue = [&] { return linesContaining(log, "no commit from the other Mac within 10 s") == 1; };
    for (int elapsed = 0; elapsed < 9; ++elapsed) {
        manual->advance(second);
        rig.pumpUntil(overdue, std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(overdue()) << "ended before its 10 s";
    for (int elapsed = 0; elapsed < 3 && !overdue(); ++elapsed) {
        manual->advance(second);
        rig.pumpUntil(overdue, std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(overdue());
    EXPECT_TRUE(rig.pumpUntil([&] { return provisionalSessions(*rig.manager) == 0; }));
    // The next party gets the slot.
    dial(testsupport::makeTestIdentity("fifth"));
    EXPECT_TRUE(rig.pumpUntil([&] { return provisionalSessions(*rig.manager) == 1; }));
    EXPECT_EQ(linesContaining(log, "inbound pairing capacity reached \u2014 rejecting unpinned connection"),
              3u);
}

// The unpaired Mac's connections stay open until it closes them: closed over its unread hello, the
// control connection would be reset, and a reset can cost it the unpair; a side connection cut at once
// tells it only that the link broke, and it may give the link up before it reads the unpair.
TEST_F(ManagerAdmissionLoopback, AnUnpairedMacIsToldOnceToForgetThisOneOrLosesItsTombstoneWhenItPairsAgain) {
    platform::LogCapture log;
    const auto unpaired = tombstoned("machine-t");
    auto& told = dial(unpaired);
    auto& side = dial(unpaired);
    ASSERT_TRUE(rig.pumpUntil([&] { return told.isReady() && side.isReady(); }));
    told.readToEnd();
    side.readToEnd();
    // As a Mac that still pins this one opens a link: the header, then its hello at once.
    told.send(purposeFrame(SessionPurpose::control, 7));
    told.send(LengthPrefixCodec::frameData(ControlMessage(control::Hello{}).encode()));
    side.send(purposeFrame(SessionPurpose::reliableInput, 7));
    ASSERT_TRUE(rig.pumpUntil([&] { return told.messages().size() == 1; }));
    EXPECT_TRUE(std::holds_alternative<control::Unpair>(told.messages()[0].payload));
    EXPECT_TRUE(rig.pumpUntil(
        [&] { return linesContaining(log, "inbound farewell: holding purpose 2 of an unpaired Mac") == 1; }));
    EXPECT_FALSE(told.hasEnded());
    EXPECT_FALSE(side.hasEnded());
    EXPECT_EQ(rig.manager->farewellsInFlight(), 2);
    // Told, it closes its control connection: that farewell ends. The side connection it keeps is
    // closed once the linger is over.
    told.connection->cancel();
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.manager->farewellsInFlight() == 1; }));
    EXPECT_FALSE(side.hasEnded());
    manual->advance(ManagerAdmission::farewellLingerNanos);
    EXPECT_TRUE(rig.pumpUntil([&] { return side.hasEnded() && rig.manager->farewellsInFlight() == 0; }));
    EXPECT_EQ(linesContaining(log, "the unpaired Mac kept its connection open"), 1u);
    EXPECT_TRUE(rig.tombstones->isLive("machine-t"));

    const auto pairing = tombstoned("machine-p");
    auto& pairs = dial(pairing);
    ASSERT_TRUE(rig.pumpUntil([&] { return pairs.isReady(); }));
    pairs.send(oversizedFrame());
    EXPECT_TRUE(rig.pumpUntil([&] { return !rig.tombstones->machineID(pairing.fingerprint); }));
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.manager->farewellsInFlight() == 0; }));
}

// A pinned Mac's bulk or drive connection with no session here belongs to a link that is gone (the
// peer unpaired or retired it while the dial was on its way): it is refused, and no session is made
// for it that would stay registered with no link.
TEST_F(ManagerAdmissionLoopback, ASideChannelOfAPinnedMacWithoutASessionIsRefusedAndMakesNone) {
    platform::LogCapture log;
    for (SessionPurpose purpose : {SessionPurpose::bulk, SessionPurpose::drive}) {
        SCOPED_TRACE(static_cast<unsigned>(purpose));
        auto& client = dial(rig.tls.client);
        ASSERT_TRUE(rig.pumpUntil([&] { return client.isReady(); }));
        client.readToEnd();
        client.send(purposeFrame(purpose, 7));
        EXPECT_TRUE(rig.pumpUntil([&] { return client.hasEnded(); }));
        EXPECT_FALSE(rig.manager->session("machine-a"));
        EXPECT_TRUE(rig.manager->registeredSessions().empty());
    }
    EXPECT_EQ(linesContaining(log, "from a pinned peer with no live session \u2014 refusing stale connection"),
              2u);
}

TEST_F(ManagerAdmissionLoopback, AtMostFourFarewellsRunAtOnceAndEachCountsItselfOut) {
    platform::LogCapture log;
    for (int i = 0; i < 5; ++i)
        dial(tombstoned("machine-t" + std::to_string(i)));
    EXPECT_TRUE(rig.pumpUntil([&] {
        return rig.manager->farewellsInFlight() == 4 &&
               linesContaining(log, "inbound farewell: too many in flight \u2014 dropping") == 1;
    })) << rig.manager->farewellsInFlight();
    manual->advance(5 * second);
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.manager->farewellsInFlight() == 0; }));
    EXPECT_EQ(linesContaining(log, "inbound farewell: purpose header deadline expired"), 4u);
}

// A pairing that learned its peer's machine ID moves to it, unless an established session owns it.
TEST(ManagerRekey, APairedSessionTakesItsPeersIDUnlessAnEstablishedSessionOwnsIt) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    auto manager = managertest::makeManager("machine-a", queues);
    std::vector<std::pair<std::string, PeerStatus>> published;
    auto provisional = [&](const std::string& key) {
        auto session = PeerSession::makeInboundSession(key, TLSFingerprint{Bytes(32, 0x44)}, manager);
        std::lock_guard lifeCycle(manager->lifeCycleLock());
        manager->registerSession(key, session);
        manager->applyStatus(PeerStatus::paired, key);
        return session;
    };

    auto established = managertest::ChannelSession::make(manager, "machine-c", 0);
    established.session->withLock([](PeerSession::Core& core) { core.advanceLink(LinkEvent::controlEstablished); });
    auto refused = provisional("inbound-1");
    manager->callbacks().onStatusChange.set(
        [&](const std::string& key, PeerStatus status) { published.emplace_back(key, status); });
    manager->adoptPinVerifiedSession(refused, "inbound-1", "machine-c");
    EXPECT_EQ(manager->session("machine-c"), established.session);
    EXPECT_EQ(manager->session("inbound-1"), nullptr);
    EXPECT_TRUE(refused->withLock([](PeerSession::Core& core) { return core.finalTeardownStarted; }));
    EXPECT_TRUE(published.empty());

    auto stale = managertest::ChannelSession::make(manager, "machine-d", 0);
    auto moving = provisional("inbound-2");
    manager->adoptPinVerifiedSession(moving, "inbound-2", "machine-d");
    EXPECT_EQ(manager->session("machine-d"), moving);
    EXPECT_EQ(manager->session("inbound-2"), nullptr);
    EXPECT_TRUE(stale.session->withLock([](PeerSession::Core& core) { return core.finalTeardownStarted; }));
    EXPECT_EQ(manager->localStatus("machine-d"), PeerStatus::paired);
    EXPECT_EQ(manager->localStatus("inbound-2"), std::nullopt);
    EXPECT_EQ(manager->linkHealthSnapshot().count("inbound-2"), 0u);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), (std::pair<std::string, PeerStatus>{"machine-d", PeerStatus::paired}));

    for (auto& session : manager->registeredSessions())
        session->stop(false, false);
    queues->runUntilIdle();
}

std::string statusName(const std::optional<PeerStatus>& status) {
    return status ? peerStatusName(*status) : "none";
}

uint64_t sessionIDOf(const std::shared_ptr<PeerSession>& session) {
    return session->withLock([](PeerSession::Core& core) { return core.sessionID; });
}

// Both Macs of the harness reach input-ready with each other.
bool bothInputReady(managertest::ManagerHarness& h) {
    return testsupport::waitFor(
        [&] {
            return h.a().statusOf(h.b()) == PeerStatus::inputReady &&
                   h.b().statusOf(h.a()) == PeerStatus::inputReady;
        },
        std::chrono::milliseconds(15'000));
}

// Live queues: one manager dials, the other adopts both connections under one session ID.
TEST(ManagerAdmissionLive, TwoManagersLinkUpWithControlAndReliableInputUnderOneSessionID) {
    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    a.manager->connect(b.machineID, b.endpoint(), std::nullopt);
    ASSERT_TRUE(bothInputReady(h)) << "a: " << statusName(a.statusOf(b))
                                   << " b: " << statusName(b.statusOf(a));
    auto dialer = a.manager->session(b.machineID);
    auto responder = b.manager->session(a.machineID);
    ASSERT_TRUE(dialer && responder);
    EXPECT_NE(sessionIDOf(dialer), 0u);
    EXPECT_EQ(sessionIDOf(dialer), sessionIDOf(responder));
    EXPECT_TRUE(b.manager->peerHasRecentlyDialedUs(a.machineID));

    // The listening side drops the link: only the designated dialer (the smaller ID) dials again.
    std::atomic<bool> bDropped{false};
    b.manager->callbacks().onStatusChange.set([&](const std::string&, PeerStatus status) {
        if (status != PeerStatus::inputReady)
            bDropped = true;
    });
    ASSERT_TRUE(b.manager->reestablish(a.machineID));
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            return bDropped.load() && a.manager->linkHealthSnapshot()[b.machineID].redials == 2 &&
                   a.statusOf(b) == PeerStatus::inputReady && b.statusOf(a) == PeerStatus::inputReady;
        },
        std::chrono::milliseconds(15'000)))
        << "a redials: " << a.manager->linkHealthSnapshot()[b.machineID].redials;
    EXPECT_EQ(b.manager->linkHealthSnapshot()[a.machineID].redials, 0u) << "the waiting side dialed";
    EXPECT_EQ(b.manager->session(a.machineID), responder) << "the responder was replaced";
    b.manager->callbacks().onStatusChange.set(nullptr);
}

// Live queues: the reliable-input connection is held back on the way until the listener has taken the
// control connection it belongs to; the link still comes up whole.
TEST(ManagerAdmissionLive, AReliableInputConnectionHeldOnTheWayStillEndsInputReady) {
    {
        std::unique_ptr<testsupport::TcpRelay> relay;
        managertest::ManagerHarness h(true);
        auto& a = h.a();
        auto& b = h.b();
        relay = std::make_unique<testsupport::TcpRelay>(b.port());
        relay->holdAfterNext();
        a.manager->connect(b.machineID, platform::NetworkEndpoint::hostPort("127.0.0.1", relay->port()),
                           std::nullopt);
        ASSERT_TRUE(testsupport::waitFor([&] {
            auto responder = b.manager->session(a.machineID);
            return relay->acceptedCount() >= 2 && responder &&
                   responder->withLock([](PeerSession::Core& core) { return core.control != nullptr; });
        }));
        EXPECT_NE(a.statusOf(b), PeerStatus::inputReady) << "input ready without its channel";
        relay->releaseHeld();
        EXPECT_TRUE(bothInputReady(h))
            << "a: " << statusName(a.statusOf(b)) << " b: " << statusName(b.statusOf(a));
        h.shutDown();
    }
}

// Live queues: the reliable-input connection let through first (the control connection's dialer is
// done with its handshake, the listener is not) belongs to no session yet and is refused; the dialer
// links up again.
TEST(ManagerAdmissionLive, AReliableInputConnectionLetThroughFirstIsRefusedAndTheLinkStillEndsInputReady) {
    {
        platform::LogCapture log;
        std::unique_ptr<testsupport::TcpRelay> relay;
        managertest::ManagerHarness h(true);
        auto& a = h.a();
        auto& b = h.b();
        // Only the first dial, the first control connection, goes through the relay, which passes the
        // client's hello and then holds the rest of its handshake and its purpose header.
        relay = std::make_unique<testsupport::TcpRelay>(b.port());
        relay->holdUpstreamOfNextAfter(1);
        a.network->routeTcp(sessiontest::RoutedNetwork::onlyDial(0, relay->port()));
        a.manager->connect(b.machineID, b.endpoint(), std::nullopt);
        const std::string refused = "attachAdopted: purpose " +
                                    std::to_string(static_cast<unsigned>(SessionPurpose::reliableInput)) +
                                    " sessionID";
        EXPECT_TRUE(testsupport::waitFor([&] { return linesContaining(log, refused) >= 1; },
                                         std::chrono::milliseconds(10'000)))
            << "the reliable-input connection did not arrive first";
        EXPECT_TRUE(bothInputReady(h))
            << "a: " << statusName(a.statusOf(b)) << " b: " << statusName(b.statusOf(a));
        auto dialer = a.manager->session(b.machineID);
        auto responder = b.manager->session(a.machineID);
        ASSERT_TRUE(dialer && responder);
        EXPECT_EQ(sessionIDOf(dialer), sessionIDOf(responder));
        EXPECT_EQ(relay->acceptedCount(), 1u);
        h.shutDown();
    }
}

// What the manager does when the user presses Pair on a pairing session.
bool pressPair(const std::shared_ptr<PeerSession>& session) {
    auto events = session->withLock([](PeerSession::Core& core) {
        return core.pairing ? core.pairing->userConfirmed() : std::vector<PairingEvent>{};
    });
    session->performPairingActions(events);
    return !events.empty();
}

// Live queues: two Macs that do not know each other pair through their managers; the dialer's first
// pinned connection afterwards is adopted by the responder that paired, now under the dialer's ID.
TEST(ManagerAdmissionLive, AfterPairingThePeersFirstPinnedConnectionReachesTheReKeyedSession) {
    platform::LogCapture log;
    std::mutex shownMutex;
    std::map<std::string, std::vector<uint32_t>> shown;
    std::map<std::string, std::vector<std::string>> provedBy;
    auto shownOn = [&](const managertest::ManagedMac& mac) {
        std::lock_guard lock(shownMutex);
        return shown[mac.machineID];
    };
    managertest::ManagerHarness h(true, 2, false);
    auto& a = h.a();
    auto& b = h.b();
    for (auto* mac : {&a, &b})
        mac->manager->callbacks().onDisplaySAS.set(
            [&, id = mac->machineID](const std::string&, uint32_t code, const std::string&,
                                     const std::string& verified) {
                std::lock_guard lock(shownMutex);
                shown[id].push_back(code);
                provedBy[id].push_back(verified);
            });
    auto dialer = PeerSession::make("discovered-b", PeerSession::Origin::outbound(b.endpoint()),
                                    DeviceRole::host, nullptr, a.manager);
    a.manager->registerSession("discovered-b", dialer);
    ASSERT_TRUE(testsupport::waitFor([&] { return !shownOn(a).empty() && !shownOn(b).empty(); }));
    EXPECT_EQ(shownOn(a), shownOn(b));
    {
        // Each side's code comes with the machine ID the other proved, whatever key its session has.
        std::lock_guard lock(shownMutex);
        EXPECT_EQ(provedBy[a.machineID], std::vector<std::string>{b.machineID});
        EXPECT_EQ(provedBy[b.machineID], std::vector<std::string>{a.machineID});
    }
    ASSERT_EQ(provisionalSessions(*b.manager), 1u);
    auto responder = b.manager->registeredSessions().at(0);

    ASSERT_TRUE(pressPair(dialer));
    ASSERT_TRUE(testsupport::waitFor([&] {
        return linesContaining(log, "pairing: not pivoting yet \u2014 waiting for THIS Mac's Pair press");
    }));
    ASSERT_TRUE(pressPair(responder));
    EXPECT_TRUE(bothInputReady(h)) << "a: " << statusName(a.statusOf(b))
                                   << " b: " << statusName(b.statusOf(a));

    EXPECT_EQ(b.manager->session(a.machineID), responder) << "a new responder took the pinned connection";
    EXPECT_EQ(b.manager->registeredSessions().size(), 1u);
    EXPECT_EQ(linesContaining(log, "accept: created inbound responder session for pinned peer"), 0u);
    EXPECT_EQ(a.manager->session(b.machineID), dialer);
    EXPECT_EQ(a.manager->session("discovered-b"), nullptr);
    EXPECT_EQ(sessionIDOf(dialer), sessionIDOf(responder));
    auto pinnedA = b.pins->pinnedPeer(a.machineID);
    ASSERT_TRUE(pinnedA);
    EXPECT_EQ(pinnedA->fingerprint, a.identity.fingerprint);
    EXPECT_TRUE(b.manager->peerHasRecentlyDialedUs(a.machineID));
    for (auto* mac : {&a, &b})
        mac->manager->callbacks().onDisplaySAS.set(nullptr);
}

// Live queues: five connections of the pinned Mac and two of strangers arrive at once.
TEST(ManagerAdmissionLive, PinnedAndUnknownConnectionsAdmittedAtOnce) {
    auto live = std::make_shared<platform::LiveDispatchQueueFactory>(3);
    {
        managertest::ListeningManager rig(live, nullptr);
        auto clientQueue = live->makeQueue("clients");
        std::vector<Client> clients;
        for (int i = 0; i < 5; ++i)
            clients.emplace_back(rig.dial(rig.tls.client), clientQueue);
        for (int i = 0; i < 2; ++i)
            clients.emplace_back(rig.dial(testsupport::makeTestIdentity("stranger-" + std::to_string(i))),
                                 clientQueue);
        ASSERT_TRUE(testsupport::waitFor([&] {
            return std::all_of(clients.begin(), clients.end(), [](const Client& c) { return c.isReady(); });
        }));
        for (int i = 0; i < 5; ++i)
            clients[i].send(purposeFrame(SessionPurpose::control, 100 + i));
        // Both strangers dial from this one local user, which holds one pairing slot at a time.
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return rig.manager->session("machine-a") && provisionalSessions(*rig.manager) == 1; }));
        EXPECT_TRUE(rig.manager->peerHasRecentlyDialedUs("machine-a"));
        for (auto& client : clients)
            client.connection->cancel();
        rig.shutDown();
    }
    live->shutDown();
}

}  // namespace
}  // namespace ferrovel
