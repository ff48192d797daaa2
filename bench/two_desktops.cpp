// Key presses through two real programs: two copies of the application on one host, each on an X server
// of its own, paired through their windows, with A driving B across the shared edge. A key pressed on A
// by XTest (on A's own keyboard device) is timed until a raw XInput 2 listener on B sees it: A's
// capture, A's session, loopback, B's session and B's injector. Beside it, in the same run, the floor
// of one X server (an XTest press until a raw listener on the same server sees it) and a raw loopback
// UDP datagram one way. 100 warm-up presses, then 1000 measured, as p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <vector>

#include "Ferrovel/tests/Run/TwoDesktopsRig.h"
#include "bench/LatencyReport.h"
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

// The floor: a press on a server's keyboard until a raw listener on that server sees it.
void BM_XTestKeyToRawFloor(benchmark::State& state) {
    auto display = testsupport::XvfbDisplay::available() ? testsupport::XvfbDisplay::start() : std::nullopt;
    if (!display) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    x11test::RawListener listener(display->name());
    x11test::X11Hardware keyboard(display->name());
    if (!listener.ready() || !keyboard.ready()) {
        state.SkipWithError("no raw listener or keyboard");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state)
        if (!measurePresses(
                listener,
                [&](bool down) {
                    keyboard.key(keyE, down);
                    keyboard.roundTrip();
                },
                micros)) {
            state.SkipWithError("a press did not arrive");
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
    std::vector<double> micros;
    if (failed.empty()) {
        x11test::RawListener listener(rig.b->desktop.display->name());
        for (auto _ : state)
            if (!measurePresses(
                    listener,
                    [&](bool down) {
                        rig.a->hardware->key(keyE, down);
                        rig.a->hardware->roundTrip();
                    },
                    micros))
                failed = "a press did not arrive on B";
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
}
BENCHMARK(BM_TwoProgramsKeyAToB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
