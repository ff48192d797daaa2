// A shared folder read and written from the other Mac: sequential 1 MiB reads and writes of a 64 MiB
// file through Mac B's remote store, both session managers over pinned TLS 1.3 on loopback, Mac A's
// bridge and store adapter and its local folder store. Beside it, in the same run, pread/pwrite of
// the same file and the raw TLS stream of the same size, the two bounds it sits between.
// A lookup in a folder of 200 files of 4 KiB (a series of listing pages) and the serving side's own
// listing of one 100-entry page, beside a local readdir with one fstatat per entry.
// Small files one operation at a time through B's remote store, as a mounted drive asks for them: a
// file's entry looked up in a folder of 200 (stat), looked up, opened, 4 KiB read and closed
// (open-read-close), and created, opened, 4 KiB written and closed (create-write-close); the
// baseline of the two-program benchmark's per-operation figures at a FUSE mount.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "FerrovelDrive/Client/RemoteDriveStore.h"
#include "FerrovelDrive/tests/BridgedMac.h"
#include "FerrovelDrive/tests/LocalFolderDriveStoreTestSupport.h"
#include "bench/BenchFiles.h"
#include "bench/RawTlsStream.h"

namespace {

using namespace ferrovel;

constexpr uint64_t kFileBytes = 64ull << 20;
constexpr uint64_t kPieceBytes = 1ull << 20;
constexpr int kFolderEntries = 200;
const UUID kShareID = *UUID::parse("B0B0B0B0-1111-4222-8333-444455556666");

// Mac A serves a folder holding the 64 MiB file; Mac B holds a remote store on it.
struct DriveSessionRig {
    managertest::ManagerHarness harness{true};
    testing::ServedFolder folder;
    std::unique_ptr<testing::BridgedMac> macA;
    std::unique_ptr<testing::BridgedMac> macB;
    std::shared_ptr<RemoteDriveStore> remote;
    DriveNodeID file;

    // A rig of many small files serves 200 files of 4 KiB in place of the one large file.
    explicit DriveSessionRig(bool manySmallFiles = false) {
        if (manySmallFiles) {
            const std::string small(4096, 'x');
            for (int i = 0; i < kFolderEntries; ++i)
                folder.writeFile(fmt::format("file-{:03}.txt", i), small);
        } else {
            std::vector<char> bytes(kFileBytes);
            bench::fillPseudoRandom(std::span<char>(bytes));
            folder.writeFile("payload.bin", std::string(bytes.begin(), bytes.end()));
        }
        macA = std::make_unique<testing::BridgedMac>(harness.a(), harness.queues);
        macB = std::make_unique<testing::BridgedMac>(harness.b(), harness.queues);
        macA->bridge->configureServing({{kShareID, "Bench", false, folder.makeStore()}});
        harness.b().manager->connect(harness.a().machineID, harness.a().endpoint(), std::nullopt);
        if (!harness.pumpUntil([&] { return macB->manifest().has_value(); },
                               std::chrono::milliseconds(30'000)))
            return;
        remote = RemoteDriveStore::make(macB->manifest()->shares.at(0), DriveNodeID{1},
                                        macB->bridge->clientMultiplexer(harness.a().machineID));
        if (!manySmallFiles)
            file = remote->lookup("payload.bin", remote->root()).id;
    }
    ~DriveSessionRig() {
        macB.reset();
        macA.reset();
    }
};

void remoteRead(benchmark::State& state) {
    DriveSessionRig rig;
    if (!rig.remote) {
        state.SkipWithError("Mac B got no manifest");
        return;
    }
    const DriveHandleID handle = rig.remote->open(rig.file, DriveOpenMode::read());
    for (auto _ : state) {
        uint64_t offset = 0;
        while (offset < kFileBytes) {
            const Bytes part = rig.remote->read(handle, offset, kPieceBytes);
            if (part.empty())
                break;
            offset += part.size();
        }
        if (offset != kFileBytes) {
            state.SkipWithError("short read");
            break;
        }
    }
    rig.remote->close(handle);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void remoteWrite(benchmark::State& state) {
    DriveSessionRig rig;
    if (!rig.remote) {
        state.SkipWithError("Mac B got no manifest");
        return;
    }
    Bytes piece(kPieceBytes);
    bench::fillPseudoRandom(std::span<uint8_t>(piece));
    const DriveHandleID handle = rig.remote->open(rig.file, DriveOpenMode::readWrite());
    for (auto _ : state) {
        for (uint64_t offset = 0; offset < kFileBytes; offset += kPieceBytes)
            if (rig.remote->write(handle, offset, piece) != static_cast<int64_t>(kPieceBytes)) {
                state.SkipWithError("short write");
                break;
            }
    }
    rig.remote->close(handle);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// The last name of the folder: the lookup reads every page of the listing.
void remoteLookupInLargeFolder(benchmark::State& state) {
    DriveSessionRig rig(true);
    if (!rig.remote) {
        state.SkipWithError("Mac B got no manifest");
        return;
    }
    const std::string last = fmt::format("file-{:03}.txt", kFolderEntries - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.remote->lookup(last, rig.remote->root()));
}

// 0 stat, 1 open-read-close of 4 KiB, 2 create-write-close of 4 KiB; the time is per operation.
void remoteSmallFiles(benchmark::State& state) {
    const int operation = static_cast<int>(state.range(0));
    DriveSessionRig rig(true);
    if (!rig.remote) {
        state.SkipWithError("Mac B got no manifest");
        return;
    }
    const Bytes small(4096, 'y');
    int round = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFolderEntries; ++i) {
            const std::string name = fmt::format("file-{:03}.txt", i);
            if (operation == 0) {
                benchmark::DoNotOptimize(rig.remote->lookup(name, rig.remote->root()));
            } else if (operation == 1) {
                const DriveNodeID node = rig.remote->lookup(name, rig.remote->root()).id;
                const DriveHandleID handle = rig.remote->open(node, DriveOpenMode::read());
                if (rig.remote->read(handle, 0, 4096).size() != 4096)
                    state.SkipWithError("short read");
                rig.remote->close(handle);
            } else {
                const DriveNodeID node =
                    rig.remote->createFile(fmt::format("new-{}-{:03}.txt", round, i), rig.remote->root()).id;
                const DriveHandleID handle = rig.remote->open(node, DriveOpenMode::readWrite());
                if (rig.remote->write(handle, 0, small) != 4096)
                    state.SkipWithError("short write");
                rig.remote->close(handle);
            }
        }
        ++round;
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kFolderEntries);
    }
}

void servedListingPage(benchmark::State& state) {
    testing::ServedFolder folder;
    const std::string small(4096, 'x');
    for (int i = 0; i < kFolderEntries; ++i)
        folder.writeFile(fmt::format("file-{:03}.txt", i), small);
    auto store = folder.makeStore();
    for (auto _ : state)
        benchmark::DoNotOptimize(store->enumerate(store->root(), std::nullopt, 100));
}

// The floor: the same folder's first 100 names read and each looked at once under the folder.
void localListingPage(benchmark::State& state) {
    testing::ServedFolder folder;
    const std::string small(4096, 'x');
    for (int i = 0; i < kFolderEntries; ++i)
        folder.writeFile(fmt::format("file-{:03}.txt", i), small);
    for (auto _ : state) {
        DIR* dir = ::opendir(folder.share.c_str());
        if (!dir) {
            state.SkipWithError("opendir failed");
            break;
        }
        int seen = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            struct stat info {};
            benchmark::DoNotOptimize(::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW));
            if (++seen == 100)
                break;
        }
        ::closedir(dir);
    }
}

const bench::ScratchFolder& scratch() {
    static const bench::ScratchFolder folder("drive-session", bench::ScratchPlace::temporary);
    return folder;
}

void localPreadPwrite(benchmark::State& state) {
    const auto path = scratch().writePayload("local.bin", kFileBytes);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<uint8_t> buffer(kPieceBytes);
    const bool writing = state.range(0) != 0;
    for (auto _ : state) {
        for (uint64_t offset = 0; offset < kFileBytes; offset += kPieceBytes) {
            const ssize_t n = writing ? ::pwrite(fd, buffer.data(), kPieceBytes, static_cast<off_t>(offset))
                                      : ::pread(fd, buffer.data(), kPieceBytes, static_cast<off_t>(offset));
            if (n != static_cast<ssize_t>(kPieceBytes)) {
                state.SkipWithError("short local transfer");
                break;
            }
        }
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void rawTls(benchmark::State& state) {
    const auto path = scratch().writePayload("raw.bin", kFileBytes);
    bench::runRawTlsStream(state, path, kFileBytes, kPieceBytes, 8, 2, 1);
}

}  // namespace

BENCHMARK(remoteRead)
    ->Name("BM_DriveSessionRead")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(remoteWrite)
    ->Name("BM_DriveSessionWrite")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(localPreadPwrite)
    ->Name("BM_LocalPreadPwrite")
    ->ArgName("write")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(remoteLookupInLargeFolder)
    ->Name("BM_DriveSessionLookupIn200EntryFolder")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(remoteSmallFiles)
    ->Name("BM_DriveSessionSmallFiles")
    ->ArgName("op")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(servedListingPage)->Name("BM_ServedListingPage100")->Unit(benchmark::kMicrosecond);
BENCHMARK(localListingPage)->Name("BM_LocalReaddirFstatat100")->Unit(benchmark::kMicrosecond);
BENCHMARK(rawTls)->Name("BM_RawTlsStream")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
