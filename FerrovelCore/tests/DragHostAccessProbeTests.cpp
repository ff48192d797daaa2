/*
 * Checks a probe that is asked before host access and keeps a bounded journal of the boundaries
 * requested. authorize() records the call in both modes and, in deny mode, throws as well;
 * entries() then gives the journal, oldest first. The tests pin the limit of 256 entries, the
 * order, the exact names and use from several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FerrovelCore/Drag/DragHostAccessProbe.h"

using namespace ferrovel;

namespace {
using Probe = DragHostAccessProbe;
using HostBoundary = Probe::Boundary;
// The order matters: the journal test picks entries by index from these 13.
const HostBoundary kAll[] = {
    HostBoundary::pasteboard,   HostBoundary::appKitUI,    HostBoundary::input,
    HostBoundary::cursor,       HostBoundary::network,     HostBoundary::filesystem,
    HostBoundary::keychain,     HostBoundary::preferences, HostBoundary::notifications,
    HostBoundary::powerSession, HostBoundary::clock,       HostBoundary::entropy,
    HostBoundary::subprocess};
}  // namespace

TEST(DragHostAccessProbe, JournalKeepsTheNewest256InCallOrder) {
    auto probe = Probe::make(Probe::Mode::allowAndRecord);
    std::vector<HostBoundary> calls;
    for (int i = 0; i < 300; ++i) {
        // 7 and 13 share no factor, so 13 calls in a row visit each boundary once, out of list
        // order.
        const HostBoundary b = kAll[(i * 7) % 13];
        calls.push_back(b);
        EXPECT_NO_THROW(probe->authorize(b));
    }
    // Of 300 calls the first 44 must have been dropped, so the journal starts with call 44: 44 * 7
    // % 13 = 9, powerSession.
    const std::vector<HostBoundary> expected(calls.end() - 256, calls.end());
    EXPECT_EQ(probe->entries(), expected);
}

TEST(DragHostAccessProbe, DenyModeRefusesAndStillRecords) {
    auto probe = Probe::make(Probe::Mode::denyAndRecord);
    for (HostBoundary b : kAll) {
        try {
            probe->authorize(b);
            ADD_FAILURE() << "allowed " << Probe::rawValue(b);
        } catch (const Probe::Denied& denied) {
            EXPECT_EQ(denied.boundary(), b);
        }
    }
    // Each refused call is still in the journal, in call order.
    EXPECT_EQ(probe->entries(), std::vector<HostBoundary>(std::begin(kAll), std::end(kAll)));
}

TEST(DragHostAccessProbe, EntriesIsASnapshot) {
    auto probe = Probe::make(Probe::Mode::allowAndRecord);
    probe->authorize(HostBoundary::network);
    const auto before = probe->entries();
    probe->authorize(HostBoundary::clock);
    // The list taken earlier must not grow with later calls.
    EXPECT_EQ(before, std::vector<HostBoundary>{HostBoundary::network});
    EXPECT_EQ(probe->entries(), (std::vector<HostBoundary>{HostBoundary::network, HostBoundary::clock}));
}

TEST(DragHostAccessProbe, BoundaryNamesMatchExactly) {
    for (HostBoundary b : kAll)
        EXPECT_EQ(Probe::boundaryFromRaw(Probe::rawValue(b)), b);
    EXPECT_EQ(Probe::boundaryFromRaw("appKitUI"), HostBoundary::appKitUI);
    EXPECT_EQ(Probe::rawValue(HostBoundary::powerSession), "powerSession");
    // Lookup is case-sensitive, and unknown or empty names give no value instead of a default.
    EXPECT_FALSE(Probe::boundaryFromRaw("AppKitUI"));
    EXPECT_FALSE(Probe::boundaryFromRaw("fileSystem"));
    EXPECT_FALSE(Probe::boundaryFromRaw(""));
}

TEST(DragHostAccessProbe, ConcurrentCallersNeverExceedTheBound) {
    auto probe = Probe::make(Probe::Mode::allowAndRecord);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                probe->authorize(kAll[t]);
                EXPECT_LE(probe->entries().size(), Probe::maximumEntries);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 2000 calls far exceed the bound, so the journal must end up exactly full. The order between
    // threads is left open.
    EXPECT_EQ(probe->entries().size(), Probe::maximumEntries);
}
