// The user's answer to a pairing through the manager: two managers over TLS 1.3 on loopback that do
// not know each other pair through the short code, then Pair is pressed or the pairing declined.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "FerrovelNet/tests/ManagerHarness.h"
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeChannel.h"
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"

namespace ferrovel {
namespace {

using managertest::linesContaining;
using managertest::ManagedMac;
using managertest::ManagerHarness;

const std::string pressed = "pairing: user pressed Pair \u2014 sending our confirm";
const std::string pressedForNothing =
    "pairing: user pressed Pair but this session holds no pairing any more \u2014 the click did nothing";
const std::string declinedByPeer = "pairing: the other Mac declined to complete the pairing \u2014 retiring";

// What each Mac's owner heard: the codes shown (with the key they were shown for), the sessions
// retired and the refusals of the peer. Declared before the harness, so it outlives every callback.
struct Heard {
    std::mutex mutex;
    std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> shown;
    std::map<std::string, std::vector<std::string>> retired;
    std::map<std::string, std::vector<std::string>> refusedByPeer;
    // The pairings that failed: the session's key and why.
    std::map<std::string, std::vector<std::pair<std::string, PairingFailure>>> failed;

    template <typename T>
    T read(T Heard::*field) {
        std::lock_guard lock(mutex);
        return this->*field;
    }
    void listen(ManagedMac& mac) {
        auto& callbacks = mac.manager->callbacks();
        callbacks.onDisplaySAS.set(
            [this, id = mac.machineID](const std::string& key, uint32_t code, const std::string&,
                                       const std::string&) {
                std::lock_guard lock(mutex);
                shown[id].push_back({key, code});
            });
        callbacks.onPeerSessionRetired.set([this, id = mac.machineID](const std::string& key) {
            std::lock_guard lock(mutex);
            retired[id].push_back(key);
        });
        callbacks.onPairingRefusedByPeer.set([this, id = mac.machineID](const std::string& peer) {
            std::lock_guard lock(mutex);
            refusedByPeer[id].push_back(peer);
        });
        callbacks.onPairingFailed.set(
            [this, id = mac.machineID](const std::string& key, const std::string&, PairingFailure why) {
                std::lock_guard lock(mutex);
                failed[id].push_back({key, why});
            });
    }
};

// Mac A dials Mac B, which pins nobody, and both show the short code. Mac A's session is keyed by
// Mac B's machine ID; Mac B's by the provisional key its code was shown for.
struct UnpinnedManagers {
    Heard heard;
    ManagerHarness h;
    std::string keyOnA;
    std::string keyOnB;

    explicit UnpinnedManagers(bool liveQueues) : UnpinnedManagers(liveQueues, {}, std::nullopt) {}
    // `before` sets the Macs' stores up before Mac A dials; Mac A's session is keyed by `dialKey`
    // (Mac B's machine ID when none).
    UnpinnedManagers(bool liveQueues, const std::function<void(ManagerHarness&)>& before,
                     std::optional<std::string> dialKey)
        : h(liveQueues, 2, false) {
        heard.listen(h.a());
        heard.listen(h.b());
        if (before)
            before(h);
        keyOnA = dialKey.value_or(h.b().machineID);
        h.a().manager->connect(keyOnA, h.b().endpoint(), std::nullopt);
    }

    // Both Macs showed one code, the same on both.
    bool bothShowTheCode() {
        if (!h.pumpUntil([&] {
                auto shown = heard.read(&Heard::shown);
                return !shown[h.a().machineID].empty() && !shown[h.b().machineID].empty();
            }))
            return false;
        auto shown = heard.read(&Heard::shown);
        auto onA = shown[h.a().machineID];
        auto onB = shown[h.b().machineID];
        keyOnB = onB.at(0).first;
        return onA.size() == 1 && onB.size() == 1 && onA[0].first == keyOnA &&
               onA[0].second == onB[0].second;
    }

    // Both sessions went pin-verified and report input-ready; on manual queues the motion path's wait
    // is run out in virtual time.
    bool bothInputReady() {
        auto& a = h.a();
        auto& b = h.b();
        if (h.manual) {
            auto waitingOrReady = [](const std::shared_ptr<PeerSession>& session) {
                return session && session->withLock([](PeerSession::Core& core) {
                    return core.reliableChannelReady() &&
                           (core.inputReadyUdpWaitPending() || core.inputReady());
                });
            };
            if (!h.pumpUntil([&] {
                    return waitingOrReady(a.manager->session(b.machineID)) &&
                           waitingOrReady(b.manager->session(a.machineID));
                }))
                return false;
            h.manual->advance(PeerSession::udpWaitNanos);
        }
        return h.pumpUntil(
            [&] {
                return a.statusOf(b) == PeerStatus::inputReady && b.statusOf(a) == PeerStatus::inputReady;
            },
            std::chrono::milliseconds(15'000));
    }
};

bool pinnedAs(const ManagedMac& mac, const ManagedMac& peer) {
    auto pin = mac.pins->pinnedPeer(peer.machineID);
    return pin && pin->fingerprint == peer.identity.fingerprint;
}

TEST(ManagerPairingConfirmation, PairOnBothMacsPinsBothAndAnyFurtherPressDoesNothing) {
    platform::LogCapture log;
    UnpinnedManagers m(false);
    auto& a = m.h.a();
    auto& b = m.h.b();
    ASSERT_TRUE(m.bothShowTheCode());

    a.manager->confirmPairing(b.machineID);
    EXPECT_EQ(linesContaining(log, pressed), 1u);
    EXPECT_TRUE(pinnedAs(a, b));
    ASSERT_TRUE(m.h.pumpUntil(
        [&] { return log.contains("pairing: not pivoting yet \u2014 waiting for THIS Mac's Pair press"); }));
    // The exchange has nothing more to send for a second press.
    a.manager->confirmPairing(b.machineID);
    EXPECT_EQ(linesContaining(log, pressedForNothing), 1u);
    EXPECT_EQ(linesContaining(log, pressed), 1u);

    b.manager->confirmPairing(m.keyOnB);
    EXPECT_EQ(linesContaining(log, pressed), 2u);
    ASSERT_TRUE(m.bothInputReady()) << "a: " << peerStatusName(a.statusOf(b).value_or(PeerStatus::discovered))
                                    << " b: "
                                    << peerStatusName(b.statusOf(a).value_or(PeerStatus::discovered));
    EXPECT_TRUE(pinnedAs(a, b));
    EXPECT_TRUE(pinnedAs(b, a));
    EXPECT_EQ(b.manager->session(m.keyOnB), nullptr) << "the responder moved to Mac A's machine ID";

    // After the pivot the session holds no pairing: the press changes nothing.
    auto session = a.manager->session(b.machineID);
    a.manager->confirmPairing(b.machineID);
    EXPECT_EQ(linesContaining(log, pressedForNothing), 2u);
    EXPECT_EQ(a.manager->session(b.machineID), session);
    EXPECT_EQ(a.statusOf(b), PeerStatus::inputReady);
    EXPECT_FALSE(log.contains("failing closed"));
}

// Mac B declines while the pairing link stands: after nobody pressed Pair, after Mac A's user did (Mac
// A holds a pin of Mac B) and after Mac B's own user did (Mac B holds a pin of Mac A).
TEST(ManagerPairingConfirmation, ARefusalInPairingTellsThePeerOnceThenRetiresAndNeitherMacKeepsAPin) {
    struct Row {
        const char* name;
        bool aPressed;
        bool bPressed;
    };
    const Row rows[] = {
        {"nobody pressed Pair", false, false},
        {"the peer pressed Pair", true, false},
        {"this Mac pressed Pair", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::LogCapture log;
        UnpinnedManagers m(false);
        auto& a = m.h.a();
        auto& b = m.h.b();
        ASSERT_TRUE(m.bothShowTheCode());
        const std::string waiting = "pairing: not pivoting yet \u2014 waiting for THIS Mac's Pair press";
        if (row.aPressed) {
            a.manager->confirmPairing(b.machineID);
            ASSERT_TRUE(pinnedAs(a, b));
            ASSERT_TRUE(m.h.pumpUntil([&] { return log.contains(waiting); }));
        }
        // Mac B's session takes Mac A's machine ID when its user presses Pair.
        std::string key = m.keyOnB;
        if (row.bPressed) {
            b.manager->confirmPairing(key);
            ASSERT_TRUE(pinnedAs(b, a));
            key = a.machineID;
            ASSERT_TRUE(m.h.pumpUntil([&] { return log.contains(waiting); }));
        }
        auto refused = b.manager->session(key);
        ASSERT_TRUE(refused);

        b.manager->refusePairing(key, PairingRefusalReason::userDeclined);
        EXPECT_EQ(linesContaining(log,
                                  "pairing: pairing refused (the user declined) \u2014 telling the peer, so "
                                  "it does not keep a pin this Mac will never match"),
                  1u);
        EXPECT_EQ(b.manager->session(key), refused) << "retired before the rejection was sent";
        EXPECT_TRUE(m.heard.read(&Heard::retired)[b.machineID].empty());
        EXPECT_FALSE(pinnedAs(b, a)) << "this Mac's own pin stays after its refusal";

        ASSERT_TRUE(m.h.pumpUntil([&] {
            auto retired = m.heard.read(&Heard::retired);
            return retired[a.machineID] == std::vector<std::string>{b.machineID} &&
                   retired[b.machineID] == std::vector<std::string>{key};
        }));
        EXPECT_EQ(linesContaining(log, declinedByPeer), 1u);
        EXPECT_FALSE(pinnedAs(a, b));
        EXPECT_FALSE(pinnedAs(b, a));
        EXPECT_TRUE(a.manager->registeredSessions().empty());
        EXPECT_TRUE(b.manager->registeredSessions().empty());
        // Only the Mac that had pinned its peer hears that the peer refused.
        auto refusedByPeer = m.heard.read(&Heard::refusedByPeer);
        EXPECT_EQ(refusedByPeer[a.machineID],
                  row.aPressed ? std::vector<std::string>{b.machineID} : std::vector<std::string>{});
        EXPECT_TRUE(refusedByPeer[b.machineID].empty());
        EXPECT_FALSE(log.contains("failing closed"));
    }
}

// Pinned Macs linked up: the refusal finds no pairing link, so it cannot tell the peer and retires at
// once; the pins stay (a refusal is no unpair). Operations on a machine ID with no session do nothing.
TEST(ManagerPairingConfirmation, ARefusalPastPairingRetiresAtOnceAndUnknownMachinesAreLeftAlone) {
    platform::LogCapture log;
    Heard heard;
    ManagerHarness h(false);
    auto& a = h.a();
    auto& b = h.b();
    heard.listen(b);
    a.manager->connect(b.machineID, b.endpoint(), std::nullopt);
    ASSERT_TRUE(h.pumpUntil(
        [&] { return b.statusOf(a) && a.manager->session(b.machineID) && b.manager->session(a.machineID); }));
    ASSERT_TRUE(h.pumpUntil([&] {
        return b.manager->session(a.machineID)->withLock([](PeerSession::Core& core) {
            return core.sessionControlEstablished();
        });
    }));

    auto before = linesContaining(log, "pairing");
    auto registered = b.manager->registeredSessions();
    auto status = b.statusOf(a);
    b.manager->confirmPairing("machine-z");
    b.manager->refusePairing("machine-z", PairingRefusalReason::userDeclined);
    EXPECT_EQ(linesContaining(log, "pairing"), before);
    EXPECT_EQ(b.manager->registeredSessions(), registered);
    EXPECT_EQ(b.statusOf(a), status);

    b.manager->refusePairing(a.machineID, PairingRefusalReason::notAllowedAtLoginWindow);
    EXPECT_EQ(linesContaining(log,
                              "pairing: pairing refused (new Macs cannot pair at the login window) but "
                              "this session holds no pairing link \u2014 the peer cannot be told"),
              1u);
    EXPECT_EQ(b.manager->session(a.machineID), nullptr);
    EXPECT_EQ(heard.read(&Heard::retired)[b.machineID], std::vector<std::string>{a.machineID});
    EXPECT_FALSE(b.statusOf(a));
    EXPECT_TRUE(pinnedAs(b, a));
    EXPECT_TRUE(pinnedAs(a, b));
}

// Mac B was set up afresh: a new identity under its old machine ID, paired again with a third Mac that
// then introduced Mac A to it, so it pins Mac A while Mac A holds Mac B's former key (or, unpaired,
// none). Mac A pairs from the notice of the changed identity, which dials Mac B by its service name,
// or from the list of Macs to pair with after an unpair; Mac B, which takes a pinned Mac's connection
// to open with a purpose header, finds pairing there instead, and the two pair as any two Macs do.
TEST(ManagerPairingConfirmation, AMacSetUpAfreshPairsAgainWithAMacThatStillPinsIt) {
    struct Row {
        const char* name;
        bool aHoldsTheFormerKey;
        bool dialByServiceName;
    };
    const Row rows[] = {
        {"from the changed-identity notice", true, true},
        {"after an unpair, from the list", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        platform::LogCapture log;
        const std::string serviceName = DiscoveryTXT::serviceInstanceName("machine-b");
        UnpinnedManagers m(
            false,
            [&](ManagerHarness& h) {
                ManagerHarness::pin(h.b(), h.a());
                if (row.aHoldsTheFormerKey)
                    h.a().pins->add(PinnedPeer{h.b().machineID, testsupport::makeTestIdentity("former b").fingerprint,
                                               "Mac machine-b"});
            },
            row.dialByServiceName ? std::optional(serviceName) : std::nullopt);
        auto& a = m.h.a();
        auto& b = m.h.b();
        ASSERT_TRUE(m.bothShowTheCode());
        EXPECT_EQ(linesContaining(log, "inbound session: the peer opened with pairing instead of a purpose header"),
                  1u);
        a.manager->confirmPairing(m.keyOnA);
        b.manager->confirmPairing(m.keyOnB);
        ASSERT_TRUE(m.bothInputReady()) << "a: "
                                        << peerStatusName(a.statusOf(b).value_or(PeerStatus::discovered))
                                        << " b: "
                                        << peerStatusName(b.statusOf(a).value_or(PeerStatus::discovered));
        EXPECT_TRUE(pinnedAs(a, b));
        EXPECT_TRUE(pinnedAs(b, a));
        EXPECT_EQ(a.manager->session(m.keyOnA) != nullptr, m.keyOnA == b.machineID)
            << "the pairing session moved to Mac B's machine ID";
        EXPECT_FALSE(log.contains("undecodable purpose header"));
        EXPECT_FALSE(log.contains("failing closed"));
    }
}

// A loopback port nobody listens on: bound once to find a free one, then closed.
uint16_t closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// However a pairing ends without pairing, each Mac that took part hears why, once, under the key its
// session had: the Mac that dialled always, the Mac dialled once it showed the words. The Mac whose
// user or code ended the pairing hears nothing of its own doing.
TEST(ManagerPairingConfirmation, APairingThatFailsTellsEachMacThatTookPartWhy) {
    using Failures = std::vector<PairingFailure>;
    struct Row {
        const char* name;
        std::function<void(UnpinnedManagers&)> end;
        Failures onA;
        // What Mac B may hear: one of these.
        std::vector<Failures> onB;
    };
    const Row rows[] = {
        {"the words were declined on Mac B",
         [](UnpinnedManagers& m) { m.h.b().manager->refusePairing(m.keyOnB, PairingRefusalReason::userDeclined); },
         {PairingFailure::declinedByPeer},
         {Failures{}}},
        {"Mac B dropped the pairing", [](UnpinnedManagers& m) { m.h.b().manager->disconnect(m.keyOnB); },
         {PairingFailure::peerClosed},
         {Failures{}}},
        {"Mac B broke the exchange",
         [](UnpinnedManagers& m) {
             auto session = m.h.b().manager->session(m.keyOnB);
             ASSERT_TRUE(session);
             auto channel = session->withLock([](PeerSession::Core& core) { return core.pairingChannel; });
             ASSERT_TRUE(channel);
             channel->send(SecurityHandshakeMessage::sessionKeyOffer(Bytes(32, 7)));
         },
         {PairingFailure::handshakeViolation},
         // Mac A's retirement closes the link under Mac B, which showed the words.
         {Failures{PairingFailure::peerClosed}}},
        {"nobody confirmed in time",
         [](UnpinnedManagers& m) { m.h.manual->advance(UnpinnedPairingRegistry::defaultLifetimeNanos); },
         {PairingFailure::timedOut},
         // Mac B's attempt expires too, unless Mac A's end closed the link first.
         {Failures{PairingFailure::timedOut}, Failures{PairingFailure::peerClosed}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UnpinnedManagers m(false);
        ASSERT_TRUE(m.bothShowTheCode());
        EXPECT_TRUE(m.heard.read(&Heard::failed).empty()) << "nothing failed while the words are shown";
        row.end(m);
        ASSERT_TRUE(m.h.pumpUntil([&] {
            return m.h.a().manager->registeredSessions().empty() && m.h.b().manager->registeredSessions().empty();
        }));
        m.h.pump();
        auto failed = m.heard.read(&Heard::failed);
        const auto kinds = [](const std::vector<std::pair<std::string, PairingFailure>>& heard) {
            Failures out;
            for (const auto& [key, why] : heard)
                out.push_back(why);
            return out;
        };
        EXPECT_EQ(kinds(failed[m.h.a().machineID]), row.onA);
        for (const auto& [key, why] : failed[m.h.a().machineID])
            EXPECT_EQ(key, m.keyOnA) << "named as the user chose it";
        const Failures onB = kinds(failed[m.h.b().machineID]);
        EXPECT_NE(std::find(row.onB.begin(), row.onB.end(), onB), row.onB.end())
            << "Mac B heard " << onB.size() << " failures";
    }

    // A dial that finds nobody listening.
    SCOPED_TRACE("nobody listens where Mac A dials");
    Heard heard;
    ManagerHarness h(false, 1, false);
    heard.listen(h.a());
    const uint16_t port = closedLoopbackPort();
    ASSERT_NE(port, 0);
    h.a().manager->connect("gone", platform::NetworkEndpoint::hostPort("127.0.0.1", port), std::nullopt);
    h.pump();
    if (heard.read(&Heard::failed).empty())
        h.manual->advance(PeerSession::Core::controlDialTimeoutNanos);
    ASSERT_TRUE(h.pumpUntil([&] { return !heard.read(&Heard::failed)[h.a().machineID].empty(); }));
    h.pump();
    EXPECT_EQ(heard.read(&Heard::failed)[h.a().machineID],
              (std::vector<std::pair<std::string, PairingFailure>>{{"gone", PairingFailure::unreachable}}));
}

// Live queues: both users press Pair at the same moment, each on its own thread.
TEST(ManagerPairingConfirmationLive, PairPressedOnBothMacsAtOnceStillPinsBothAndLinksUp) {
    platform::LogCapture log;
    UnpinnedManagers m(true);
    auto& a = m.h.a();
    auto& b = m.h.b();
    ASSERT_TRUE(m.bothShowTheCode());
    std::latch start(2);
    std::thread onA([&] {
        start.arrive_and_wait();
        a.manager->confirmPairing(b.machineID);
    });
    std::thread onB([&, key = m.keyOnB] {
        start.arrive_and_wait();
        b.manager->confirmPairing(key);
    });
    onA.join();
    onB.join();
    EXPECT_EQ(linesContaining(log, pressed), 2u);
    ASSERT_TRUE(m.bothInputReady()) << "a: " << peerStatusName(a.statusOf(b).value_or(PeerStatus::discovered))
                                    << " b: "
                                    << peerStatusName(b.statusOf(a).value_or(PeerStatus::discovered));
    EXPECT_TRUE(pinnedAs(a, b));
    EXPECT_TRUE(pinnedAs(b, a));
    EXPECT_EQ(a.manager->registeredSessions().size(), 1u);
    EXPECT_EQ(b.manager->registeredSessions().size(), 1u);
    EXPECT_FALSE(log.contains("failing closed"));
}

// A screen as a display server without unique screen identities reports it: alike on both Macs.
void giveUnnamedScreen(ManagedMac& mac) {
    mac.manager->updateLocalDisplays({Display{DisplayID(60), Rect(Point{0, 0}, 1280, 1024)}});
    mac.manager->updateLocalScreenIdentities({WireScreenIdentity{60, "", "0:0:0"}});
}

// Where `mac` keeps `peer`'s screen relative to its own: in the pair placement it routes the pointer
// by, and in its shared arrangement; either empty while not known.
struct KeptAt {
    std::optional<Point> byPlacement, byDocument;

    bool agree() const { return byPlacement && byDocument && *byPlacement == *byDocument; }
    std::string text() const {
        auto show = [](std::optional<Point> p) {
            return p ? std::to_string(p->x) + "," + std::to_string(p->y) : std::string("none");
        };
        return "placement " + show(byPlacement) + ", document " + show(byDocument);
    }
};

KeptAt whereMacKeeps(ManagedMac& mac, const ManagedMac& peer) {
    KeptAt kept;
    if (auto placement = mac.manager->currentPlacement(peer.machineID)) {
        auto mine = placement->virtualOrigins.find(DisplayRef{MachineID(mac.machineID), DisplayID(60)});
        auto theirs = placement->virtualOrigins.find(DisplayRef{MachineID(peer.machineID), DisplayID(60)});
        if (mine != placement->virtualOrigins.end() && theirs != placement->virtualOrigins.end())
            kept.byPlacement = Point{theirs->second.x - mine->second.x, theirs->second.y - mine->second.y};
    }
    if (auto document = mac.manager->meshArrangementDocument()) {
        auto mine = document->seat(ScreenID(MachineID(mac.machineID), "", "0:0:0"));
        auto theirs = document->seat(ScreenID(MachineID(peer.machineID), "", "0:0:0"));
        if (mine && theirs)
            kept.byDocument = Point{theirs->x - mine->x, theirs->y - mine->y};
    }
    return kept;
}

// Macs paired in this run, the responder's session first filed under a provisional key, steer the
// pair by the shared arrangement they then agree on, each seen from its own side.
TEST(ManagerPairingConfirmation, MacsPairedInThisRunPlaceEachOtherWhereTheSharedArrangementSays) {
    UnpinnedManagers m(false);
    auto& a = m.h.a();
    auto& b = m.h.b();
    giveUnnamedScreen(a);
    giveUnnamedScreen(b);
    ASSERT_TRUE(m.bothShowTheCode());
    a.manager->confirmPairing(b.machineID);
    b.manager->confirmPairing(m.keyOnB);
    ASSERT_TRUE(m.bothInputReady());
    EXPECT_TRUE(m.h.pumpUntil([&] {
        auto onA = a.manager->meshArrangementDocument();
        auto onB = b.manager->meshArrangementDocument();
        return onA && onB && onA->stamp == onB->stamp && whereMacKeeps(a, b).agree() &&
               whereMacKeeps(b, a).agree();
    })) << "A: "
        << whereMacKeeps(a, b).text() << "; B: " << whereMacKeeps(b, a).text();
}

}  // namespace
}  // namespace ferrovel
