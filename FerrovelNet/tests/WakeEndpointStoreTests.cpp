/*
 * Checks the store of wake endpoints, which keeps one JSON record per machine and answers only for
 * the fingerprint the record was written with. The store encodes and decodes records, and a
 * persistence below it saves plain bytes under the machine ID. The parameterised suites run the
 * same steps over memory and over a keychain, and a new store over the same persistence stands for
 * a restart. Reading can also delete, when a record breaks a rule or belongs to another
 * fingerprint. The last tests pin down the record format, the keychain's retry path with its log
 * lines, and the in-memory persistence.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

constexpr auto service = KeychainWakeEndpointPersistence::defaultService;
// Seconds in a day, the unit in which the test clock moves.
constexpr double day = 86'400;

// The fingerprint is one byte repeated, so different fills stand for different identities, and a
// length other than 32 gives a malformed one.
PinnedPeer pin(const std::string& machineID, uint8_t fill, size_t length = 32) {
    return PinnedPeer{machineID, TLSFingerprint{Bytes(length, fill)}, "Mac"};
}

// Only the last byte varies. The first byte, 0x02, has its lowest bit clear, so these are
// addresses of single stations and not of groups.
WireWakeEndpoint endpoint(uint8_t last, WakeInterfaceKind kind = WakeInterfaceKind::ethernet) {
    return WireWakeEndpoint(Bytes{0x02, 0x10, 0x20, 0x30, 0x40, last}, kind);
}

// The store over each persistence, with a clock the test moves.
struct Fixture {
    double now = 800'000'000;
    std::shared_ptr<platform::InMemoryKeychain> keychain = std::make_shared<platform::InMemoryKeychain>();
    std::shared_ptr<WakeEndpointPersisting> persistence;
    std::shared_ptr<WakeEndpointStore> store;

    // The flag is the test parameter: true puts the store over a keychain, false over memory.
    explicit Fixture(bool overKeychain) {
        if (overKeychain) {
            persistence = std::make_shared<KeychainWakeEndpointPersistence>(keychain, service);
        } else {
            persistence = std::make_shared<InMemoryWakeEndpointPersistence>();
        }
        reopen();
    }
    // A new store over the same persistence: what a restart reads.
    void reopen() {
        // The clock captures this fixture and reads its time at each call, so moving `now` takes
        // effect without reopening. The fixture has to stay where it is as long as the store is in
        // use.
        store = std::make_shared<WakeEndpointStore>(persistence, [this] { return ProfileInstant{now}; });
    }
    // Saves a record past the store's own encoder, so a test can plant one the store would not
    // write. Returns nothing because ASSERT_TRUE needs a void function.
    void plant(const std::string& machineID, const nlohmann::json& record) {
        const std::string text = record.dump();
        ASSERT_TRUE(persistence->save(Bytes(text.begin(), text.end()), machineID));
    }
};

// Matches pin(machineID, 7) and endpoint(1): 16, 32, 48 and 64 are 0x10, 0x20, 0x30 and 0x40. The
// extra field has to be ignored by the reader, and the half second is exact in binary, so times
// can be compared for equality.
nlohmann::json goodRecord(const std::string& machineID) {
    return {{"version", 1},
            {"machineID", machineID},
            {"fingerprint", std::vector<int>(32, 7)},
            {"endpoints", {{{"mac", {2, 16, 32, 48, 64, 1}}, {"kind", 1}}}},
            {"lastConfirmedAt", 799'000'000.5},
            {"somethingNew", true}};
}

class WakeEndpointStoreOver : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Persistence, WakeEndpointStoreOver, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Keychain" : "InMemory"; });
// Stored records are outside input: this suite also runs under the sanitizers.
class WakeEndpointRecordDecoder : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Persistence, WakeEndpointRecordDecoder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Keychain" : "InMemory"; });

TEST_P(WakeEndpointStoreOver, AnswersOnlyForTheCurrentPinAndSurvivesARestart) {
    Fixture f(GetParam());
    EXPECT_EQ(f.store->value(pin("mac-a", 7)), std::nullopt);

    // A 31-byte fingerprint reads absent and writes nothing.
    f.store->replace(pin("mac-a", 7, 31), {endpoint(1)});
    // Looks below the store, since a refused write and a refused read would look the same through
    // value().
    EXPECT_EQ(f.persistence->load("mac-a"), std::nullopt);
    EXPECT_EQ(f.store->value(pin("mac-a", 7, 31)), std::nullopt);

    f.store->replace(pin("mac-a", 7), {endpoint(2), endpoint(1, WakeInterfaceKind::wifi)});
    // Endpoint 2 comes before endpoint 1, so the expected value also fixes that the order of the
    // list is kept.
    const StoredWakeEndpoints expected{
        {endpoint(2), endpoint(1, WakeInterfaceKind::wifi)}, ProfileInstant{f.now}, false};
    EXPECT_EQ(f.store->value(pin("mac-a", 7)), expected);
    // Drops whatever the store object remembered, so the next read has to come from the
    // persistence.
    f.reopen();
    EXPECT_EQ(f.store->value(pin("mac-a", 7)), expected);

    // Staleness at exactly 14 days.
    f.now += 14 * day - 1;
    EXPECT_FALSE(f.store->value(pin("mac-a", 7))->isStale);
    f.now += 1;
    EXPECT_TRUE(f.store->value(pin("mac-a", 7))->isStale);

    // An empty list is present and empty.
    f.store->replace(pin("mac-b", 9), {});
    EXPECT_EQ(f.store->value(pin("mac-b", 9)), (StoredWakeEndpoints{{}, ProfileInstant{f.now}, false}));

    // The same Mac re-paired with identity B: A's list is gone, also for A later.
    EXPECT_EQ(f.store->value(pin("mac-a", 8)), std::nullopt);
    // The read with the other fingerprint was enough to delete the record; no replace or revoke
    // was needed.
    EXPECT_EQ(f.persistence->load("mac-a"), std::nullopt);
    EXPECT_EQ(f.store->value(pin("mac-a", 7)), std::nullopt);

    // Takes only the machine ID, so the record goes whichever fingerprint it was stored with.
    f.store->revoke("mac-b");
    EXPECT_EQ(f.store->value(pin("mac-b", 9)), std::nullopt);
    EXPECT_EQ(f.persistence->load("mac-b"), std::nullopt);
}

TEST_P(WakeEndpointRecordDecoder, RecordsBreakingAReadingRuleAreDeletedOnFirstRead) {
    Fixture f(GetParam());
    // The unspoiled record has to be accepted first, otherwise the cases below could fail for a
    // reason they share.
    f.plant("good", goodRecord("good"));
    EXPECT_EQ(f.store->value(pin("good", 7)),
              (StoredWakeEndpoints{{endpoint(1)}, ProfileInstant{799'000'000.5}, false}));

    struct Case {
        const char* what;
        // Changes a good record in one place, so the case fails by the rule it names.
        std::function<void(nlohmann::json&)> spoil;
    };
    // Several cases sit just past a limit: 256 is one more than a byte holds, and 31 fingerprint
    // bytes are one too few. The nine endpoints are copies of a valid one, so only their number is
    // wrong. The group address starts with 1, whose lowest bit is set.
    const Case cases[] = {
        {"version 2", [](auto& r) { r["version"] = 2; }},
        {"nine endpoints",
         [](auto& r) { r["endpoints"] = std::vector<nlohmann::json>(9, r["endpoints"][0]); }},
        {"kind 3", [](auto& r) { r["endpoints"][0]["kind"] = 3; }},
        {"a 5-byte mac",
         [](auto& r) {
             r["endpoints"][0]["mac"] = {2, 16, 32, 48, 64};
         }},
        {"a group mac", [](auto& r) { r["endpoints"][0]["mac"] = {1, 16, 32, 48, 64, 1}; }},
        {"another machine ID", [](auto& r) { r["machineID"] = "someone-else"; }},
        {"31 fingerprint bytes", [](auto& r) { r["fingerprint"] = std::vector<int>(31, 7); }},
        {"a fingerprint byte of 256", [](auto& r) { r["fingerprint"][3] = 256; }},
        {"no lastConfirmedAt", [](auto& r) { r.erase("lastConfirmedAt"); }},
        {"a string version", [](auto& r) { r["version"] = "1"; }},
        {"not an object",
         [](auto& r) {
             r = nlohmann::json::array({1, 2});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Machine ID and fingerprint agree with the key and the pin used below, so neither can be
        // the reason for a refusal unless the case spoils it.
        nlohmann::json record = goodRecord("bad");
        c.spoil(record);
        f.plant("bad", record);
        // A fresh store has to read the planted bytes and cannot answer from what it learned in
        // the case before.
        f.reopen();
        EXPECT_EQ(f.store->value(pin("bad", 7)), std::nullopt);
        EXPECT_EQ(f.persistence->load("bad"), std::nullopt) << "deleted";
    }
    // These bytes are not JSON at all, so they are saved directly; plant() could not produce them.
    const std::string garbage = "{not json";
    ASSERT_TRUE(f.persistence->save(Bytes(garbage.begin(), garbage.end()), "bad"));
    f.reopen();
    EXPECT_EQ(f.store->value(pin("bad", 7)), std::nullopt);
    EXPECT_EQ(f.persistence->load("bad"), std::nullopt);
}

TEST(WakeEndpointStore, WritesTheRecordFormat) {
    const auto bytes = WakeEndpointStore::encodeRecord(
        "mac-a", {Bytes(32, 255), {endpoint(9, WakeInterfaceKind::wifi)}, ProfileInstant{12.25}});
    ASSERT_TRUE(bytes.has_value());
    // Compares parsed values, so key order and spacing are left open, while names, numbers and
    // nesting are fixed. The fill of 255 shows that bytes are written as unsigned numbers.
    const auto json = nlohmann::json::parse(bytes->begin(), bytes->end());
    EXPECT_EQ(json, (nlohmann::json{{"version", 1},
                                    {"machineID", "mac-a"},
                                    {"fingerprint", std::vector<int>(32, 255)},
                                    {"endpoints", {{{"mac", {2, 16, 32, 48, 64, 9}}, {"kind", 2}}}},
                                    {"lastConfirmedAt", 12.25}}));
}

// A save first updates, then adds if there was no item, then updates once more if the add met a
// duplicate. The scripted failures steer it through these steps; their last argument limits each
// to one call.
TEST(KeychainWakeEndpointPersistence, UpdatesAddsRetriesAndLogsFailures) {
    auto keychain = std::make_shared<platform::InMemoryKeychain>();
    auto persistence = std::make_shared<KeychainWakeEndpointPersistence>(keychain, service);
    double now = 1000;
    WakeEndpointStore store(persistence, [&] { return ProfileInstant{now}; });

    // No item yet: the update finds none and the add stores it, readable and marked this-device-only.
    store.replace(pin("mac-a", 7), {endpoint(1)});
    const auto item = keychain->readGenericPasswordData(service, "mac-a");
    ASSERT_EQ(item.status, platform::keychainStatus::success);
    EXPECT_EQ(persistence->load("mac-a"), Bytes(item.value.begin(), item.value.end()));

    // Another writer added the item between the update and the add: the second update stores it.
    keychain->failOperation(platform::KeychainOperation::updateGenericPassword,
                            platform::keychainStatus::itemNotFound, 1);
    // With the update scripted to find nothing, this makes the add report a duplicate. The third
    // step is not scripted to fail and writes to the item that is really there.
    keychain->failOperation(platform::KeychainOperation::addGenericPassword,
                            platform::keychainStatus::duplicateItem, 1);
    now = 2000;
    store.replace(pin("mac-a", 7), {endpoint(2)});
    // Decodes what the persistence holds, so this proves the retry stored the new list and not
    // merely that the store remembers it.
    EXPECT_EQ(WakeEndpointStore::decodeRecord(*persistence->load("mac-a"), "mac-a")->endpoints,
              std::vector<WireWakeEndpoint>{endpoint(2)});

    // An update failing otherwise is logged with its status and the old list stays.
    platform::LogCapture capture;
    keychain->failOperation(platform::KeychainOperation::updateGenericPassword,
                            platform::keychainStatus::interactionNotAllowed, 1);
    store.replace(pin("mac-a", 7), {endpoint(3)});
    EXPECT_TRUE(capture.contains("wake endpoint update failed: OSStatus -25308"));
    EXPECT_TRUE(capture.contains("[app.ferrovel.net:wakeendpoints]"));
    // The failed replace must not show in the store either: it still answers with endpoint 2, the
    // list the keychain holds.
    EXPECT_EQ(store.value(pin("mac-a", 7))->endpoints, std::vector<WireWakeEndpoint>{endpoint(2)});

    struct Case {
        platform::KeychainOperation op;
        std::function<void()> act;
        const char* line;
    };
    // The callers get only an absent value or false, so the status is visible only in the log. The
    // add case uses a new machine ID, because for a known one the update would succeed and the add
    // would not be reached.
    const Case failures[] = {
        {platform::KeychainOperation::readGenericPasswordData,
         [&] { EXPECT_EQ(persistence->load("mac-a"), std::nullopt); },
         "wake endpoint load failed: OSStatus -36"},
        {platform::KeychainOperation::deleteGenericPassword, [&] { persistence->remove("mac-a"); },
         "wake endpoint delete failed: OSStatus -36"},
        {platform::KeychainOperation::addGenericPassword,
         [&] { EXPECT_FALSE(persistence->save(Bytes{1}, "mac-new")); },
         "wake endpoint add failed: OSStatus -36"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.line);
        // Scripted right before the call that is to meet it. Each expected line names its own
        // operation, so lines captured earlier cannot satisfy the check.
        keychain->failOperation(c.op, platform::keychainStatus::ioError, 1);
        c.act();
        EXPECT_TRUE(capture.contains(c.line));
    }
    keychain->failOperation(platform::KeychainOperation::updateGenericPassword,
                            platform::keychainStatus::itemNotFound, 1);
    keychain->failOperation(platform::KeychainOperation::addGenericPassword,
                            platform::keychainStatus::duplicateItem, 1);
    // Two update failures are now waiting and are used in order: the first update finds no item,
    // the add meets a duplicate, and the second update fails with the I/O error. The save then
    // gives up and returns false.
    keychain->failOperation(platform::KeychainOperation::updateGenericPassword,
                            platform::keychainStatus::ioError, 1);
    EXPECT_FALSE(persistence->save(Bytes{1}, "mac-a"));
    EXPECT_TRUE(capture.contains("wake endpoint duplicate retry failed: OSStatus -36"));

    // A missing item is silent.
    platform::LogCapture quiet;
    // A missing item is an ordinary answer, so neither the load nor the removal may log anything.
    // The new capture starts without the lines from above.
    EXPECT_EQ(persistence->load("nobody"), std::nullopt);
    persistence->remove("nobody");
    EXPECT_TRUE(quiet.lines().empty());
}

// Removing an unknown machine is harmless, and a second save replaces the first blob instead of
// failing.
TEST(InMemoryWakeEndpointPersistence, KeepsTheLastBlobPerMachine) {
    InMemoryWakeEndpointPersistence persistence;
    EXPECT_EQ(persistence.load("x"), std::nullopt);
    persistence.remove("x");
    EXPECT_TRUE(persistence.save(Bytes{1}, "x"));
    EXPECT_TRUE(persistence.save(Bytes{2}, "x"));
    EXPECT_EQ(persistence.load("x"), Bytes{2});
    persistence.remove("x");
    EXPECT_EQ(persistence.load("x"), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
