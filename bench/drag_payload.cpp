// A 64 MiB dragged file served by the drag payload host of Mac A, from its vault, to the ghost drag's
// staging on Mac B: two session managers linked by pinned TLS 1.3 on 127.0.0.1, each with its payload
// host, the real vault and staging and the production proxy factory (tests/DragPayloadTwoMacsRig.h).
// Each round captures the file into A's vault and hops the gesture to B untimed; the time runs from
// B's ghost launch, whose preload asks A for the file, until B's staged pull has finished (the
// representation request, the lease, the bulk transfer into B's drag bulk registry, the digest check
// and the staged file).
// The baseline, BM_BareBulkSender, sends the same file over the same link as a plain batch of A's
// session (BulkSender, no lease, no handoff record, no registry or staging) until B's manager reports
// it received. Both run in one program against one pair of managers; the summary at the end gives
// each median with its spread and the ratio of the drag path to the baseline.
// Files live on a memory file system when there is one.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "FerrovelApp/tests/DragPayloadTwoMacsRig.h"
#include "FerrovelNet/Bulk/BulkSender.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ferrovel::payload_two_macs::TwoHostsRig;

namespace {

constexpr uint64_t kSize = uint64_t{64} << 20;

// The pair every benchmark of this run uses, made on first use and ended by main.
std::optional<TwoHostsRig>& pair() {
    static std::optional<TwoHostsRig> made;
    return made;
}

TwoHostsRig* linkedPair(benchmark::State& state) {
    auto& made = pair();
    if (!made) {
        std::optional<ferrovel::testsupport::ScopedEnv> memory;
        if (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0)
            memory.emplace("TMPDIR", "/dev/shm");
        made.emplace(false, kSize, "ferrovel-bench-drag-payload");
        if (!made->link()) {
            state.SkipWithError("the managers did not link");
            made.reset();
            return nullptr;
        }
    }
    return &*made;
}

void BM_DragPayloadServed(benchmark::State& state) {
    using namespace ferrovel;
    auto* rig = linkedPair(state);
    if (!rig)
        return;
    static uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig->gesture = DragSessionID{payload_two_macs::firstGesture.high, payload_two_macs::firstGesture.low + ++round};
        const auto manifest = rig->captureOnA();
        if (!manifest || !rig->hop(*manifest)) {
            state.SkipWithError("the capture or the hop failed");
            break;
        }
        state.ResumeTiming();
        rig->launch(*manifest);
        if (!rig->pumpUntil([&] { return rig->pullsFinishedOnB(); }, 300s)) {
            state.SkipWithError("the staged pull did not finish");
            break;
        }
        state.PauseTiming();
        const auto landed = rig->stagedFileOnB(*manifest);
        if (!landed || fs::file_size(*landed) != kSize) {
            state.SkipWithError("the staged file is not whole");
            break;
        }
        // The gesture ends as its owners would end a cancelled one, and both sides forget it.
        const DragGestureOutcome cancelled = DragGestureOutcome::Cancelled{DragCancelReason::user};
        rig->b->host->finishHost(rig->gesture, cancelled);
        rig->a->host->finishSource(rig->gesture, cancelled);
        rig->pumpUntil([&] { return rig->a->host->inflightWorkCount() == 0 && rig->b->host->inflightWorkCount() == 0; });
        rig->a->host->forget(rig->gesture);
        rig->b->host->forget(rig->gesture);
        rig->a->transport->forgetGesture(rig->gesture);
        rig->b->transport->forgetGesture(rig->gesture);
        rig->pump();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_BareBulkSender(benchmark::State& state) {
    using namespace ferrovel;
    auto* rig = linkedPair(state);
    if (!rig)
        return;
    auto& a = rig->harness.a();
    auto& b = rig->harness.b();
    const fs::path received = rig->temporary.path() / "bare-received";
    fs::create_directories(received);
    std::mutex mutex;
    std::optional<fs::path> landed;
    b.manager->callbacks().receiveBulkRoot.set([received] { return received; });
    b.manager->callbacks().onBulkReceived.set([&](const std::string&, const fs::path& url, const std::string&,
                                                  BulkOrigin, uint64_t, uint32_t, uint64_t, uint32_t, uint32_t) {
        std::lock_guard lock(mutex);
        landed = url;
    });
    const auto items = BulkSender::enumerate({rig->sourceFile});
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            landed.reset();
        }
        const auto session = a.manager->session(b.machineID);
        if (!session || !std::holds_alternative<BulkSendHandle>(
                            session->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0))) {
            state.SkipWithError("the batch was refused");
            break;
        }
        const bool arrived = testsupport::waitFor(
            [&] {
                std::lock_guard lock(mutex);
                return landed.has_value();
            },
            300s);
        state.PauseTiming();
        std::optional<fs::path> file;
        {
            std::lock_guard lock(mutex);
            file = landed;
        }
        if (!arrived || !file || fs::file_size(*file) != kSize) {
            state.SkipWithError("the file did not arrive whole");
            break;
        }
        fs::remove(*file);
        state.ResumeTiming();
    }
    b.manager->callbacks().onBulkReceived.set(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The console's rows, and at the end each benchmark's median and spread beside the baseline's.
class SummaryReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Aggregate && !run.error_occurred)
                figures_[run.run_name.function_name][run.aggregate_name] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto baseline = figures_.find("BM_BareBulkSender");
        for (const auto& [name, figure] : figures_) {
            if (!figure.contains("median"))
                continue;
            std::printf("%s: median %.1f ms, stddev %.1f ms", name.c_str(), figure.at("median"),
                        figure.contains("stddev") ? figure.at("stddev") : 0.0);
            if (baseline != figures_.end() && baseline->first != name && baseline->second.contains("median"))
                std::printf("; baseline BM_BareBulkSender median %.1f ms, stddev %.1f ms; ratio %.2f",
                            baseline->second.at("median"),
                            baseline->second.contains("stddev") ? baseline->second.at("stddev") : 0.0,
                            figure.at("median") / baseline->second.at("median"));
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, std::map<std::string, double>> figures_;
};

}  // namespace

BENCHMARK(BM_BareBulkSender)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DragPayloadServed)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The managers stop and their threads are joined before the run returns.
    pair().reset();
    benchmark::Shutdown();
    return 0;
}
