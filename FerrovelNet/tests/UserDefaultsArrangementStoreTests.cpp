/*
 * Checks the arrangement store against an in-memory database, a file-backed one and real threads.
 * Loads read the database directly, while stores post their write to a dispatch queue, so most
 * tests use a manual queue and compare what is visible before and after runUntilIdle. The mesh
 * document differs: the store that wrote it keeps a cached copy and sees it at once, while a
 * second store over the same database sees it once the queue has run. The threaded test checks
 * that this cache and the database end up agreeing when two writers race. The helpers plant raw
 * values in the database, past the store's cache and queue.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include <nlohmann/json.hpp>

#include "FerrovelCore/tests/MeshTestSupport.h"
#include "FerrovelNet/Mesh/MeshArrangementCoordinator.h"
#include "FerrovelNet/Mesh/UserDefaultsArrangementStore.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using platform::DefaultsValue;
using Store = UserDefaultsArrangementStore;

namespace {

// Returns the bare array, the form arrayForKey is compared with, while strings() wraps the same
// array into the value that set() takes.
DefaultsValue::Array texts(std::initializer_list<std::string> items) {
    DefaultsValue::Array array;
    for (const std::string& text : items)
        array.emplace_back(text);
    return array;
}

DefaultsValue strings(std::initializer_list<std::string> items) {
    return DefaultsValue(texts(items));
}

// One stored entry: the fields joined by U+0001.
std::string entry(std::initializer_list<std::string> fields) {
    std::string text;
    for (const std::string& field : fields) {
        // The first field is recognised by its address and not by its text, so an empty first
        // field still gets a separator after it: {"", "-5", "6"} becomes separator, -5, separator,
        // 6, which still counts as three fields.
        if (&field != fields.begin())
            text += UserDefaultsArrangementStore::fieldSeparator;
        text += field;
    }
    return text;
}

DefaultsValue::Data dataOf(const std::string& text) {
    return DefaultsValue::Data(text.begin(), text.end());
}

// Gives the bytes of the document's JSON form, so a test can put a document into the database
// without going through the store.
DefaultsValue documentData(const MeshArrangement& document) {
    return DefaultsValue(dataOf(nlohmann::json(document).dump()));
}

// Only B's x and the revision vary, so documents made with different bx values compare unequal and
// a test can tell which one it got back. A NaN passed as bx ends up in a seat position.
MeshArrangement documentAt(double bx, uint64_t revision = 1) {
    using namespace mesh_test;
    return intact({seatAt(builtin("A"), 0, 0), seatAt(builtin("B"), bx, 0)}, revision, "A");
}

// The one argument feeds both B's origin and the timestamp, so profiles with different x differ in
// two places and an infinite x makes both numbers impossible to carry in JSON.
ArrangementProfile profile(double x) {
    ArrangementProfile p;
    p.topologyID = "t1";
    p.virtualOrigins[DisplayRef{MachineID("B"), DisplayID(4)}] = Point{x, -20};
    p.lastModified = ProfileInstant{x};
    return p;
}

// Live queues whose posting first yields the processor a few times, so that a thread posting after it
// let go of a lock is likely to be overtaken there by another thread.
class YieldingQueue final : public platform::DispatchQueue {
public:
    explicit YieldingQueue(std::shared_ptr<platform::DispatchQueue> inner) : inner_(std::move(inner)) {}
    const std::string& label() const override { return inner_->label(); }
    // The yields come before the task is handed on, so they stretch the gap between a caller's
    // decision to post and its place in the queue. Yielding after the hand-over would leave the
    // order of tasks as it was.
    void async(platform::DispatchTask task) override {
        for (int i = 0; i < 8; ++i)
            std::this_thread::yield();
        inner_->async(std::move(task));
    }
    void sync(const platform::DispatchTask& task) override { inner_->sync(task); }
    void asyncAfter(uint64_t delayNanos, platform::DispatchTask task) override {
        inner_->asyncAfter(delayNanos, std::move(task));
    }
    std::shared_ptr<platform::DispatchTimer> makeTimer(uint64_t initialDelayNanos, uint64_t intervalNanos,
                                                       uint64_t leewayNanos,
                                                       platform::DispatchTask handler) override {
        return inner_->makeTimer(initialDelayNanos, intervalNanos, leewayNanos, std::move(handler));
    }
    bool isCurrent() const override { return inner_->isCurrent(); }

private:
    std::shared_ptr<platform::DispatchQueue> inner_;
};

class YieldingQueueFactory final : public platform::DispatchQueueFactory {
public:
    explicit YieldingQueueFactory(platform::DispatchQueueFactory& inner) : inner_(inner) {}
    // Only queues made here get the yielding wrapper; the main queue and the clock are passed
    // through as they are.
    std::shared_ptr<platform::DispatchQueue> makeQueue(const std::string& label) override {
        return std::make_shared<YieldingQueue>(inner_.makeQueue(label));
    }
    std::shared_ptr<platform::DispatchQueue> mainQueue() override { return inner_.mainQueue(); }
    bool isMainThread() const override { return inner_.isMainThread(); }
    std::shared_ptr<platform::Clock> clock() override { return inner_.clock(); }

private:
    // Held by reference, so the wrapped factory has to outlive this one.
    platform::DispatchQueueFactory& inner_;
};

// Member order matters: the store is built from the two members above it, and members are
// initialised in declaration order. Destruction runs the other way, so the store goes first.
struct Rig {
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    platform::ManualDispatchQueueFactory queues;
    Store store{defaults, queues};
};

}  // namespace

// Each raw value is planted under both keys, so one input checks both readers. An absent result
// means the value as a whole was unusable; an empty list means it was a proper array that held no
// entry of that kind.
TEST(UserDefaultsArrangementStore, ReadsStoredEntriesTheWayTheyWereWritten) {
    using OffsetList = std::vector<WireArrangementOffset>;
    using OriginList = std::vector<WireDisplayVirtualOrigin>;
    using Offsets = std::optional<OffsetList>;
    using Origins = std::optional<OriginList>;
    struct Case {
        const char* what;
        std::optional<DefaultsValue> stored;
        Offsets offsets;
        Origins origins;
    };
    // One element that is not a string discards the whole array, although the first entry alone
    // would read well. A malformed string costs only itself, as the later cases show.
    DefaultsValue::Array withNumber{DefaultsValue(entry({"A", "1", "2"})), DefaultsValue(7)};
    // The number limits are tried on both sides. 4294967295 is the largest 32-bit unsigned value
    // and is kept, while 4294967296 is dropped and does not wrap round to 0. Likewise -2147483648
    // still fits a signed 32-bit offset and 2147483648 is one too large.
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
        {"not an array", DefaultsValue(entry({"A", "1", "2"})), std::nullopt, std::nullopt},
        {"a number among strings", DefaultsValue(withNumber), std::nullopt, std::nullopt},
        {"letters after y's digits skip that entry only",
         strings({entry({"A", "1", "2"}), entry({"B", "3", "4px"})}), OffsetList{{"A", 1, 2}}, OriginList{}},
        {"four fields are an origin, not an offset", strings({entry({"B", "1", "2", "3"})}), OffsetList{},
         OriginList{{"B", 1, 2, 3}}},
        {"an empty machine ID passes, an empty number does not",
         strings({entry({"", "-5", "6"}), entry({"A", "", "6"}), entry({"", "9", "-5", "6"}),
                  entry({"A", "", "1", "2"})}),
         OffsetList{{"", -5, 6}}, OriginList{{"", 9, -5, 6}}},
        {"display IDs at and past the unsigned limit",
         strings({entry({"B", "4294967295", "0", "0"}), entry({"B", "4294967296", "0", "0"}),
                  entry({"B", "-1", "0", "0"})}),
         OffsetList{}, OriginList{{"B", 4294967295u, 0, 0}}},
        {"a plus sign is read, a second sign or a space is not",
         strings({entry({"A", "+7", "-2147483648"}), entry({"A", "+-7", "0"}), entry({"A", " 7", "0"}),
                  entry({"A", "2147483648", "0"})}),
         OffsetList{{"A", 7, INT32_MIN}}, OriginList{}},
        {"bad entries only give an empty list", strings({"junk", ""}), OffsetList{}, OriginList{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // A case without a stored value leaves both keys unset, which is how the absent key itself
        // is tested.
        if (c.stored) {
            rig.defaults->set(std::string(Store::offsetsKeyPrefix) + "B", *c.stored);
            rig.defaults->set(std::string(Store::virtualOriginsKeyPrefix) + "B", *c.stored);
        }
        EXPECT_EQ(rig.store.loadOffsets("B"), c.offsets);
        EXPECT_EQ(rig.store.loadVirtualOrigins("B"), c.origins);
    }
}

TEST(UserDefaultsArrangementStore, PairRecordsAreWrittenOnTheQueueAndReadBack) {
    Rig rig;
    // The values sit at the ends of their ranges, and the origins list B before A, so a reader
    // that sorted or narrowed them would be noticed.
    const std::vector<WireArrangementOffset> offsets{{"A", 0, 0}, {"B", -1440, 2147483647}};
    const std::vector<WireDisplayVirtualOrigin> origins{{"B", 4294967295u, -1920, 0}, {"A", 1, 0, 0}};
    // Puts an older list in place first, so that the load made before the queue runs can tell the
    // old value from no value.
    rig.store.storeOffsets({{"A", 5, 5}}, "B");
    rig.queues.runUntilIdle();

    rig.store.storeOffsets(offsets, "B");
    rig.store.storeVirtualOrigins(origins, "B");
    rig.store.storeProfile(profile(30), {"B", "t1"});
    // The three writes are still waiting on the queue, so the offsets read as the old {5, 5} and
    // the other two records as absent. Pair records have no cache that would show them earlier.
    EXPECT_EQ(rig.store.loadOffsets("B"), (std::vector<WireArrangementOffset>{{"A", 5, 5}}));
    EXPECT_EQ(rig.store.loadVirtualOrigins("B"), std::nullopt);
    EXPECT_EQ(rig.store.loadProfile({"B", "t1"}), std::nullopt);
    rig.queues.runUntilIdle();

    EXPECT_EQ(rig.store.loadOffsets("B"), offsets);
    EXPECT_EQ(rig.store.loadVirtualOrigins("B"), origins);
    EXPECT_EQ(rig.store.loadProfile({"B", "t1"}), profile(30));
    // The topology is part of the key, so a profile stored for t1 does not answer for t2.
    EXPECT_EQ(rig.store.loadProfile({"B", "t2"}), std::nullopt);
    // The keys are spelled out here and the fields listed by hand, so a changed key, number format
    // or field order fails the test. A round trip through the same store would hide such a change.
    EXPECT_EQ(rig.defaults->arrayForKey("app.ferrovel.arrangement.B"),
              texts({entry({"A", "0", "0"}), entry({"B", "-1440", "2147483647"})}));
    EXPECT_EQ(rig.defaults->arrayForKey("app.ferrovel.displayArrangement.B"),
              texts({entry({"B", "4294967295", "-1920", "0"}), entry({"A", "1", "0", "0"})}));
    EXPECT_TRUE(rig.defaults->dataForKey("app.ferrovel.arrangement.v2.B.t1"));

    // Storing an empty list writes an empty array and does not remove the key, which keeps "known
    // to be empty" apart from "never stored".
    rig.store.storeOffsets({}, "B");
    rig.queues.runUntilIdle();
    EXPECT_EQ(rig.defaults->arrayForKey("app.ferrovel.arrangement.B"), DefaultsValue::Array{});

    // A profile that cannot be encoded writes nothing; one that does not decode loads as absent.
    rig.store.storeProfile(profile(std::numeric_limits<double>::infinity()), {"B", "t1"});
    // Nothing is pending, so the failure is found before a write is posted and the profile stored
    // earlier stays. nlohmann dumps a non-finite number as null without an error, so a successful
    // dump alone would not reveal it.
    EXPECT_EQ(rig.queues.pendingTaskCount(), 0u);
    // Valid JSON with a number where the topology text belongs, so parsing succeeds and the
    // conversion to a profile has to fail.
    rig.defaults->set("app.ferrovel.arrangement.v2.B.t1", DefaultsValue(dataOf("{\"topologyID\": 1}")));
    EXPECT_EQ(rig.store.loadProfile({"B", "t1"}), std::nullopt);
    // Here the stored value has the wrong kind: a string under a key that should hold data.
    rig.defaults->set("app.ferrovel.arrangement.v2.B.t1", DefaultsValue(std::string("not data")));
    EXPECT_EQ(rig.store.loadProfile({"B", "t1"}), std::nullopt);
}

TEST(UserDefaultsArrangementStore, TheMeshDocumentIsSeenAtOnceByItsStoreAndLaterByOthers) {
    Rig rig;
    EXPECT_EQ(rig.store.load(), std::nullopt);
    // These bytes parse as JSON but are no document. The failed load leaves nothing behind, since
    // the next load finds the document planted after it.
    rig.defaults->set(Store::meshDocumentKey, DefaultsValue(dataOf("{\"seats\": 3}")));
    EXPECT_EQ(rig.store.load(), std::nullopt);
    rig.defaults->set(Store::meshDocumentKey, documentData(documentAt(100)));
    EXPECT_EQ(rig.store.load(), documentAt(100));

    // A second store over the same database and queue factory, with a cache of its own that starts
    // empty.
    Store other(rig.defaults, rig.queues);
    rig.store.store(documentAt(200, 2));
    EXPECT_EQ(rig.store.load(), documentAt(200, 2));
    // Still the document at 100, because the write of the one at 200 waits on the queue and the
    // other store can look only at the database.
    EXPECT_EQ(other.load(), documentAt(100));
    rig.queues.runUntilIdle();
    EXPECT_EQ(other.load(), documentAt(200, 2));

    // The cache wins over the database from now on; what `other` read was never cached.
    rig.defaults->set(Store::meshDocumentKey, documentData(documentAt(300, 3)));
    EXPECT_EQ(rig.store.load(), documentAt(200, 2));
    EXPECT_EQ(other.load(), documentAt(300, 3));

    // A document JSON cannot carry changes nothing.
    rig.store.store(documentAt(std::numeric_limits<double>::quiet_NaN(), 4));
    // A refused document must neither be posted nor replace the cached one; doing just one of the
    // two would make the cache and the database disagree.
    EXPECT_EQ(rig.queues.pendingTaskCount(), 0u);
    EXPECT_EQ(rig.store.load(), documentAt(200, 2));
}

// Legacy documents are found by key prefix. Reading skips the values that do not decode, but
// clearing removes them along with the good ones.
TEST(UserDefaultsArrangementStore, LegacyDocumentsComeInKeyOrderAndAreClearedAlone) {
    Rig rig;
    // With no legacy key present, clearing posts no task at all.
    rig.store.clearLegacyDocuments();
    EXPECT_EQ(rig.queues.pendingTaskCount(), 0u);

    rig.defaults->set(Store::meshDocumentKey, documentData(documentAt(1)));
    // Key b is planted before key a, so the expected order, 20 and then 30, comes from the keys
    // and not from the order of planting.
    rig.defaults->set("ferrovel.mesh.arrangement.b", documentData(documentAt(30)));
    rig.defaults->set("ferrovel.mesh.arrangement.a", documentData(documentAt(20)));
    rig.defaults->set("ferrovel.mesh.arrangement.c", DefaultsValue(std::string("a string")));
    rig.defaults->set("ferrovel.mesh.arrangement.d", DefaultsValue(dataOf("not json")));
    // Close to the legacy prefix but without the dot after "arrangement", so it must be neither
    // read nor cleared.
    rig.defaults->set("ferrovel.mesh.arrangementX", documentData(documentAt(40)));
    EXPECT_EQ(rig.store.legacyDocuments(), (std::vector<MeshArrangement>{documentAt(20), documentAt(30)}));

    rig.store.clearLegacyDocuments();
    // One task covers all four keys, and until it runs they are still in the database.
    EXPECT_EQ(rig.queues.pendingTaskCount(), 1u);
    EXPECT_TRUE(rig.defaults->hasObject("ferrovel.mesh.arrangement.a"));
    rig.queues.runUntilIdle();
    for (const char* key : {"ferrovel.mesh.arrangement.a", "ferrovel.mesh.arrangement.b",
                            "ferrovel.mesh.arrangement.c", "ferrovel.mesh.arrangement.d"})
        EXPECT_FALSE(rig.defaults->hasObject(key)) << key;
    EXPECT_TRUE(rig.defaults->hasObject(Store::meshDocumentKey));
    EXPECT_TRUE(rig.defaults->hasObject("ferrovel.mesh.arrangementX"));
    EXPECT_TRUE(rig.store.legacyDocuments().empty());
}

// Guards the order of caching and posting. If a store could cache its document and then be
// overtaken before posting, the cache would hold the later document while the database ended with
// the earlier one. The yielding queue makes that overtaking likely.
TEST(UserDefaultsArrangementStoreThreads, RacingStoresLeaveTheDatabaseWithTheCachedDocument) {
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    {
        // Lives in an inner scope together with the stores, so they are gone before the live
        // queues it refers to are shut down.
        YieldingQueueFactory yielding(*queues);
        Store store(defaults, yielding);
        Store reader(defaults, *queues);  // stores nothing, so it reads what the database holds
        constexpr int rounds = 1000;
        // Each round both writers store at once; then the database must hold what the cache holds.
        std::barrier turn(3);
        std::vector<std::thread> writers;
        for (int t = 0; t < 2; ++t) {
            writers.emplace_back([&, t] {
                for (int round = 0; round < rounds; ++round) {
                    // The barrier has three parties, both writers and the main thread. The first
                    // arrival starts the round for all of them; the second tells the main thread
                    // that both store calls have returned.
                    turn.arrive_and_wait();
                    // No two documents are alike: writer 0 uses x from 100 to 1099 and writer 1
                    // from 10100 to 11099. A database holding the wrong one therefore shows as a
                    // mismatch.
                    store.store(documentAt(100 + t * 10000 + round, 1));
                    turn.arrive_and_wait();
                }
            });
        }
        int mismatches = 0;
        for (int round = 0; round < rounds; ++round) {
            turn.arrive_and_wait();
            turn.arrive_and_wait();
            // The queue is serial: once this write lands, both documents stored before it have too.
            const std::vector<WireArrangementOffset> marker{{"round", round, 0}};
            store.storeOffsets(marker, "drained");
            if (!testsupport::waitFor([&] { return reader.loadOffsets("drained") == marker; })) {
                ADD_FAILURE() << "the write queue did not drain in round " << round;
                // Dropping out counts as an arrival now and lowers the number the barrier waits
                // for from three to two. Without it the writers would block in the next phase and
                // the joins below would hang.
                turn.arrive_and_drop();  // the writers finish their rounds without this thread
                break;
            }
            if (reader.load() != store.load())
                ++mismatches;
        }
        // The writers use the store and the barrier by reference, so they must have ended before
        // this scope closes.
        for (std::thread& writer : writers)
            writer.join();
        EXPECT_EQ(mismatches, 0);
    }
    queues->shutDown();
}

TEST(UserDefaultsArrangementStore, RecordsSurviveAReopenedDatabaseAndServeTheCoordinator) {
    testsupport::TemporaryFolder folder;
    platform::ManualDispatchQueueFactory queues;
    // Each call builds a new database object over the same folder, so what the second one finds
    // has come through the files.
    const auto open = [&] {
        return std::make_shared<platform::FileDefaultsStore>(folder.path(), "app.ferrovel",
                                                             platform::DefaultsIssueHandler{},
                                                             std::make_shared<platform::SystemClock>());
    };
    const std::vector<WireArrangementOffset> offsets{{"A", 0, 0}, {"B", 1440, -20}};
    const std::vector<WireDisplayVirtualOrigin> origins{{"B", 7, -1920, 0}};
    const ScreenSizeMap sizes{{mesh_test::builtin("A"), {100, 100}}, {mesh_test::builtin("B"), {100, 100}}};
    // A's screen is 100 wide, so B at x = 100 touches its right edge without overlapping.
    const std::vector<MeshSeat> seats{mesh_test::seatAt(mesh_test::builtin("A"), 0, 0),
                                      mesh_test::seatAt(mesh_test::builtin("B"), 100, 0)};
    // Declared outside the scope so the committed document can be compared after the first store
    // and coordinator are gone.
    std::optional<MeshArrangement> committed;
    {
        // Held through the pair-record interface, so the cast below shows that the same object
        // also serves as the mesh store.
        std::shared_ptr<ArrangementStore> store = std::make_shared<Store>(open(), queues);
        store->storeOffsets(offsets, "B");
        store->storeVirtualOrigins(origins, "B");
        store->storeProfile(profile(12.5), {"B", "t1"});
        const std::shared_ptr<MeshArrangementStore> mesh =
            std::dynamic_pointer_cast<MeshArrangementStore>(store);
        ASSERT_TRUE(mesh);
        const auto coordinator = MeshArrangementCoordinator::make(mesh, "A");
        coordinator->updateConfiguration(sizes);
        const auto outcome = coordinator->commitLocal(seats);
        ASSERT_TRUE(outcome.isCommitted());
        committed = *outcome.effect().document();
        // Up to here the writes exist only as queued tasks. They have to run before the folder is
        // opened again.
        queues.runUntilIdle();
    }
    auto reopened = std::make_shared<Store>(open(), queues);
    EXPECT_EQ(reopened->loadOffsets("B"), offsets);
    EXPECT_EQ(reopened->loadVirtualOrigins("B"), origins);
    EXPECT_EQ(reopened->loadProfile({"B", "t1"}), profile(12.5));
    // Nothing has been committed through this second coordinator, so the arrangement it reports
    // must come from the reopened store.
    const auto coordinator = MeshArrangementCoordinator::make(reopened, "A");
    coordinator->updateConfiguration(sizes);
    EXPECT_EQ(coordinator->current(), committed);
}
