// One-way latency of a pointer-motion event from the driving session's sendOutgoingInput to the
// driven session's effect sink, over real UDP on loopback with proven keys and paths, beside a raw
// datagram from one UDP flow to a listener measured the same way in the same run. Both pump their
// manual queues from this thread, so the difference is the session's own work and hops.
// BM_SessionMotionBesideRawUdp takes the two in turn and reports both and their ratio on one line.
// Goal: p50 within 1.5x and p99 within 3x of raw UDP. The system calls behind each (futex and
// epoll_ctl per event) are counted by session_motion_syscalls.sh beside this file.
// A key press takes the reliable road instead: a numbered frame over loopback TLS and its sealed
// datagram copy, between two managers' sessions. Beside its latency it counts the sections each
// session runs under its lock for one key, until both copies are handled and the send completed
// (sender_locks, receiver_locks): each is a point where input waits for the session's other work.
// It is measured with the network's thread on the live network's short scheduler turns and, as the
// baseline in the same run, on the system's: its p99 over its p50 should stay within 4x on a busy
// machine (run three programs at once), as the baseline's does not.
#include <benchmark/benchmark.h>

#include "bench/InterleavedRuns.h"
#include "bench/LatencyReport.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "FerrovelNet/tests/ManagerDrivingLink.h"
#include "FerrovelNet/tests/PeerSessionMotionRig.h"

namespace {

using ferrovel::Bytes;
using Clock = std::chrono::steady_clock;

constexpr uint64_t ms = 1'000'000;

Bytes motionEvent() {
    Bytes event(22, 0);
    event[0] = 6;
    event[4] = 5;
    event[13] = 1;
    event[17] = 1;
    return event;
}

void report(benchmark::State& state, std::vector<double>& micros) {
    ferrovel::bench::reportLatencyMicros(state, micros);
}

// Pumps the queues until `done`; false after a second.
template <typename P>
bool spin(ferrovel::platform::ManualDispatchQueueFactory& queues, P done) {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!done()) {
        queues.runUntilIdle();
        if (Clock::now() > deadline)
            return false;
    }
    return true;
}

// The timed loop of the one-sided benchmarks runs with its thread named "timed" (and back after), so
// a system-call trace of the run (session_motion_syscalls.sh) can count what the loop alone causes.
class TimedSection {
public:
    TimedSection() {
        ::prctl(PR_GET_NAME, name_);
        ::prctl(PR_SET_NAME, "timed");
    }
    ~TimedSection() { ::prctl(PR_SET_NAME, name_); }
    TimedSection(const TimedSection&) = delete;
    TimedSection& operator=(const TimedSection&) = delete;

private:
    char name_[17] = {};
};

// Two sessions over real loopback UDP with proven keys and paths, A driving B: one motion event from
// A's sendOutgoingInput until B's sink has it.
class SessionMotion {
public:
    SessionMotion()
        : network_(ferrovel::platform::LiveNetwork::make(
              {std::make_shared<ferrovel::platform::InProcessServiceDirectory>(), nullptr, 1})),
          rig_(network_, "A1", "B2") {
        ready_ = rig_.bringUpMotionPaths();
        if (!ready_)
            return;
        rig_.a.session->withLock([](ferrovel::PeerSession::Core& core) {
            core.controlOwnership.handle(ferrovel::ControlInput::edgeCross(ferrovel::Point{0, 0}));
            core.link = ferrovel::LinkState::inputReady;
        });
        rig_.b.session->withLock([](ferrovel::PeerSession::Core& core) { core.controlledBy = "A1"; });
    }
    bool ready() const { return ready_; }

    // Microseconds until B's sink had the event; nothing when it did not arrive within a second.
    std::optional<double> once() {
        rig_.advance(11 * ms);  // past the coalescer's gap, so each event leaves at once
        rig_.relay();           // keeps the probe acknowledgements fresh
        size_t before = rig_.b.sink->injectedCount();
        auto start = Clock::now();
        rig_.a.session->sendOutgoingInput(event_, false);
        if (!spin(*rig_.manual, [&] { return rig_.b.sink->injectedCount() > before; }))
            return std::nullopt;
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }

private:
    std::shared_ptr<ferrovel::platform::LiveNetwork> network_;
    ferrovel::sessiontest::MotionRig rig_;
    const Bytes event_ = motionEvent();
    bool ready_ = false;
};

// A datagram about the size of a sealed motion datagram from one UDP flow to a listener's inbound
// flow, read on the listener's queue, pumped from this thread as the sessions' queues are.
class RawUdp {
public:
    RawUdp() {
        auto parameters = ferrovel::platform::NetworkParameters::udp();
        parameters.localHost = "127.0.0.1";
        listener_ = network_->makeUdpListener(parameters, 0);
        auto queue = queues_.makeQueue("listen");
        listener_->setNewFlowHandler([this, queue](std::shared_ptr<ferrovel::platform::UdpFlow> flow) {
            inbound_.push_back(flow);
            flow->start(queue);
            read(flow);
        });
        listener_->start(queue);
        spin(queues_, [&] { return listener_->port().has_value(); });
        flow_ = network_->makeUdpFlow(
            ferrovel::platform::NetworkEndpoint::hostPort("127.0.0.1", *listener_->port()),
            ferrovel::platform::NetworkParameters::udp());
        flow_->start(queues_.makeQueue("send"));
    }
    ~RawUdp() {
        flow_->cancel();
        for (auto& f : inbound_)
            f->cancel();
        listener_->cancel();
        queues_.runUntilIdle();
    }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    // Microseconds until the listener's flow had the datagram; nothing when it did not arrive.
    std::optional<double> once() {
        size_t before = received_.load();
        auto start = Clock::now();
        flow_->send(datagram_, nullptr);
        if (!spin(queues_, [&] { return received_.load() > before; }))
            return std::nullopt;
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }

private:
    void read(std::shared_ptr<ferrovel::platform::UdpFlow> flow) {
        flow->receiveMessage([this, flow](std::vector<uint8_t>, std::error_code error) {
            if (error)
                return;
            ++received_;
            read(flow);
        });
    }

    std::shared_ptr<ferrovel::platform::LiveNetwork> network_ = ferrovel::platform::LiveNetwork::make(
        {std::make_shared<ferrovel::platform::InProcessServiceDirectory>(), nullptr, 1});
    ferrovel::platform::ManualDispatchQueueFactory queues_{1'000'000'000};
    std::shared_ptr<ferrovel::platform::UdpListener> listener_;
    std::vector<std::shared_ptr<ferrovel::platform::UdpFlow>> inbound_;
    std::shared_ptr<ferrovel::platform::UdpFlow> flow_;
    std::atomic<size_t> received_{0};
    const std::vector<uint8_t> datagram_ = std::vector<uint8_t>(90, 7);
};

// Runs `path` once per iteration, timing each.
template <typename Path>
void oneWay(benchmark::State& state, Path& path, const char* lost) {
    std::vector<double> samples;
    TimedSection timed;
    for (auto _ : state) {
        auto us = path.once();
        if (!us) {
            state.SkipWithError(lost);
            break;
        }
        samples.push_back(*us);
        state.SetIterationTime(*us / 1e6);
    }
    report(state, samples);
}

void BM_SessionMotionOneWay(benchmark::State& state) {
    SessionMotion motion;
    if (!motion.ready()) {
        state.SkipWithError("the UDP path was not proven");
        return;
    }
    oneWay(state, motion, "a motion event did not arrive");
}
BENCHMARK(BM_SessionMotionOneWay)->UseManualTime()->Iterations(2000);

// A motion event and a raw datagram in turn, so both see the same load: p50_us and p99_us are the
// session's, raw_p50_us and raw_p99_us the raw datagram's, p50_ratio and p99_ratio the session's over
// raw UDP's.
void BM_SessionMotionBesideRawUdp(benchmark::State& state) {
    SessionMotion motion;
    if (!motion.ready()) {
        state.SkipWithError("the UDP path was not proven");
        return;
    }
    RawUdp raw;
    std::vector<double> session;
    std::vector<double> baseline;
    for (auto _ : state) {
        auto us = motion.once();
        auto rawUs = raw.once();
        if (!us || !rawUs) {
            state.SkipWithError(us ? "a datagram did not arrive" : "a motion event did not arrive");
            break;
        }
        session.push_back(*us);
        baseline.push_back(*rawUs);
        state.SetIterationTime(*us / 1e6);
    }
    if (session.empty())
        return;
    std::sort(baseline.begin(), baseline.end());
    report(state, session);
    const double rawP50 = ferrovel::bench::quantile(baseline, 0.5);
    const double rawP99 = ferrovel::bench::quantile(baseline, 0.99);
    state.counters["raw_p50_us"] = rawP50;
    state.counters["raw_p99_us"] = rawP99;
    state.counters["p50_ratio"] = state.counters["p50_us"] / rawP50;
    state.counters["p99_ratio"] = state.counters["p99_us"] / rawP99;
}
BENCHMARK(BM_SessionMotionBesideRawUdp)->UseManualTime()->Iterations(2000);

Bytes keyEvent(bool down) {
    Bytes event(16, 0);
    event[0] = 6;
    event[4] = down ? 10 : 11;  // key down, key up
    event[15] = 4;
    return event;
}

// Work posted to the manual queues and keys taken by B's sink, for a timing thread of the key
// benchmark that sleeps between them, as the program's own queue threads do, instead of spinning on a
// processor: three programs spinning at once are themselves a load the network's threads wake into.
// A ring wakes the sleeper after the lock is let go, as the program's queues hand work over: woken
// while the ringing thread still holds it, the sleeper would wait for it once more, and on a busy
// machine for as long as that thread waits for a processor. The bell outlives every thread that rings.
struct Doorbell {
    std::mutex mutex;
    std::condition_variable rung;
    uint64_t rings = 0;  // under mutex

    void ring() {
        {
            std::lock_guard lock(mutex);
            ++rings;
        }
        rung.notify_all();
    }
    uint64_t seen() {
        std::lock_guard lock(mutex);
        return rings;
    }
    // Sleeps until a ring after `seen`, at most `limit`.
    void waitPast(uint64_t seen, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        rung.wait_for(lock, limit, [&] { return rings != seen; });
    }
};

// Runs the queues until `done`, sleeping in between until something is posted or rung; false after a
// second.
template <typename P>
bool pumpUntil(ferrovel::platform::ManualDispatchQueueFactory& queues, Doorbell& bell, P done) {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        const uint64_t seen = bell.seen();
        queues.runUntilIdle();
        if (done())
            return true;
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return false;
        bell.waitPast(
            seen, std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
    }
}

// Pumps the queues until no session lock count moves for a few milliseconds: the datagram copy of a
// key may arrive after its TLS frame was applied. With a bell it sleeps between looks, a millisecond at
// most (the network's thread runs some of those sections without posting anything); without, it spins.
void settle(ferrovel::platform::ManualDispatchQueueFactory& queues, Doorbell* bell,
            const std::vector<std::shared_ptr<ferrovel::PeerSession>>& sessions) {
    auto counts = [&] {
        uint64_t sum = 0;
        for (auto& session : sessions)
            sum += session->lockedSectionCount();
        return sum;
    };
    auto last = counts();
    auto quietSince = Clock::now();
    while (Clock::now() - quietSince < std::chrono::milliseconds(3)) {
        const uint64_t seen = bell ? bell->seen() : 0;
        queues.runUntilIdle();
        if (auto now = counts(); now != last) {
            last = now;
            quietSince = Clock::now();
        }
        if (bell)
            bell->waitPast(seen, std::chrono::milliseconds(1));
    }
}

// The argument is the turn length the network's thread asks of the scheduler, in microseconds: 100
// is the live network's own, 0 leaves it the system's (a few milliseconds), the baseline. A key is
// read on that thread, which sleeps between keys; on a busy machine the time it waits for a processor
// once woken is the key's tail. The second argument is how this thread waits for the key: 0 spins
// (pumping the queues without a pause), 1 sleeps until something is posted or the sink took the key.
// Repetitions of all four are interleaved (main below).
void BM_SessionKeyOneWay(benchmark::State& state) {
    // When B's sink took each key, on the thread that handed it over: the key's time without this
    // thread's own wait to see it (it too waits for a processor once woken). Outlives the harness.
    std::atomic<int64_t> handledAt{0};
    Doorbell bell;
    auto options = ferrovel::managertest::ManagerHarness::networkOptions();
    options.ioThreadSliceNanos = static_cast<uint64_t>(state.range(0)) * 1000;
    ferrovel::managertest::ManagerHarness h(false, 2, true, std::move(options));
    h.b().sink->onInjected = [&handledAt, &bell](const ferrovel::sessiontest::RecordingSink::Injected&) {
        int64_t none = 0;
        handledAt.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        bell.ring();
    };
    auto link = ferrovel::managertest::linkAndDrive(h, true);
    if (!link) {
        state.SkipWithError("the link did not come up driven");
        return;
    }
    const bool sleeps = state.range(1) != 0;
    if (sleeps)
        h.manual->setOnPost([&bell] { bell.ring(); });
    auto waitForKey = [&](auto done) {
        return sleeps ? pumpUntil(*h.manual, bell, done) : spin(*h.manual, done);
    };
    auto settleBoth = [&] {
        if (sleeps)
            settle(*h.manual, &bell, {link->driving, link->driven});
        else
            settle(*h.manual, nullptr, {link->driving, link->driven});
    };
    auto& sink = *h.b().sink;
    std::vector<double> samples;
    std::vector<double> handled;
    std::vector<double> sent;  // until the sender's call returned: the frame and its copy written
    uint64_t senderLocks = 0;
    uint64_t receiverLocks = 0;
    bool down = true;
    settleBoth();
    for (auto _ : state) {
        size_t before = sink.injectedCount();
        uint64_t sender = link->driving->lockedSectionCount();
        uint64_t receiver = link->driven->lockedSectionCount();
        handledAt = 0;
        auto start = Clock::now();
        link->driving->sendOutgoingInput(keyEvent(down), true);
        sent.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // The sink counts a key before it tells of it.
        if (!waitForKey([&] { return sink.injectedCount() > before && handledAt.load() != 0; })) {
            state.SkipWithError("a key did not arrive");
            break;
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(us);
        handled.push_back(std::chrono::duration<double, std::micro>(
                              Clock::time_point(Clock::duration(handledAt.load())) - start)
                              .count());
        state.SetIterationTime(us / 1e6);
        settleBoth();
        senderLocks += link->driving->lockedSectionCount() - sender;
        receiverLocks += link->driven->lockedSectionCount() - receiver;
        down = !down;
    }
    if (!samples.empty()) {
        const auto keys = static_cast<double>(samples.size());
        state.counters["sender_locks"] = static_cast<double>(senderLocks) / keys;
        state.counters["receiver_locks"] = static_cast<double>(receiverLocks) / keys;
        std::sort(handled.begin(), handled.end());
        state.counters["handled_p50_us"] = ferrovel::bench::quantile(handled, 0.5);
        state.counters["handled_p99_us"] = ferrovel::bench::quantile(handled, 0.99);
        std::sort(sent.begin(), sent.end());
        state.counters["sent_p50_us"] = ferrovel::bench::quantile(sent, 0.5);
        state.counters["sent_p99_us"] = ferrovel::bench::quantile(sent, 0.99);
    }
    report(state, samples);
    h.manual->setOnPost(nullptr);
    h.shutDown();
}
const auto liveNetworkSliceMicros =
    static_cast<int64_t>(ferrovel::platform::LiveNetwork::Options{}.ioThreadSliceNanos / 1000);
BENCHMARK(BM_SessionKeyOneWay)
    ->ArgNames({"slice_us", "sleeps"})
    ->ArgsProduct({{0, liveNetworkSliceMicros}, {0, 1}})
    ->UseManualTime()
    ->Iterations(500);

void BM_RawUdpOneWay(benchmark::State& state) {
    RawUdp raw;
    oneWay(state, raw, "a datagram did not arrive");
}
BENCHMARK(BM_RawUdpOneWay)->UseManualTime()->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
    ferrovel::bench::initializeInterleaved(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
