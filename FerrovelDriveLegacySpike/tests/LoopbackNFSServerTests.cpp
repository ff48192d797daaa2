// The server object on real loopback sockets, driven by an independent client: libnfs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nfsc/libnfs.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "FerrovelDriveLegacySpike/NFS4/NFS4AppleDouble.h"
#include "FerrovelDriveLegacySpike/Server/LoopbackNFSServer.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"
#include "FerrovelDriveLegacySpike/tests/LoopbackNFSServerTestSupport.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

using testing::NFSClient;
using testing::readAll;
using testing::storeBytes;
using testing::wallClockMs;

// This adds nothing to the fixture and serves to give these tests their suite name. Each test gets
// its own in-memory store and an unstarted server, so it must call start() before a client can
// mount.
class LoopbackNFSServerLive : public testing::LoopbackNFSServerFixture {};

TEST_F(LoopbackNFSServerLive, LibnfsMountsTheExportAndReadsItsAttributes) {
    const std::string path = server->exportPath();
    // The export path is "/ferrovel/" (10 characters), 32 digits of secret, a slash and the
    // 14-character drive name, 57 in all. The 10 and 32 are used again below to cut the secret out
    // of the path.
    ASSERT_EQ(path.size(), std::string("/ferrovel/").size() + 32 + 1 + std::string("Ferrovel Drive").size());
    ASSERT_TRUE(path.starts_with("/ferrovel/") && path.ends_with("/Ferrovel Drive"));
    EXPECT_EQ(path.substr(10, 32).find_first_not_of("0123456789abcdef"), std::string::npos);

    const auto ports = server->start(std::nullopt);
    ASSERT_NE(ports.nfs, 0);
    NFSClient client(url(ports.nfs, path));
    ASSERT_TRUE(client.mounted()) << client.error();
    struct nfs_stat_64 st {};
    // The path is relative to the mounted export. The size expected below is that of the seeded
    // text "hello from Ferrovel\n", 20 bytes with its newline.
    ASSERT_EQ(client.stat("Design/hello.txt", st), 0);
    EXPECT_TRUE(S_ISREG(st.nfs_mode));
    EXPECT_EQ(st.nfs_mode & 07777, 0644u);
    EXPECT_EQ(st.nfs_size, 20u);
    EXPECT_EQ(st.nfs_nlink, 1u);
    EXPECT_EQ(st.nfs_uid, getuid());
    ASSERT_EQ(client.stat("Design", st), 0);
    EXPECT_TRUE(S_ISDIR(st.nfs_mode));
    EXPECT_GE(server->activeConnectionCount(), 1);

    // The secret must be named exactly as issued, and only root or this user may call.
    std::string upper = path;
    // Indexes 10 to 41 are the secret. The cast to unsigned char keeps toupper defined for every
    // char value, and the digits 0 to 9 pass through unchanged.
    for (size_t i = 10; i < 42; ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    // A secret that happens to hold no letters has no upper-case form, so the path would still be
    // right and the mount would succeed. The check is skipped then.
    if (upper != path) {
        NFSClient wrong(url(ports.nfs, upper));
        EXPECT_FALSE(wrong.mounted());
    }
    // The capture has to exist before the refused client is built, because the mount and its log
    // line happen inside that constructor.
    platform::LogCapture log;
    // The uid must differ from the one running the test, so 1234 gives way to 4321 when the test
    // itself runs as 1234.
    const uint32_t stranger = getuid() == 1234 ? 4321 : 1234;
    NFSClient refused(url(ports.nfs, path, "&uid=" + std::to_string(stranger)));
    EXPECT_FALSE(refused.mounted());
    EXPECT_TRUE(log.contains("refused COMPOUND: AUTH_SYS uid " + std::to_string(stranger) +
                             " is not this user (" + std::to_string(getuid()) + ")"));
}

TEST_F(LoopbackNFSServerLive, RestartKeepsHandlesAndStartStopAreGuarded) {
    EXPECT_EQ(server->activeConnectionCount(), 0);
    server->stop();  // never started
    server->stop();
    const auto first = server->start(std::nullopt);
    // A start while running throws, and the mount that follows shows that the failed call left the
    // first listener serving on its port.
    EXPECT_THROW(server->start(std::nullopt), LoopbackNFSServer::StartError);
    {
        NFSClient still(url(first.nfs, server->exportPath()));
        EXPECT_TRUE(still.mounted()) << still.error();
    }
    // The reference is held across stop() and the next start(), so this test relies on the server
    // keeping the same service object through a restart.
    auto& service = *server->service();
    // The handle is issued before the stop and resolved after the restart. It must still give node
    // 2 in the export root share, or a client holding handles would lose its files on a restart.
    const Bytes handle = service.handles().handle(2, DriveShareID::exportRoot);
    server->stop();
    EXPECT_EQ(server->activeConnectionCount(), 0);
    server->stop();

    // The same port again when it is free, and a fresh context mounts it.
    const auto second = server->start(first.nfs);
    EXPECT_EQ(second.nfs, first.nfs);
    EXPECT_EQ(service.handles().resolve(handle), std::make_pair(uint64_t{2}, DriveShareID::exportRoot));
    NFSClient again(url(second.nfs, server->exportPath()));
    ASSERT_TRUE(again.mounted()) << again.error();
    struct nfs_stat_64 st {};
    EXPECT_EQ(again.stat("Design/hello.txt", st), 0);

    // A port in use fails the start, leaves the object stopped, and a later start works.
    LoopbackNFSServer other(std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::compatibility),
                            LoopbackNFSServer::makeMountSecret(), "Other", false, 1'000'000'000ull,
                            LoopbackNFSServer::Environment{queues, sources, wallClockMs});
    EXPECT_ANY_THROW(other.start(second.nfs));
    EXPECT_EQ(other.activeConnectionCount(), 0);
    EXPECT_NE(other.start(std::nullopt).nfs, 0);
    // Both the secret and the drive name differ between the two servers, so their export paths
    // cannot be equal.
    EXPECT_NE(other.exportPath(), server->exportPath());
    other.stop();
}

class LoopbackNFSServerData : public LoopbackNFSServerLive {};

TEST_F(LoopbackNFSServerData, FilesWrittenAndReadThroughLibnfsKeepEveryByte) {
    const auto ports = server->start(std::nullopt);
    NFSClient client(url(ports.nfs, server->exportPath()), "writer");
    ASSERT_TRUE(client.mounted()) << client.error();
    const std::string hello = "hello from Ferrovel\n";
    EXPECT_EQ(readAll(client.context(), "Design/hello.txt"), Bytes(hello.begin(), hello.end()));

    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937_64 random(124);
    // 100 MiB is 104,857,600 bytes, a multiple of 8, so the 8-byte copies below end exactly at the
    // end of the buffer.
    Bytes source(100u << 20);
    for (size_t i = 0; i < source.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(source.data() + i, &v, 8);
    }
    struct nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_create(client.context(), "Client Docs/big.bin", O_WRONLY, 0644, &fh), 0)
        << nfs_get_error(client.context());
    // The size is not a multiple of 3,072: 34,133 full pieces cover 104,856,576 bytes and the last
    // write carries 1,024. A short write fails at once, with its offset in the message.
    for (size_t at = 0; at < source.size(); at += 3'072)
        ASSERT_EQ(nfs_pwrite(client.context(), fh, at, std::min<size_t>(3'072, source.size() - at),
                             source.data() + at),
                  static_cast<int>(std::min<size_t>(3'072, source.size() - at)))
            << at;
    ASSERT_EQ(nfs_close(client.context(), fh), 0);

    // A second context under another client name reads the file back, so the bytes come from the
    // server and not from anything the writing context holds.
    NFSClient reader(url(ports.nfs, server->exportPath()), "reader");
    ASSERT_TRUE(reader.mounted()) << reader.error();
    const auto digest = platform::SHA256::hash(source);
    EXPECT_EQ(platform::SHA256::hash(readAll(reader.context(), "Client Docs/big.bin")), digest);
    // The same file is also read straight from the store, which tells a fault in the write path
    // from one in the read path.
    const DriveNodeID big = store->lookup("big.bin", store->lookup("Client Docs", store->root()).id).id;
    EXPECT_EQ(platform::SHA256::hash(storeBytes(*store, big)), digest);

    // An overwrite in the middle changes only its range.
    const Bytes patch(3'000, 0xAB);
    // There is no O_TRUNC here, so the rest of the file has to survive the open. The patch lands
    // at 50 MiB, and hashing the whole file against the patched source would show a change to any
    // byte outside it.
    ASSERT_EQ(nfs_open(client.context(), "Client Docs/big.bin", O_WRONLY, &fh), 0);
    ASSERT_EQ(nfs_pwrite(client.context(), fh, 50u << 20, patch.size(), patch.data()), 3'000);
    ASSERT_EQ(nfs_close(client.context(), fh), 0);
    std::copy(patch.begin(), patch.end(), source.begin() + (50 << 20));
    EXPECT_EQ(platform::SHA256::hash(storeBytes(*store, big)), platform::SHA256::hash(source));
}

// Over a store that never waits a READ is answered where the server read it; over one that may
// wait, on a worker. Either way the file's bytes arrive whole across the store's 1 MiB pieces, and a
// write into the file while reads go on leaves each read with the bytes of one moment.
TEST_F(LoopbackNFSServerData, ReadsServedAtOnceAndFromWorkersKeepEveryByte) {
    for (const bool storeMayWait : {false, true}) {
        // Each pass gets a new store and server, so the file is created again. `store` stays the
        // in-memory store even when the server sees it through the wrapper, so the direct writes
        // below do not pass through the wrapper.
        rebuild(LoopbackNFSServer::makeMountSecret(), false, DriveFixtureSeed::compatibility, storeMayWait);
        const auto ports = server->start(std::nullopt);
        // At 3 MiB and 5 bytes, reading in 1 MiB pieces takes three full reads and one of 5 bytes.
        // The division in the pattern shifts its 256-byte cycle every 4,093 bytes: byte 0 is 0,
        // while byte 4,096 is 1.
        Bytes source((3u << 20) + 5);
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = static_cast<uint8_t>(i * 131 + i / 4'093);
        const DriveNodeID docs = store->lookup("Client Docs", store->root()).id;
        const DriveHandleID h = store->open(store->createFile("pieces.bin", docs).id, DriveOpenMode::write());
        store->write(h, 0, source);
        NFSClient client(url(ports.nfs, server->exportPath()), "reader");
        ASSERT_TRUE(client.mounted()) << client.error();
        EXPECT_EQ(readAll(client.context(), "Client Docs/pieces.bin"), source) << storeMayWait;

        // The range runs from 1,048,000 to 1,050,000 and crosses the 1 MiB boundary at 1,048,576,
        // with 576 bytes before it and 1,424 after. It is made uniform first, as a read that beats
        // the writer's first write would otherwise see the mixed pattern and count as torn.
        store->write(h, 1'048'000, Bytes(2'000, 0));
        struct nfsfh* fh = nullptr;
        ASSERT_EQ(nfs_open(client.context(), "Client Docs/pieces.bin", O_RDONLY, &fh), 0);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            // The counter wraps from 255 to 0, which does no harm: each write fills the range with
            // one value, and only uniformity is checked.
            for (uint8_t v = 1; !done.load(); ++v)
                store->write(h, 1'048'000, Bytes(2'000, v));
        });
        Bytes piece(32'768);  // large enough to leave the server as the store's own bytes
        int torn = 0;
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(nfs_pread(client.context(), fh, 1'040'384, piece.size(), piece.data()), 32'768);
            // The read starts at 1,040,384, so the written range begins 7,616 bytes into it and
            // ends at 9,616. Two different values in there mean that one read mixed two writes.
            const Bytes middle(piece.begin() + 7'616, piece.begin() + 9'616);
            if (std::any_of(middle.begin(), middle.end(), [&](uint8_t b) { return b != middle[0]; }))
                ++torn;
        }
        // The writer uses the handle and the flag by reference, so it is told to stop and joined
        // before the handle is closed.
        done.store(true);
        writer.join();
        EXPECT_EQ(torn, 0) << storeMayWait;
        nfs_close(client.context(), fh);
        store->close(h);
        server->stop();
    }
}

TEST_F(LoopbackNFSServerData, SideFilesCarryTheExtendedAttributes) {
    const DriveNodeID notes = store->lookup("notes.txt", store->lookup("Client Docs", store->root()).id).id;
    for (const auto& name : store->listExtendedAttributes(notes))
        store->removeExtendedAttribute(name, notes);
    // This attribute is not in the wanted set. The final comparison therefore shows that a written
    // side file replaces all the attributes instead of adding to them.
    store->setExtendedAttribute("com.example.keep", Bytes{'k'}, notes);
    const NFS4ExtendedAttributes wanted = {
        {std::string(NFS4AppleDouble::finderInfoAttributeName), Bytes(32, 0x46)},
        {"com.example.one", Bytes(5, 0x31)},
        {"com.example.two", Bytes(5'000, 0x32)}};
    // The 5,000-byte attribute makes the image longer than one 3,072-byte write, so the server has
    // to gather it from several pieces.
    const Bytes image = *NFS4AppleDouble::sideFile(wanted);
    const auto attributesNow = [&] {
        NFS4ExtendedAttributes now;
        for (const auto& name : store->listExtendedAttributes(notes))
            now[name] = store->extendedAttribute(name, notes);
        return now;
    };
    const NFS4ExtendedAttributes before = attributesNow();

    const auto ports = server->start(std::nullopt);
    NFSClient client(url(ports.nfs, server->exportPath()), "side files");
    ASSERT_TRUE(client.mounted()) << client.error();
    struct nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_open(client.context(), "Client Docs/._notes.txt", O_WRONLY, &fh), 0)
        << nfs_get_error(client.context());
    ASSERT_EQ(nfs_pwrite(client.context(), fh, 0, 3'072, image.data()), 3'072);
    ASSERT_EQ(nfs_fsync(client.context(), fh), 0);
    EXPECT_EQ(attributesNow(), before);  // a COMMIT of the first piece changes nothing
    for (size_t at = 3'072; at < image.size(); at += 3'072) {
        const size_t n = std::min<size_t>(3'072, image.size() - at);
        ASSERT_EQ(nfs_pwrite(client.context(), fh, at, n, image.data() + at), static_cast<int>(n));
    }
    // Even with every byte written the attributes are the old ones. They change on the close, so a
    // half-written side file never shows in the store.
    EXPECT_EQ(attributesNow(), before);
    ASSERT_EQ(nfs_close(client.context(), fh), 0);
    EXPECT_EQ(attributesNow(), wanted);

    EXPECT_EQ(readAll(client.context(), "Client Docs/._notes.txt"), *NFS4AppleDouble::sideFile(wanted));
    // Cutting the side file to nothing removes every attribute of the file it belongs to.
    ASSERT_EQ(nfs_truncate(client.context(), "Client Docs/._notes.txt", 0), 0)
        << nfs_get_error(client.context());
    EXPECT_TRUE(store->listExtendedAttributes(notes).empty());
}

TEST(LoopbackNFSServerValues, SecretsPortsAndConfiguration) {
    // The 16 bytes are what the export path spells as 32 hexadecimal digits.
    const Bytes a = LoopbackNFSServer::makeMountSecret(), b = LoopbackNFSServer::makeMountSecret();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    const nlohmann::json j = LoopbackNFSServer::Ports{2049};
    EXPECT_EQ(j, nlohmann::json::parse(R"({"nfs":2049})"));
    EXPECT_EQ(j.get<LoopbackNFSServer::Ports>(), LoopbackNFSServer::Ports{2049});
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(1);
    LoopbackNFSServer server(
        std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::compatibility), a, "Drive", false,
        120'000'000'000ull,
        LoopbackNFSServer::Environment{queues, std::make_shared<platform::LiveDispatchSourceFactory>(),
                                       wallClockMs});
    // The limits can be read without starting the server. The dispatch timeout equals the 120
    // seconds given to the constructor. With 8 requests per connection and 16 overall, two busy
    // connections reach the total.
    const RPCServerConfiguration& c = server.configuration();
    EXPECT_EQ(c.maximumRecordBytes, 16'777'216);
    EXPECT_EQ(c.maximumConnections, 64);
    EXPECT_EQ(c.receiveChunkBytes, 262'144);
    EXPECT_EQ(c.idleTimeoutNanos, 30'000'000'000ull);
    EXPECT_EQ(c.keepAliveTimeoutNanos, 600'000'000'000ull);
    EXPECT_EQ(c.dispatchTimeoutNanos, 120'000'000'000ull);
    EXPECT_EQ(c.listenBacklog, 16);
    EXPECT_EQ(c.maximumConcurrentRequestsPerConnection, 8);
    EXPECT_EQ(c.maximumConcurrentRequests, 16);
    EXPECT_EQ(c.maximumInFlightRecordBytes, 16'777'216);
}

}  // namespace
}  // namespace ferrovel
