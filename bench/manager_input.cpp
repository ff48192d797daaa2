// What the session manager adds to every forwarded input event.
// - Lookup: ns per routeOutgoingInput with 1, 8 and 64 sessions registered while a second thread
//   registers and retires sessions, beside a bare std::unordered_map find under a std::mutex with the
//   same churn. The routed session is not driving, so its step is only the gate.
// - One way: p50_us and p99_us from Mac A's routeOutgoingInput to Mac B's effect sink, two managers
//   over real loopback TLS and UDP, beside the same session's sendOutgoingInput in the same run
//   (bench/session_motion.cpp measures that direct road between two bare sessions).
// Goal: the manager adds under 1 us at p50.
#include <benchmark/benchmark.h>

#include "bench/LatencyReport.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FerrovelNet/tests/ManagerDrivingLink.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/LiveDispatch.h"

namespace {

using namespace ferrovel;
using Clock = std::chrono::steady_clock;

Bytes keyEvent() {
    Bytes event(16, 0);
    event[0] = 6;
    event[4] = 10;  // key down
    event[15] = 4;
    return event;
}

Bytes motionEvent() {
    Bytes event(22, 0);
    event[0] = 6;
    event[4] = 5;  // mouse moved
    event[13] = 1;
    event[17] = 1;
    return event;
}

// A thread that registers a session under a key of its own and retires it again, without pause.
class Churn {
public:
    explicit Churn(std::function<void(size_t)> step)
        : thread_([this, step = std::move(step)] {
              for (size_t i = 0; !stop_.load(); ++i)
                  step(i);
          }) {}
    ~Churn() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_ManagerRouteLookup(benchmark::State& state) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    {
        auto manager = managertest::makeManager("machine-a", queues);
        std::vector<managertest::ChannelSession> sessions;
        for (int64_t i = 0; i < state.range(0); ++i)
            sessions.push_back(managertest::ChannelSession::make(manager, "peer-" + std::to_string(i), 0));
        const std::string target = "peer-" + std::to_string(state.range(0) / 2);
        const Bytes event = keyEvent();
        {
            Churn churn([&](size_t) {
                auto made = managertest::ChannelSession::make(manager, "churn", 0);
                if (auto retired = manager->removeSession("churn"))
                    retired->stop(false, false);
            });
            for (auto _ : state)
                manager->routeOutgoingInput(target, event, false);
        }
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
    }
    queues->shutDown();
}
BENCHMARK(BM_ManagerRouteLookup)->Arg(1)->Arg(8)->Arg(64);

void BM_MutexMapFind(benchmark::State& state) {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<int>> map;
    for (int64_t i = 0; i < state.range(0); ++i)
        map["peer-" + std::to_string(i)] = std::make_shared<int>(static_cast<int>(i));
    const std::string target = "peer-" + std::to_string(state.range(0) / 2);
    {
        Churn churn([&](size_t i) {
            auto value = std::make_shared<int>(static_cast<int>(i));
            {
                std::lock_guard lock(mutex);
                map["churn"] = value;
            }
            std::lock_guard lock(mutex);
            map.erase("churn");
        });
        for (auto _ : state) {
            std::shared_ptr<int> found;
            {
                std::lock_guard lock(mutex);
                auto it = map.find(target);
                if (it != map.end())
                    found = it->second;
            }
            benchmark::DoNotOptimize(found);
        }
    }
}
BENCHMARK(BM_MutexMapFind)->Arg(1)->Arg(8)->Arg(64);

// Pumps the queues until `done`; false after a second.
template <typename P>
bool spin(platform::ManualDispatchQueueFactory& queues, P done) {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!done()) {
        queues.runUntilIdle();
        if (Clock::now() > deadline)
            return false;
    }
    return true;
}

// Motion events one at a time from Mac A to Mac B's sink, each past the coalescing gap so it leaves
// at once; `send` hands one to A.
template <typename Send>
void oneWay(benchmark::State& state, Send send) {
    managertest::ManagerHarness h(false);
    auto link = managertest::linkAndDrive(h, true);
    if (!link) {
        state.SkipWithError("the link did not come up driven");
        return;
    }
    auto& a = h.a();
    auto& b = h.b();
    std::vector<double> samples;
    const Bytes event = motionEvent();
    for (auto _ : state) {
        h.manual->advance(11'000'000);
        h.pump();
        size_t before = b.sink->injectedCount();
        auto start = Clock::now();
        send(a, *link, event);
        if (!spin(*h.manual, [&] { return b.sink->injectedCount() > before; })) {
            state.SkipWithError("a motion event did not arrive");
            break;
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    bench::reportLatencyMicros(state, samples);
}

void BM_ManagerRoutedMotionOneWay(benchmark::State& state) {
    oneWay(state, [](managertest::ManagedMac& a, managertest::DrivingLink&, const Bytes& event) {
        a.manager->routeOutgoingInput("machine-b", event, false);
    });
}
BENCHMARK(BM_ManagerRoutedMotionOneWay)->UseManualTime()->Iterations(2000);

void BM_SessionDirectMotionOneWay(benchmark::State& state) {
    oneWay(state, [](managertest::ManagedMac&, managertest::DrivingLink& link, const Bytes& event) {
        link.driving->sendOutgoingInput(event, false);
    });
}
BENCHMARK(BM_SessionDirectMotionOneWay)->UseManualTime()->Iterations(2000);

}  // namespace
