// Drive traffic through the manager: the per-peer door to each session's drive channel, and the IDs
// the two Macs of a pair mint.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/ManagerHarness.h"

namespace ferrovel {
namespace {

using managertest::ManagerHarness;

constexpr uint64_t topBit = 1ull << 63;

DriveMessage driveRecord(uint64_t n) {
    return DriveMessage(DriveCloseResult{DriveOperationID{n}});
}
uint64_t recordNumber(const DriveMessage& m) {
    return std::get<DriveCloseResult>(m.payload).operationID.rawValue;
}

TEST(ManagerDriveIDs, DirectionBitsAndMintedIDs) {
    struct Bits {
        const char* self;
        const char* peer;
        uint64_t bit;
    };
    const Bits bits[] = {
        {"machine-b", "machine-a", topBit},
        {"machine-a", "machine-b", 0},
        {"machine-a", "machine-a", 0},
        {"Z", "a", 0},  // plain byte order: upper case sorts first
        {"a", "Z", topBit},
    };
    for (const auto& row : bits) {
        SCOPED_TRACE(std::string(row.self) + " to " + row.peer);
        EXPECT_EQ(PeerSessionManager::driveDirectionBit(row.self, row.peer), row.bit);
        if (std::string(row.self) != row.peer) {
            EXPECT_EQ(PeerSessionManager::driveDirectionBit(row.self, row.peer) ^
                          PeerSessionManager::driveDirectionBit(row.peer, row.self),
                      topBit);
        }
    }

    struct Mint {
        uint64_t counter;
        uint64_t bit;
        uint64_t id;
        uint64_t counterAfter;
    };
    const Mint mints[] = {
        {0, 0, 1, 1},
        {0, topBit, topBit + 1, 1},
        {41, topBit, topBit + 42, 42},
        // The counter part never reaches bit 63.
        {topBit - 1, 0, 0, topBit},
        {topBit - 1, topBit, topBit, topBit},
        {topBit, 0, 1, topBit + 1},
        // The counter wraps.
        {~0ull, 0, 0, 0},
        {~0ull, topBit, topBit, 0},
    };
    for (const auto& row : mints) {
        SCOPED_TRACE(row.counter);
        uint64_t counter = row.counter;
        EXPECT_EQ(PeerSessionManager::nextDriveID(counter, row.bit), DriveOperationID{row.id});
        EXPECT_EQ(counter, row.counterAfter);
    }
}

TEST(ManagerDrive, WithoutASessionOrADriveChannelNothingIsSent) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    auto network = std::make_shared<testsupport::FakeNetwork>();
    auto manager = managertest::makeManager("machine-a", queues, network);
    bool called = false;
    manager->setDriveHandler("machine-z", [&](const std::string&, const DriveMessage&) { called = true; });
    EXPECT_FALSE(manager->sendDriveMessage("machine-z", driveRecord(1)));

    auto peer = managertest::ChannelSession::make(manager, "machine-b", CapabilityFlags::drive);
    size_t connections = network->connections.size();
    EXPECT_FALSE(manager->sendDriveMessage("machine-b", driveRecord(1)));
    EXPECT_TRUE(manager->peersWithReadyDriveChannel().empty());
    queues->runUntilIdle();
    EXPECT_EQ(network->connections.size(), connections) << "a send dialed a channel";
    EXPECT_TRUE(peer.takeSent().empty());
    EXPECT_FALSE(called);
    peer.session->stop(false, false);
    queues->runUntilIdle();
}

// Two pinned Macs linked up on manual queues: both hold the drive channel that one of them dialed.
struct LinkedManagers {
    ManagerHarness h;
    explicit LinkedManagers(bool liveQueues) : h(liveQueues) {
        h.a().manager->connect(h.b().machineID, h.b().endpoint(), std::nullopt);
    }
    bool driveChannelsReady() {
        return h.pumpUntil([&] {
            return h.a().manager->peersWithReadyDriveChannel() == std::vector<std::string>{h.b().machineID} &&
                   h.b().manager->peersWithReadyDriveChannel() == std::vector<std::string>{h.a().machineID};
        });
    }
};

TEST(ManagerDriveLoopback, AMessageReachesThePeersHandlerAndWaitingRecordsArriveInOrder) {
    LinkedManagers m(false);
    auto& a = m.h.a();
    auto& b = m.h.b();
    ASSERT_TRUE(m.driveChannelsReady());

    std::vector<std::pair<std::string, uint64_t>> atB;
    b.manager->setDriveHandler(a.machineID, [&](const std::string& peer, const DriveMessage& message) {
        atB.push_back({peer, recordNumber(message)});
    });
    for (uint64_t n : {1, 2, 3})
        ASSERT_TRUE(a.manager->sendDriveMessage(b.machineID, driveRecord(n)));
    ASSERT_TRUE(m.h.pumpUntil([&] { return atB.size() == 3; }));
    const std::string fromA = a.machineID;
    EXPECT_EQ(atB, (std::vector<std::pair<std::string, uint64_t>>{{fromA, 1}, {fromA, 2}, {fromA, 3}}));

    // Records that came while Mac A had no handler wait for the one installed through the manager.
    auto session = a.manager->session(b.machineID);
    for (uint64_t n : {7, 8, 9})
        session->handleDriveRecord(driveRecord(n));
    std::vector<uint64_t> atA;
    a.manager->setDriveHandler(b.machineID, [&](const std::string& peer, const DriveMessage& message) {
        EXPECT_EQ(peer, b.machineID);
        atA.push_back(recordNumber(message));
    });
    EXPECT_EQ(atA, (std::vector<uint64_t>{7, 8, 9}));
    ASSERT_TRUE(b.manager->sendDriveMessage(a.machineID, driveRecord(10)));
    ASSERT_TRUE(m.h.pumpUntil([&] { return atA.size() == 4; }));
    EXPECT_EQ(atA.back(), 10u);
}

// The drive callbacks are read from the manager when the channel comes up or goes, not copied into a
// session when it is made: the shared-folder feature may attach them after sessions already exist.
TEST(ManagerDriveLoopback, ADriveCallbackAttachedAfterTheSessionWasMadeReachesIt) {
    LinkedManagers m(false);
    auto& a = m.h.a();
    auto& b = m.h.b();
    ASSERT_NE(a.manager->session(b.machineID), nullptr);
    std::vector<std::string> ready;
    a.manager->callbacks().onDriveChannelReady.set([&](const std::string& peer) { ready.push_back(peer); });
    ASSERT_TRUE(m.driveChannelsReady());
    EXPECT_EQ(ready, std::vector<std::string>{b.machineID});
}

// Live queues: Mac B installs its handler while Mac A's records stream in; the ones that came first
// wait for the handler and the ones that come during its delivery follow them. The sender keeps at
// most 32 records unanswered, so none meets the full buffer.
TEST(ManagerDriveLive, RecordsArrivingWhileWaitingOnesAreDeliveredKeepTheirOrder) {
    LinkedManagers m(true);
    auto& a = m.h.a();
    auto& b = m.h.b();
    ASSERT_TRUE(m.driveChannelsReady());
    constexpr uint64_t count = 400;
    std::mutex mutex;
    std::vector<uint64_t> delivered;
    auto deliveredCount = [&] {
        std::lock_guard lock(mutex);
        return delivered.size();
    };
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> senderFailed{false};
    std::thread sender([&] {
        for (uint64_t n = 1; n <= count; ++n) {
            if (n > 32 && (n - 1) % 16 == 0 &&
                !testsupport::waitFor([&] { return deliveredCount() + 16 >= n - 1; })) {
                senderFailed = true;
                return;
            }
            if (!a.manager->sendDriveMessage(b.machineID, driveRecord(n))) {
                senderFailed = true;
                return;
            }
            sent = n;
        }
    });
    auto handler = [&](const std::string&, const DriveMessage& message) {
        std::lock_guard lock(mutex);
        delivered.push_back(recordNumber(message));
    };
    EXPECT_TRUE(testsupport::waitFor([&] { return sent.load() >= 32 || senderFailed; }));
    // Installed again and again while records arrive: each install delivers what waited.
    EXPECT_TRUE(testsupport::waitFor([&] {
        b.manager->setDriveHandler(a.machineID, handler);
        return deliveredCount() == count || senderFailed;
    }));
    sender.join();
    EXPECT_FALSE(senderFailed);
    std::lock_guard lock(mutex);
    ASSERT_EQ(delivered.size(), count);
    for (uint64_t n = 1; n <= count; ++n)
        ASSERT_EQ(delivered[n - 1], n);
}

}  // namespace
}  // namespace ferrovel
