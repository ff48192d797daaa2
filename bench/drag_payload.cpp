// A dragged file served by the drag payload host of Mac A, from its vault, to the ghost drag's staging
// on Mac B: two session managers linked by pinned TLS 1.3 on 127.0.0.1, each with its payload host,
// the real vault and staging and the production proxy factory (tests/DragPayloadTwoMacsRig.h). Three
// drags: one file of 4 KiB, whose time is the requests and hand-offs before its first byte lands; one
// of 64 MiB, whose time is the stream; and 100 files of 4 KiB, whose manifest is too long for one
// control frame and whose pulls queue behind the few B runs at once.
// Each round captures the file into A's vault and hops the gesture to B untimed; the time runs from
// B's ghost launch, whose preload asks A for the file, until B's staged pull has finished (the
// representation request, the lease, the bulk transfer into B's drag bulk registry, the digest check
// and the staged file).
// The baseline, BM_BareBulkSender, sends the same files over the same link as one plain batch of A's
// session (BulkSender, no lease, no handoff record, no registry or staging) until B's manager reports
// them all received. Both run in one program against one pair of managers per file; the summary at the end
// gives each median with its spread and the ratio of the drag path to the baseline of its size, and
// the handoff records each Mac sent per drop (each change of sender is one trip across the link
// before the bytes can flow).
// Both timed waits wake on the event they wait for, as the programs' own threads and main loops do:
// the drag path's when B's main queue is given work (A's runs on a thread of its own meanwhile, as
// on a Mac of its own), the baseline's when B's manager reports the file.
// Files live on a memory file system when there is one.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FerrovelApp/tests/DragPayloadTwoMacsRig.h"
#include "FerrovelNet/Bulk/BulkSender.h"
#include "testsupport/Condition.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ferrovel::payload_two_macs::TwoHostsRig;

namespace {

constexpr int64_t kSmall = 4096;
constexpr int64_t kLarge = int64_t{64} << 20;
constexpr int64_t kManyFiles = 100;

// Work posted to either Mac's queues since the timing thread last looked.
struct PostedWork {
    ferrovel::testsupport::Condition condition;
    uint64_t posts = 0;  // under condition.mutex()

    void watch(TwoHostsRig& rig) {
        for (auto* mac : {&*rig.a, &*rig.b})
            mac->queues->setOnPost([this] { condition.change([this] { ++posts; }); });
    }
    uint64_t seen() {
        std::lock_guard lock(condition.mutex());
        return posts;
    }
};

PostedWork& postedWork() {
    static PostedWork made;
    return made;
}

// Runs A's queues on a thread of its own while it lives, as A's own main loop would, so that in the
// timed window neither Mac's main queue waits for the other's work; afterwards this thread drives
// both again.
class MacADrivenApart {
public:
    explicit MacADrivenApart(TwoHostsRig& rig) : rig_(rig) {
        rig_.a->queues->setOnPost([this] { condition_.change([this] { ++posts_; }); });
        thread_ = std::thread([this] { run(); });
    }
    ~MacADrivenApart() {
        condition_.change([this] { stopping_ = true; });
        thread_.join();
        postedWork().watch(rig_);
    }
    MacADrivenApart(const MacADrivenApart&) = delete;
    MacADrivenApart& operator=(const MacADrivenApart&) = delete;

private:
    void run() {
        for (;;) {
            uint64_t seen = 0;
            {
                std::lock_guard lock(condition_.mutex());
                if (stopping_)
                    return;
                seen = posts_;
            }
            rig_.a->queues->runUntilIdle();
            condition_.waitFor([&] { return stopping_ || posts_ != seen; }, 1ms);
        }
    }

    TwoHostsRig& rig_;
    ferrovel::testsupport::Condition condition_;
    uint64_t posts_ = 0;     // under condition_.mutex()
    bool stopping_ = false;  // under condition_.mutex()
    std::thread thread_;
};

// Drives B's queues until the predicate holds, sleeping between turns only until they are given work
// (or a millisecond passes, for what changes without a post).
template <typename P>
bool driveBUntil(TwoHostsRig& rig, P predicate, std::chrono::milliseconds bound) {
    auto& work = postedWork();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const uint64_t seen = work.seen();
        rig.b->queues->runUntilIdle();
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        work.condition.waitFor([&] { return work.posts != seen; }, 1ms);
    }
}

// The pair the benchmarks of one file size and count use, made on first use (ending the pair of the
// other drags) and ended by main.
std::optional<TwoHostsRig>& pair() {
    static std::optional<TwoHostsRig> made;
    return made;
}

TwoHostsRig* linkedPair(benchmark::State& state, uint64_t size, size_t files) {
    auto& made = pair();
    if (made && (made->fileBytes != size || made->moreFiles.size() + 1 != files))
        made.reset();
    if (!made) {
        std::optional<ferrovel::testsupport::ScopedEnv> memory;
        if (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0)
            memory.emplace("TMPDIR", "/dev/shm");
        made.emplace(false, size, "ferrovel-bench-drag-payload");
        for (size_t n = 1; n < files; ++n) {
            const auto file = made->temporary.path() / "source" / ("clip " + std::to_string(n) + ".dat");
            ferrovel::bulktest::writeLargeFile(file, size, static_cast<uint8_t>(n));
            made->moreFiles.push_back(file);
        }
        if (!made->link()) {
            state.SkipWithError("the managers did not link");
            made.reset();
            return nullptr;
        }
        postedWork().watch(*made);
    }
    return &*made;
}

// The handoff records each Mac sent during the timed drops, by kind, "<kind> x<count per drop>".
std::map<std::string, std::string>& recordsPerDrop() {
    static std::map<std::string, std::string> made;
    return made;
}

std::string perDrop(const std::vector<std::string>& sent, size_t from, uint64_t drops) {
    std::map<std::string, uint64_t> counts;
    for (size_t i = from; i < sent.size(); ++i)
        ++counts[sent[i]];
    std::string text;
    for (const auto& [kind, count] : counts) {
        char figure[64];
        std::snprintf(figure, sizeof figure, " x%.1f",
                      static_cast<double>(count) / static_cast<double>(drops));
        text += (text.empty() ? "" : ", ") + kind + figure;
    }
    return text.empty() ? "none" : text;
}

void BM_DragPayloadServed(benchmark::State& state) {
    using namespace ferrovel;
    const auto size = static_cast<uint64_t>(state.range(0));
    const auto files = static_cast<size_t>(state.range(1));
    auto* rig = linkedPair(state, size, files);
    if (!rig)
        return;
    static uint64_t round = 0;
    std::vector<std::string> sentByA, sentByB;
    for (auto _ : state) {
        state.PauseTiming();
        rig->gesture = DragSessionID{payload_two_macs::firstGesture.high, payload_two_macs::firstGesture.low + ++round};
        const auto manifest = rig->captureOnA();
        if (!manifest || !rig->hop(*manifest)) {
            state.SkipWithError("the capture or the hop failed");
            break;
        }
        const size_t aBefore = rig->a->records->sent.size();
        const size_t bBefore = rig->b->records->sent.size();
        bool finished = false;
        {
            MacADrivenApart apart(*rig);
            state.ResumeTiming();
            rig->launch(*manifest);
            finished = driveBUntil(
                *rig, [&] { return rig->pullsFinishedOnB(); }, 300s);
            state.PauseTiming();
        }
        if (!finished) {
            state.SkipWithError("the staged pull did not finish");
            break;
        }
        sentByA.insert(sentByA.end(), rig->a->records->sent.begin() + static_cast<std::ptrdiff_t>(aBefore),
                       rig->a->records->sent.end());
        sentByB.insert(sentByB.end(), rig->b->records->sent.begin() + static_cast<std::ptrdiff_t>(bBefore),
                       rig->b->records->sent.end());
        bool whole = true;
        for (size_t item = 0; item < manifest->items.size(); ++item) {
            if (item == 1)
                continue;  // the value, which is not staged as a file
            const auto landed = rig->stagedFileOn(*rig->b, *manifest, item);
            whole = whole && landed && fs::file_size(*landed) == size;
        }
        if (!whole) {
            state.SkipWithError("a staged file is not whole");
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
    const auto drops = static_cast<uint64_t>(std::max<int64_t>(1, static_cast<int64_t>(state.iterations())));
    recordsPerDrop()[std::to_string(size) + "/" + std::to_string(files)] =
        "B sent " + perDrop(sentByB, 0, drops) + "; A sent " + perDrop(sentByA, 0, drops);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * files));
}

void BM_BareBulkSender(benchmark::State& state) {
    using namespace ferrovel;
    const auto size = static_cast<uint64_t>(state.range(0));
    const auto files = static_cast<size_t>(state.range(1));
    auto* rig = linkedPair(state, size, files);
    if (!rig)
        return;
    auto& a = rig->harness.a();
    auto& b = rig->harness.b();
    const fs::path received = rig->temporary.path() / "bare-received";
    fs::create_directories(received);
    testsupport::Condition arrivals;
    std::vector<fs::path> landed;  // under arrivals.mutex()
    b.manager->callbacks().receiveBulkRoot.set([received] { return received; });
    b.manager->callbacks().onBulkReceived.set([&](const std::string&, const fs::path& url, const std::string&,
                                                  BulkOrigin, uint64_t, uint32_t, uint64_t, uint32_t,
                                                  uint32_t) { arrivals.change([&] { landed.push_back(url); }); });
    std::vector<fs::path> sources{rig->sourceFile};
    sources.insert(sources.end(), rig->moreFiles.begin(), rig->moreFiles.end());
    const auto items = BulkSender::enumerate(sources);
    for (auto _ : state) {
        {
            std::lock_guard lock(arrivals.mutex());
            landed.clear();
        }
        const auto session = a.manager->session(b.machineID);
        if (!session || !std::holds_alternative<BulkSendHandle>(
                            session->sendFileBatch(items, BulkOrigin::drag, std::nullopt, 0))) {
            state.SkipWithError("the batch was refused");
            break;
        }
        const bool arrived = arrivals.waitFor([&] { return landed.size() >= files; }, 300s);
        state.PauseTiming();
        std::vector<fs::path> arrivedFiles;
        {
            std::lock_guard lock(arrivals.mutex());
            arrivedFiles = landed;
        }
        bool whole = arrived && arrivedFiles.size() == files;
        for (const auto& file : arrivedFiles) {
            whole = whole && fs::file_size(file) == size;
            fs::remove(file);
        }
        if (!whole) {
            state.SkipWithError("the files did not arrive whole");
            break;
        }
        state.ResumeTiming();
    }
    b.manager->callbacks().onBulkReceived.set(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * files));
}

// The console's rows, and at the end each benchmark's median and spread beside the baseline's of the
// same file size and count, in microseconds.
class SummaryReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred)
                continue;
            const double micros = run.GetAdjustedRealTime() * 1000.0;  // the rows are in milliseconds
            auto& figure = figures_[{run.run_name.args, run.run_name.function_name}];
            if (run.run_type == Run::RT_Iteration)
                figure.repetitions.push_back(micros);
            else if (run.aggregate_name == "median")
                figure.median = micros;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [key, figure] : figures_) {
            const auto& [size, name] = key;
            if (!figure.median)
                continue;
            std::printf("%s/%s: median %.0f us [%.0f-%.0f]", name.c_str(), size.c_str(), *figure.median,
                        figure.low(), figure.high());
            const auto baseline = figures_.find({size, "BM_BareBulkSender"});
            if (name != "BM_BareBulkSender" && baseline != figures_.end() && baseline->second.median)
                std::printf("; baseline BM_BareBulkSender median %.0f us [%.0f-%.0f]; ratio %.2f",
                            *baseline->second.median, baseline->second.low(), baseline->second.high(),
                            *figure.median / *baseline->second.median);
            if (const auto records = recordsPerDrop().find(size);
                name != "BM_BareBulkSender" && records != recordsPerDrop().end())
                std::printf("; handoff records per drop: %s", records->second.c_str());
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    struct Figure {
        std::vector<double> repetitions;
        std::optional<double> median;
        double low() const {
            return repetitions.empty() ? 0 : *std::min_element(repetitions.begin(), repetitions.end());
        }
        double high() const {
            return repetitions.empty() ? 0 : *std::max_element(repetitions.begin(), repetitions.end());
        }
    };
    // By ("file size/file count", benchmark).
    std::map<std::pair<std::string, std::string>, Figure> figures_;
};

}  // namespace

// Each drag's pair is made once: its baseline and drag path run one after the other on it. The
// arguments are the file size and the number of files.
BENCHMARK(BM_BareBulkSender)
    ->Args({kSmall, 1})
    ->Iterations(1)
    ->Repetitions(25)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DragPayloadServed)
    ->Args({kSmall, 1})
    ->Iterations(1)
    ->Repetitions(25)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BareBulkSender)
    ->Args({kLarge, 1})
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DragPayloadServed)
    ->Args({kLarge, 1})
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BareBulkSender)
    ->Args({kSmall, kManyFiles})
    ->Iterations(1)
    ->Repetitions(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DragPayloadServed)
    ->Args({kSmall, kManyFiles})
    ->Iterations(1)
    ->Repetitions(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The managers stop and their threads are joined before the run returns.
    pair().reset();
    benchmark::Shutdown();
    return 0;
}
