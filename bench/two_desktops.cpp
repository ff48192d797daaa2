// Key presses through two real programs: two copies of the application on one host, each on an X server
// of its own, paired through their windows, with A driving B across the shared edge. A key pressed on A
// by XTest (on A's own keyboard device) is timed until a raw XInput 2 listener on B sees it: A's
// capture, A's session, loopback, B's session and B's injector. Beside it, in the same run, the floor
// of one X server (an XTest press until a raw listener on the same server sees it) and a raw loopback
// UDP datagram one way. 100 warm-up presses, then 1000 measured, as p50 and p99 in microseconds.
//
// The whole road also reports, on its own line, the floor measured on a third server in the same run
// (added_p99_us is the road's p99 less the floor's), and the threads of both programs switched in
// per key event (a press or a release), read from the scheduler's statistics over all the presses
// (warm-up included), beside the same count per datagram of a bare UDP echo between two threads of this
// process. Which threads take the switch-ins is printed to standard error.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "Ferrovel/tests/Run/TwoDesktopsRig.h"
#include "bench/LatencyReport.h"
#include "bench/ThreadSwitchIns.h"
#include "platform/CoreGraphics/X11/tests/X11Observers.h"

using namespace ferrovel;
using namespace ferrovel::runtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int warmUpPresses = 100;
constexpr int measuredPresses = 1000;

// The bus connections the rig makes need an application object; one for the whole run.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "bench_two_desktops";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Presses and releases a key, timing the press until the listener sees it; false when one is lost.
template <typename Press>
bool measurePresses(x11test::RawListener& listener, Press press, std::vector<double>& micros) {
    for (int i = 0; i < warmUpPresses + measuredPresses; ++i) {
        const auto start = Clock::now();
        press(true);
        if (!listener.waitFor(XCB_INPUT_RAW_KEY_PRESS, std::chrono::seconds(2)))
            return false;
        if (i >= warmUpPresses)
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        press(false);
        if (!listener.waitFor(XCB_INPUT_RAW_KEY_RELEASE, std::chrono::seconds(2)))
            return false;
    }
    return true;
}

// The floor: a press on a server's keyboard until a raw listener on that server sees it. An empty
// answer when it was measured, else why not.
std::string measureFloor(std::vector<double>& micros) {
    auto display = testsupport::XvfbDisplay::available() ? testsupport::XvfbDisplay::start() : std::nullopt;
    if (!display)
        return "Xvfb is not available";
    x11test::RawListener listener(display->name());
    x11test::X11Hardware keyboard(display->name());
    if (!listener.ready() || !keyboard.ready())
        return "no raw listener or keyboard";
    if (!measurePresses(
            listener,
            [&](bool down) {
                keyboard.key(keyE, down);
                keyboard.roundTrip();
            },
            micros))
        return "a press did not arrive";
    return {};
}

void BM_XTestKeyToRawFloor(benchmark::State& state) {
    std::vector<double> micros;
    for (auto _ : state)
        if (const std::string failed = measureFloor(micros); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    bench::reportLatencyMicros(state, micros);
}
BENCHMARK(BM_XTestKeyToRawFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

// A bare UDP datagram over loopback, one way, about the size of a sealed input datagram.
void BM_RawLoopbackUdpOneWay(benchmark::State& state) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (receiver < 0 || sender < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback socket");
        return;
    }
    const timeval patience{2, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::vector<uint8_t> datagram(90, 7), into(2048);
    std::vector<double> micros;
    for (auto _ : state)
        for (int i = 0; i < warmUpPresses + measuredPresses; ++i) {
            const auto start = Clock::now();
            ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     length);
            if (::recv(receiver, into.data(), into.size(), 0) <= 0) {
                state.SkipWithError("a datagram did not arrive");
                break;
            }
            if (i >= warmUpPresses)
                micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    ::close(sender);
    ::close(receiver);
    bench::reportLatencyMicros(state, micros);
}
BENCHMARK(BM_RawLoopbackUdpOneWay)->Iterations(1)->Unit(benchmark::kMillisecond);

// Switch-ins per datagram of a bare UDP echo over loopback: this thread sends and waits for the
// echo, a second one waits for the datagram and sends it back. Zero when no socket could be made.
double udpEchoSwitchInsPerDatagram() {
    const int echoSide = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int mainSide = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in echoAddress{}, mainAddress{};
    echoAddress.sin_family = mainAddress.sin_family = AF_INET;
    echoAddress.sin_addr.s_addr = mainAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof echoAddress;
    auto* echoName = reinterpret_cast<sockaddr*>(&echoAddress);
    auto* mainName = reinterpret_cast<sockaddr*>(&mainAddress);
    if (echoSide < 0 || mainSide < 0 || ::bind(echoSide, echoName, length) != 0 ||
        ::getsockname(echoSide, echoName, &length) != 0 || ::bind(mainSide, mainName, length) != 0 ||
        ::getsockname(mainSide, mainName, &length) != 0) {
        if (echoSide >= 0)
            ::close(echoSide);
        if (mainSide >= 0)
            ::close(mainSide);
        return 0;
    }
    const timeval patience{2, 0};
    ::setsockopt(echoSide, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(mainSide, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    constexpr int datagrams = measuredPresses;
    std::atomic<pid_t> echoThread{0};
    std::thread echo([&] {
        echoThread = ::gettid();
        std::vector<uint8_t> into(2048);
        for (int i = 0; i < warmUpPresses + datagrams; ++i) {
            const ssize_t got = ::recv(echoSide, into.data(), into.size(), 0);
            if (got <= 0)
                return;
            ::sendto(echoSide, into.data(), static_cast<size_t>(got), 0, mainName, length);
        }
    });
    // Only the two threads of the echo count.
    auto switchIns = [&] {
        return bench::ThreadSwitchIns::ofOwnThread(::gettid()) +
               bench::ThreadSwitchIns::ofOwnThread(echoThread.load());
    };
    std::vector<uint8_t> datagram(90, 7), into(2048);
    uint64_t before = 0;
    bool complete = true;
    for (int i = 0; i < warmUpPresses + datagrams && complete; ++i) {
        if (i == warmUpPresses)
            before = switchIns();
        ::sendto(mainSide, datagram.data(), datagram.size(), 0, echoName, length);
        complete = ::recv(mainSide, into.data(), into.size(), 0) > 0;
    }
    const uint64_t after = switchIns();
    echo.join();
    ::close(echoSide);
    ::close(mainSide);
    if (!complete)
        return 0;
    return static_cast<double>(after - before) / datagrams;
}

// The whole road: a press on A's keyboard while A drives B, until B's raw listener sees it.
void BM_TwoProgramsKeyAToB(benchmark::State& state) {
    application();
    TwoDesktopsRig rig;
    std::string failed = rig.start();
    if (failed.empty())
        failed = rig.pairThroughTheWindows();
    if (failed.empty())
        failed = rig.letTheLinkSettle();
    if (failed.empty())
        failed = rig.crossToB(400);
    std::vector<double> micros, floorMicros;
    bench::ThreadSwitchIns before, after;
    if (failed.empty()) {
        x11test::RawListener listener(rig.b->desktop.display->name());
        const std::vector<std::pair<std::string, pid_t>> programs{{"A", rig.a->program->pid()},
                                                                  {"B", rig.b->program->pid()}};
        for (auto _ : state) {
            // The floor first, on a server of its own (a key on B's own keyboard would take control
            // home).
            failed = measureFloor(floorMicros);
            before = bench::ThreadSwitchIns::read(programs);
            if (failed.empty() && !measurePresses(
                                      listener,
                                      [&](bool down) {
                                          rig.a->hardware->key(keyE, down);
                                          rig.a->hardware->roundTrip();
                                      },
                                      micros))
                failed = "a press did not arrive on B";
            after = bench::ThreadSwitchIns::read(programs);
        }
        if (rig.a->logged(homeLine) > 0)
            failed += " (control went home during the run)";
    }
    const std::string stopped = rig.stop();
    if (!failed.empty() || !stopped.empty()) {
        const std::string message = failed + stopped;
        state.SkipWithError(message.substr(0, 2000).c_str());
        return;
    }
    bench::reportLatencyMicros(state, micros);
    std::sort(floorMicros.begin(), floorMicros.end());
    const double floorP50 = bench::quantile(floorMicros, 0.5);
    const double floorP99 = bench::quantile(floorMicros, 0.99);
    // Every key event is counted: the warm-up's and the measured ones, presses and releases.
    const double keyEvents = 2.0 * (warmUpPresses + measuredPresses);
    const double perKey = static_cast<double>(after.since(before)) / keyEvents;
    const double echo = udpEchoSwitchInsPerDatagram();
    state.counters["floor_p50_us"] = floorP50;
    state.counters["floor_p99_us"] = floorP99;
    state.counters["added_p99_us"] = state.counters["p99_us"] - floorP99;
    state.counters["switchins_per_key"] = perKey;
    state.counters["udp_echo_switchins"] = echo;
    state.counters["switchins_ratio"] = echo > 0 ? perKey / echo : 0;
    std::fprintf(stderr, "switch-ins per key event by thread:");
    for (const auto& [name, count] : after.byName(before))
        if (static_cast<double>(count) / keyEvents >= 0.05)
            std::fprintf(stderr, " %s=%.2f", name.c_str(), static_cast<double>(count) / keyEvents);
    std::fprintf(stderr, "\n");
}
BENCHMARK(BM_TwoProgramsKeyAToB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
