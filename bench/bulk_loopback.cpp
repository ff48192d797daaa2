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
// 0.6x the floor and 800 MB/s. Each case runs 3 times, the repetitions of all cases interleaved; the
// run ends with one line per case: median and spread, its baseline's, and the ratio of the medians.
// A received file is deleted outside the timed part.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/Bulk/BulkSender.h"
#include "FerrovelNet/Channels/BulkChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "bench/BenchFiles.h"
#include "bench/InterleavedRuns.h"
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

// User and system time of every thread of this process so far.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU time all threads spent per GiB moved: a figure the machine's load barely moves, unlike the
// time the transfer took.
void reportCpuPerGiB(benchmark::State& state, double cpuSeconds) {
    if (state.iterations() > 0)
        state.counters["cpu_s_per_GiB"] =
            cpuSeconds / (static_cast<double>(state.iterations()) * static_cast<double>(kSize) / (1 << 30));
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
    std::vector<fs::path> landed;
    receiver.setOnComplete([&](uint64_t, uint64_t, uint32_t, uint32_t, const fs::path& url,
                               const std::string&, ferrovel::BulkOrigin, uint64_t, uint32_t) {
        {
            std::lock_guard lock(mutex);
            landed.push_back(url);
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
    double cpuSeconds = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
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
        std::vector<fs::path> arrived;
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, 300s, [&] { return completed >= target; })) {
                state.SkipWithError("the file did not arrive");
                break;
            }
            arrived.swap(landed);
        }
        cpuSeconds += processCpuSeconds() - cpuBefore;
        // Deleting the received gigabyte is no part of the transfer (the raw stream writes none).
        state.PauseTiming();
        for (const auto& url : arrived)
            fs::remove(url);
        state.ResumeTiming();
    }
    runQueue->sync([] {});
    channel->cancel();
    for (auto& s : servers)
        s->cancel();
    loopback.shutDown();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    reportCpuPerGiB(state, cpuSeconds);
}

void rawTls(benchmark::State& state) {
    const double cpuBefore = processCpuSeconds();
    ferrovel::bench::runRawTlsStream(state, workFolder() / "payload.bin", kSize, 262'144, state.range(0), 3,
                                     static_cast<int>(state.range(1)));
    reportCpuPerGiB(state, processCpuSeconds() - cpuBefore);
}

void plainOpenSsl(benchmark::State& state) {
    const double cpuBefore = processCpuSeconds();
    ferrovel::bench::runPlainOpenSslStream(state, workFolder() / "payload.bin", kSize, 262'144);
    reportCpuPerGiB(state, processCpuSeconds() - cpuBefore);
}

// The console's rows, then one line per benchmark: its median throughput and the spread of its
// repetitions, beside its baseline's in the same run (the raw stream of as many I/O threads for the
// bulk runs, the plain OpenSSL floor for the raw stream) and the ratio of the medians.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
                seconds_[name(run)].push_back(seconds);
                if (const auto cpu = run.counters.find("cpu_s_per_GiB"); cpu != run.counters.end())
                    cpu_[name(run)].push_back(cpu->second.value);
            }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [benchmark, times] : seconds_) {
            const auto figure = summarize(times);
            std::printf("%s: median %.0f MB/s (%.0f-%.0f, %zu runs)", benchmark.c_str(), figure.median,
                        figure.low, figure.high, times.size());
            if (auto cpu = cpu_[benchmark]; !cpu.empty()) {
                std::sort(cpu.begin(), cpu.end());
                std::printf(", CPU %.2f s/GiB", cpu[cpu.size() / 2]);
            }
            const std::string base = baselineOf(benchmark);
            if (const auto it = seconds_.find(base); !base.empty() && it != seconds_.end()) {
                const auto baseline = summarize(it->second);
                std::printf("; baseline %s median %.0f MB/s (%.0f-%.0f); ratio %.2f", base.c_str(),
                            baseline.median, baseline.low, baseline.high, figure.median / baseline.median);
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    struct Figure {
        double median, low, high;
    };
    static std::string name(const Run& run) {
        return run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
    }
    // Throughput in MB/s (as Google Benchmark counts them, 2^20 bytes) of each repetition.
    static Figure summarize(std::vector<double> seconds) {
        std::vector<double> rates;
        for (double s : seconds)
            rates.push_back(static_cast<double>(kSize) / (1 << 20) / s);
        std::sort(rates.begin(), rates.end());
        const size_t n = rates.size();
        const double median = n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
        return {median, rates.front(), rates.back()};
    }
    static std::string baselineOf(const std::string& benchmark) {
        if (benchmark.starts_with("BM_RawTlsStream"))
            return "BM_PlainOpenSslStream";
        if (benchmark.starts_with("BM_BulkEndToEnd")) {
            const auto io = benchmark.find("/io:");
            return io == std::string::npos ? "" : "BM_RawTlsStream/window:8" + benchmark.substr(io);
        }
        return "";
    }
    std::map<std::string, std::vector<double>> seconds_;
    std::map<std::string, std::vector<double>> cpu_;  // cpu_s_per_GiB of each repetition
};

}  // namespace

BENCHMARK(rawTls)
    ->Name("BM_RawTlsStream")
    ->Args({8, 1})
    ->Args({8, 2})
    ->ArgNames({"window", "io"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(plainOpenSsl)
    ->Name("BM_PlainOpenSslStream")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(endToEnd)
    ->Name("BM_BulkEndToEnd")
    ->Args({8, 1})
    ->Args({1, 1})
    ->Args({8, 2})
    ->ArgNames({"window", "io"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->UseRealTime();

int main(int argc, char** argv) {
    ferrovel::bench::initializeInterleaved(argc, argv);
    // Colours only on a terminal: a piped run's lines stay plain text.
    RatioReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
