// A peer's folder through the whole shared drive, between two real programs: two copies of the
// application on one host, paired through their windows, A sharing a folder that holds a 64 MiB file.
// libnfs reads and writes it through B's loopback NFS server, B's composite and coordinated stores, the
// drive channel, and A's adapter and folder store, while the stand-in mount tool holds B's mount call
// open (this machine's kernel has no NFS client). Each measured batch runs in a mount window of its
// own, opened by Retry on B's Quick Share card and closed once it is done: sequential 64 MiB reads in
// 1 MiB READs, and 16 MiB written in 3,072-byte writes, one at a time and 32 in flight. Beside them, in
// the same run: a plain local copy of the same file (1 MiB read/write) and the raw TLS 1.3 stream of
// the same 64 MiB over loopback. Then the pair starts again with B mounting its drive through the FUSE
// client: 256 MiB read and written sequentially with plain file calls at B's mount point, and small
// files one operation at a time (stat, open-read-close of 4 KiB, create-write-close of 4 KiB), each
// file fresh so no attribute cache answers for the drive.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/SharedDriveRig.h"
#include "bench/BenchFiles.h"
#include "bench/RawTlsStream.h"
#include "platform/Foundation/SystemTools.h"

using namespace ferrovel;
using namespace ferrovel::runtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kReadBytes = 64ull << 20;
constexpr uint64_t kWriteBytes = 16ull << 20;
constexpr size_t kReadPiece = 1u << 20;
constexpr size_t kWritePiece = 3072;

// The bus connections the rig makes need an application object; one for the whole run.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "bench_drive_two_programs";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

constexpr uint64_t kMountedBytes = 256ull << 20;
constexpr size_t kSmallFileBytes = 4096;
constexpr int kSmallFiles = 200;

// The pair, started and paired once for each way of mounting; what went wrong, if anything. With
// `fuse`, B mounts its drive through the FUSE client, and A shares 256 MiB instead of 64.
struct Pair {
    SharedDriveRig rig;
    bool fuse = false;
    std::string failed;

    explicit Pair(bool throughFuse) : fuse(throughFuse) {
        application();
        rig.sharedFileBytes = fuse ? kMountedBytes : kReadBytes;
        rig.standInForB = !fuse;
        failed = rig.startSharing();
        if (failed.empty())
            failed = rig.pairThroughTheWindows();
        // Through the stand-in B's mount fails and its card says so beside A; through FUSE it mounts.
        if (failed.empty() && !fuse)
            failed = rig.expectDeviceShownOnB(rig.a->name);
    }
    std::string path(const std::string& name) const {
        return rig.deviceFolderOfA() + "/" + SharedDriveRig::writableShare + "/" + name;
    }
    // The share's folder at B's mount point.
    std::filesystem::path mounted() const {
        return rig.b->desktop.home.path() / "Ferrovel Drive" / rig.deviceFolderOfA().substr(1) /
               SharedDriveRig::writableShare;
    }
};

std::unique_ptr<Pair>& madePair() {
    static std::unique_ptr<Pair> made;
    return made;
}
void stopPair() {
    if (auto& made = madePair()) {
        made->rig.standInB.disarm();
        if (const std::string stopped = made->rig.stop(); !stopped.empty())
            std::fprintf(stderr, "the pair did not stop cleanly: %s\n", stopped.substr(0, 2000).c_str());
        made.reset();
    }
}
Pair& pair(bool fuse = false) {
    if (madePair() && madePair()->fuse != fuse)
        stopPair();
    if (!madePair())
        madePair() = std::make_unique<Pair>(fuse);
    return *madePair();
}

// One mount window: Retry pressed, the held call's export mounted with libnfs; closed (the call let go
// and its failure shown) when it ends.
struct MountWindow {
    Pair& pair;
    std::optional<MountCall> call;
    std::unique_ptr<ferrovel::testing::NFSClient> nfs;
    std::string failed;

    explicit MountWindow(Pair& p) : pair(p) {
        call = pair.rig.heldMountAfterRetry(failed);
        if (!call)
            return;
        nfs = std::make_unique<ferrovel::testing::NFSClient>(call->url(), "ferrovel-bench-drive");
        if (!nfs->mounted())
            failed = "libnfs did not mount " + call->url() + ": " + nfs->error();
        // The share comes over the drive channel once the volume asks for it.
        struct nfs_stat_64 st {};
        if (failed.empty() &&
            !testsupport::waitFor([&] { return nfs->stat(pair.path(SharedDriveRig::bigFile), st) == 0; },
                                  15s))
            failed = "A's file does not show through B's drive";
    }
    ~MountWindow() {
        nfs.reset();
        if (call) {
            pair.rig.standInB.release(call->number);
            pair.rig.expectFailureShownOnB();
        }
    }
};

void BM_TwoProgramsDriveRead(benchmark::State& state) {
    Pair& p = pair();
    if (!p.failed.empty()) {
        state.SkipWithError(p.failed.substr(0, 2000).c_str());
        return;
    }
    Bytes piece(kReadPiece);
    for (auto _ : state) {
        MountWindow window(p);
        if (!window.failed.empty()) {
            state.SkipWithError(window.failed.substr(0, 2000).c_str());
            return;
        }
        nfs_context* nfs = window.nfs->context();
        struct nfsfh* fh = nullptr;
        const auto start = Clock::now();
        if (nfs_open(nfs, p.path(SharedDriveRig::bigFile).c_str(), O_RDONLY, &fh) != 0) {
            state.SkipWithError(nfs_get_error(nfs));
            return;
        }
        uint64_t offset = 0;
        for (int n; offset < kReadBytes && (n = nfs_pread(nfs, fh, offset, kReadPiece, piece.data())) > 0;)
            offset += static_cast<uint64_t>(n);
        nfs_close(nfs, fh);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (offset != kReadBytes) {
            state.SkipWithError("short read through the drive");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadBytes));
}
BENCHMARK(BM_TwoProgramsDriveRead)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TwoProgramsDriveWrite(benchmark::State& state) {
    Pair& p = pair();
    if (!p.failed.empty()) {
        state.SkipWithError(p.failed.substr(0, 2000).c_str());
        return;
    }
    const Bytes bytes = patterned(kWriteBytes, 23);
    const int window = static_cast<int>(state.range(0));
    for (auto _ : state) {
        MountWindow mounted(p);
        if (!mounted.failed.empty()) {
            state.SkipWithError(mounted.failed.substr(0, 2000).c_str());
            return;
        }
        const auto start = Clock::now();
        const bool written =
            writeThroughLibnfs(mounted.nfs->context(), p.path("written.bin"), bytes, kWritePiece, window);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!written || std::filesystem::file_size(p.rig.writableOnA() / "written.bin") != kWriteBytes) {
            state.SkipWithError("the write through the drive failed or came out short");
            return;
        }
        std::filesystem::remove(p.rig.writableOnA() / "written.bin");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteBytes));
}
BENCHMARK(BM_TwoProgramsDriveWrite)
    ->ArgName("inFlight")
    ->Arg(1)
    ->Arg(32)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

const bench::ScratchFolder& scratch() {
    static const bench::ScratchFolder folder("drive-two-programs", bench::ScratchPlace::temporary);
    return folder;
}

// The floor: the same file copied on this machine, 1 MiB read and write at a time.
void BM_LocalCopy(benchmark::State& state) {
    const auto source = scratch().writePayload("source.bin", kReadBytes);
    const auto copy = scratch().path() / "copy.bin";
    std::vector<char> piece(kReadPiece);
    for (auto _ : state) {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        uint64_t copied = 0;
        for (ssize_t n; in >= 0 && out >= 0 && (n = ::read(in, piece.data(), piece.size())) > 0;)
            copied += static_cast<uint64_t>(::write(out, piece.data(), static_cast<size_t>(n)));
        ::close(in);
        ::close(out);
        if (copied != kReadBytes) {
            state.SkipWithError("short local copy");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadBytes));
}
BENCHMARK(BM_LocalCopy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawTlsStream(benchmark::State& state) {
    const auto payload = scratch().writePayload("raw.bin", kReadBytes);
    bench::runRawTlsStream(state, payload, kReadBytes, kReadPiece, 8, 2, 1);
}
BENCHMARK(BM_RawTlsStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Why B's FUSE mount is not ready: the pair's failure, no FUSE here, or the share not showing.
std::string fuseMountMissing(Pair& p) {
    if (!p.failed.empty())
        return p.failed;
    const auto program = std::filesystem::path(FERROVEL_PROGRAM).parent_path() / "ferrovel-drive-mount";
    if (const auto why = platform::driveFUSEMountUnavailableReason(program))
        return "no FUSE mount here: " + *why;
    if (!testsupport::waitFor([&] { return std::filesystem::exists(p.mounted() / SharedDriveRig::bigFile); }, 45s))
        return "A's file does not show at B's FUSE mount:\n" + p.rig.b->program->output();
    return {};
}

// 256 MiB at B's mount point, 1 MiB at a time: read from A's file, or written into a new one.
void BM_FuseMountSequential(benchmark::State& state) {
    const bool writing = state.range(0) != 0;
    Pair& p = pair(true);
    if (const std::string missing = fuseMountMissing(p); !missing.empty()) {
        state.SkipWithError(missing.substr(0, 2000).c_str());
        return;
    }
    const Bytes bytes = writing ? patterned(kMountedBytes, 29) : Bytes();
    std::vector<char> piece(kReadPiece);
    const auto target = p.mounted() / (writing ? std::string("written.bin") : std::string(SharedDriveRig::bigFile));
    for (auto _ : state) {
        const auto start = Clock::now();
        const int fd = writing ? ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                               : ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t done = 0;
        for (ssize_t n = 1; fd >= 0 && done < kMountedBytes && n > 0; done += static_cast<uint64_t>(std::max<ssize_t>(n, 0)))
            n = writing ? ::write(fd, bytes.data() + done, kReadPiece) : ::read(fd, piece.data(), piece.size());
        const bool closed = fd >= 0 && ::close(fd) == 0;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!closed || done != kMountedBytes) {
            state.SkipWithError("short transfer through B's FUSE mount");
            return;
        }
        if (writing && std::filesystem::file_size(p.rig.writableOnA() / "written.bin") != kMountedBytes) {
            state.SkipWithError("the file on A came out short");
            return;
        }
    }
    if (writing)
        std::filesystem::remove(p.rig.writableOnA() / "written.bin");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMountedBytes));
}
BENCHMARK(BM_FuseMountSequential)
    ->ArgName("write")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One small-file operation after another at B's mount point, each on a file of its own: 0 stat,
// 1 open-read-close of 4 KiB, 2 create-write-close of 4 KiB. The time is per operation.
void BM_FuseMountSmallFiles(benchmark::State& state) {
    const int operation = static_cast<int>(state.range(0));
    Pair& p = pair(true);
    if (const std::string missing = fuseMountMissing(p); !missing.empty()) {
        state.SkipWithError(missing.substr(0, 2000).c_str());
        return;
    }
    const std::string folder = "small-" + std::to_string(operation);
    const Bytes small = patterned(kSmallFileBytes, 31);
    std::vector<char> piece(kSmallFileBytes);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto onA = p.rig.writableOnA() / folder / std::to_string(round);
        std::filesystem::create_directories(onA);
        if (operation != 2)
            for (int i = 0; i < kSmallFiles; ++i)
                std::ofstream(onA / std::to_string(i), std::ios::binary)
                    .write(reinterpret_cast<const char*>(small.data()), static_cast<std::streamsize>(small.size()));
        const auto there = p.mounted() / folder / std::to_string(round);
        ++round;
        if (!testsupport::waitFor([&] { return std::filesystem::is_directory(there); }, 15s)) {
            state.SkipWithError("the small files do not show at B's FUSE mount");
            return;
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        bool ok = true;
        for (int i = 0; i < kSmallFiles && ok; ++i) {
            const auto file = there / std::to_string(i);
            if (operation == 0) {
                struct stat st {};
                ok = ::stat(file.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(kSmallFileBytes);
            } else if (operation == 1) {
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                ok = fd >= 0 && ::read(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
                ok = fd >= 0 && ::close(fd) == 0 && ok;
            } else {
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                ok = fd >= 0 && ::write(fd, small.data(), small.size()) == static_cast<ssize_t>(small.size());
                ok = fd >= 0 && ::close(fd) == 0 && ok;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kSmallFiles);
        if (!ok) {
            state.SkipWithError("a small-file operation failed at B's FUSE mount");
            return;
        }
    }
    std::filesystem::remove_all(p.rig.writableOnA() / folder);
}
BENCHMARK(BM_FuseMountSmallFiles)
    ->ArgName("op")
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Both programs, buses and displays end here, by their process IDs, before the run returns.
    stopPair();
    benchmark::Shutdown();
    return 0;
}
