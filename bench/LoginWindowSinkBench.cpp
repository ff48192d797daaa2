// The login-window sink's pointer path: injectRemote of encoded motion events from four threads
// against an output that posts nothing, beside decoding the same bytes and resolving them through a
// motion anchor alone, the work the sink cannot avoid. The difference is the sink's own cost: its
// locks, the display cache, the activity rule and the statistics. Reported, not gated.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Input/MotionAnchor.h"
#include "FerrovelPreLogin/Agent/LoginWindowSink.h"
#include "platform/Foundation/Clock.h"

namespace {

using namespace ferrovel;

// Accepts everything and posts nothing.
class NullOutput final : public LoginWindowOutput {
public:
    bool post(const platform::InputEvent&, LoginWindowRoute) override { return true; }
    void warp(Point) override {}
    std::optional<Point> cursorLocation() override { return Point{640, 400}; }
    std::vector<Rect> displayRects() override { return {Rect(0, 0, 1280, 800), Rect(1280, 0, 1920, 1080)}; }
    void declareUserActivity() override {}
};

Bytes motionBytes() {
    auto event = *platform::InputEvent::makeMouseEvent(platform::InputEventType::mouseMoved, {0, 0}, 0);
    event.setIntegerField(platform::InputEventField::mouseDeltaX, 1);
    return EventCodec::encode(event);
}

struct Shared {
    std::shared_ptr<LoginWindowSink> sink;
};
Shared& shared() {
    static Shared instance{std::make_shared<LoginWindowSink>(
        std::make_shared<NullOutput>(),
        std::make_shared<PreLoginLogger>(PreLoginLogger::Role::agent, "/nonexistent",
                                         PreLoginLogger::standardMaxBytes, false,
                                         std::make_shared<platform::SystemClock>()),
        std::make_shared<platform::SystemClock>())};
    return instance;
}

void BM_SinkInjectRemoteMotion(benchmark::State& state) {
    const Bytes bytes = motionBytes();
    auto& sink = *shared().sink;
    int64_t cumulative = 0;
    for (auto _ : state) {
        cumulative += 256;
        benchmark::DoNotOptimize(sink.injectRemote(bytes, 1, cumulative % (256 * 500), 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SinkInjectRemoteMotion)->Threads(1)->Threads(4)->UseRealTime();

void BM_BaselineDecodeAndAnchor(benchmark::State& state) {
    const Bytes bytes = motionBytes();
    const DisplayUnion bounds(std::vector<Rect>{Rect(0, 0, 1280, 800), Rect(1280, 0, 1920, 1080)});
    MotionAnchor anchor;
    int64_t cumulative = 0;
    for (auto _ : state) {
        cumulative += 256;
        auto event = EventCodec::decode(bytes);
        const auto resolved = anchor.resolveCumulative(1, cumulative % (256 * 500), 0, bounds, [] {
            return Point{640, 400};
        });
        event.setLocation({resolved.point.x, resolved.point.y});
        benchmark::DoNotOptimize(event);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineDecodeAndAnchor)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
