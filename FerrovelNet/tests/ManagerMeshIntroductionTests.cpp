// Mesh introductions through the manager: each roster entry judged by the introduction rules alone,
// adopted pins stored and reported, refusals reported, and the one-send-per-member-set rule of rosters.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelCore/tests/MeshTestSupport.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

Bytes print(uint8_t fill) {
    return Bytes(32, fill);
}

class ManagerMeshIntroduction : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<managertest::ScriptedPinStore> pins =
        std::make_shared<managertest::ScriptedPinStore>("machine-fails");
    std::shared_ptr<InMemoryPinStore> tombstonePins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<UnpairTombstoneBook> tombstones = std::make_shared<UnpairTombstoneBook>(
        tombstonePins, std::make_shared<platform::InMemoryDefaultsStore>(), UnpairTombstoneBook::defaultsKey,
        queues->clock());
    testsupport::TestIdentity self = testsupport::makeTestIdentity("machine-a");
    std::shared_ptr<PeerSessionManager> manager = [&] {
        managertest::ManagerStores stores;
        stores.pins = pins;
        stores.tombstones = tombstones;
        return managertest::makeManager("machine-a", queues, nullptr, stores, self);
    }();

    void TearDown() override {
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }

    std::optional<Bytes> pinOf(const std::string& id) {
        for (const auto& pin : pins->load())
            if (pin.machineID == id)
                return pin.fingerprint.bytes;
        return std::nullopt;
    }
};

TEST_F(ManagerMeshIntroduction, EachRosterEntryIsAdoptedSkippedOrRefusedByTheRulesAlone) {
    pins->add(PinnedPeer{"machine-b", TLSFingerprint{print(0xB0)}, "Mac B"});
    tombstones->add(PinnedPeer{"machine-gone", TLSFingerprint{print(0x60)}, ""});
    std::vector<std::string> introduced;
    std::vector<std::pair<std::string, MeshIntroductionRefusal>> refusals;
    manager->callbacks().onPeerIntroduced.set(
        [&](const std::string& id, const std::string& via) { introduced.push_back(id + " via " + via); });
    manager->callbacks().onMeshIntroductionRefused.set(
        [&](const std::string& id, const std::string&, MeshIntroductionRefusal why) {
            refusals.emplace_back(id, why);
        });
    mesh_test::TraceCapture trace;

    manager->receiveMeshRoster(
        {
            {"machine-a", print(0x01)},             // this Mac by ID
            {"machine-x", self.fingerprint.bytes},  // this Mac by fingerprint
            {"machine-b", print(0xB0)},             // already pinned
            {"machine-b", print(0xBB)},             // pinned under another fingerprint
            {"machine-gone", print(0x61)},          // unpaired here recently
            {"", print(0x70)},                      // malformed
            {"machine-short", Bytes(31, 0x71)},     // malformed
            {"machine-fails", print(0xF0)},         // its pin cannot be stored
            {"machine-new", print(0xC0)},           // adopted
            {"machine-new", print(0xC0)},           // then already pinned
            {"machine-twin", print(0xB0)},          // reuses B's certificate under a new ID
        },
        "machine-c");

    EXPECT_EQ(introduced, std::vector<std::string>{"machine-new via machine-c"});
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0].first, "machine-b");
    EXPECT_EQ(refusals[1].first, "machine-twin");
    EXPECT_EQ(refusals[0].second, MeshIntroductionRefusal::identityChanged);
    EXPECT_EQ(pinOf("machine-b"), print(0xB0)) << "the old pin was replaced";
    EXPECT_EQ(pinOf("machine-new"), print(0xC0));
    for (const auto* id : {"machine-x", "machine-gone", "machine-fails", "machine-twin", "machine-short"})
        EXPECT_FALSE(pinOf(id)) << id;
    EXPECT_EQ(pins->load().size(), 2u);
    // The sender's roster, for whose settings edits it vouches: every well-formed entry, whatever its
    // verdict.
    EXPECT_EQ(manager->meshRosterOf("machine-c"),
              (std::set<std::string>{"machine-a", "machine-b", "machine-fails", "machine-gone", "machine-new",
                                     "machine-twin", "machine-x"}));
    EXPECT_TRUE(manager->meshRosterOf("machine-b").empty());

    auto lines = trace.messages("pair");
    auto mentions = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(mentions("machine-a"), 0) << "this Mac's own entry was traced";
    EXPECT_EQ(mentions("machine-x"), 0);
    EXPECT_EQ(mentions("mesh introduction: dropped a malformed roster entry via=machine-c"), 2);
    EXPECT_EQ(mentions("mesh introduction: skipped peer=machine-gone via=machine-c"), 1);
    EXPECT_EQ(mentions("mesh introduction: REFUSED peer=machine-b via=machine-c"), 1);
    EXPECT_EQ(mentions("mesh introduction: adopted peer=machine-new via=machine-c"), 1);
    EXPECT_EQ(mentions("machine-fails"), 0);
}

TEST_F(ManagerMeshIntroduction, ARemovedPinSendsTheSmallerRosterOnceWhicheverPathAsks) {
    for (const auto* id : {"machine-b", "machine-c", "machine-d"})
        pins->add(PinnedPeer{id, TLSFingerprint{print(id[8])}, ""});
    constexpr uint64_t introductions = CapabilityFlags::meshIntroduction;
    auto b = managertest::ChannelSession::make(manager, "machine-b", introductions);
    auto c = managertest::ChannelSession::make(manager, "machine-c", introductions);
    auto d = managertest::ChannelSession::make(manager, "machine-d", 0);
    auto rosters = [](managertest::ChannelSession& peer) {
        std::vector<std::vector<std::string>> sent;
        for (const auto& message : peer.takeSent())
            if (const auto* roster = std::get_if<control::MeshRoster>(&message.payload)) {
                sent.emplace_back();
                for (const auto& entry : roster->peers)
                    sent.back().push_back(entry.machineID);
            }
        return sent;
    };
    using Sent = std::vector<std::vector<std::string>>;

    manager->broadcastMeshRoster();
    EXPECT_EQ(rosters(b), (Sent{{"machine-b", "machine-c", "machine-d"}}));
    EXPECT_EQ(rosters(c), (Sent{{"machine-b", "machine-c", "machine-d"}}));
    EXPECT_TRUE(rosters(d).empty()) << "a peer without introductions was sent the roster";

    pins->remove("machine-d");
    manager->pinSetDidShrink();
    EXPECT_EQ(rosters(b), (Sent{{"machine-b", "machine-c"}}));
    EXPECT_EQ(rosters(c), (Sent{{"machine-b", "machine-c"}}));

    // The same member set again, by either path, sends nothing.
    manager->pinSetDidShrink();
    manager->broadcastMeshRoster();
    b.session->sendMeshRosterIfCapable();
    EXPECT_TRUE(rosters(b).empty());
    EXPECT_TRUE(rosters(c).empty());
    EXPECT_EQ(manager->pinnedMachineIDs(), (std::set<std::string>{"machine-b", "machine-c"}));
}

// Two senders race: the first decides on the larger set and is overtaken, before it sends, by a second
// that saw a pin removed. The peer must not end on the larger set while this Mac has recorded the smaller.
TEST_F(ManagerMeshIntroduction, ARosterOvertakenByANewerOneIsFollowedByTheNewerAgain) {
    for (const auto* id : {"machine-b", "machine-c", "machine-d"})
        pins->add(PinnedPeer{id, TLSFingerprint{print(id[8])}, ""});
    auto b = managertest::ChannelSession::make(manager, "machine-b", CapabilityFlags::meshIntroduction);
    // The first sender's second load builds its roster; the pin goes and the second sender runs after it.
    pins->setAfterNextLoad([&] {
        pins->setAfterNextLoad([&] {
            pins->remove("machine-d");
            b.session->sendMeshRosterIfCapable();
        });
    });
    b.session->sendMeshRosterIfCapable();
    std::vector<std::vector<std::string>> sent;
    for (const auto& message : b.takeSent())
        if (const auto* roster = std::get_if<control::MeshRoster>(&message.payload)) {
            sent.emplace_back();
            for (const auto& entry : roster->peers)
                sent.back().push_back(entry.machineID);
        }
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), (std::vector<std::string>{"machine-b", "machine-c"}));
    EXPECT_EQ(sent.back(), (std::vector<std::string>{"machine-b", "machine-c"}))
        << "the peer heard the stale roster last";
    manager->broadcastMeshRoster();
    EXPECT_TRUE(b.takeSent().empty());
}

// A paired peer floods this Mac with rosters of made-up Macs. Each introducer adopts 8 a day; 32
// introduced Macs that never linked here stop every introducer; a Mac that links frees its place.
TEST_F(ManagerMeshIntroduction, ARosterFloodStopsAtTheDailyAndTheUnlinkedLimits) {
    for (const auto* id : {"machine-b", "machine-c", "machine-d", "machine-e", "machine-f", "machine-g"})
        pins->add(PinnedPeer{id, TLSFingerprint{print(uint8_t(id[8]))}, ""});
    size_t introduced = 0;
    size_t overLimit = 0;
    manager->callbacks().onPeerIntroduced.set([&](const std::string&, const std::string&) { ++introduced; });
    manager->callbacks().onMeshIntroductionRefused.set(
        [&](const std::string&, const std::string&, MeshIntroductionRefusal why) {
            overLimit += why == MeshIntroductionRefusal::overLimit;
        });
    int made = 0;
    // Rosters of 32 Macs never seen before, each under a fingerprint of its own.
    auto flood = [&](const std::string& from, int rosters) {
        for (int r = 0; r < rosters; ++r) {
            std::vector<WireMeshPeer> roster;
            for (int k = 0; k < 32; ++k, ++made) {
                Bytes fingerprint(32, 0x5A);
                fingerprint[0] = uint8_t(made);
                fingerprint[1] = uint8_t(made >> 8);
                roster.push_back({"fake-" + std::to_string(made), fingerprint});
            }
            manager->receiveMeshRoster(roster, from);
        }
    };
    auto adoptedCount = [&] {
        size_t count = 0;
        for (const auto& pin : pins->load())
            count += pin.machineID.starts_with("fake-");
        return count;
    };
    platform::LogCapture log;

    flood("machine-b", 100);
    EXPECT_EQ(adoptedCount(), 8u) << "one introducer's day";
    EXPECT_EQ(introduced, 8u);
    EXPECT_EQ(overLimit, 3200u - 8u);
    EXPECT_EQ(managertest::linesContaining(log, "introduced 8 Macs here within a day already"), 100u)
        << "one line per refused roster";

    // A day later the same introducer still holds its share of the unlinked pins: none more. Three
    // more introducers take their shares up to the 32 unlinked in all, and a fifth finds no room.
    queues->advance(MeshIntroductionLedger::adoptionWindowNanos);
    flood("machine-b", 2);
    EXPECT_EQ(adoptedCount(), 8u) << "one introducer's share of the unlinked cap";
    EXPECT_EQ(managertest::linesContaining(log, "8 Macs it introduced have not linked here yet"), 2u);
    flood("machine-c", 2);
    flood("machine-d", 2);
    flood("machine-e", 2);
    EXPECT_EQ(adoptedCount(), 32u);
    flood("machine-f", 2);
    EXPECT_EQ(adoptedCount(), 32u) << "past the unlinked cap";
    EXPECT_EQ(managertest::linesContaining(log, "32 introduced Macs have not linked here yet"), 2u);

    // One introduced Mac links (a pinned session carries a frame): one more introduction fits.
    std::string linked;
    for (const auto& pin : pins->load())
        if (pin.machineID.starts_with("fake-"))
            linked = pin.machineID;
    auto session = managertest::ChannelSession::make(manager, linked, 0);
    session.session->dispatchControlMessage(ControlMessage(control::Heartbeat{7}));
    flood("machine-g", 1);
    EXPECT_EQ(adoptedCount(), 33u);
    flood("machine-g", 1);
    EXPECT_EQ(adoptedCount(), 33u);
    EXPECT_EQ(introduced, 33u);
}

// Rosters arrive on several threads at once while the pins grow: every new Mac is pinned once and
// travels on to the capable peer.
TEST(ManagerMeshIntroductionThreads, RostersAndLiveMachineUpdatesFromSeveralThreads) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    auto pins = std::make_shared<InMemoryPinStore>();
    managertest::ManagerStores stores;
    stores.pins = pins;
    auto manager = managertest::makeManager("machine-a", queues, nullptr, stores);
    auto b = managertest::ChannelSession::make(manager, "machine-b", CapabilityFlags::meshIntroduction);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::string id = "machine-n" + std::to_string(i);
                // Four introducers, so that none reaches its daily limit.
                manager->receiveMeshRoster({{id, Bytes(32, uint8_t(i + 1))}}, "machine-i" + std::to_string(i % 4));
                manager->updateMeshLiveMachines({"machine-b", "machine-t" + std::to_string(t * 100 + i)});
                manager->broadcastMeshRoster();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(pins->load().size(), 25u);
    manager->broadcastMeshRoster();
    std::set<std::string> heard, everyone;
    for (const auto& message : b.takeSent())
        if (const auto* roster = std::get_if<control::MeshRoster>(&message.payload))
            for (const auto& entry : roster->peers)
                heard.insert(entry.machineID);
    for (const auto& pin : pins->load())
        everyone.insert(pin.machineID);
    EXPECT_EQ(heard, everyone) << "an adopted Mac never travelled on";
    b.session->stop(false, false);
    queues->runUntilIdle();
}

}  // namespace
}  // namespace ferrovel
