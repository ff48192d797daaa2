/*
 * Puts one store under concurrent use and checks what callers may rely on. Four readers share a
 * handle while another thread closes it twice, and eight more threads look up the same new name.
 * All of them spin on one flag, so the main thread can create the file first and then release them
 * together. Threads only count mismatches in atomics, and the expectations run after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "FerrovelDrive/tests/LocalFolderDriveStoreTestSupport.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using namespace ferrovel::testing;
using Kind = DriveStoreError::Kind;

// Reads of one handle run on duplicates of its descriptor: a close in their midst ends the handle
// for later calls and disturbs none in progress.
TEST(LocalFolderDriveStoreThreads, ReadsOfOneHandleSurviveItsCloseAndLookupsAgreeOnOneIdentifier) {
    ServedFolder served;
    std::string content;
    for (int i = 0; i < 4096; ++i)
        content += static_cast<char>('a' + i % 26);
    served.writeFile("data", content);
    auto store = served.makeStore();
    const DriveNodeID file = store->lookup("data", store->root()).id;
    const DriveHandleID handle = store->open(file, DriveOpenMode::read());

    std::atomic<int> wrong{0};
    std::atomic<int> readsDone{0};
    std::atomic<int> readersDone{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                // Offsets run from 0 to 799 (t = 3, i = 199), so a 64-byte read ends by 863 and
                // never meets the end of the 4096 bytes.
                const uint64_t offset = static_cast<uint64_t>((t * 200 + i) % 4000);
                try {
                    const Bytes bytes = store->read(handle, offset, 64);
                    if (bytes != bytesOf(content.substr(offset, 64)))
                        ++wrong;
                    ++readsDone;
                } catch (const DriveStoreError& e) {
                    // A read that starts after the close may only fail as stale; another kind
                    // counts as wrong.
                    if (e.kind() != Kind::staleHandle)
                        ++wrong;
                }
            }
            ++readersDone;
        });
    }
    std::atomic<int> closes{0};
    threads.emplace_back([&] {
        while (!go.load())
            std::this_thread::yield();
        // Close once the reads are under way (or over, should they all have failed).
        testsupport::waitFor([&] { return readsDone.load() >= 100 || readersDone.load() == 4; });
        // The second round must find the handle stale, which leaves closes at 1.
        for (int i = 0; i < 2; ++i) {
            try {
                store->close(handle);
                ++closes;
            } catch (const DriveStoreError& e) {
                if (e.kind() != Kind::staleHandle)
                    ++wrong;
            }
        }
    });
    // Eight lookups of one item nobody has looked up yet.
    served.writeFile("fresh", "new");
    // Sized before the threads start, so each writes its own element without a lock or a
    // reallocation.
    std::vector<DriveNodeID> ids(8);
    for (size_t t = 0; t < ids.size(); ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            ids[t] = store->lookup("fresh", store->root()).id;
        });
    go = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(closes.load(), 1);
    // The set collapses equal identifiers, so size 1 means all eight lookups agreed.
    EXPECT_EQ(std::set<DriveNodeID>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(store->lookup("fresh", store->root()).id, ids[0]);
    EXPECT_EQ(served.syncs.load(), 0);
}

}  // namespace
}  // namespace ferrovel
