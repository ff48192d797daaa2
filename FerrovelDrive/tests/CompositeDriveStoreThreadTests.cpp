// The composite store called from many threads at once, as the NFS server calls it: root listings in
// small pages, lookups, reads and closes through composite handles, and the root's attributes, while
// the coordinated tree gains devices.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelDrive/Volume/CompositeDriveStore.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {
namespace compositedrivestorethreadtest {

// Three threads list the root, two read files, one watches the root's date and one adds devices.
// They count what goes wrong in `faults`, which is checked once all of them have ended.
TEST(CompositeDriveStoreThreads, ListingsLookupsReadsAndTheRootStampAtOnce) {
    const auto tree = std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::empty);
    constexpr int devices = 24;
    for (int i = 0; i < devices; ++i) {
        const DriveNodeID folder = tree->createDirectory("Mac " + std::to_string(i), tree->root()).id;
        // Each file names its own Mac, so a read through a mixed-up handle gives the wrong text.
        testing::makeFile(*tree, folder, "notes.txt", "notes of Mac " + std::to_string(i));
    }
    const auto store = CompositeDriveStore::make(
        tree, IncomingDropDriveStore::make(1'000'000, std::make_shared<platform::SystemClock>()));

    std::atomic<bool> done{false};
    std::atomic<int> listings{0}, reads{0}, faults{0}, restarts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 150; ++round) {
                std::map<std::string, int> seen;
                std::optional<DriveDirectoryCursor> cursor;
                bool complete = false;
                while (!complete) {
                    try {
                        // With 24 devices and "Incoming", pages of 3 take at least 9 calls, which
                        // gives the other threads room to get in between two pages.
                        const auto page = store->enumerate(store->root(), cursor, 3);
                        for (const auto& entry : page.entries)
                            ++seen[entry.name];
                        cursor = page.nextCursor;
                        complete = !cursor;
                    } catch (const DriveStoreError& error) {
                        // Every page leaves its cursor resumable until 1024 newer ones push it out;
                        // a reader held back that long by the others starts its listing again.
                        faults += error.kind() != DriveStoreError::Kind::staleCursor;
                        ++restarts;
                        // Names seen before the restart would otherwise be counted twice and
                        // reported as faults.
                        seen.clear();
                        cursor.reset();
                    }
                }
                // Only the devices made before the threads started must appear. One added during a
                // listing may be missing, but the count below still forbids listing it twice.
                for (int i = 0; i < devices; ++i)
                    faults += !seen.contains("Mac " + std::to_string(i));
                faults += !seen.contains("Incoming");
                for (const auto& [name, count] : seen)
                    faults += count != 1;
                ++listings;
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                // 7 and 24 share no factor, so each thread visits all 24 devices before repeating
                // one: the first goes 0, 7, 14, 21, 4, and the second is one ahead.
                const std::string name = "Mac " + std::to_string((round * 7 + t) % devices);
                const DriveNodeID folder = store->lookup(name, store->root()).id;
                const DriveNodeID file = store->lookup("notes.txt", folder).id;
                const DriveHandleID handle = store->open(file, DriveOpenMode::read());
                faults += store->read(handle, 0, 100) != testing::bytesOf("notes of " + name);
                store->close(handle);
                ++reads;
            }
        });
    }
    threads.emplace_back([&] {
        double last = 0;
        while (!done) {
            const double stamp = store->attributes(store->root()).modificationDate;
            // The date may stay the same between two reads but must not go back.
            faults += stamp < last;
            last = stamp;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i)
            tree->createDirectory("New Mac " + std::to_string(i), tree->root());
    });
    // Joins the first five threads, the listing and reading ones. The date watcher, second from
    // the end, runs until `done` is set, so joining it here would wait forever; new threads have
    // to go in before the last two.
    for (size_t i = 0; i + 2 < threads.size(); ++i)
        threads[i].join();
    done = true;
    threads[threads.size() - 2].join();
    threads.back().join();
    EXPECT_EQ(faults.load(), 0);
    // 3 threads with 150 rounds each; the reads below are 2 threads with 300 each.
    EXPECT_EQ(listings.load(), 450);
    EXPECT_LT(restarts.load(), 450) << "hardly any listing held its place";
    EXPECT_EQ(reads.load(), 600);
}

}  // namespace compositedrivestorethreadtest
}  // namespace ferrovel
