// Posting through the X11 event system until a listen-only tap sees the event, beside what the X
// server itself costs: one round trip, XTest motion until a raw listener sees it (the floor), and the
// floor plus one hand-off to a run loop on another thread. Each runs on a private Xvfb server; 1000
// events a run, reported as p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include "bench/LatencyReport.h"
#include <sys/socket.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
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
    ferrovel::bench::reportLatencyMicros(state, micros);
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

// A connection that listens for raw motion on the root window and one that posts XTest motion:
// the two ends of the floor every benchmark here is measured beside. Both close with it.
struct RawMotionLink {
    xcb_connection_t* listener;
    xcb_connection_t* poster;
    xcb_window_t root;
    uint8_t xi;

    explicit RawMotionLink(const std::string& name)
        : listener(xcb_connect(name.c_str(), nullptr)), poster(xcb_connect(name.c_str(), nullptr)) {
        root = xcb_setup_roots_iterator(xcb_get_setup(listener)).data->root;
        xi = xcb_get_extension_data(listener, &xcb_input_id)->major_opcode;
        std::free(
            xcb_input_xi_query_version_reply(listener, xcb_input_xi_query_version(listener, 2, 2), nullptr));
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } raw{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        std::free(xcb_request_check(listener, xcb_input_xi_select_events_checked(listener, root, 1, &raw.head)));
    }
    ~RawMotionLink() {
        xcb_disconnect(poster);
        xcb_disconnect(listener);
    }
    RawMotionLink(const RawMotionLink&) = delete;
    RawMotionLink& operator=(const RawMotionLink&) = delete;

    bool isRawMotion(const xcb_generic_event_t* e) const {
        return (e->response_type & 0x7f) == XCB_GE_GENERIC &&
               reinterpret_cast<const xcb_ge_generic_event_t*>(e)->extension == xi;
    }
    // Reads the listener's events until raw motion arrives (or the connection ends); when it did.
    Clock::time_point nextRawMotion() {
        while (auto* e = xcb_wait_for_event(listener)) {
            const bool motion = isRawMotion(e);
            std::free(e);
            if (motion)
                break;
        }
        return Clock::now();
    }
};

// The floor: XTest motion on one connection until raw motion arrives on another.
void BM_XTestToRawFloor(benchmark::State& state) {
    auto display = server(state);
    if (!display)
        return;
    RawMotionLink link(display->name());
    xcb_connection_t* poster = link.poster;
    const xcb_window_t root = link.root;
    std::vector<double> micros;
    for (auto _ : state) {
        for (int i = 0; i < eventsPerRun; ++i) {
            const auto start = Clock::now();
            xcb_test_fake_input(poster, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(100 + i % 2), 100, 0);
            xcb_flush(poster);
            link.nextRawMotion();
            micros.push_back(since(start));
        }
    }
    report(state, micros);
}

// A run loop on a thread of its own, as a tap's owner gives it.
struct LoopThread {
    std::shared_ptr<RunLoop> loop;
    std::thread thread;
    LoopThread() {
        std::promise<std::shared_ptr<RunLoop>> ready;
        thread = std::thread([&ready] {
            auto current = RunLoop::current();
            ready.set_value(current);
            current->run();
        });
        loop = ready.get_future().get();
    }
    ~LoopThread() {
        loop->stop();
        thread.join();
    }
};

// When the last event reached its receiver, for the posting thread to read once it is told.
struct Arrival {
    std::mutex mutex;
    std::condition_variable seen;
    uint64_t count = 0;
    Clock::time_point at;

    void mark() {
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex);
            ++count;
            at = now;
        }
        seen.notify_all();
    }
    uint64_t current() {
        std::lock_guard lock(mutex);
        return count;
    }
    // The arrival after `before`, or none within a second.
    std::optional<Clock::time_point> after(uint64_t before) {
        std::unique_lock lock(mutex);
        if (!seen.wait_for(lock, std::chrono::seconds(1), [&] { return count > before; }))
            return std::nullopt;
        return at;
    }
};

double between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// What the design cannot do without: the floor plus one hand-off to the run loop of another thread,
// where a tap's callback runs. The listener thread reads raw motion and performs a block on the loop.
void BM_XTestToRawThenRunLoop(benchmark::State& state) {
    auto display = server(state);
    if (!display)
        return;
    RawMotionLink link(display->name());
    xcb_connection_t* listener = link.listener;
    xcb_connection_t* poster = link.poster;
    const xcb_window_t root = link.root;
    Arrival arrival;
    LoopThread tap;
    std::thread reader([&] {
        while (auto* e = xcb_wait_for_event(listener)) {
            const bool motion = link.isRawMotion(e);
            std::free(e);
            if (motion)
                tap.loop->perform([&arrival] { arrival.mark(); });
        }
    });
    std::vector<double> micros;
    for (auto _ : state) {
        for (int i = 0; i < eventsPerRun; ++i) {
            const uint64_t before = arrival.current();
            const auto start = Clock::now();
            xcb_test_fake_input(poster, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(100 + i % 2), 100, 0);
            xcb_flush(poster);
            if (auto at = arrival.after(before))
                micros.push_back(between(start, *at));
        }
    }
    report(state, micros);
    // Shutting the socket down ends the reader's wait.
    ::shutdown(xcb_get_file_descriptor(listener), SHUT_RDWR);
    reader.join();
}

// Posted through the event system until its listen-only tap's callback runs (p50_us, p99_us), and
// until the posting thread, told by the callback, wakes (wake_p50_us, wake_p99_us): the second
// adds this benchmark's own hand-off, which is no part of the event system.
void BM_PostToListenOnlyTap(benchmark::State& state) {
    auto display = server(state);
    if (!display)
        return;
    auto system = X11EventSystem::open({display->name(), nullptr});
    if (!system) {
        state.SkipWithError("no X11 event system");
        return;
    }
    Arrival arrival;
    LoopThread tap;
    auto port = system->createTap(EventTapLocation::hid, EventTapPlacement::headInsert, EventTapOptions::listenOnly,
                                  eventMaskBit(5), [&](uint32_t, InputEvent& event) {
                                      arrival.mark();
                                      return &event;
                                  });
    port->addToRunLoop(tap.loop);
    std::vector<double> micros, wakes;
    for (auto _ : state) {
        for (int i = 0; i < eventsPerRun; ++i) {
            const uint64_t before = arrival.current();
            InputEvent move(InputEventType::mouseMoved);
            move.setLocation({double(100 + i % 2), 100});
            const auto start = Clock::now();
            system->post(EventTapLocation::hid, move);
            if (auto at = arrival.after(before)) {
                wakes.push_back(since(start));
                micros.push_back(between(start, *at));
            }
        }
    }
    report(state, micros);
    if (!wakes.empty()) {
        std::sort(wakes.begin(), wakes.end());
        state.counters["wake_p50_us"] = wakes[wakes.size() / 2];
        state.counters["wake_p99_us"] = wakes[wakes.size() * 99 / 100];
    }
    state.counters["missed"] = double(eventsPerRun - static_cast<int>(micros.size()));
    port->removeFromRunLoop();
}

// The goal's comparison under one load: on one server, events alternate between the floor (XTest
// from a connection of this thread until a raw listener of its own sees the motion) and a post
// through the event system until its listen-only tap's callback runs. Every event reaches both
// listeners; each is waited for before the next, so no two measurements overlap.
void BM_PostToTapBesideFloor(benchmark::State& state) {
    auto display = server(state);
    if (!display)
        return;
    auto system = X11EventSystem::open({display->name(), nullptr});
    if (!system) {
        state.SkipWithError("no X11 event system");
        return;
    }
    RawMotionLink link(display->name());
    xcb_connection_t* poster = link.poster;
    const xcb_window_t root = link.root;
    auto rawMotion = [&] { return link.nextRawMotion(); };
    Arrival arrival;
    LoopThread tap;
    auto port = system->createTap(EventTapLocation::hid, EventTapPlacement::headInsert, EventTapOptions::listenOnly,
                                  eventMaskBit(5), [&](uint32_t, InputEvent& event) {
                                      arrival.mark();
                                      return &event;
                                  });
    port->addToRunLoop(tap.loop);
    std::vector<double> floor, posted;
    bool lost = false;
    for (auto _ : state) {
        for (int i = 0; i < 2 * eventsPerRun && !lost; ++i) {
            const uint64_t before = arrival.current();
            const int16_t x = int16_t(100 + (i / 2) % 2 + 2 * (i % 2));
            const auto start = Clock::now();
            if (i % 2 == 0) {
                xcb_test_fake_input(poster, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, 100, 0);
                xcb_flush(poster);
                floor.push_back(between(start, rawMotion()));
                lost = !arrival.after(before);
            } else {
                InputEvent move(InputEventType::mouseMoved);
                move.setLocation({double(x), 100});
                system->post(EventTapLocation::hid, move);
                if (auto at = arrival.after(before))
                    posted.push_back(between(start, *at));
                else
                    lost = true;
                rawMotion();
            }
        }
    }
    if (lost)
        state.SkipWithError("an event did not arrive within a second");
    auto percentile = [](std::vector<double>& v, int p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : ferrovel::bench::quantile(v, p / 100.0);
    };
    const double floor99 = percentile(floor, 99), posted99 = percentile(posted, 99);
    state.counters["floor_p50_us"] = percentile(floor, 50);
    state.counters["floor_p99_us"] = floor99;
    state.counters["tap_p50_us"] = percentile(posted, 50);
    state.counters["tap_p99_us"] = posted99;
    // The goal: at most 50.
    state.counters["added_p99_us"] = posted99 - floor99;
    port->removeFromRunLoop();
}

// What a caller pays per post of a key (the call, up to its flush to the server) with the guardian
// that lets go of posted keys beside it, against the same without: on one server, two event systems
// take turns, a press and a release each turn. Reported as p50 and p99 in microseconds and the
// guarded p50 over the unguarded one (the goal: at most 1.05).
void BM_PostKeyGuardedBesideUnguarded(benchmark::State& state) {
    auto display = server(state);
    if (!display)
        return;
    X11EventSystem::Options guardedOptions{display->name(), nullptr};
    X11EventSystem::Options plainOptions{display->name(), nullptr};
    plainOptions.guardPosts = false;
    auto guarded = X11EventSystem::open(guardedOptions);
    auto plain = X11EventSystem::open(plainOptions);
    if (!guarded || !plain) {
        state.SkipWithError("no X11 event system");
        return;
    }
    std::vector<double> withGuardian, without;
    for (auto _ : state) {
        for (int i = 0; i < 2 * eventsPerRun; ++i) {
            X11EventSystem& system = i % 2 == 0 ? *guarded : *plain;
            auto& micros = i % 2 == 0 ? withGuardian : without;
            for (const auto type : {InputEventType::keyDown, InputEventType::keyUp}) {
                InputEvent key(type);
                key.setIntegerField(InputEventField::keyboardKeycode, 0);
                const auto start = Clock::now();
                system.post(EventTapLocation::hid, key);
                micros.push_back(since(start));
            }
            if (i % 100 == 99)
                system.sync();
        }
    }
    auto percentile = [](std::vector<double>& v, int p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : ferrovel::bench::quantile(v, p / 100.0);
    };
    const double guarded50 = percentile(withGuardian, 50), plain50 = percentile(without, 50);
    state.counters["guarded_p50_us"] = guarded50;
    state.counters["guarded_p99_us"] = percentile(withGuardian, 99);
    state.counters["unguarded_p50_us"] = plain50;
    state.counters["unguarded_p99_us"] = percentile(without, 99);
    state.counters["p50_ratio"] = plain50 > 0 ? guarded50 / plain50 : 0.0;
}

}  // namespace

BENCHMARK(BM_XRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XTestToRawFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XTestToRawThenRunLoop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostToListenOnlyTap)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostToTapBesideFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostKeyGuardedBesideUnguarded)->Iterations(1)->Unit(benchmark::kMillisecond);
