// The incoming store served alone by the real loopback NFS server, read through libnfs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "FerrovelDrive/Volume/IncomingDropDriveStore.h"
#include "FerrovelDriveLegacySpike/tests/LoopbackNFSServerTestSupport.h"
#include "platform/Foundation/Process.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::testing;
using namespace std::chrono_literals;

namespace {

// What a reader that retries after NFS4ERR_DELAY, as the kernel's client does, got of a whole file.
struct RetriedRead {
    Bytes bytes;
    int delays = 0;
    std::string error;  // the failure that ended it; empty when it read to the end
};

RetriedRead readRetrying(struct nfs_context* nfs, const std::string& path) {
    RetriedRead out;
    struct nfsfh* fh = nullptr;
    if (nfs_open(nfs, path.c_str(), O_RDONLY, &fh) != 0) {
        out.error = nfs_get_error(nfs);
        return out;
    }
    Bytes piece(1'048'576);
    for (;;) {
        const int n = nfs_pread(nfs, fh, out.bytes.size(), piece.size(), piece.data());
        if (n == -EAGAIN && out.delays < 100'000) {
            ++out.delays;
            continue;
        }
        if (n < 0)
            out.error = nfs_get_error(nfs);
        if (n <= 0)
            break;
        out.bytes.insert(out.bytes.end(), piece.begin(), piece.begin() + n);
    }
    nfs_close(nfs, fh);
    return out;
}

class IncomingDropNFS : public ::testing::Test {
protected:
    IncomingDropNFS() {
        server = std::make_unique<LoopbackNFSServer>(store, LoopbackNFSServer::makeMountSecret(), "Ferrovel Drive",
                                                     false, 120'000'000'000ull,
                                                     LoopbackNFSServer::Environment{queues, sources, wallClockMs});
        port = server->start(std::nullopt).nfs;
    }
    ~IncomingDropNFS() override { server.reset(); }

    std::string url(const std::string& file) const {
        return "nfs://127.0.0.1" + server->exportPath() + "/" + file + "?version=4&nfsport=" + std::to_string(port);
    }
    std::string rootURL() const {
        return "nfs://127.0.0.1" + server->exportPath() + "?version=4&nfsport=" + std::to_string(port);
    }
    // A staged file already holding every byte; its watermark decides what may be read.
    std::shared_ptr<DropWatermark> publish(const std::string& session, const std::string& name,
                                           const std::string& content) {
        const std::string path = (folder.path() / (session + "-" + name)).string();
        std::ofstream(path, std::ios::binary) << content;
        auto mark = DropWatermark::make(content.size(), timers);
        store->publish(session, name, path, mark);
        return mark;
    }

    testsupport::TemporaryFolder folder{"ferrovel-incoming-nfs"};
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::shared_ptr<platform::LiveDispatchSourceFactory> sources =
        std::make_shared<platform::LiveDispatchSourceFactory>();
    std::shared_ptr<platform::DispatchQueue> timers = queues->makeQueue("app.ferrovel.drop-watermark");
    std::shared_ptr<IncomingDropDriveStore> store =
        IncomingDropDriveStore::make(5'000'000, std::make_shared<platform::SystemClock>());
    std::unique_ptr<LoopbackNFSServer> server;
    uint16_t port = 0;
};

}  // namespace

TEST_F(IncomingDropNFS, CatOfAStreamingDropIsWholeAfterDelayReplies) {
    std::string content;
    for (int i = 0; i < 300'000; ++i)
        content += static_cast<char>('a' + (i * 7) % 26);
    auto mark = publish("s", "stream.bin", content);
    std::atomic<int> waits{0};
    mark->setRegistrationHookForTesting([&] { ++waits; });
    NFSClient client(rootURL());
    ASSERT_TRUE(client.mounted()) << client.error();
    auto cat = std::async(std::launch::async, [&] { return readRetrying(client.context(), "/stream.bin"); });
    // Each chunk is accepted only once a read has waited out its grace on the missing bytes, so every
    // chunk costs the client at least one DELAY reply.
    constexpr int64_t chunk = 64 * 1024;
    int delays = 0;
    for (uint64_t durable = 0; durable < content.size();) {
        const int seen = delays;
        if (!testsupport::waitFor([&] { return waits.load() > seen; }, 30s)) {
            const auto early = cat.get();
            FAIL() << "no read waited; the reader stopped with: " << early.error;
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return mark->pendingWaiterCount() == 0; }, 30s));
        delays = waits.load();
        durable = mark->recordAccepted(chunk);
    }
    mark->markComplete();
    const auto result = cat.get();
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.bytes.size(), content.size());
    EXPECT_TRUE(std::string(result.bytes.begin(), result.bytes.end()) == content);
    EXPECT_GE(result.delays, 1);  // a READ may be split in parallel pieces, so not one per chunk
    EXPECT_GE(delays, 5);
    EXPECT_TRUE(store->wasServed("s", "stream.bin"));
}

TEST_F(IncomingDropNFS, FailedDropIsAnIOError) {
    auto mark = publish("s", "broken.bin", "some bytes that never all arrived");
    mark->recordAccepted(4);
    mark->markFailed();
    // Below the durable count too: the transfer failed, so nothing of it is served.
    NFSClient client(rootURL());
    ASSERT_TRUE(client.mounted()) << client.error();
    const auto result = readRetrying(client.context(), "/broken.bin");
    EXPECT_TRUE(result.bytes.empty());
    EXPECT_NE(result.error.find("NFS4ERR_IO"), std::string::npos) << result.error;
    // The command-line client reports the failure too.
    const auto cat = platform::runProcess({"nfs-cat", url("broken.bin")});
    EXPECT_FALSE(cat.succeeded());
    EXPECT_TRUE(cat.standardOutput.empty());
}

TEST_F(IncomingDropNFS, ThreeHundredDropsListEachOnce) {
    std::set<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "drop-" + std::to_string(i) + "-with-a-longer-name-to-fill-replies.txt";
        auto mark = publish("s" + std::to_string(i), name, "x");
        mark->recordAccepted(1);
        mark->markComplete();
        expected.insert(name);
    }
    NFSClient client(rootURL());
    ASSERT_TRUE(client.mounted()) << client.error();
    const auto listed = client.list("/");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 300u);
    EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), expected);
}
