// Clipboard text peer to peer through the session managers, 32 bytes and 1 KiB: broadcastClipboard on
// Mac A to onClipboardUpdate on Mac B, which sends the same text back to A's onClipboardUpdate; p50 and
// p99 of the round trips. Once with both managers in this process (each with its own stores and
// preset pins, over pinned TLS 1.3 on loopback), once with B a ferrovel_test_peer child paired by its
// code first. The baseline, BM_RawTlsRoundTrip, echoes a frame of the same bytes over one pinned TLS
// 1.3 connection of our own network layer. Goal: p50 within twice the raw round trip, p99 under 5 ms.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelNet/tests/ManagerHarness.h"
#include "FerrovelNet/tests/TestPeerProtocol.h"
#include "bench/LatencyReport.h"
#include "bench/RawTlsRoundTrip.h"
#include "testsupport/LineProcess.h"
#include "testsupport/TemporaryFolder.h"

namespace {

using namespace ferrovel;
using Clock = std::chrono::steady_clock;

// The texts that came back to A, in order.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;
    void note() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_all();
    }
    bool waitFor(size_t target) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return count >= target; });
    }
};

// Round trips from A's manager; each text differs from the one before, so none is taken as a repeat.
void roundTrips(benchmark::State& state, PeerSessionManager& a, Answers& answers) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    std::vector<double> micros;
    size_t sent = 0;
    for (auto _ : state) {
        std::string text = std::to_string(sent) + ":";
        text.resize(bytes, 'x');
        auto start = Clock::now();
        a.broadcastClipboard(testpeer::textUTI, Bytes(text.begin(), text.end()), false,
                             ClipboardDirection::twoWay);
        if (!answers.waitFor(++sent)) {
            state.SkipWithError("the answer did not come back");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    bench::reportLatencyMicros(state, micros);
}

void BM_ManagerClipboardRoundTrip(benchmark::State& state) {
    managertest::ManagerHarness h(true);
    if (!h.linkUp(h.a(), h.b())) {
        state.SkipWithError("the managers did not link");
        return;
    }
    Answers answers;
    std::weak_ptr<PeerSessionManager> b = h.b().manager;
    h.b().manager->callbacks().onClipboardUpdate.set(
        [b](const std::string&, const std::string& uti, const Bytes& data, bool) {
            if (auto manager = b.lock())
                manager->broadcastClipboard(uti, data, false, ClipboardDirection::twoWay);
        });
    h.a().manager->callbacks().onClipboardUpdate.set(
        [&answers](const std::string&, const std::string&, const Bytes&, bool) { answers.note(); });
    roundTrips(state, *h.a().manager, answers);
    h.shutDown();
}
BENCHMARK(BM_ManagerClipboardRoundTrip)->Arg(32)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::filesystem::path testPeerProgram() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "FerrovelNet" /
           "ferrovel_test_peer";
}

void BM_ManagerClipboardRoundTripWithAChildPeer(benchmark::State& state) {
    testsupport::TemporaryFolder home("ferrovel-bench-peer");
    for (const char* sub : {".config", ".local/share", "run", "tmp"})
        std::filesystem::create_directories(home.path() / sub);
    std::vector<std::string> environment{
        "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
        "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
        "XDG_RUNTIME_DIR=" + (home.path() / "run").string(), "TMPDIR=" + (home.path() / "tmp").string()};
    const std::string program = testPeerProgram().string();
    auto child = testsupport::LineProcess::start(
        program, {program, "--machine-id", "machine-b", "--name", "Mac B", "--echo-clipboard"}, environment);
    auto event = [&](const std::string& name) -> std::optional<nlohmann::json> {
        auto index = child->waitForLine(
            [&](const std::string& line) {
                auto e = nlohmann::json::parse(line, nullptr, false);
                return !e.is_discarded() && e.value("event", "") == name;
            },
            0);
        if (!index)
            return std::nullopt;
        return nlohmann::json::parse(child->lines().at(*index));
    };
    auto ready = child ? event("ready") : std::nullopt;
    if (!ready) {
        state.SkipWithError("the child peer did not start");
        return;
    }
    // A alone in this process; B is paired by its code once, as a user would.
    managertest::ManagerHarness h(true, 1, false);
    auto& a = h.a();
    Answers answers;
    a.manager->callbacks().onClipboardUpdate.set(
        [&answers](const std::string&, const std::string&, const Bytes&, bool) { answers.note(); });
    std::atomic<bool> codeShown{false};
    a.manager->callbacks().onDisplaySAS.set(
        [&codeShown](const std::string&, uint32_t, const std::string&, const std::string&) { codeShown = true; });
    a.manager->connect("machine-b",
                       platform::NetworkEndpoint::hostPort("127.0.0.1", (*ready)["port"].get<uint16_t>()),
                       std::nullopt);
    auto sas = event("sas");
    if (!sas || !h.pumpUntil([&] { return codeShown.load(); })) {
        state.SkipWithError("no pairing code");
        return;
    }
    a.manager->confirmPairing("machine-b");
    child->send(nlohmann::json{{"cmd", "confirm"}, {"peer", (*sas)["peer"]}}.dump());
    if (!h.pumpUntil([&] { return a.manager->localStatus("machine-b") == PeerStatus::inputReady; },
                     std::chrono::seconds(15))) {
        state.SkipWithError("the child peer did not link");
        return;
    }
    roundTrips(state, *a.manager, answers);
    child->send(nlohmann::json{{"cmd", "quit"}}.dump());
    child->waitExit(std::chrono::seconds(10));
    h.shutDown();
}
BENCHMARK(BM_ManagerClipboardRoundTripWithAChildPeer)
    ->Arg(32)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RawTlsRoundTrip(benchmark::State& state) {
    bench::rawTlsRoundTrip(state, static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_RawTlsRoundTrip)->Arg(32)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
