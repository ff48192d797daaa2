// The volume's composite store served by the real loopback NFS server and read through libnfs: the
// coordinated tree of two session managers on loopback (Mac A shares a folder, Mac B serves the
// volume) beside an incoming store with a drop whose bytes arrive while it is listed.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "FerrovelDrive/Volume/CompositeDriveStore.h"
#include "FerrovelDrive/Volume/DriveMountBridge.h"
#include "FerrovelDrive/tests/CoordinatedMac.h"
#include "FerrovelDrive/tests/LocalFolderDriveStoreTestSupport.h"
#include "FerrovelDriveLegacySpike/tests/LoopbackNFSServerTestSupport.h"
#include "platform/Foundation/Process.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace compositedrivestorenfstest {

using testing::NFSClient;

const UUID nfsAlphaID = *UUID::parse("A1A1A1A1-1111-4222-8333-444455556666");

std::string randomContent(size_t size, unsigned seed) {
    std::string content(size, '\0');
    std::mt19937 random(seed);
    for (auto& c : content)
        c = static_cast<char>(random());
    return content;
}

// A server of one store on live queues, and URLs of its export.
struct Served {
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::shared_ptr<platform::LiveDispatchSourceFactory> sources =
        std::make_shared<platform::LiveDispatchSourceFactory>();
    std::unique_ptr<LoopbackNFSServer> server;
    uint16_t port = 0;

    explicit Served(std::shared_ptr<DriveStore> store) {
        server = std::make_unique<LoopbackNFSServer>(
            std::move(store), LoopbackNFSServer::makeMountSecret(), "Ferrovel Drive", false,
            120'000'000'000ull, LoopbackNFSServer::Environment{queues, sources, testing::wallClockMs});
        port = server->start(std::nullopt).nfs;
    }
    ~Served() { server->stop(); }
    std::string url(const std::string& path = "") const {
        return "nfs://127.0.0.1" + server->exportPath() + path + "?version=4&nfsport=" + std::to_string(port);
    }
};

std::vector<std::string> lsNames(const std::string& output) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        // "<mode> <links> <uid> <gid> <size> <name>": the name is what follows the fifth field.
        size_t at = 0;
        for (int field = 0; field < 5 && at != std::string::npos; ++field) {
            at = line.find_first_not_of(' ', at);
            at = at == std::string::npos ? at : line.find(' ', at);
        }
        if (at != std::string::npos)
            names.push_back(line.substr(at + 1));
        start = end + 1;
    }
    return names;
}

TEST(CompositeDriveStoreNFS, ServesAnotherMacsShareAndAnArrivingDropThroughTheLoopbackServer) {
    managertest::ManagerHarness h(true);
    testing::ServedFolder alphaFolder;
    const std::string notes = randomContent(300'000, 222);
    std::ofstream(alphaFolder.share / "notes.bin", std::ios::binary) << notes;
    testing::CoordinatedMac macA(h.a(), h.queues);
    testing::CoordinatedMac macB(h.b(), h.queues);
    macA.coordinator->configureServing({{nfsAlphaID, "Alpha", false, alphaFolder.makeStore()}});
    h.b().manager->connect(h.a().machineID, h.a().endpoint(), std::nullopt);
    ASSERT_TRUE(
        h.pumpUntil([&] { return macB.sharesOf("Mac machine-a") == std::vector<std::string>{"Alpha"}; },
                    std::chrono::milliseconds(20'000)));

    testsupport::TemporaryFolder staging{"ferrovel-composite-drop"};
    const auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(1);
    const auto incoming = IncomingDropDriveStore::make(5'000'000, std::make_shared<platform::SystemClock>());
    const std::string dropContent = randomContent(70'000, 7);
    const std::string dropPath = (staging.path() / "drop.bin").string();
    std::ofstream(dropPath, std::ios::binary) << dropContent;
    const auto mark =
        DropWatermark::make(dropContent.size(), queues->makeQueue("app.ferrovel.drop-watermark"));
    incoming->publish("session", "arriving.bin", dropPath, mark);

    Served served(
        DriveMountBridge::composedStore(macB.coordinator->store(), IncomingDropMount::make(incoming)));
    const auto listing = platform::runProcess({"nfs-ls", served.url()});
    ASSERT_TRUE(listing.succeeded()) << listing.standardError;
    // libnfs hands a listing's entries over in reverse; the set is what the volume shows.
    auto names = lsNames(listing.standardOutput);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Incoming", "Mac machine-a"})) << listing.standardOutput;

    const auto cat = platform::runProcess({"nfs-cat", served.url("/Mac machine-a/Alpha/notes.bin")});
    ASSERT_TRUE(cat.succeeded()) << cat.standardError;
    EXPECT_TRUE(cat.standardOutput == notes) << "byte for byte (" << cat.standardOutput.size() << " bytes)";

    // The drop, once fed, reads whole.
    NFSClient client(served.url());
    ASSERT_TRUE(client.mounted()) << client.error();
    EXPECT_EQ(client.list("/Incoming"), std::vector<std::string>{"arriving.bin"});
    mark->recordAccepted(static_cast<int64_t>(dropContent.size()));
    mark->markComplete();
    const auto drop = platform::runProcess({"nfs-cat", served.url("/Incoming/arriving.bin")});
    ASSERT_TRUE(drop.succeeded()) << drop.standardError;
    EXPECT_TRUE(drop.standardOutput == dropContent) << drop.standardOutput.size() << " bytes";

    // A file written into A's share lands there byte for byte. Debian's libnfs cannot encode a
    // WRITE of more than 3,072 bytes, so it goes in pieces.
    const std::string written = randomContent(50'000, 9);
    struct nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_create(client.context(), "/Mac machine-a/Alpha/written.bin", O_WRONLY, 0644, &fh), 0)
        << nfs_get_error(client.context());
    for (size_t offset = 0; offset < written.size();) {
        const size_t piece = std::min<size_t>(3'072, written.size() - offset);
        const int n = nfs_pwrite(client.context(), fh, offset, piece, written.data() + offset);
        ASSERT_GT(n, 0) << nfs_get_error(client.context());
        offset += static_cast<size_t>(n);
    }
    ASSERT_EQ(nfs_close(client.context(), fh), 0) << nfs_get_error(client.context());
    std::ifstream landed(alphaFolder.share / "written.bin", std::ios::binary);
    const std::string onDisk((std::istreambuf_iterator<char>(landed)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(onDisk == written) << onDisk.size() << " bytes on A's disk";
}

// The server reads one entry ahead and resumes from a cookie it already used: a root of more devices
// than one reply holds (forty of these fit in one) must still list each of them once.
TEST(CompositeDriveStoreNFS, ARootOfManyDevicesListsEachOnce) {
    const auto tree = std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::empty);
    std::vector<std::string> expected{"Incoming"};
    for (int i = 0; i < 400; ++i) {
        const std::string name = "Mac with a rather long device name " + std::to_string(100 + i);
        tree->createDirectory(name, tree->root());
        expected.push_back(name);
    }
    const auto incoming = IncomingDropDriveStore::make(5'000'000, std::make_shared<platform::SystemClock>());
    Served served(CompositeDriveStore::make(tree, incoming));
    NFSClient client(served.url());
    ASSERT_TRUE(client.mounted()) << client.error();
    auto listed = client.list("/");
    ASSERT_TRUE(listed) << nfs_get_error(client.context());
    std::sort(listed->begin(), listed->end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*listed, expected);
    const auto ls = platform::runProcess({"nfs-ls", served.url()});
    ASSERT_TRUE(ls.succeeded()) << ls.standardError;
    auto names = lsNames(ls.standardOutput);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
}

}  // namespace compositedrivestorenfstest
}  // namespace ferrovel
