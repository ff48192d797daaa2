// Two session managers over pinned TLS 1.3 on loopback, each with its drive coordinator wired to the
// manager's drive channel callbacks: Mac A shares two temporary folders, Mac B reaches them through
// its coordinated store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FerrovelDrive/Client/DriveCoordinator.h"
#include "FerrovelDrive/tests/CoordinatedMac.h"
#include "FerrovelDrive/tests/LocalFolderDriveStoreTestSupport.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "FerrovelNet/tests/ManagerHarness.h"

namespace ferrovel {
namespace drivecoordinatorloopbacktest {

using testing::CoordinatedMac;

const UUID alphaID = *UUID::parse("A1A1A1A1-1111-4222-8333-444455556666");
const UUID betaID = *UUID::parse("B2B2B2B2-1111-4222-8333-444455556666");

TEST(DriveCoordinatorLoopback, ListsReadsAndRenamesAnotherMacsSharesAndDropsOneItStopsSharing) {
    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    testing::ServedFolder alphaFolder, betaFolder;
    std::string content(300'000, '\0');
    // A fixed seed gives the same bytes on every run.
    std::mt19937 random(216);
    for (auto& c : content)
        c = static_cast<char>(random());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a store serves it.
    std::ofstream(alphaFolder.share / "notes.bin", std::ios::binary) << content;
    const auto alpha = alphaFolder.makeStore();
    const auto beta = betaFolder.makeStore();

    // Both coordinators are built before the managers connect, so their callbacks are in place
    // when the drive channel becomes ready. Being declared after the harness, they are also
    // stopped before it goes away.
    CoordinatedMac macA(a, h.queues);
    CoordinatedMac macB(b, h.queues);
    macA.coordinator->configureServing({{alphaID, "Alpha", false, alpha}, {betaID, "Beta", false, beta}});
    b.manager->connect(a.machineID, a.endpoint(), std::nullopt);
    const std::vector<std::string> both{"Alpha", "Beta"};
    // Until the device appears sharesOf gives no value, which compares unequal to the list, so the
    // pump goes on.
    ASSERT_TRUE(h.pumpUntil([&] { return macB.sharesOf("Mac machine-a") == both; },
                            std::chrono::milliseconds(20'000)));

    CoordinatedDriveStore& store = macB.store();
    const DriveNodeID device = store.lookup("Mac machine-a", store.root()).id;
    const DriveNodeID alphaRoot = store.lookup("Alpha", device).id;
    const DriveNodeID betaRoot = store.lookup("Beta", device).id;
    const DriveDirectoryEntry notes = store.lookup("notes.bin", alphaRoot);
    EXPECT_EQ(notes.attributes.size, content.size());
    EXPECT_EQ(store.attributes(alphaRoot).kind, DriveNodeKind::directory);

    const DriveHandleID handle = store.open(notes.id, DriveOpenMode::read());
    std::string read;
    // Each read starts at the number of bytes already received, so short reads are fine, and an
    // empty part marks the end. With full parts the 300,000 bytes take five reads, four of 65,536
    // and one of 37,856, then a sixth that is empty.
    for (;;) {
        const Bytes part = store.read(handle, read.size(), 65'536);
        if (part.empty())
            break;
        read.append(part.begin(), part.end());
    }
    store.close(handle);
    EXPECT_TRUE(read == content) << "byte for byte (" << read.size() << " bytes)";

    store.rename(alphaRoot, "notes.bin", alphaRoot, "renamed.bin");
    EXPECT_TRUE(std::filesystem::exists(alphaFolder.share / "renamed.bin"));
    EXPECT_FALSE(std::filesystem::exists(alphaFolder.share / "notes.bin"));
    EXPECT_EQ(store.lookup("renamed.bin", alphaRoot).attributes.size, content.size());
    // Both folders belong to the same Mac, yet they are separate shares, so the move is refused
    // and the file has to stay where it was.
    EXPECT_DRIVE_ERROR(store.rename(alphaRoot, "renamed.bin", betaRoot, "renamed.bin"), crossDevice);
    EXPECT_TRUE(std::filesystem::exists(alphaFolder.share / "renamed.bin"));

    // A stops sharing Beta: its pushed manifest takes the folder out of B's tree.
    macA.coordinator->configureServing({{alphaID, "Alpha", false, alpha}});
    ASSERT_TRUE(
        h.pumpUntil([&] { return macB.sharesOf("Mac machine-a") == std::vector<std::string>{"Alpha"}; },
                    std::chrono::milliseconds(20'000)));
    // The ID of Beta's root is still known after the share has gone, so the answer is offline, not
    // notFound.
    EXPECT_DRIVE_ERROR(store.enumerate(betaRoot, std::nullopt, 10), offline);
    EXPECT_EQ(store.lookup("Alpha", device).id, alphaRoot);
}

}  // namespace drivecoordinatorloopbacktest
}  // namespace ferrovel
