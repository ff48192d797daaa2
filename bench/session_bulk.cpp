// A 256 MiB file batch between two peer sessions on 127.0.0.1: Mac A's session dials its bulk channel
// to Mac B's, registers the batch and streams it (window 8, no motion), Mac B's session receives it
// into its receive folder and verifies its digest. Every queue runs on live threads.
// The baseline, BM_RawTlsStream, streams the same bytes over one pinned TLS 1.3 connection of our
// own network layer in 262,144-byte sends (the bulk record's chunk size) with 8 outstanding, into a
// receiver that only counts them: no records, no hashing, no file written, no session bookkeeping.
// Files live on a memory file system when there is one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/tests/PeerSessionSideChannels.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "bench/BenchFiles.h"
#include "bench/RawTlsStream.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kSize = uint64_t{256} << 20;
constexpr size_t kRecordBytes = 262'144;

const fs::path& workFolder() {
    static const ferrovel::bench::ScratchFolder folder("session", ferrovel::bench::ScratchPlace::sharedMemory);
    static const bool written = (folder.writePayload("payload.bin", kSize), true);
    (void)written;
    return folder.path();
}

void sessionBatch(benchmark::State& state) {
    using namespace ferrovel;
    const fs::path payload = workFolder() / "payload.bin";
    {
        sessiontest::TwoMacHarness harness(true);
        sessiontest::giveBulkRoots(harness, workFolder());
        auto link = sessiontest::establishLink(harness, CapabilityFlags::bulk);
        if (!link.dialer) {
            state.SkipWithError("the sessions did not link");
            return;
        }
        link.dialer->dialBulkIfCapable(CapabilityFlags::bulk);
        if (!harness.pumpUntil([&] {
                return sessiontest::bulkOf(link.inbound) &&
                       sessiontest::TwoMacHarness::snapshot(link.dialer).lastBulkActivityNanos != 0;
            })) {
            state.SkipWithError("the bulk channel did not come up");
            return;
        }
        const auto items = BulkSender::enumerate({payload});
        for (auto _ : state) {
            size_t before = harness.b.owner->receivedFiles().size();
            auto started = link.dialer->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0);
            if (!std::holds_alternative<BulkSendHandle>(started)) {
                state.SkipWithError("the batch was refused");
                break;
            }
            if (!harness.pumpUntil([&] { return harness.b.owner->receivedFiles().size() > before; }, 300s)) {
                state.SkipWithError("the file did not arrive");
                break;
            }
            state.PauseTiming();
            fs::remove(harness.b.owner->receivedFiles().back().url);
            state.ResumeTiming();
        }
        sessiontest::closeSideChannels(harness);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void rawTls(benchmark::State& state) {
    ferrovel::bench::runRawTlsStream(state, workFolder() / "payload.bin", kSize, kRecordBytes, 8, 2);
}

}  // namespace

BENCHMARK(rawTls)->Name("BM_RawTlsStream")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(sessionBatch)
    ->Name("BM_SessionBulkBatch")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
