// Managers linked over pinned TLS 1.3 on loopback, each with its own screens: the shared arrangement
// travelling between them, relayed by the Mac in the middle, and what a peer without it is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "FerrovelCore/Arrangement/ArrangementWire.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/ManagerHarness.h"

namespace ferrovel {
namespace {

using managertest::ManagedMac;
using managertest::ManagerHarness;

constexpr std::chrono::milliseconds linkBound{20'000};

ScreenID screenOf(const ManagedMac& mac) {
    return ScreenID(MachineID(mac.machineID), "UUID-" + mac.machineID, "fallback-" + mac.machineID);
}

void giveOneScreen(ManagedMac& mac, double width = 1000) {
    mac.manager->updateLocalDisplays({Display{DisplayID(1), Rect(Point{0, 0}, width, 800)}});
    mac.manager->updateLocalScreenIdentities(
        {WireScreenIdentity{1, "UUID-" + mac.machineID, "fallback-" + mac.machineID}});
}

bool linked(ManagedMac& one, ManagedMac& other) {
    return one.statusOf(other) == PeerStatus::inputReady && other.statusOf(one) == PeerStatus::inputReady;
}

std::optional<Point> seatOf(ManagedMac& mac, const ScreenID& screen) {
    if (auto document = mac.manager->meshArrangementDocument())
        return document->seat(screen);
    return std::nullopt;
}

// Every Mac holds the same document, and it seats each of the given screens.
bool converged(const std::vector<ManagedMac*>& macs, const std::vector<ScreenID>& screens) {
    std::optional<MeshStamp> stamp;
    for (auto* mac : macs) {
        auto document = mac->manager->meshArrangementDocument();
        if (!document || (stamp && document->stamp != *stamp))
            return false;
        stamp = document->stamp;
        for (const auto& screen : screens)
            if (!document->seat(screen))
                return false;
    }
    return true;
}

std::string documents(const std::vector<ManagedMac*>& macs) {
    std::string text;
    for (auto* mac : macs) {
        text += mac->machineID + ": ";
        auto document = mac->manager->meshArrangementDocument();
        text += document ? MeshArrangementCoordinator::documentSummary(*document) : "none";
        text += "; ";
    }
    return text;
}

bool overlaps(Point a, Point b) {
    return std::abs(a.x - b.x) < 1000 && std::abs(a.y - b.y) < 800;
}

// B and C know each other's screens only from the document, never their sizes; only A measures all three.
TEST(ManagerMeshLive, AnEditOnOneEndReachesTheOtherThroughTheMiddleMacsRelay) {
    ManagerHarness h(true, 3, false);
    auto& a = h.a();
    auto& b = h.b();
    auto& c = h.c();
    for (auto* peer : {&b, &c}) {
        ManagerHarness::pin(a, *peer);
        ManagerHarness::pin(*peer, a);
    }
    for (auto* mac : {&a, &b, &c})
        giveOneScreen(*mac);
    b.manager->connect(a.machineID, a.endpoint(), std::nullopt);
    c.manager->connect(a.machineID, a.endpoint(), std::nullopt);
    ASSERT_TRUE(testsupport::waitFor([&] { return linked(a, b) && linked(a, c); }, linkBound));
    // A seeds and re-seats as each Mac links; B edits only once that has settled, or a document A
    // stamped before B's first commit could still land between two of B's and refuse the next.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return converged({&a, &b, &c}, {screenOf(a), screenOf(b), screenOf(c)}); }, linkBound))
        << documents({&a, &b, &c});

    // B lays out all three in a row, B's own screen first out of the way: every commit is stamped
    // above what B has seen, so the mesh ends on B's last one.
    ASSERT_TRUE(b.manager->commitMeshSeat(screenOf(b), Point{1000, 5000}));
    ASSERT_TRUE(b.manager->commitMeshSeat(screenOf(a), Point{0, 0}));
    ASSERT_TRUE(b.manager->commitMeshSeat(screenOf(b), Point{1000, 0}));
    ASSERT_TRUE(b.manager->commitMeshSeat(screenOf(c), Point{-1000, 0}));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return converged({&a, &b, &c}, {screenOf(a), screenOf(b), screenOf(c)});
        },
        linkBound))
        << "the three Macs never agreed on one document: " << documents({&a, &b, &c});

    // B moves C's screen beside A, somewhere free: B knows C only from the document.
    Point atA = *seatOf(b, screenOf(a));
    Point atB = *seatOf(b, screenOf(b));
    Point atC = *seatOf(b, screenOf(c));
    std::optional<Point> spot;
    for (Point candidate : {Point{atA.x, atA.y + 800}, Point{atA.x, atA.y - 800}, Point{atA.x + 1000, atA.y},
                            Point{atA.x - 1000, atA.y}})
        if (!spot && !overlaps(candidate, atB) && !(candidate == atC))
            spot = candidate;
    ASSERT_TRUE(spot);
    ASSERT_TRUE(b.manager->commitMeshSeat(screenOf(c), *spot));
    auto edited = b.manager->meshArrangementDocument()->stamp;
    EXPECT_EQ(edited.editor, b.machineID);

    // C's pair placement with A now has A where the edit put it, seen from C's own screen.
    const Point expectedA{atA.x - spot->x, atA.y - spot->y};
    auto followed = [&] {
        auto document = c.manager->meshArrangementDocument();
        auto placement = c.manager->currentPlacement(a.machineID);
        if (!document || document->stamp != edited || !placement)
            return false;
        auto found = placement->virtualOrigins.find(DisplayRef{MachineID(a.machineID), DisplayID(1)});
        return found != placement->virtualOrigins.end() && found->second == expectedA;
    };
    EXPECT_TRUE(testsupport::waitFor(followed, linkBound)) << "c placement of a: " << [&] {
        auto placement = c.manager->currentPlacement(a.machineID);
        if (!placement)
            return std::string("none");
        auto found = placement->virtualOrigins.find(DisplayRef{MachineID(a.machineID), DisplayID(1)});
        return found == placement->virtualOrigins.end()
                   ? std::string("no origin")
                   : std::to_string(found->second.x) + "," + std::to_string(found->second.y);
    }();
    EXPECT_EQ(*seatOf(a, screenOf(c)), *spot);
}

TEST(ManagerMeshLive, APeerWithoutTheSharedArrangementIsSentNeitherIdentitiesNorTheDocument) {
    ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    // B speaks only the two-Mac arrangement; read-only, it never seeds a document of its own.
    b.manager->setWithheldCapabilities(CapabilityFlags::meshArrangement);
    b.manager->setArrangementReadOnly(true);
    giveOneScreen(a);
    giveOneScreen(b);
    a.manager->connect(b.machineID, b.endpoint(), std::nullopt);
    ASSERT_TRUE(testsupport::waitFor([&] { return linked(a, b); }, linkBound));
    ASSERT_TRUE(testsupport::waitFor([&] { return converged({&a}, {screenOf(a)}); }, linkBound))
        << "A did not seed: " << documents({&a, &b});

    // A seats B below itself: B hears it only as the two-Mac form.
    Point atA = *seatOf(a, screenOf(a));
    ASSERT_TRUE(a.manager->commitMeshSeat(screenOf(b), Point{atA.x, atA.y + 800}));
    auto followed = [&] {
        auto placement = b.manager->currentPlacement(a.machineID);
        if (!placement)
            return false;
        auto found = placement->virtualOrigins.find(DisplayRef{MachineID(b.machineID), DisplayID(1)});
        auto mine = placement->virtualOrigins.find(DisplayRef{MachineID(a.machineID), DisplayID(1)});
        return found != placement->virtualOrigins.end() && mine != placement->virtualOrigins.end() &&
               found->second.y - mine->second.y == 800 && found->second.x == mine->second.x;
    };
    EXPECT_TRUE(testsupport::waitFor(followed, linkBound)) << "B never took the two-Mac form";
    EXPECT_FALSE(b.manager->meshArrangementDocument()) << "B was sent the document";
    for (const auto& [ref, screen] : b.manager->meshScreenIDs())
        EXPECT_NE(ref.machineID.raw, a.machineID) << "B was sent A's screen identities";
}

// Live queues: this Mac's displays change on the test's threads while documents from the peer arrive
// on the session's queue; both Macs end agreeing, and nothing races.
TEST(ManagerMeshThreads, DisplayUpdatesRaceIncomingDocuments) {
    ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    giveOneScreen(a);
    giveOneScreen(b);
    a.manager->connect(b.machineID, b.endpoint(), std::nullopt);
    ASSERT_TRUE(testsupport::waitFor([&] { return linked(a, b); }, linkBound));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return converged({&a, &b}, {screenOf(a), screenOf(b)});
        },
        linkBound));

    std::atomic<bool> stop{false};
    std::thread displays([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            giveOneScreen(a, i % 2 ? 1000 : 1200);
            a.manager->projectMeshArrangement(true);
        }
    });
    std::thread edits([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            Point atB = seatOf(b, screenOf(b)).value_or(Point{});
            b.manager->commitMeshSeat(screenOf(a), Point{atB.x, atB.y + (i % 2 ? 800 : 900)});
        }
    });
    displays.join();
    edits.join();
    giveOneScreen(a);
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            return converged({&a, &b}, {screenOf(a), screenOf(b)});
        },
        linkBound));
}

}  // namespace
}  // namespace ferrovel

namespace ferrovel {
namespace {

// A is paired with B and with C; its roster introduces each to the other, and the two then link up
// on their own and exchange their mesh settings.
TEST(ManagerMeshLive, TwoMacsIntroducedByAThirdAdoptEachOtherLinkAndShareSettings) {
    // Declared first: they outlive the Macs whose callbacks write them.
    std::mutex lock;
    std::vector<std::string> introduced, settingsFrom;
    managertest::ManagerHarness h(true, 3, false);
    auto& a = h.a();
    auto& b = h.b();
    auto& c = h.c();
    for (auto* peer : {&b, &c}) {
        managertest::ManagerHarness::pin(a, *peer);
        managertest::ManagerHarness::pin(*peer, a);
    }
    for (auto* mac : {&b, &c}) {
        std::string self = mac->machineID;
        mac->manager->callbacks().onPeerIntroduced.set(
            [&lock, &introduced, self](const std::string& peer, const std::string& via) {
                std::lock_guard guard(lock);
                introduced.push_back(self + " adopted " + peer + " via " + via);
            });
        mac->manager->callbacks().meshSettingsSnapshotProvider.set([self] {
            return std::optional(MeshSettingsDocument{{{"from-" + self, MeshSettingsEntry{}}}});
        });
        mac->manager->callbacks().onMeshSettingsReceived.set(
            [&lock, &settingsFrom, self](const MeshSettingsDocument& document, const std::string& peer) {
                std::lock_guard guard(lock);
                if (document.entries.contains("from-" + peer))
                    settingsFrom.push_back(self + " from " + peer);
                return MeshSettingsSyncEngine::Effect::none();
            });
    }
    b.manager->connect(a.machineID, a.endpoint(), std::nullopt);
    c.manager->connect(a.machineID, a.endpoint(), std::nullopt);
    auto pinned = [](ManagedMac& mac, const ManagedMac& peer) {
        auto pin = mac.pins->pinnedPeer(peer.machineID);
        return pin && pin->fingerprint == peer.identity.fingerprint;
    };
    // The callback follows the pin's write: wait for both.
    const auto bothTold = [&] {
        std::lock_guard guard(lock);
        return introduced.size() >= 2;
    };
    ASSERT_TRUE(testsupport::waitFor([&] { return pinned(b, c) && pinned(c, b) && bothTold(); }, linkBound))
        << "the introductions did not arrive";
    {
        std::lock_guard guard(lock);
        std::sort(introduced.begin(), introduced.end());
        EXPECT_EQ(introduced, (std::vector<std::string>{"machine-b adopted machine-c via machine-a",
                                                        "machine-c adopted machine-b via machine-a"}));
    }

    b.manager->connect(c.machineID, c.endpoint(), std::nullopt);
    ASSERT_TRUE(testsupport::waitFor([&] { return linked(b, c); }, linkBound));
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            std::lock_guard guard(lock);
            auto has = [&](const std::string& line) {
                return std::find(settingsFrom.begin(), settingsFrom.end(), line) != settingsFrom.end();
            };
            return has("machine-b from machine-c") && has("machine-c from machine-b");
        },
        linkBound));
    for (auto* mac : {&b, &c}) {
        mac->manager->callbacks().onPeerIntroduced.set(nullptr);
        mac->manager->callbacks().meshSettingsSnapshotProvider.set(nullptr);
        mac->manager->callbacks().onMeshSettingsReceived.set(nullptr);
    }
}

}  // namespace
}  // namespace ferrovel
