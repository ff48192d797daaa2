// A 256 MiB file batch between two peer sessions on 127.0.0.1: Mac A's session dials its bulk channel
// to Mac B's, registers the batch and streams it (window 8, no motion), Mac B's session receives it
// into its receive folder and verifies its digest. Every queue runs on live threads.
// The baseline, BM_RawTlsStream, streams the same bytes over one pinned TLS 1.3 connection of our
// own network layer in 262,144-byte sends (the bulk record's chunk size) with 8 outstanding, into a
// receiver that only counts them: no records, no hashing, no file written, no session bookkeeping.
// The floor, BM_PlainOpenSslStream, streams the same bytes through OpenSSL alone over blocking sockets
// (two threads, 16 KiB records, the suite the raw stream negotiated).
// Files live on a memory file system when there is one.
// BM_ClipboardOfferToPaste: two managers on loopback, each with its clipboard bridge on an in-memory
// pasteboard; Mac B offers one copied file (1 MiB, 8 MiB), and the time runs from Mac A installing the
// offer (which pulls the file at once) until a paste of the file list there is answered with it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "FerrovelApp/tests/ManagedClipboardBridge.h"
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
    static const ferrovel::bench::ScratchFolder folder("session",
                                                       ferrovel::bench::ScratchPlace::sharedMemory);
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
    ferrovel::bench::runRawTlsStream(state, workFolder() / "payload.bin", kSize, kRecordBytes, 8, 2, 1);
}

void offerToPaste(benchmark::State& state) {
    using namespace ferrovel;
    const auto size = static_cast<uint64_t>(state.range(0));
    const fs::path file = workFolder() / ("offered-" + std::to_string(size) + ".bin");
    if (!fs::exists(file)) {
        std::ofstream out(file, std::ios::binary);
        out << std::string(size, 'o');
    }
    const fs::path roots = workFolder() / ("bridges-" + std::to_string(size));
    {
        managertest::ManagerHarness h(true);
        // B serves from a main queue of its own while this thread waits in the paste.
        auto bQueues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
        std::thread bLoop([&] { bQueues->runMainLoop(); });
        auto aPasteboard = std::make_shared<platform::InMemoryPasteboard>();
        auto a = cliptest::makeManagedBridge(h.a(), aPasteboard, h.live, roots / "a");
        auto b = cliptest::makeManagedBridge(h.b(), std::make_shared<platform::InMemoryPasteboard>(), bQueues,
                                             roots / "b");
        if (!h.linkUp(h.a(), h.b())) {
            state.SkipWithError("the managers did not link");
        } else {
            const auto metas = ClipboardBridge::fileMetas({file}, {size});
            for (auto _ : state) {
                state.PauseTiming();
                const auto before = a.bridge->installedOfferID();
                bQueues->mainQueue()->async([&] { b.bridge->broadcastOffer({file}, metas); });
                const bool installed = testsupport::waitFor([&] {
                    h.live->drainMainQueue();
                    return a.bridge->installedOfferID() && a.bridge->installedOfferID() != before;
                });
                state.ResumeTiming();
                if (!installed) {
                    state.SkipWithError("the offer was not installed");
                    break;
                }
                if (!aPasteboard->data(platform::PasteboardType::fileURL)) {
                    state.SkipWithError("the paste was not answered within 2 s");
                    break;
                }
            }
        }
        bQueues->stopMainLoop();
        bLoop.join();
        a.bridge.reset();
        b.bridge.reset();
        h.live->drainMainQueue();
        h.shutDown();
        bQueues->shutDown();
    }
    std::error_code ignored;
    fs::remove_all(roots, ignored);
}

void plainOpenSsl(benchmark::State& state) {
    ferrovel::bench::runPlainOpenSslStream(state, workFolder() / "payload.bin", kSize, kRecordBytes);
}

}  // namespace

BENCHMARK(rawTls)->Name("BM_RawTlsStream")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(plainOpenSsl)
    ->Name("BM_PlainOpenSslStream")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(sessionBatch)
    ->Name("BM_SessionBulkBatch")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(offerToPaste)
    ->Name("BM_ClipboardOfferToPaste")
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
