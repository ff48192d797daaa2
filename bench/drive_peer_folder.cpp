// A peer's shared folder at the size of real folders, through the drive mount, beside the same folder
// on disk (the floor) and through bindfs of it (a plain FUSE pass-through), cases interleaved in one
// run. The host side (the folder's store behind its drive adapter) and the remote store that reaches
// it run in this process, the drive channel between them a direct call; the loopback NFS server over
// the remote store is mounted by the drive's FUSE mount program. Google Benchmark prints the load.
//
// Cases, each for the floor, bindfs and the mount: `find -type f` over 20,000 files in 200 folders,
// `ls -l` of a 10,000-entry folder, a plain listing of 1,000 and of 100,000 entries (its time per entry,
// and that time's growth from the one to the other printed after the run), a stat of a name at the end
// of a 100,000-entry folder (warm, and cold: after the kept listing and the kernel's entries aged out;
// and once in a folder never listed), `cp -r` of 1,000 files of 4 KiB in and out, 4 KiB reads at
// random offsets (each read timed: p50 and p90 beside the mean), and 256 MiB read and written
// sequentially. And the file manager (Thunar, on a private X server and message bus) opening a window on
// a 10,000-entry folder: the time until its CPU use stopped growing for 3 s, each repetition on a
// folder of its own that nothing has looked into.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FerrovelDrive/tests/DriveServingLoop.h"
#include "bench/InterleavedRuns.h"
#include "bench/LatencyReport.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Process.h"
#include "platform/Foundation/SystemTools.h"
#include "testsupport/DriveFuseMount.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/XvfbDisplay.h"

using namespace ferrovel;
namespace fs = std::filesystem;

namespace {

const std::string mountProgram = FERROVEL_DRIVE_MOUNT_PROGRAM;
constexpr uint64_t sequentialBytes = 256ull << 20;
constexpr size_t pieceBytes = 1 << 20;
// The folders of plain names the listing and lookup cases read, by their number of entries.
constexpr std::pair<const char*, int> listedFolders[] = {
    {"thousand", 1'000}, {"ten-thousand", 10'000}, {"hundred-thousand", 100'000}, {"never-listed", 100'000}};

void makeFile(const fs::path& path, size_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::vector<char> data(bytes, 'x');
    if (bytes > 0 && ::write(fd, data.data(), data.size()) < 0)
        std::perror("write");
    ::close(fd);
}

std::optional<std::string> findProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin"})
        if (::access((std::string(folder) + "/" + name).c_str(), X_OK) == 0)
            return std::string(folder) + "/" + name;
    return std::nullopt;
}

// The folder on disk, its bindfs view and the drive mount of it, made once for the whole run.
struct Rig {
    ferrovel::testing::DriveServingLoop loop;
    testsupport::TemporaryFolder scratch{"ferrovel-bench-peer"};
    fs::path driveMount = scratch.path() / "drive";
    fs::path bindMount = scratch.path() / "bindfs";
    std::optional<std::string> bindfs = findProgram("bindfs");
    std::string problem;
    std::optional<testsupport::LoopbackDriveServer> server;
    std::optional<testsupport::DriveFuseMount> fuse;

    Rig() {
        const fs::path share = loop.folder.share;
        for (int d = 0; d < 200; ++d) {
            fs::create_directories(share / "tree" / ("d" + std::to_string(d)));
            for (int f = 0; f < 100; ++f)
                makeFile(share / "tree" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), 0);
        }
        for (const auto& [folder, count] : listedFolders) {
            fs::create_directories(share / folder);
            for (int i = 0; i < count; ++i)
                makeFile(share / folder / ("n" + std::to_string(i)), 0);
        }
        fs::create_directories(share / "small");
        for (int i = 0; i < 1'000; ++i)
            makeFile(share / "small" / ("s" + std::to_string(i)), 4096);
        fs::create_directories(scratch.path() / "local-small");
        for (int i = 0; i < 1'000; ++i)
            makeFile(scratch.path() / "local-small" / ("s" + std::to_string(i)), 4096);
        makeFile(share / "big.bin", sequentialBytes);

        server.emplace(loop.remote, 4);
        fuse.emplace(mountProgram, driveMount);
        const auto mountedDrive = fuse->mount(
            *server, testsupport::driveMountOptions(server->port(), testsupport::applicationAttributeTimes, ""),
            false);
        if (mountedDrive.exitCode != 0)
            problem = "the drive mount failed: " + mountedDrive.standardError;
        if (bindfs) {
            fs::create_directory(bindMount);
            const auto bound = platform::runProcess({*bindfs, share.string(), bindMount.string()});
            if (bound.exitCode != 0) {
                std::fprintf(stderr, "bindfs could not mount (%s): its cases are left out\n",
                             bound.standardError.c_str());
                bindfs.reset();
            }
        } else {
            std::fprintf(stderr,
                         "bindfs is missing (Debian package bindfs): its cases are left out, the "
                         "floor and the mount stand alone\n");
        }
    }
    ~Rig() {
        fuse.reset();
        if (bindfs && testsupport::mountAt(bindMount))
            platform::runProcess({"fusermount3", "-u", bindMount.string()});
        server.reset();
    }
    // Where a case's folder is seen: 0 the floor, 1 bindfs, 2 the mount.
    std::optional<fs::path> root(int way) const {
        if (way == 0)
            return loop.folder.share;
        if (way == 1)
            return bindfs ? std::optional<fs::path>(bindMount) : std::nullopt;
        return problem.empty() ? std::optional<fs::path>(driveMount) : std::nullopt;
    }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

const char* wayName(int way) {
    return way == 0 ? "floor" : way == 1 ? "bindfs" : "mount";
}

// The case's folder, or a skip saying why there is none.
std::optional<fs::path> rootOrSkip(benchmark::State& state) {
    const int way = static_cast<int>(state.range(0));
    state.SetLabel(wayName(way));
    auto root = rig().root(way);
    if (!root)
        state.SkipWithError(way == 1 ? "bindfs is missing (Debian package bindfs)" : rig().problem.c_str());
    return root;
}

// The NFS calls the server ran and the drive requests the host was sent over a case, per iteration
// (the mount's alone: the floor and bindfs send none).
class CallCounts {
public:
    CallCounts()
        : calls_(rig().server->server().service()->compoundsRun()), requests_(rig().loop.requests.load()) {}
    void report(benchmark::State& state) const {
        if (state.range(0) != 2 || state.iterations() == 0)
            return;
        const auto n = static_cast<double>(state.iterations());
        state.counters["nfs_calls"] =
            static_cast<double>(rig().server->server().service()->compoundsRun() - calls_) / n;
        state.counters["drive_requests"] = static_cast<double>(rig().loop.requests.load() - requests_) / n;
    }

private:
    uint64_t calls_;
    int64_t requests_;
};

// Whether the command ran through; a failure ends the case, saying why.
bool run(benchmark::State& state, const std::vector<std::string>& argv) {
    const auto result = platform::runProcess(argv);
    if (result.exitCode == 0)
        return true;
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.standardError.c_str());
    state.SkipWithError(("failed: " + argv[0] + " " + result.standardError).c_str());
    return false;
}

void Find20000Files(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    for (auto _ : state)
        run(state, {"find", (*root / "tree").string(), "-type", "f"});
}

void LongListing10000(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    for (auto _ : state)
        run(state, {"ls", "-l", (*root / "ten-thousand").string()});
}

// Seconds per entry of each plain listing, by way and number of entries, for the growth printed last.
std::map<std::pair<int, int>, std::vector<double>>& listingSamples() {
    static std::map<std::pair<int, int>, std::vector<double>> samples;
    return samples;
}

// A plain listing (the names, as `ls -f` reads them) of a folder of 1,000 or of 100,000 entries: its
// time per entry.
void ListingPerEntry(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    const int way = static_cast<int>(state.range(0));
    const int entries = static_cast<int>(state.range(1));
    const fs::path folder = *root / (entries == 1'000 ? "thousand" : "hundred-thousand");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int seen = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            (void)entry;
            ++seen;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (seen != entries)
            state.SkipWithError("a short listing");
        listingSamples()[{way, entries}].push_back(took.count() / entries);
    }
    state.counters["per_entry"] = benchmark::Counter(
        static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The median time per entry at each size, its spread, and the growth from 1,000 to 100,000 entries.
void printListingGrowth() {
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("listing time per entry, 1,000 -> 100,000 entries (median [min-max], microseconds):\n");
    for (int way = 0; way < 3; ++way) {
        const auto& small = listingSamples()[{way, 1'000}];
        const auto& large = listingSamples()[{way, 100'000}];
        if (small.empty() || large.empty())
            continue;
        const auto [smallLow, smallHigh] = std::minmax_element(small.begin(), small.end());
        const auto [largeLow, largeHigh] = std::minmax_element(large.begin(), large.end());
        std::printf("  %-6s %.3f [%.3f-%.3f] -> %.3f [%.3f-%.3f]: %.2fx\n", wayName(way), median(small) * 1e6,
                    *smallLow * 1e6, *smallHigh * 1e6, median(large) * 1e6, *largeLow * 1e6, *largeHigh * 1e6,
                    median(large) / median(small));
    }
    std::ifstream load("/proc/loadavg");
    std::string averages;
    std::getline(load, averages);
    std::printf("load at the end: %s\n", averages.c_str());
}

void LookUpLastOf100000(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    int n = 0;
    for (auto _ : state) {
        // A name not asked before, so that no cache of the kernel's holds it.
        struct stat info {};
        const std::string name = "n" + std::to_string(99'999 - (n++ % 1'000));
        if (::stat((*root / "hundred-thousand" / name).c_str(), &info) != 0)
            state.SkipWithError("stat failed");
    }
}

// The same after the kept listing and the kernel's entries have aged out: the cost of the first look
// in a folder looked into before (a name first, so that the folder is never walked in the timing).
void LookUpLastOf100000Cold(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    struct stat first {};
    if (::stat((*root / "hundred-thousand" / "n99999").c_str(), &first) != 0)
        state.SkipWithError("stat failed");
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(1'100));
        state.ResumeTiming();
        struct stat info {};
        const std::string name = "n" + std::to_string(99'998 - (n++ % 1'000));
        if (::stat((*root / "hundred-thousand" / name).c_str(), &info) != 0)
            state.SkipWithError("stat failed");
    }
}

// The last name of a 100,000-entry folder nothing has looked into: no drive message finds a name, so
// the mount reads the folder's pages up to it, once (a case of one look, on a folder of its own).
void LookUpLastOfNeverListed100000(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    static int looked[3] = {};
    const int way = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (looked[way]++ > 0) {
            state.SkipWithError("looked into already: only the first repetition is never listed");
            break;
        }
        struct stat info {};
        if (::stat((*root / "never-listed" / "n99999").c_str(), &info) != 0)
            state.SkipWithError("stat failed");
    }
}

void CopyIn1000Small(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    // A name no repetition used before, so that no entry the kernel keeps of an earlier copy answers.
    static int n = 0;
    const CallCounts counts;
    for (auto _ : state) {
        const std::string target = (*root / ("copied-in-" + std::to_string(n++))).string();
        if (!run(state, {"cp", "-r", (rig().scratch.path() / "local-small").string(), target}))
            break;
        state.PauseTiming();
        std::error_code ignored;
        fs::remove_all(rig().loop.folder.share / fs::path(target).filename(), ignored);
        state.ResumeTiming();
    }
    counts.report(state);
}

void CopyOut1000Small(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    int n = 0;
    for (auto _ : state) {
        const fs::path target = rig().scratch.path() / ("copied-out-" + std::to_string(n++));
        if (!run(state, {"cp", "-r", (*root / "small").string(), target.string()}))
            break;
        state.PauseTiming();
        std::error_code ignored;
        fs::remove_all(target, ignored);
        state.ResumeTiming();
    }
}

void RandomRead4KiB(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    const int fd = ::open((*root / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::mt19937_64 random(7);
    char buffer[4096];
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const off_t at = static_cast<off_t>((random() % (sequentialBytes / 4096)) * 4096);
        const auto start = std::chrono::steady_clock::now();
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (got != static_cast<ssize_t>(sizeof buffer))
            state.SkipWithError("short read");
    }
    ::close(fd);
    // The mean hides what one read costs behind the few the machine's load stretches.
    bench::reportLatencyMicros(state, micros, {50, 90});
}

void SequentialRead(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    std::vector<char> buffer(pieceBytes);
    for (auto _ : state) {
        const int fd = ::open((*root / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            total += static_cast<uint64_t>(n);
        ::close(fd);
        if (total != sequentialBytes)
            state.SkipWithError("short file");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sequentialBytes));
}

void SequentialWrite(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    std::vector<char> buffer(pieceBytes, 'w');
    for (auto _ : state) {
        const int fd =
            ::open((*root / "written.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (uint64_t done = 0; done < sequentialBytes; done += pieceBytes)
            if (::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size()))
                state.SkipWithError("short write");
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sequentialBytes));
}

// The CPU time a process has used, in clock ticks; none once it has gone.
std::optional<long long> cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return std::nullopt;
    // The fields after the command's name, which ends with the last ')': utime and stime are the
    // 12th and 13th of them.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i)
        if (i >= 11)
            ticks += std::stoll(field);
    return ticks;
}

// The X server and message bus the file manager runs on, started with its first case.
struct FileManagerDesk {
    std::optional<testsupport::XvfbDisplay> display = testsupport::XvfbDisplay::start();
    std::optional<testsupport::PrivateBus> bus = testsupport::PrivateBus::start();
    testsupport::TemporaryFolder home{"ferrovel-bench-file-manager"};
};

void FileManagerOpens10000(benchmark::State& state) {
    const auto root = rootOrSkip(state);
    if (!root)
        return;
    static const std::optional<std::string> thunar = findProgram("thunar");
    if (!thunar || !testsupport::XvfbDisplay::available()) {
        state.SkipWithError("thunar or Xvfb is missing");
        return;
    }
    static FileManagerDesk desk;
    if (!desk.display || !desk.bus) {
        state.SkipWithError("no X server or message bus");
        return;
    }
    const int way = static_cast<int>(state.range(0));
    static int opened[3] = {};
    const CallCounts counts;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "file-manager-" + std::to_string(way) + "-" + std::to_string(opened[way]++);
        const fs::path share = rig().loop.folder.share;
        fs::create_directories(share / name);
        for (int i = 0; i < 10'000; ++i)
            makeFile(share / name / ("n" + std::to_string(i)), 0);
        // A home of its own each time: no thumbnail or metadata of an earlier window helps.
        const fs::path home = desk.home.path() / name;
        fs::create_directories(home);
        const std::vector<std::string> environment{
            "DISPLAY=" + desk.display->name(), "DBUS_SESSION_BUS_ADDRESS=" + desk.bus->address(),
            "HOME=" + home.string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_RUNTIME_DIR=" + home.string(), "PATH=/usr/bin:/bin"};
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = testsupport::TestServerProcess::spawnChild(
            *thunar, {*thunar, (*root / name).string()}, &environment, {});
        if (pid < 0) {
            state.SkipWithError("thunar did not start");
            break;
        }
        // Sampled every 100 ms; the window is loaded once the CPU time stops growing for 3 s.
        long long last = -1;
        auto lastGrowth = start;
        bool gone = false;
        while (std::chrono::steady_clock::now() - lastGrowth < std::chrono::seconds(3)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto ticks = cpuTicks(pid);
            if (!ticks) {
                gone = true;
                break;
            }
            if (*ticks != last) {
                last = *ticks;
                lastGrowth = std::chrono::steady_clock::now();
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(lastGrowth - start).count());
        state.PauseTiming();
        testsupport::TestServerProcess::end(pid);
        if (gone)
            state.SkipWithError("thunar ended by itself");
        state.ResumeTiming();
    }
    counts.report(state);
}

void ways(benchmark::internal::Benchmark* b) {
    b->ArgName("way")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(Find20000Files)->Apply(ways)->Iterations(3);
BENCHMARK(LongListing10000)->Apply(ways)->Iterations(3);
BENCHMARK(ListingPerEntry)
    ->ArgNames({"way", "entries"})
    ->ArgsProduct({{0, 1, 2}, {1'000, 100'000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(LookUpLastOf100000)->Apply(ways)->Iterations(20);
BENCHMARK(LookUpLastOf100000Cold)->Apply(ways)->Iterations(3);
BENCHMARK(LookUpLastOfNeverListed100000)->Apply(ways)->Iterations(1);
BENCHMARK(CopyIn1000Small)->Apply(ways)->Iterations(2);
BENCHMARK(CopyOut1000Small)->Apply(ways)->Iterations(2);
BENCHMARK(RandomRead4KiB)->Apply(ways)->Iterations(2'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(SequentialRead)->Apply(ways)->Iterations(2);
BENCHMARK(SequentialWrite)->Apply(ways)->Iterations(2);
BENCHMARK(FileManagerOpens10000)
    ->ArgName("way")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    ferrovel::bench::initializeInterleaved(argc, argv);
    rig();
    benchmark::RunSpecifiedBenchmarks();
    printListingGrowth();
    benchmark::Shutdown();
    return 0;
}
