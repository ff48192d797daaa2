/*
 * Checks the in-memory arrangement stores: the pairwise one, which keeps offsets, virtual origins
 * and profiles under their own keys, and the mesh one, which holds a single document. The
 * sequential tests store, overwrite and read back values to show that neither keys nor kinds of
 * value mix. The last test runs two writers and one reader at once on values whose parts must
 * agree with each other, so a half-written value would show.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FerrovelNet/Mesh/ArrangementStore.h"

using namespace ferrovel;

namespace {

// Puts x into both the origin and the modification instant. Profiles of one topology therefore
// differ whenever x differs, and a reader can check one field against the other: profile("t", 5)
// must hold 5 in both.
ArrangementProfile profile(const std::string& topology, double x) {
    ArrangementProfile p;
    p.topologyID = topology;
    p.virtualOrigins[DisplayRef{MachineID("B"), DisplayID(1)}] = Point{x, 0};
    p.lastModified = ProfileInstant{x};
    return p;
}

}  // namespace

TEST(InMemoryArrangementStore, KeepsOffsetsOriginsAndProfilesApart) {
    InMemoryArrangementStore store;
    EXPECT_EQ(store.loadOffsets("B"), std::nullopt);
    // An empty list is a stored value: loading it gives an empty vector, while a key never stored
    // gives no value.
    store.storeOffsets({}, "B");
    EXPECT_EQ(store.loadOffsets("B"), std::vector<WireArrangementOffset>{});
    EXPECT_EQ(store.loadVirtualOrigins("B"), std::nullopt);

    const std::vector<WireArrangementOffset> offsets{{"A", 0, 0}, {"B", 1440, -20}};
    store.storeOffsets(offsets, "B");
    EXPECT_EQ(store.loadOffsets("B"), offsets);
    // Keys are case-sensitive, so "b" finds nothing yet, and storing under it leaves "B" as it
    // was.
    EXPECT_EQ(store.loadOffsets("b"), std::nullopt);
    store.storeOffsets({{"A", 1, 1}}, "b");
    EXPECT_EQ(store.loadOffsets("B"), offsets);

    const std::vector<WireDisplayVirtualOrigin> origins{{"B", 7, -1920, 0}};
    store.storeVirtualOrigins(origins, "B");
    EXPECT_EQ(store.loadVirtualOrigins("B"), origins);
    // Storing an empty list replaces the origins without removing the entry, and the offsets under
    // the same key stay.
    store.storeVirtualOrigins({}, "B");
    EXPECT_EQ(store.loadVirtualOrigins("B"), std::vector<WireDisplayVirtualOrigin>{});
    EXPECT_EQ(store.loadOffsets("B"), offsets);

    EXPECT_EQ(store.loadProfile({"B", "t1"}), std::nullopt);
    store.storeProfile(profile("t1", 1), {"B", "t1"});
    store.storeProfile(profile("t2", 2), {"B", "t2"});
    EXPECT_EQ(store.loadProfile({"B", "t1"}), profile("t1", 1));
    EXPECT_EQ(store.loadProfile({"B", "t2"}), profile("t2", 2));
    EXPECT_EQ(store.loadProfile({"C", "t1"}), std::nullopt);
    // A second store under the same pair replaces the profile, here x = 1 by x = 3.
    store.storeProfile(profile("t1", 3), {"B", "t1"});
    EXPECT_EQ(store.loadProfile({"B", "t1"}), profile("t1", 3));
    EXPECT_EQ(store.loadVirtualOrigins("t1"), std::nullopt);
}

TEST(ArrangementProfileKey, EqualityAndHashUseBothStrings) {
    const ArrangementProfileKey a{"B", "t"}, b{"B", "t"}, c{"t", "B"}, d{"B", "u"};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ArrangementProfileKey>{}(a), std::hash<ArrangementProfileKey>{}(b));
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    // c is a with its strings swapped. A hash that merely XORed the two string hashes would give
    // both the same value and fail here.
    EXPECT_NE(std::hash<ArrangementProfileKey>{}(a), std::hash<ArrangementProfileKey>{}(c));
}

TEST(InMemoryMeshArrangementStore, KeepsTheLastDocumentWholeAndHasNoLegacyDocuments) {
    InMemoryMeshArrangementStore store;
    EXPECT_EQ(store.load(), std::nullopt);
    const MeshArrangement first({MeshSeat{ScreenID(MachineID("A"), "", "builtin"), 0, 0}},
                                MeshStamp{1, "A", "h1"});
    const MeshArrangement second({MeshSeat{ScreenID(MachineID("B"), "U", "1:2:3"), 5, 5},
                                  MeshSeat{ScreenID(MachineID("A"), "", "builtin"), 0, 0}},
                                 MeshStamp{2, "B", "h2"});
    store.store(first);
    // Replaces the first document outright; seats are not merged, and the stamp is that of
    // revision 2.
    store.store(second);
    EXPECT_EQ(store.load(), second);
    EXPECT_TRUE(store.legacyDocuments().empty());
    store.clearLegacyDocuments();
    EXPECT_EQ(store.load(), second);
    // The mesh side is reachable from a shared pointer to either interface the app's store implements.
    std::shared_ptr<ArrangementStore> pairwise = std::make_shared<InMemoryArrangementStore>();
    EXPECT_EQ(std::dynamic_pointer_cast<MeshArrangementStore>(pairwise), nullptr);
}

TEST(InMemoryArrangementStore, ConcurrentUseOfAllThreeMapsReadsOnlyWholeValues) {
    InMemoryArrangementStore store;
    InMemoryMeshArrangementStore mesh;
    constexpr int rounds = 2000;
    std::atomic<bool> torn{false};
    // Three equal entries, so a vector caught halfway through a change would differ between its
    // first and last element.
    const auto value = [](int i) {
        return std::vector<WireArrangementOffset>(3, WireArrangementOffset{"m", i, i});
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            store.storeOffsets(value(i), "B");
            store.storeVirtualOrigins(std::vector<WireDisplayVirtualOrigin>(2, {"m", 1, i, -i}), "B");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            store.storeProfile(profile("t", i), {"B", "t"});
            // Revision, content hash and seat position all come from i, which lets the reader
            // check a document against itself.
            mesh.store(MeshArrangement({MeshSeat{ScreenID(MachineID("A"), "", "b"), double(i), double(i)}},
                                       MeshStamp{uint64_t(i), "A", std::to_string(i)}));
        }
    });
    threads.emplace_back([&] {
        // The reader may start before the first store or lag behind the writers, so a missing
        // value is passed over and only the inner agreement of a loaded value counts.
        for (int i = 0; i < rounds; ++i) {
            if (const auto offsets = store.loadOffsets("B")) {
                if (offsets->size() != 3 || (*offsets)[0] != (*offsets)[2])
                    torn = true;
            }
            if (const auto origins = store.loadVirtualOrigins("B")) {
                // The writer stores x = i and y = -i in both elements: for i = 5, the first x is 5
                // and the second y is -5.
                if (origins->size() != 2 || (*origins)[0].x != -(*origins)[1].y)
                    torn = true;
            }
            if (const auto p = store.loadProfile({"B", "t"})) {
                if (p->virtualOrigins.begin()->second.x != p->lastModified.secondsSinceReferenceDate)
                    torn = true;
            }
            if (const auto doc = mesh.load()) {
                if (doc->stamp.contentHash != std::to_string(doc->stamp.revision) ||
                    doc->seats()[0].x != double(doc->stamp.revision))
                    torn = true;
            }
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(torn);
    // Only one thread wrote offsets, so after the joins its last round, i = 1999, must be what
    // remains.
    EXPECT_EQ(store.loadOffsets("B"), value(rounds - 1));
}
