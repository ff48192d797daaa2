// Two session managers over pinned TLS 1.3 on loopback, each with its drive session bridge: Mac A
// serves a temporary folder, Mac B reaches it through a remote store on its bridge's multiplexer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "FerrovelDrive/Client/RemoteDriveStore.h"
#include "FerrovelDrive/tests/BridgedMac.h"
#include "FerrovelDrive/tests/DriveServingTestSupport.h"
#include "FerrovelDrive/tests/LocalFolderDriveStoreTestSupport.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "platform/CryptoKit/Crypto.h"
#include "testsupport/TcpRelay.h"

namespace ferrovel {
namespace {

const UUID loopbackShareID = *UUID::parse("5A5A5A5A-1111-4222-8333-444455556666");

TEST(DriveSessionBridgeLoopback, ServesAFolderAcrossTwoManagersAndFailsOfflineWhenTheLinkIsCut) {
    // Declared ahead of the harness, which makes it outlive the harness, but filled in only once
    // the port of `a` is known.
    std::unique_ptr<testsupport::TcpRelay> relay;
    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    relay = std::make_unique<testsupport::TcpRelay>(a.port());
    // Whatever endpoint B asks for, its TCP connection goes to the relay, which stands between the
    // two Macs and can cut the link. The route has to be in place before B connects.
    b.network->routeTcp([port = relay->port()](const platform::NetworkEndpoint&, size_t) {
        return std::optional(platform::NetworkEndpoint::hostPort("127.0.0.1", port));
    });

    testing::ServedFolder folder;
    auto served = std::make_shared<testing::HookedDriveStore>(folder.makeStore());
    testing::BridgedMac macA(a, h.queues);
    testing::BridgedMac macB(b, h.queues);
    // Done before the link comes up, so that the first manifest B receives can already name the
    // share; the test expects exactly one share in it.
    macA.bridge->configureServing({{loopbackShareID, "Shared", false, served}});

    b.manager->connect(a.machineID, a.endpoint(), std::nullopt);
    ASSERT_TRUE(h.pumpUntil([&] { return macB.manifest().has_value(); }, std::chrono::milliseconds(20'000)));
    const DriveManifest manifest = *macB.manifest();
    ASSERT_EQ(manifest.shares.size(), 1u);
    EXPECT_EQ(manifest.shares[0].shareID, loopbackShareID);
    EXPECT_EQ(manifest.deviceDisplayName, "Mac machine-a");
    const auto mux = macB.bridge->clientMultiplexer(a.machineID);
    ASSERT_NE(mux, nullptr);
    // The root's node ID is passed separately, next to the share taken from the manifest.
    auto remote = RemoteDriveStore::make(manifest.shares[0], DriveNodeID{1}, mux);

    Bytes content(16 * 1'048'576);
    std::mt19937 random(16);
    for (auto& byte : content)
        byte = static_cast<uint8_t>(random());
    const DriveDirectoryEntry file = remote->createFile("movie.bin", remote->root());
    const DriveHandleID writer = remote->open(file.id, DriveOpenMode::readWrite());
    for (size_t offset = 0; offset < content.size(); offset += 1'048'576)
        ASSERT_EQ(remote->write(writer, offset, ByteView(content.data() + offset, 1'048'576)), 1'048'576);
    remote->close(writer);

    // Hashes the parts as they arrive, so the whole file need not be kept a second time to compare
    // it with the original.
    platform::SHA256 hasher;
    // This handle is left open, because the read that gets held up further down uses it again.
    const DriveHandleID reader = remote->open(file.id, DriveOpenMode::read());
    uint64_t offset = 0;
    for (;;) {
        const Bytes part = remote->read(reader, offset, 1'048'576);
        if (part.empty())
            break;
        hasher.update(part);
        // Moves on by what was returned and not by what was asked for, so a short read leaves no
        // gap in the hash.
        offset += part.size();
    }
    EXPECT_EQ(offset, content.size());
    EXPECT_EQ(hasher.finalize(), platform::SHA256::hash(content)) << "16 MiB came back byte for byte";

    // A read that A's folder holds up while the link is cut fails offline on B.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool reading = false;
    bool released = false;
    // Holds reads alone, and first reports that one has arrived. The wait has no time limit: the
    // call stays in A's store until the test sets `released`.
    served->gate = [&](const std::string& operation) {
        if (operation != "read")
            return;
        std::unique_lock lock(gateMutex);
        reading = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return released; });
    };
    std::optional<DriveStoreError> failure;
    // The read blocks until it fails, so it needs a thread of its own while the test cuts the
    // link. `failure` needs no lock, since the test looks at it after the join.
    std::thread pending([&] {
        try {
            remote->read(reader, 0, 4096);
        } catch (const DriveStoreError& error) {
            failure = error;
        }
    });
    {
        std::unique_lock lock(gateMutex);
        // Makes sure the request has crossed the link and is being served before the cut.
        // Otherwise the read might fail while being sent, which is a different case.
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return reading; }));
    }
    relay->cutAll();
    const auto cutAt = std::chrono::steady_clock::now();
    // A's store call is still held at this point, so the read cannot have ended through an answer
    // from A.
    pending.join();
    const auto waited = std::chrono::steady_clock::now() - cutAt;
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, DriveStoreError(DriveStoreError::Kind::offline));
    EXPECT_LT(waited, std::chrono::seconds(10)) << "long before the 15 s data deadline";
    {
        std::lock_guard lock(gateMutex);
        // Nothing else frees A's store call, so it has to be let go before the test ends.
        released = true;
        gateChanged.notify_all();
    }
}

// A link that stalls until its liveness check declares it dead ends the drive channel with it: a
// read in flight fails offline at once, not at its own 15 s deadline.
TEST(DriveSessionBridgeLoopback, AReadInFlightFailsOfflineOnceAStalledLinkIsDeclaredDead) {
    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    auto relay = std::make_unique<testsupport::TcpRelay>(a.port());
    b.network->routeTcp([port = relay->port()](const platform::NetworkEndpoint&, size_t) {
        return std::optional(platform::NetworkEndpoint::hostPort("127.0.0.1", port));
    });
    testing::ServedFolder folder;
    auto served = std::make_shared<testing::HookedDriveStore>(folder.makeStore());
    testing::BridgedMac macA(a, h.queues);
    testing::BridgedMac macB(b, h.queues);
    macA.bridge->configureServing({{loopbackShareID, "Shared", false, served}});
    ASSERT_TRUE(h.linkUp(b, a));
    ASSERT_TRUE(h.pumpUntil([&] { return macB.manifest().has_value(); }, std::chrono::milliseconds(20'000)));
    auto remote = RemoteDriveStore::make(macB.manifest()->shares[0], DriveNodeID{1},
                                         macB.bridge->clientMultiplexer(a.machineID));
    const DriveDirectoryEntry file = remote->createFile("held.bin", remote->root());
    const DriveHandleID reader = remote->open(file.id, DriveOpenMode::read());

    // Unlike a cut, a pause closes no connection, so B has to find out from the silence that the
    // link is dead.
    relay->pause();
    std::optional<DriveStoreError> failure;
    std::optional<std::chrono::steady_clock::time_point> failedAt;
    // Runs on its own thread so that the test's thread can go on pumping the harness. The time is
    // noted whether or not the read throws; had it returned normally, `failure` would stay empty
    // and the check below would catch it.
    std::thread pending([&] {
        try {
            remote->read(reader, 0, 4096);
        } catch (const DriveStoreError& error) {
            failure = error;
        }
        failedAt = std::chrono::steady_clock::now();
    });
    // B's liveness check gives up on the silent link well inside the read's own deadline.
    const bool declaredDead = h.pumpUntil([&] { return b.statusOf(a) != PeerStatus::inputReady; },
                                          std::chrono::milliseconds(14'000));
    const auto deadAt = std::chrono::steady_clock::now();
    pending.join();
    // Traffic resumes after the read has ended, so a late answer cannot take the place of the
    // failure. The assertions follow the join, because leaving the test with the thread still
    // joinable would end the process.
    relay->resume();
    ASSERT_TRUE(declaredDead);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, DriveStoreError(DriveStoreError::Kind::offline));
    // The difference may be negative, when the read fails before the pump notices the new status;
    // that passes too.
    EXPECT_LT(*failedAt - deadAt, std::chrono::seconds(1)) << "the read waited for its own deadline";
}

}  // namespace
}  // namespace ferrovel
