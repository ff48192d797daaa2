// One 1 GiB file end to end: BulkSender over a pinned TLS 1.3 bulk channel on 127.0.0.1 into a
// BulkReceiver, with send windows of 8 and 1 (our stack leaves OpenSSL's TLS 1.3 suite order as it
// is; the raw run's label shows the negotiated suite), the network on one I/O thread (io:1) or on two
// (io:2: each end of the connection can have its own, as on two Macs). Files live on a memory file
// system.
// The baseline, BM_RawTlsStream, streams the same file's bytes over the same pinned TLS 1.3
// connection of our own network layer (same suite), in 256 KiB sends with 8 outstanding, into a
// receiver that only counts them: no bulk records, no hashing, no file written.
// The floor, BM_PlainOpenSslStream, streams the same bytes through OpenSSL alone over blocking
// sockets (two threads, 16 KiB records, the suite the raw stream negotiated).
// Goals: window 8 at least 0.8x the raw stream of as many I/O threads; the raw stream on two at least
// 0.6x the floor and 800 MB/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/Channels/BulkChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "bench/BenchFiles.h"
#include "bench/RawTlsStream.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kSize = uint64_t{1} << 30;

const fs::path& workFolder() {
    static const ferrovel::bench::ScratchFolder folder("loop", ferrovel::bench::ScratchPlace::sharedMemory);
    static const bool written = (folder.writePayload("payload.bin", kSize), true);
    (void)written;
    return folder.path();
}

void endToEnd(benchmark::State& state) {
    const int64_t window = state.range(0);
    const fs::path payload = workFolder() / "payload.bin";
    ferrovel::nettest::PinnedLoopback loopback(3, static_cast<size_t>(state.range(1)));
    ferrovel::BulkReceiver receiver(
        workFolder() / "received", std::nullopt, true, 0, 16, [] { return uint64_t{1}; },
        std::make_shared<ferrovel::platform::PosixFileCalls>());
    std::mutex mutex;
    std::condition_variable changed;
    int completed = 0;
    receiver.setOnComplete([&](uint64_t, uint64_t, uint32_t, uint32_t, const fs::path& url,
                               const std::string&, ferrovel::BulkOrigin, uint64_t, uint32_t) {
        fs::remove(url);
        {
            std::lock_guard lock(mutex);
            ++completed;
        }
        changed.notify_all();
    });
    std::vector<std::shared_ptr<ferrovel::BulkChannel>> servers;
    const uint16_t port = loopback.listen([&](const ferrovel::SessionPurposeHeader&,
                                              std::shared_ptr<ferrovel::platform::Connection> connection,
                                              std::shared_ptr<ferrovel::platform::DispatchQueue> queue) {
        auto channel = ferrovel::BulkChannel::make(connection, queue);
        channel->startAdopted([&](const ferrovel::BulkRecord& r) { receiver.handle(r); }, [] {});
        std::lock_guard lock(mutex);
        servers.push_back(channel);
    });
    auto channel = ferrovel::BulkChannel::make(loopback.dial(port), loopback.queues());
    channel->start([](const ferrovel::BulkRecord&) {}, [] {});
    channel->sendPurpose(ferrovel::SessionPurpose::bulk, 1);
    auto runQueue = loopback.queues().makeQueue("app.ferrovel.bulk.send");
    const auto items = ferrovel::BulkSender::enumerate({payload});
    uint64_t id = 0;
    for (auto _ : state) {
        const int target = completed + 1;
        runQueue->async([&, target] {
            (void)target;
            ferrovel::BulkSender().run(
                items, ferrovel::BulkOrigin::drag, 1, std::nullopt, 0, [&] { return ++id; }, std::nullopt,
                [window] { return window; },
                [channel, runQueue](ferrovel::BulkRecord record, std::function<void()> completion) {
                    channel->send(record, [runQueue, completion = std::move(completion)] {
                        runQueue->async(completion);
                    });
                },
                [](uint64_t, uint64_t, uint64_t, uint64_t) {}, [](uint64_t, uint64_t) { return false; },
                [] {});
        });
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 300s, [&] { return completed >= target; })) {
            state.SkipWithError("the file did not arrive");
            break;
        }
    }
    runQueue->sync([] {});
    channel->cancel();
    for (auto& s : servers)
        s->cancel();
    loopback.shutDown();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void rawTls(benchmark::State& state) {
    ferrovel::bench::runRawTlsStream(state, workFolder() / "payload.bin", kSize, 262'144, state.range(0), 3,
                                     static_cast<int>(state.range(1)));
}

void plainOpenSsl(benchmark::State& state) {
    ferrovel::bench::runPlainOpenSslStream(state, workFolder() / "payload.bin", kSize, 262'144);
}

}  // namespace

BENCHMARK(rawTls)
    ->Name("BM_RawTlsStream")
    ->Args({8, 1})
    ->Args({8, 2})
    ->ArgNames({"window", "io"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(plainOpenSsl)
    ->Name("BM_PlainOpenSslStream")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(endToEnd)
    ->Name("BM_BulkEndToEnd")
    ->Args({8, 1})
    ->Args({1, 1})
    ->Args({8, 2})
    ->ArgNames({"window", "io"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
