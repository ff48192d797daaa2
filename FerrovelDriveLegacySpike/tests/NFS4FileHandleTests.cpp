/*
 * Issues file handles from a bounded table and checks which of them resolve again. A handle is 40
 * bytes: an 8-byte generation, then 32 bytes that must match an entry still held. A wrong length
 * is reported as badhandle, while altered, evicted or invalidated handles of the right length are
 * stale. The last test covers the comparison helper and the operations that return, save and
 * restore the current handle.
 */
#include <gtest/gtest.h>

#include <random>

#include "FerrovelDriveLegacySpike/NFS4/NFS4FileHandle.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"

namespace ferrovel {
namespace {

// Turns the absence of an NFS4Error into ok; other exceptions pass through and fail the test.
NFS4Status handleStatusOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const NFS4Error& e) {
        return e.status();
    }
    return NFS4Status::ok;
}

const DriveShareID share3{3};

TEST(NFS4FileHandleTable, IssuesStableHandlesAndResolvesThem) {
    NFS4FileHandleTable table(NFS4Limits::fileHandles);
    const Bytes a = table.handle(7, share3);
    EXPECT_EQ(a.size(), 40u);
    EXPECT_EQ(table.handle(7, share3), a);
    EXPECT_NE(table.handle(7, DriveShareID{4}), a);
    EXPECT_EQ(table.resolve(a), std::make_pair(uint64_t{7}, share3));

    // The table stores only a node number and a share, so each target has to survive the trip
    // through pair and fromPair.
    const auto [rootNode, rootShare] = NFS4Target::pseudoRoot().pair(DriveShareID::exportRoot);
    const auto root = table.resolve(table.handle(rootNode, rootShare));
    EXPECT_EQ(NFS4Target::fromPair(root.first, root.second), NFS4Target::pseudoRoot());
    const auto [sideNode, sideShare] = NFS4Target::appleDouble(DriveNodeID{5}).pair(share3);
    const auto side = table.resolve(table.handle(sideNode, sideShare));
    // A side file uses its base node's number with the top bit set, which keeps it apart from node
    // 5 itself.
    EXPECT_EQ(side.first, (1ull << 63) + 5);
    EXPECT_EQ(NFS4Target::fromPair(side.first, side.second), NFS4Target::appleDouble(DriveNodeID{5}));
    // The share is what marks a pseudo target: node 9 is the pseudo volume here but an ordinary
    // stored node in share 3.
    EXPECT_EQ(NFS4Target::fromPair(2, DriveShareID::pseudoFilesystem), NFS4Target::pseudoVolume());
    EXPECT_EQ(NFS4Target::fromPair(9, DriveShareID::pseudoFilesystem), NFS4Target::pseudoVolume());
    EXPECT_EQ(NFS4Target::fromPair(1, DriveShareID::pseudoFilesystem), NFS4Target::pseudoExport());
    EXPECT_EQ(NFS4Target::fromPair(9, share3), NFS4Target::store(DriveNodeID{9}));
}

TEST(NFS4FileHandleTable, ForgedAlteredEvictedAndEarlierKeyHandlesAreStale) {
    NFS4FileHandleTable table(8);
    const Bytes first = table.handle(1, share3);
    EXPECT_EQ(handleStatusOf([&] { table.resolve(Bytes(39, 0)); }), NFS4Status::badhandle);
    EXPECT_EQ(handleStatusOf([&] { table.resolve(Bytes(41, 0)); }), NFS4Status::badhandle);
    EXPECT_EQ(handleStatusOf([&] { table.resolve(Bytes(40, 0)); }), NFS4Status::stale);
    // Any single bit flipped anywhere.
    for (size_t bit = 0; bit < 40 * 8; ++bit) {
        Bytes altered = first;
        altered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(handleStatusOf([&] { table.resolve(altered); }), NFS4Status::stale) << bit;
    }
    // Eviction: the ninth of eight evicts the least recently used.
    const Bytes second = table.handle(2, share3);
    for (uint64_t n = 3; n <= 8; ++n)
        table.handle(n, share3);
    table.resolve(first);  // node 1 is now recent, so node 2 goes
    table.handle(9, share3);
    EXPECT_EQ(table.entryCount(), 8u);
    EXPECT_EQ(handleStatusOf([&] { table.resolve(second); }), NFS4Status::stale);
    EXPECT_EQ(handleStatusOf([&] { table.resolve(first); }), NFS4Status::ok);

    table.invalidateAll();
    EXPECT_EQ(handleStatusOf([&] { table.resolve(first); }), NFS4Status::stale);
    const Bytes renewed = table.handle(1, share3);
    // The first 8 bytes are the generation. Invalidating raises it by one, so the same node gets a
    // different handle.
    EXPECT_EQ(loadUInt64BE(renewed.data()), loadUInt64BE(first.data()) + 1);

    NFS4FileHandleTable one(0);  // allows one entry
    const Bytes x = one.handle(1, share3);
    one.handle(2, share3);
    EXPECT_EQ(handleStatusOf([&] { one.resolve(x); }), NFS4Status::stale);
}

TEST(NFS4FileHandleTable, EvictsAnEighthWhenFullAndRandomValuesNeverResolve) {
    NFS4FileHandleTable table(64);
    std::vector<Bytes> handles;
    for (uint64_t n = 0; n < 65; ++n)
        handles.push_back(table.handle(n, share3));
    // The 65th entry exceeds the limit of 64, and an eighth of that limit, the 8 oldest, goes at
    // once: 65 - 8 = 57.
    EXPECT_EQ(table.entryCount(), 65u - 8u);
    for (uint64_t n = 0; n < 8; ++n)
        EXPECT_EQ(handleStatusOf([&] { table.resolve(handles[n]); }), NFS4Status::stale);
    EXPECT_EQ(handleStatusOf([&] { table.resolve(handles[8]); }), NFS4Status::ok);

    std::mt19937_64 random(99);
    Bytes value(40);
    for (int i = 0; i < 100'000; ++i) {
        for (auto& b : value)
            b = static_cast<uint8_t>(random());
        // Node 10 outlived the eviction, so its generation is current and only the other 32 bytes
        // can cause the refusal.
        std::memcpy(value.data(), handles[10].data(), 8);  // even with the right generation
        ASSERT_EQ(handleStatusOf([&] { table.resolve(value); }), NFS4Status::stale);
    }
}

TEST(NFS4FileHandleTable, ConstantTimeComparisonsAndHandleResults) {
    EXPECT_TRUE(constantTimeEqualOverLonger(Bytes{1, 2}, Bytes{1, 2}));
    EXPECT_FALSE(constantTimeEqualOverLonger(Bytes{1, 2}, Bytes{1, 2, 0}));  // a length difference alone
    // Filling the shorter value with zeros would make these equal, so the length must count by
    // itself.
    EXPECT_FALSE(constantTimeEqualOverLonger(Bytes{}, Bytes{0}));
    EXPECT_FALSE(constantTimeEqualOverLonger(Bytes{1, 3}, Bytes{1, 2}));
    EXPECT_TRUE(constantTimeEqualOverLonger(Bytes{}, Bytes{}));

    std::optional<NFS4FileHandle> current, saved;
    EXPECT_EQ(handleStatusOf([&] { getFileHandleResult(NFS4Operation::getfh, current); }),
              NFS4Status::nofilehandle);
    EXPECT_EQ(handleStatusOf([&] { saveFileHandleResult(NFS4Operation::savefh, current, saved); }),
              NFS4Status::nofilehandle);
    EXPECT_EQ(handleStatusOf([&] { restoreFileHandleResult(NFS4Operation::restorefh, current, saved); }),
              NFS4Status::restorefh);
    current = NFS4FileHandle{NFS4Target::store(DriveNodeID{4}), share3, Bytes(40, 9)};
    // The reply is the operation number 10, status 0 and the handle's length, followed by its
    // bytes.
    EXPECT_EQ(getFileHandleResult(NFS4Operation::getfh, current),
              testing::concat({testing::words({10, 0, 40}), Bytes(40, 9)}));
    EXPECT_EQ(saveFileHandleResult(NFS4Operation::savefh, current, saved), testing::words({32, 0}));
    // Clearing the current handle shows that restore really copies the saved one, which stays in
    // place for the comparison.
    current.reset();
    EXPECT_EQ(restoreFileHandleResult(NFS4Operation::restorefh, current, saved), testing::words({31, 0}));
    EXPECT_EQ(current, saved);
}

}  // namespace
}  // namespace ferrovel
