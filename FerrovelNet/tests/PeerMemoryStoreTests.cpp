/*
 * Checks three stores that keep facts about other Macs in a defaults store: the last advertised
 * name, the last dialable address, and who introduced whom. The tests seed a
 * RecordingDefaultsStore, drive one store object over it, then read the raw value or build a
 * second object over the same defaults, which stands for a relaunch. The per-key write count tells
 * a change that was saved from a call that had nothing to save. Malformed tables are seeded as
 * well, to show that one bad entry discards the good ones beside it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"
#include "FerrovelNet/Reachability/LastKnownPeerEndpointStore.h"
#include "platform/Foundation/Clock.h"
#include "testsupport/RecordingDefaults.h"

using namespace ferrovel;
using platform::DefaultsValue;
using platform::NetworkEndpoint;
using testsupport::RecordingDefaultsStore;

namespace {

DefaultsValue::Dictionary namesOf(std::initializer_list<std::pair<const std::string, std::string>> entries) {
    DefaultsValue::Dictionary dictionary;
    for (const auto& [machineID, name] : entries)
        dictionary.emplace(machineID, DefaultsValue(name));
    return dictionary;
}

// Packs the JSON text as raw bytes, because the endpoint store keeps its table as data and not as
// a nested dictionary.
DefaultsValue jsonData(const nlohmann::json& json) {
    const std::string text = json.dump();
    return DefaultsValue(DefaultsValue::Data(text.begin(), text.end()));
}

// A key without data gives a null JSON value, while data that does not parse throws and fails the
// test.
nlohmann::json storedJSON(const platform::DefaultsStore& defaults, const std::string& key) {
    const auto data = defaults.dataForKey(key);
    return data ? nlohmann::json::parse(data->begin(), data->end()) : nlohmann::json();
}

// The hash, name and service endpoint are fillers; the tests vary the direct endpoint alone.
DiscoveredPeer withDirect(std::optional<NetworkEndpoint> direct) {
    return DiscoveredPeer{"h", "n", NetworkEndpoint::service("s", "_ferrovel._tcp"), std::move(direct)};
}

}  // namespace

TEST(LastAdvertisedPeerNameStore, LoadsRecordsAndPrunesTheWholeTable) {
    const std::string key = LastAdvertisedPeerNameStore::key;
    {
        DefaultsValue::Dictionary mixed = namesOf({{"A", "Studio"}});
        // A number among the names spoils the table on load: even A, whose own entry is well
        // formed, has no name.
        mixed.emplace("B", DefaultsValue(7));
        auto defaults = std::make_shared<RecordingDefaultsStore>(DefaultsValue::Dictionary{{key, mixed}});
        EXPECT_EQ(LastAdvertisedPeerNameStore(defaults).name("A"), std::nullopt);
    }
    auto defaults = std::make_shared<RecordingDefaultsStore>(
        DefaultsValue::Dictionary{{key, namesOf({{"A", "Studio"}})}});
    LastAdvertisedPeerNameStore store(defaults);
    EXPECT_EQ(store.name("A"), "Studio");
    EXPECT_EQ(store.name("B"), std::nullopt);

    // Names are trimmed before they are compared: the first comes down to Studio, which A already
    // has, and the others to nothing, U+3000 being a wide space. None may overwrite the stored
    // name.
    for (const char* unchanged : {"  Studio \n", "   ", "", "\t\u3000"})
        store.record(unchanged, "A");
    // The byte 0xFF cannot occur in UTF-8, so the name is refused. The literal is split because b,
    // a and d are hex digits and would otherwise be read as part of the escape.
    store.record(
        "\xFF"
        "bad",
        "B");
    EXPECT_EQ(defaults->writes(key), 0u);

    store.record("  Laptop ", "B");
    EXPECT_EQ(defaults->writes(key), 1u);
    EXPECT_EQ(defaults->dictionaryForKey(key), namesOf({{"A", "Studio"}, {"B", "Laptop"}}));

    // Full: a new Mac is refused, a known Mac's new name is kept.
    for (int i = 0; i < 62; ++i)
        store.record("Mac", "M" + std::to_string(i));
    // A and B plus M0 to M61 make 64 entries, the size at which an unknown ID is turned away.
    EXPECT_EQ(defaults->dictionaryForKey(key)->size(), 64u);
    const size_t writesWhenFull = defaults->writes(key);
    store.record("Newcomer", "Z");
    EXPECT_EQ(store.name("Z"), std::nullopt);
    EXPECT_EQ(defaults->writes(key), writesWhenFull);
    store.record("Studio 2", "A");
    EXPECT_EQ(defaults->dictionaryForKey(key)->at("A"), DefaultsValue("Studio 2"));

    std::set<std::string> everyone{"A", "B", "Z", "unknown"};
    for (int i = 0; i < 62; ++i)
        everyone.insert("M" + std::to_string(i));
    // The set names what to keep. Z and unknown have no entry, and no stored ID is absent from the
    // set, so nothing is removed and nothing written.
    const size_t before = defaults->writes(key);
    store.prune(everyone);
    EXPECT_EQ(defaults->writes(key), before);
    // Drops 63 of the 64 entries in a single write.
    store.prune({"B"});
    EXPECT_EQ(defaults->writes(key), before + 1);
    EXPECT_EQ(defaults->dictionaryForKey(key), namesOf({{"B", "Laptop"}}));
    EXPECT_EQ(LastAdvertisedPeerNameStore(defaults).name("B"), "Laptop");
}

TEST(LastKnownPeerEndpointStore, RemembersOnlyDialableIPv4AndWritesSecondsSince2001) {
    const std::string key = LastKnownPeerEndpointStore::key;
    auto defaults = std::make_shared<RecordingDefaultsStore>();
    // The half second at the end shows that the fraction survives the conversion to stored
    // seconds.
    platform::ManualClock clock(0, 1'700'000'000'500);
    const ProfileInstant now = ProfileInstant::fromUnixMs(clock.wallClockMs());
    LastKnownPeerEndpointStore store(defaults);

    struct Refused {
        const char* host;
        uint16_t port;
    };
    // One host or port per reason for refusal: port 0, a host name, IPv6, loopback, link-local and
    // multicast.
    for (const Refused& r :
         {Refused{"10.0.0.7", 0}, Refused{"studio.local", 4242}, Refused{"fe80::1", 4242},
          Refused{"127.0.0.1", 4242}, Refused{"169.254.3.4", 4242}, Refused{"224.0.0.1", 4242}}) {
        store.record("B", r.host, r.port, now);
        EXPECT_EQ(store.endpoint("B"), std::nullopt) << r.host << ":" << r.port;
    }
    EXPECT_EQ(defaults->writes(key), 0u);

    store.record("B", "10.0.0.7", 4242, now);
    store.record("B", "10.0.0.7", 4242, now);
    EXPECT_EQ(defaults->writes(key), 1u);
    EXPECT_EQ(store.endpoint("B"), (LastKnownPeerEndpoint{"10.0.0.7", 4242, now}));
    const nlohmann::json stored = storedJSON(*defaults, key);
    EXPECT_EQ(stored["B"]["host"], "10.0.0.7");
    EXPECT_EQ(stored["B"]["port"], 4242);
    // 1,700,000,000.5 seconds since 1970 less the 978,307,200 between 1970 and 2001 leaves
    // 721,692,800.5.
    EXPECT_DOUBLE_EQ(stored["B"]["recordedAt"].get<double>(), 1'700'000'000.5 - 978'307'200.0);

    store.record("C", "10.0.0.8", 1, ProfileInstant{5});
    EXPECT_EQ(LastKnownPeerEndpointStore(defaults).endpoint("C"),
              (LastKnownPeerEndpoint{"10.0.0.8", 1, {5}}));
    const size_t before = defaults->writes(key);
    // D was never recorded; a kept ID without an entry is no reason to write.
    store.prune({"B", "C", "D"});
    EXPECT_EQ(defaults->writes(key), before);
    store.prune({"C"});
    EXPECT_EQ(LastKnownPeerEndpointStore(defaults).endpoint("B"), std::nullopt);
    EXPECT_TRUE(LastKnownPeerEndpointStore(defaults).endpoint("C"));
}

TEST(LastKnownPeerEndpointStore, AMalformedRecordEmptiesTheWholeTable) {
    const std::string key = LastKnownPeerEndpointStore::key;
    const nlohmann::json good = {{"host", "10.0.0.7"}, {"port", 4242}, {"recordedAt", 12.5}};
    struct Case {
        const char* what;
        DefaultsValue stored;
        bool loads;
    };
    // A is well formed in the cases that hold a table of records, so when it fails to load, the
    // cause is the entry beside it. 65536 is the first value that no longer fits a uint16_t port.
    const Case cases[] = {
        {"well formed", jsonData({{"A", good}}), true},
        {"a record lacking recordedAt", jsonData({{"A", good}, {"B", {{"host", "10.0.0.8"}, {"port", 1}}}}),
         false},
        {"a port past 65535",
         jsonData({{"A", good}, {"B", {{"host", "h"}, {"port", 65536}, {"recordedAt", 1}}}}), false},
        {"a negative port", jsonData({{"A", good}, {"B", {{"host", "h"}, {"port", -1}, {"recordedAt", 1}}}}),
         false},
        {"a host that is not text",
         jsonData({{"A", good}, {"B", {{"host", 7}, {"port", 1}, {"recordedAt", 1}}}}), false},
        {"not an object", jsonData(nlohmann::json::array({good})), false},
        {"not JSON", DefaultsValue(DefaultsValue::Data{'{', 'x'}), false},
        {"a string, not data", DefaultsValue(good.dump()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto defaults = std::make_shared<RecordingDefaultsStore>(DefaultsValue::Dictionary{{key, c.stored}});
        EXPECT_EQ(LastKnownPeerEndpointStore(defaults).endpoint("A").has_value(), c.loads);
    }
}

TEST(LastKnownPeerEndpointStore, WhatToDialAndWhatToRemember) {
    using HostPort = LastKnownPeerEndpointStore::HostPort;
    // The host and port of a record are checked again on the way to dialing, so a name or port 0
    // gives no endpoint.
    EXPECT_EQ(LastKnownPeerEndpointStore::networkEndpoint({"10.0.0.7", 4242, {}}),
              NetworkEndpoint::hostPort("10.0.0.7", 4242));
    EXPECT_EQ(LastKnownPeerEndpointStore::networkEndpoint({"localhost", 4242, {}}), std::nullopt);
    EXPECT_EQ(LastKnownPeerEndpointStore::networkEndpoint({"10.0.0.7", 0, {}}), std::nullopt);

    struct Case {
        const char* what;
        std::optional<NetworkEndpoint> direct;
        std::optional<HostPort> expected;
    };
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"IPv4", NetworkEndpoint::hostPort("10.0.0.7", 4242), HostPort{"10.0.0.7", 4242}},
        {"a zone is cut", NetworkEndpoint::hostPort("10.0.0.7%en0", 4242), HostPort{"10.0.0.7", 4242}},
        {"empty pieces are skipped", NetworkEndpoint::hostPort("%10.0.0.7%", 9), HostPort{"10.0.0.7", 9}},
        {"link-local IPv6", NetworkEndpoint::hostPort("fe80::1%en0", 4242), std::nullopt},
        {"a host name", NetworkEndpoint::hostPort("studio.local", 4242), std::nullopt},
        {"a service endpoint", NetworkEndpoint::service("s", "_ferrovel._tcp"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LastKnownPeerEndpointStore::dialableEndpoint(withDirect(c.direct)), c.expected);
    }
}

TEST(MeshIntroductionLedger, KeepsWhichIntroducedMacsLinkedAcrossLaunchesAndPrunesThem) {
    auto defaults = std::make_shared<RecordingDefaultsStore>(DefaultsValue::Dictionary{});
    MeshIntroductionLedger ledger(defaults);
    const std::set<std::string> pinned{"B", "C", "D"};
    using Admission = MeshIntroductionLedger::Admission;
    EXPECT_EQ(ledger.admit("C", "B", pinned, 0), Admission::admitted);
    EXPECT_EQ(ledger.admit("D", "B", pinned, 1), Admission::admitted);
    // An ID that is not valid UTF-8 cannot be stored, so it is turned away rather than admitted
    // without a record.
    EXPECT_EQ(ledger.admit("E\xFF", "B", pinned, 2), Admission::unrecordable);
    ledger.noteSessionCompleted("C");
    // A repeat for a Mac already marked as linked writes nothing.
    ledger.noteSessionCompleted("C");
    ledger.noteSessionCompleted("B");  // paired by hand: not an introduction
    EXPECT_EQ(defaults->writes(MeshIntroductionLedger::linkedKey), 1u);
    EXPECT_EQ(ledger.unlinkedIntroductionsOf("B"), std::vector<std::string>{"D"});

    MeshIntroductionLedger reloaded(defaults);
    EXPECT_EQ(reloaded.introducedBy(), (DefaultsStringTable{{"C", "B"}, {"D", "B"}}));
    EXPECT_TRUE(reloaded.hasLinked("C"));
    EXPECT_FALSE(reloaded.hasLinked("D"));
    // Introduced afresh after its pin went, a Mac has to link again.
    EXPECT_EQ(reloaded.admit("C", "D", {"B", "D"}, 3), Admission::admitted);
    // The new admission cleared the mark left by C's earlier link, and its introducer is now D.
    EXPECT_FALSE(reloaded.hasLinked("C"));
    // Linking C once more gives prune a mark to remove; without it the check below would hold even
    // if prune left the linked list alone.
    reloaded.noteSessionCompleted("C");
    reloaded.prune({"B", "D"});
    EXPECT_FALSE(MeshIntroductionLedger(defaults).hasLinked("C"));
    EXPECT_EQ(MeshIntroductionLedger(defaults).introducedBy(), (DefaultsStringTable{{"D", "B"}}));

    // One element that is not text discards the linked list as a whole, C included.
    auto malformed = std::make_shared<RecordingDefaultsStore>(DefaultsValue::Dictionary{
        {MeshIntroductionLedger::linkedKey, DefaultsValue::Array{DefaultsValue("C"), DefaultsValue(true)}}});
    EXPECT_FALSE(MeshIntroductionLedger(malformed).hasLinked("C"));
}

// An introducer's day is stored: a restart gives it no new adoptions. Its unlinked pins stop at its own
// share of the cap, so another introducer still has room.
TEST(MeshIntroductionLedger, AnIntroducersDayOutlastsARestartAndItsShareOfTheUnlinkedCapIsItsOwn) {
    using Admission = MeshIntroductionLedger::Admission;
    auto defaults = std::make_shared<RecordingDefaultsStore>(DefaultsValue::Dictionary{});
    std::set<std::string> pinned{"B", "C"};
    const uint64_t day = MeshIntroductionLedger::adoptionWindowMs;
    const uint64_t start = 1'800'000'000'000ull;
    // Pins a Mac as soon as it is admitted, so the next admit call sees it in the pinned set.
    auto admitAs = [&](MeshIntroductionLedger& ledger, const std::string& introduced, const std::string& by,
                       uint64_t at) {
        const Admission admission = ledger.admit(introduced, by, pinned, at);
        if (admission == Admission::admitted)
            pinned.insert(introduced);
        return admission;
    };
    {
        MeshIntroductionLedger ledger(defaults);
        // Eight adoptions in eight milliseconds, the last at start + 7, use up B's day.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(admitAs(ledger, "B" + std::to_string(i), "B", start + i), Admission::admitted);
        EXPECT_EQ(admitAs(ledger, "B8", "B", start + 10), Admission::introducerDailyLimit);
    }
    MeshIntroductionLedger restarted(defaults);
    EXPECT_EQ(admitAs(restarted, "B8", "B", start + 20), Admission::introducerDailyLimit);
    EXPECT_EQ(admitAs(restarted, "C0", "C", start + 30), Admission::admitted) << "another introducer's room";
    // A day on, B's 8 that never linked still hold its share; once one links, one more fits.
    EXPECT_EQ(admitAs(restarted, "B8", "B", start + day + 8), Admission::introducerUnlinkedLimit);
    // At start + day + 8 the last adoption, from start + 7, is one millisecond past the window, so
    // the daily limit is gone and the unlinked share is what refuses. With B0 linked, seven of the
    // eight still count, which leaves one place.
    restarted.noteSessionCompleted("B0");
    EXPECT_EQ(admitAs(restarted, "B8", "B", start + day + 9), Admission::admitted);
    // A stored table of another shape loads as no adoptions at all.
    auto malformed = std::make_shared<RecordingDefaultsStore>(DefaultsValue::Dictionary{
        {MeshIntroductionLedger::adoptionsKey,
         DefaultsValue::Dictionary{{"B", DefaultsValue::Dictionary{{"B0", DefaultsValue("x")}}}}}});
    MeshIntroductionLedger fresh(malformed);
    EXPECT_EQ(fresh.admit("D0", "B", {"B"}, start), Admission::admitted);
}

TEST(MeshIntroductionLedger, RemovesTheRetiredKeyRecordsOnceAndPrunesByTheIntroducedMac) {
    const std::string key = MeshIntroductionLedger::key;
    auto defaults = std::make_shared<RecordingDefaultsStore>(
        DefaultsValue::Dictionary{{MeshIntroductionLedger::retiredRevocationsKey, namesOf({{"C", "B"}})},
                                  {key, namesOf({{"C", "B"}})}});
    // The constructor itself deletes the retired key, and the table under the current key is left
    // as it was.
    MeshIntroductionLedger ledger(defaults);
    EXPECT_FALSE(defaults->hasObject(MeshIntroductionLedger::retiredRevocationsKey));
    EXPECT_EQ(ledger.introducedBy(), (DefaultsStringTable{{"C", "B"}}));

    ledger.recordIntroduction("D", "B");
    ledger.recordIntroduction("D", "B");
    EXPECT_EQ(defaults->writes(key), 1u);
    // A second introducer replaces the first: D's entry goes from B to C, because the table has
    // one introducer per Mac.
    ledger.recordIntroduction("D", "C");
    EXPECT_EQ(defaults->dictionaryForKey(key), namesOf({{"C", "B"}, {"D", "C"}}));

    // B is unpaired: C's entry naming B stays, B has none of its own; D is unpaired: its entry goes.
    ledger.prune({"C"});
    EXPECT_EQ(ledger.introducedBy(), (DefaultsStringTable{{"C", "B"}}));
    const size_t before = defaults->writes(key);
    // E has no entry and C is kept, so there is nothing to save.
    ledger.prune({"C", "E"});
    EXPECT_EQ(defaults->writes(key), before);
    EXPECT_EQ(MeshIntroductionLedger(defaults).introducedBy(), (DefaultsStringTable{{"C", "B"}}));

    DefaultsValue::Dictionary mixed = namesOf({{"C", "B"}});
    mixed.emplace("D", DefaultsValue(true));
    auto malformed = std::make_shared<RecordingDefaultsStore>(DefaultsValue::Dictionary{{key, mixed}});
    EXPECT_TRUE(MeshIntroductionLedger(malformed).introducedBy().empty());
}
