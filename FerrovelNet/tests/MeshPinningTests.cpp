#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FerrovelNet/Mesh/MeshIntroductionPolicy.h"
#include "FerrovelNet/Mesh/PinnedLeaf.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Power/LockSyncPolicy.h"

namespace ferrovel {
namespace {

using platform::DefaultsValue;

TLSFingerprint fingerprint(uint8_t seed) { return TLSFingerprint{Bytes(32, seed)}; }
PinnedPeer peer(const std::string& id, uint8_t seed) { return PinnedPeer{id, fingerprint(seed), id + " Mac"}; }

struct TombstoneFixture : ::testing::Test {
    std::shared_ptr<InMemoryPinStore> pins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(0, 1'700'000'000'000ull);
    UnpairTombstoneBook book{pins, defaults, UnpairTombstoneBook::defaultsKey, clock};

    void advanceSeconds(double s) { clock->setWallClockMs(clock->wallClockMs() + static_cast<uint64_t>(s * 1000)); }
    DefaultsValue::Dictionary table() const {
        return defaults->dictionaryForKey(UnpairTombstoneBook::defaultsKey).value_or(DefaultsValue::Dictionary{});
    }
};

TEST_F(TombstoneFixture, ReAddingKeepsOneEntryWithTheLaterDate) {
    book.add(peer("A", 1));
    advanceSeconds(60);
    book.add(peer("A", 1));
    ASSERT_EQ(table().size(), 1u);
    EXPECT_DOUBLE_EQ(*table().at("A").asDouble(), clock->wallClockMs() / 1000.0);
    EXPECT_TRUE(book.isLive("A"));
    EXPECT_EQ(book.machineID(fingerprint(1)), "A");
}

TEST_F(TombstoneFixture, KeepsTheSixteenNewestAndDropsThePinsOfTheRest) {
    for (int i = 0; i < 17; ++i) {
        book.add(peer("M" + std::to_string(100 + i), static_cast<uint8_t>(i + 1)));
        advanceSeconds(1);
    }
    EXPECT_EQ(table().size(), 16u);
    EXPECT_FALSE(table().count("M100"));
    EXPECT_FALSE(pins->pinnedPeer("M100"));
    EXPECT_TRUE(pins->pinnedPeer("M101"));
    EXPECT_FALSE(book.isLive("M100"));
    EXPECT_TRUE(book.isLive("M116"));
}

TEST_F(TombstoneFixture, ExpiresJustAfterFourteenDays) {
    book.add(peer("OLD", 1));
    advanceSeconds(UnpairTombstoneBook::lifetime);
    EXPECT_TRUE(book.isLive("OLD"));
    book.add(peer("NEW", 2));  // prunes nothing at exactly the lifetime
    EXPECT_TRUE(table().count("OLD"));
    EXPECT_TRUE(pins->pinnedPeer("OLD"));

    clock->setWallClockMs(clock->wallClockMs() + 1);
    EXPECT_FALSE(book.isLive("OLD"));
    EXPECT_EQ(book.machineID(fingerprint(1)), std::nullopt);  // pin present, tombstone expired
    EXPECT_TRUE(table().count("OLD"));                         // reads never prune
    book.add(peer("LATER", 3));
    EXPECT_FALSE(table().count("OLD"));
    EXPECT_FALSE(pins->pinnedPeer("OLD"));
}

TEST_F(TombstoneFixture, APinWithoutADateIsNoTombstone) {
    pins->add(peer("UNDATED", 9));
    EXPECT_EQ(book.machineID(fingerprint(9)), std::nullopt);
    EXPECT_EQ(book.machineID(fingerprint(8)), std::nullopt);
}

TEST_F(TombstoneFixture, RemovingWithoutAnEntryLeavesTheDefaultsButDropsThePin) {
    book.add(peer("A", 1));
    pins->add(peer("B", 2));
    const auto before = table();
    book.remove("B");
    EXPECT_EQ(table(), before);
    EXPECT_FALSE(pins->pinnedPeer("B"));
    book.remove("A");
    EXPECT_TRUE(table().empty());
    EXPECT_FALSE(pins->pinnedPeer("A"));
}

TEST_F(TombstoneFixture, OneValueThatIsNotANumberEmptiesTheWholeTable) {
    book.add(peer("A", 1));
    auto damaged = table();
    damaged["B"] = DefaultsValue("yesterday");
    defaults->set(UnpairTombstoneBook::defaultsKey, DefaultsValue(damaged));
    EXPECT_FALSE(book.isLive("A"));
    EXPECT_EQ(book.machineID(fingerprint(1)), std::nullopt);
    defaults->set(UnpairTombstoneBook::defaultsKey, DefaultsValue("not a table"));
    EXPECT_FALSE(book.isLive("A"));
    book.add(peer("C", 3));
    EXPECT_EQ(table().size(), 1u);
}

TEST(PinnedLeaf, ResolvesMainKeysFirstAndLoginWindowKeysOnlyForPairedMacs) {
    InMemoryPinStore main;
    InMemoryPinStore loginWindow;
    main.add(peer("A", 1));
    main.add(peer("B", 2));
    loginWindow.add(peer("A", 1));           // the same key in both stores
    loginWindow.add(peer("B", 3));           // B's agent key
    loginWindow.add(peer("C", 4));           // C has no main pin
    EXPECT_EQ(PinnedLeaf::resolve(fingerprint(1), main, &loginWindow), (PinnedLeaf{"A", PeerKeyRole::main}));
    EXPECT_EQ(PinnedLeaf::resolve(fingerprint(3), main, &loginWindow), (PinnedLeaf{"B", PeerKeyRole::loginWindow}));
    EXPECT_EQ(PinnedLeaf::resolve(fingerprint(4), main, &loginWindow), std::nullopt);
    EXPECT_EQ(PinnedLeaf::resolve(fingerprint(3), main, nullptr), std::nullopt);
    EXPECT_EQ(PinnedLeaf::resolve(fingerprint(2), main, nullptr), (PinnedLeaf{"B", PeerKeyRole::main}));
}

TEST(MeshIntroductionPolicy, JudgesRosterEntriesByTheFirstRuleThatApplies) {
    using V = MeshIntroductionPolicy::Verdict;
    const Bytes self(32, 0xEE);
    const std::map<std::string, Bytes> existing{{"KNOWN", Bytes(32, 1)}, {"SHORT", Bytes(31, 2)}};
    struct Case { const char* what; WireMeshPeer entry; std::optional<Bytes> selfFingerprint; bool tombstoned; V expected; };
    const Case cases[] = {
        {"own ID, malformed fingerprint", {"SELF", Bytes(31, 0xEE)}, self, false, V::malformed},
        {"empty ID", {"", Bytes(32, 5)}, self, false, V::malformed},
        {"own ID", {"SELF", Bytes(32, 5)}, self, false, V::isSelf},
        {"foreign ID, own fingerprint", {"OTHER", self}, self, false, V::isSelf},
        {"tombstoned beats a conflict", {"KNOWN", Bytes(32, 9)}, self, true, V::tombstoned},
        {"tombstoned without an own fingerprint", {"NEW", Bytes(32, 5)}, std::nullopt, true, V::tombstoned},
        {"already pinned", {"KNOWN", Bytes(32, 1)}, self, false, V::alreadyPinned},
        {"pinned under another fingerprint", {"KNOWN", Bytes(32, 9)}, self, false, V::fingerprintConflict},
        {"stored fingerprint of another length", {"SHORT", Bytes(32, 2)}, self, false, V::fingerprintConflict},
        {"a known Mac's fingerprint under a new ID", {"IMPOSTOR", Bytes(32, 1)}, self, false, V::fingerprintConflict},
        {"new Mac", {"NEW", Bytes(32, 5)}, std::nullopt, false, V::adopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const V verdict = MeshIntroductionPolicy::verdict(c.entry, "SELF", c.selfFingerprint, existing, c.tombstoned);
        EXPECT_EQ(verdict, c.expected);
        EXPECT_EQ(meshIntroductionRefusal(verdict).has_value(), c.expected == V::fingerprintConflict);
    }
    EXPECT_EQ(meshIntroductionRefusal(V::fingerprintConflict), MeshIntroductionRefusal::identityChanged);
}

TEST(MeshIntroductionPolicy, SendsTheRosterFirstAndOnEveryChange) {
    const std::set<std::string> roster{"A", "B"};
    EXPECT_EQ(MeshIntroductionPolicy::rosterToSend({}, std::nullopt), std::set<std::string>{});
    EXPECT_EQ(MeshIntroductionPolicy::rosterToSend(roster, std::set<std::string>{"B", "A"}), std::nullopt);
    EXPECT_EQ(MeshIntroductionPolicy::rosterToSend(roster, std::set<std::string>{"A"}), roster);
    EXPECT_EQ(MeshIntroductionPolicy::rosterToSend({"A"}, roster), std::set<std::string>{"A"});
}

TEST(OneWayPinDetector, CountsSilentCyclesAndSpacesRedialsOnceSuspect) {
    using D = OneWayPinDetector;
    EXPECT_EQ(D::fold(7, {true, true}), 0);
    EXPECT_EQ(D::fold(2, {true, false}), 3);
    EXPECT_EQ(D::fold(2, {false, false}), 2);
    for (int count : {0, 1, 2}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(D::outcome(count), D::Outcome::healthy);
        EXPECT_EQ(D::remedy(D::outcome(count)), std::nullopt);
        EXPECT_TRUE(D::shouldRedial(count, 0.1));
    }
    EXPECT_EQ(D::outcome(3), D::Outcome::peerDoesNotHaveUsPaired);
    EXPECT_TRUE(D::peerIsNotAnsweringUs(3));
    EXPECT_EQ(D::remedy(D::outcome(3)), D::Remedy::pairAgainByHand);
    EXPECT_FALSE(D::shouldRedial(3, 119.9));
    EXPECT_TRUE(D::shouldRedial(3, 120.0));
    EXPECT_TRUE(D::shouldRedial(3, std::nullopt));
}

TEST(LockSleepSyncPolicy, WindowBoundaries) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    struct Case { const char* what; bool actual; bool expected; };
    auto lock = [](double input, std::optional<double> peer) {
        return LockSyncPolicy::shouldBroadcast(true, false, true, input, false, peer);
    };
    const Case cases[] = {
        {"lock, input 4.999 s", lock(4.999, std::nullopt), true},
        {"lock, input 5.0 s", lock(5.0, std::nullopt), false},
        {"lock, input 0 s", lock(0, std::nullopt), true},
        {"lock, input -0.5 s", lock(-0.5, std::nullopt), false},
        {"lock, input infinity", lock(inf, std::nullopt), false},
        {"lock, input NaN", lock(nan, std::nullopt), false},
        {"lock, was locked", LockSyncPolicy::shouldBroadcast(true, true, true, 1, false, std::nullopt), false},
        {"lock, now unlocked", LockSyncPolicy::shouldBroadcast(true, false, false, 1, false, std::nullopt), false},
        {"lock, setting off", LockSyncPolicy::shouldBroadcast(false, false, true, 1, false, std::nullopt), false},
        {"lock, came with a sleep", LockSyncPolicy::shouldBroadcast(true, false, true, 1, true, std::nullopt), false},
        {"lock, peer asked 9.9 s ago", lock(1, 9.9), false},
        {"lock, peer asked 10.0 s ago", lock(1, 10.0), true},
        {"duplicate 0.99", LockSyncPolicy::isDuplicateRequest(0.99), true},
        {"duplicate 1.0", LockSyncPolicy::isDuplicateRequest(1.0), false},
        {"duplicate absent", LockSyncPolicy::isDuplicateRequest(std::nullopt), false},
        {"sleep request, admitted 4 s ago", SleepSyncPolicy::shouldSleepOnRequest(true, true, std::nullopt, 4), false},
        {"sleep request, admitted 6 s ago", SleepSyncPolicy::shouldSleepOnRequest(true, true, std::nullopt, 6), true},
        {"sleep request, controlling 2 s ago", SleepSyncPolicy::shouldSleepOnRequest(true, true, 2, std::nullopt), false},
        {"sleep request, never", SleepSyncPolicy::shouldSleepOnRequest(true, true, std::nullopt, std::nullopt), true},
        {"sleep request, no consent", SleepSyncPolicy::shouldSleepOnRequest(true, false, std::nullopt, std::nullopt), false},
        {"deliberate sleep 29.9", LockSyncPolicy::isDeliberateSleep(29.9), true},
        {"deliberate sleep 30", LockSyncPolicy::isDeliberateSleep(30), false},
        {"driving 4.9", LockSyncPolicy::isDrivingRequester(4.9), true},
        {"driving 5", LockSyncPolicy::isDrivingRequester(5), false},
        {"driving absent", LockSyncPolicy::isDrivingRequester(std::nullopt), false},
        {"lock on sleep, input 29.9, peer 10", LockSyncPolicy::shouldBroadcastLockOnSleep(true, 29.9, 10), true},
        {"lock on sleep, peer 9.9", LockSyncPolicy::shouldBroadcastLockOnSleep(true, 1, 9.9), false},
        {"sleep broadcast, input 30", SleepSyncPolicy::shouldBroadcast(true, 30, std::nullopt), false},
        {"sleep broadcast, input 29.9", SleepSyncPolicy::shouldBroadcast(true, 29.9, std::nullopt), true},
        {"lock on request", LockSyncPolicy::shouldLockOnRequest(true, true, false), true},
        {"lock on request, already locked", LockSyncPolicy::shouldLockOnRequest(true, true, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.actual, c.expected);
    }
}

}  // namespace
}  // namespace ferrovel
