// A peer's folder through the whole shared drive, between two real programs: two copies of the
// application on one host, paired through their windows, A sharing a folder that holds a 64 MiB file.
// libnfs reads and writes it through B's loopback NFS server, B's composite and coordinated stores, the
// drive channel, and A's adapter and folder store, while the stand-in mount tool holds B's mount call
// open (this machine's kernel has no NFS client). Each measured batch runs in a mount window of its
// own, opened by Retry on B's Quick Share card and closed once it is done: sequential 64 MiB reads in
// 1 MiB READs, and 16 MiB written in 3,072-byte writes, one at a time and 32 in flight. Beside them, in
// the same run: a plain local copy of the same file (1 MiB read/write) and the raw TLS 1.3 stream of
// the same 64 MiB over loopback; and, where the kernel can mount the drive, cp through B's mount point.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/SharedDriveRig.h"
#include "bench/BenchFiles.h"
#include "bench/RawTlsStream.h"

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

// The pair, started and paired once for the whole run; what went wrong, if anything.
struct Pair {
    SharedDriveRig rig;
    std::string failed;

    Pair() {
        application();
        rig.sharedFileBytes = kReadBytes;
        failed = rig.startSharing();
        if (failed.empty())
            failed = rig.pairThroughTheWindows();
        if (failed.empty())
            failed = rig.expectDeviceShownOnB(rig.a->name);
    }
    std::string path(const std::string& name) const {
        return rig.deviceFolderOfA() + "/" + SharedDriveRig::writableShare + "/" + name;
    }
};

std::unique_ptr<Pair>& madePair() {
    static std::unique_ptr<Pair> made;
    return made;
}
Pair& pair() {
    if (!madePair())
        madePair() = std::make_unique<Pair>();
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
    bench::runRawTlsStream(state, payload, kReadBytes, kReadPiece, 8, 2);
}
BENCHMARK(BM_RawTlsStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// cp through B's mount point needs a kernel NFS client; without one the row says why it is not run.
void BM_TwoProgramsKernelCopy(benchmark::State& state) {
    const std::string missing = SharedDriveRig::kernelClientMissing();
    state.SkipWithError(missing.empty() ? "cp through B's mount point is not measured by this run yet"
                                        : missing.c_str());
}
BENCHMARK(BM_TwoProgramsKernelCopy)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Both programs, buses and displays end here, by their process IDs, before the run returns.
    if (auto& made = madePair()) {
        made->rig.standInB.disarm();
        if (const std::string stopped = made->rig.stop(); !stopped.empty())
            std::fprintf(stderr, "the pair did not stop cleanly: %s\n", stopped.substr(0, 2000).c_str());
        made.reset();
    }
    benchmark::Shutdown();
    return 0;
}
