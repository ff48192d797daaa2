// Posting through the X11 event system until a listen-only tap sees the event, beside what the X
// server itself costs: one round trip, and XTest motion until a raw listener sees it. Each runs on a
// private Xvfb server; 1000 events a run, reported as p50 and p99 in microseconds.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CoreGraphics/RunLoop.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"

using namespace ferrovel::platform;
using ferrovel::x11test::XvfbDisplay;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int eventsPerRun = 1000;

void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::optional<XvfbDisplay> server(benchmark::State& state) {
    auto display = XvfbDisplay::available() ? XvfbDisplay::start() : std::nullopt;
    if (!display)
        state.SkipWithError("Xvfb is not available");
    return display;
}

void BM_XRoundTrip(benchmark::State& state) {
    auto display = server(state);
    if (!display)
        return;
    xcb_connection_t* c = xcb_connect(display->name().c_str(), nullptr);
    std::vector<double> micros;
    for (auto _ : state) {
        for (int i = 0; i < eventsPerRun; ++i) {
            const auto start = Clock::now();
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            micros.push_back(since(start));
        }
    }
    report(state, micros);
    xcb_disconnect(c);
}

// The floor: XTest motion on one connection until raw motion arrives on another.
void BM_XTestToRawFloor(benchmark::State& state) {
    auto display = server(state);
    if (!display)
        return;
    xcb_connection_t* listener = xcb_connect(display->name().c_str(), nullptr);
    xcb_connection_t* poster = xcb_connect(display->name().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(listener)).data->root;
    const uint8_t xi = xcb_get_extension_data(listener, &xcb_input_id)->major_opcode;
    std::free(xcb_input_xi_query_version_reply(listener, xcb_input_xi_query_version(listener, 2, 2), nullptr));
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } raw{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    std::free(xcb_request_check(listener, xcb_input_xi_select_events_checked(listener, root, 1, &raw.head)));
    std::vector<double> micros;
    for (auto _ : state) {
        for (int i = 0; i < eventsPerRun; ++i) {
            const auto start = Clock::now();
            xcb_test_fake_input(poster, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(100 + i % 2), 100, 0);
            xcb_flush(poster);
            while (auto* e = xcb_wait_for_event(listener)) {
                const bool motion = (e->response_type & 0x7f) == XCB_GE_GENERIC &&
                                    reinterpret_cast<xcb_ge_generic_event_t*>(e)->extension == xi;
                std::free(e);
                if (motion)
                    break;
            }
            micros.push_back(since(start));
        }
    }
    report(state, micros);
    xcb_disconnect(poster);
    xcb_disconnect(listener);
}

void BM_PostToListenOnlyTap(benchmark::State& state) {
    auto display = server(state);
    if (!display)
        return;
    auto system = X11EventSystem::open({display->name(), nullptr});
    if (!system) {
        state.SkipWithError("no X11 event system");
        return;
    }
    std::promise<std::shared_ptr<RunLoop>> ready;
    std::thread loopThread([&ready] {
        auto loop = RunLoop::current();
        ready.set_value(loop);
        loop->run();
    });
    auto loop = ready.get_future().get();
    std::mutex mutex;
    std::condition_variable seen;
    uint64_t count = 0;
    auto port = system->createTap(EventTapLocation::hid, EventTapPlacement::headInsert, EventTapOptions::listenOnly,
                                  eventMaskBit(5), [&](uint32_t, InputEvent& event) {
                                      {
                                          std::lock_guard lock(mutex);
                                          ++count;
                                      }
                                      seen.notify_all();
                                      return &event;
                                  });
    port->addToRunLoop(loop);
    std::vector<double> micros;
    for (auto _ : state) {
        for (int i = 0; i < eventsPerRun; ++i) {
            uint64_t before;
            {
                std::lock_guard lock(mutex);
                before = count;
            }
            InputEvent move(InputEventType::mouseMoved);
            move.setLocation({double(100 + i % 2), 100});
            const auto start = Clock::now();
            system->post(EventTapLocation::hid, move);
            std::unique_lock lock(mutex);
            seen.wait_for(lock, std::chrono::seconds(1), [&] { return count > before; });
            micros.push_back(since(start));
        }
    }
    report(state, micros);
    port->removeFromRunLoop();
    loop->stop();
    loopThread.join();
}

}  // namespace

BENCHMARK(BM_XRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XTestToRawFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostToListenOnlyTap)->Iterations(1)->Unit(benchmark::kMillisecond);
