#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragStagedFileStore.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;

// Deliveries, releases and the retirement of one session race from four threads. Whatever the order,
// the session folder ends either gone or holding the marker beside delivered folders and nothing else:
// never a marker without a delivered folder, and never a delivered folder without its marker.
TEST(DragStagedFileStoreConcurrency, TheMarkerAlwaysMatchesTheDeliveries) {
    testsupport::TemporaryFolder temporary{"ferrovel-staging-race"};
    const fs::path home = temporary.path() / "CrossedDrops";
    auto files = std::make_shared<platform::PosixFileCalls>();
    auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    constexpr int rounds = 60;
    constexpr uint32_t items = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const DragSessionID session{7, static_cast<uint64_t>(round)};
        DragStagedFileStore store(session, probe, temporary.path(), home, files);
        std::vector<DragRepresentationKey> keys;
        std::vector<fs::path> staged;
        for (uint32_t item = 1; item <= items; ++item) {
            const DragRepresentationKey at{session, item, DragRepresentationID{1}};
            const auto url = store.stagedFileURL(at, "f" + std::to_string(item));
            ASSERT_TRUE(url);
            std::ofstream(*url) << "x";
            store.withLock([&](DragStagedFileStore::Locked& locked) { locked.recordStagedFile(*url, at); });
            keys.push_back(at);
            staged.push_back(*url);
        }

        std::latch start(items + 1);
        std::vector<std::thread> threads;
        for (uint32_t i = 0; i < items; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                store.markDelivered(keys[i]);
                // Every other item is then moved out by its destination and released.
                if (i % 2 == 0) {
                    std::error_code ignored;
                    fs::remove(staged[i], ignored);
                    store.releaseStagedFile(keys[i]);
                }
            });
        }
        threads.emplace_back([&] {
            start.arrive_and_wait();
            store.retire();
        });
        for (auto& thread : threads)
            thread.join();

        const fs::path root = home / dragSessionHex(session);
        std::error_code error;
        if (!fs::exists(fs::symlink_status(root, error)))
            continue;
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root))
            names.insert(entry.path().filename().string());
        const bool marked = names.erase(DragStagedFileStore::deliveredMarkerName) == 1;
        for (const auto& name : names)
            EXPECT_TRUE(name == "1-1" || name == "2-1" || name == "3-1") << name;
        EXPECT_EQ(marked, !names.empty()) << "marker " << marked << " beside " << names.size() << " folders";
    }
}
