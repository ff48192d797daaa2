// Copy on select from a drag's release to the copy verified on the clipboard, on live queues and
// timers, with a reader that answers at once and an in-memory clipboard: what the controller adds
// (its settle wait, its read hand-off and its verification poll) beside the clipboard write and read
// back alone. Each run selects a new text, so none is "copied already".
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"
#include "FerrovelApp/SelectToCopy/FakeSelectionAXReader.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyController.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyScheduler.h"
#include "FerrovelApp/SelectToCopy/SelectionEventObserver.h"
#include "FerrovelApp/SelectToCopy/SelectionGestureMonitor.h"
#include "bench/LatencyReport.h"
#include "platform/AppKit/Pasteboard.h"
#include "platform/Dispatch/LiveDispatch.h"

using namespace ferrovel;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t viewerPID = 100;

std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// A read-only text view of another program holding `text` selected.
SelectionAXSnapshot snapshotOf(const std::string& text, uint64_t element) {
    SelectionAXSnapshot s;
    s.pid = viewerPID;
    s.focusedElement = element;
    s.selectedRange = "0-" + std::to_string(text.size());
    s.plainUTF8 = bytesOf(text);
    s.role = "AXTextArea";
    s.bundleID = "org.example.viewer";
    s.windowFrame = Rect(0, 0, 800, 600);
    s.windowTitle = "notes.txt";
    s.isEditable = false;
    return s;
}

// The controller as the program builds it, but for the reader and the clipboard.
struct LiveController {
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::shared_ptr<FakeSelectionAXReader> reader =
        std::make_shared<FakeSelectionAXReader>(queues->mainQueue());
    std::shared_ptr<FakeSelectionEventObserver> observer = std::make_shared<FakeSelectionEventObserver>();
    std::shared_ptr<platform::InMemoryPasteboard> pb = std::make_shared<platform::InMemoryPasteboard>();
    std::shared_ptr<FakeNotchHUD> hud = std::make_shared<FakeNotchHUD>();
    std::shared_ptr<SelectToCopyController> controller;

    LiveController() {
        reader->frontmostPID = viewerPID;
        observer->mouseDownLocation = Point{100, 200};
        SelectToCopyController::Parts parts;
        parts.enabled = [] { return true; };
        parts.showHUD = [] { return true; };
        parts.accuracy = [] { return SelectToCopyAccuracy::balanced; };
        parts.skipWhenEditing = [] { return true; };
        parts.localControlActive = [] { return true; };
        parts.secureInputActive = [] { return false; };
        parts.axTrusted = [] { return true; };
        parts.gestureMonitor = SelectionGestureMonitor::make(observer, queues);
        parts.axReader = reader;
        parts.probeFactory = [pb = pb] { return PasteboardTextProbe{pb}; };
        parts.scheduler = std::make_shared<SystemSelectToCopyScheduler>(queues);
        parts.hud = hud;
        controller = SelectToCopyController::make(std::move(parts));
        controller->start();
        queues->drainMainQueue();
    }
    ~LiveController() {
        controller->stop();
        controller.reset();
        queues->shutDown();
    }
};

void BM_ReleaseToVerifiedClipboard(benchmark::State& state) {
    LiveController live;
    std::vector<double> micros;
    uint64_t selection = 0;
    for (auto _ : state) {
        ++selection;
        live.reader->snapshots = {snapshotOf("selection number " + std::to_string(selection), selection)};
        const int flashesBefore = live.hud->flashCount;
        live.observer->onEvent(SelectionGestureEvent::mouseDown);
        live.observer->onEvent(SelectionGestureEvent::mouseDragged);
        live.queues->drainMainQueue();
        const auto released = Clock::now();
        live.observer->onEvent(SelectionGestureEvent::mouseUp);
        // Verified: "Copied" shows once the poll has seen the new text on the clipboard.
        const auto deadline = released + std::chrono::seconds(5);
        while (live.hud->flashCount == flashesBefore && Clock::now() < deadline)
            live.queues->drainMainQueue();
        if (live.hud->flashCount == flashesBefore) {
            state.SkipWithError("the copy was not verified");
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - released).count());
    }
    bench::reportLatencyMicros(state, micros);
}
BENCHMARK(BM_ReleaseToVerifiedClipboard)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same text written to the same clipboard and read back, with nothing around it.
void BM_PasteboardWriteAlone(benchmark::State& state) {
    auto pb = std::make_shared<platform::InMemoryPasteboard>();
    std::vector<double> micros;
    uint64_t selection = 0;
    for (auto _ : state) {
        const auto text = bytesOf("selection number " + std::to_string(++selection));
        const auto started = Clock::now();
        platform::PasteboardItem item;
        item.values.emplace_back(platform::PasteboardType::plainText, text);
        pb->replaceContents(item);
        const auto back = pb->data(platform::PasteboardType::plainText);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (back != text) {
            state.SkipWithError("the clipboard did not give the text back");
            return;
        }
    }
    bench::reportLatencyMicros(state, micros);
}
BENCHMARK(BM_PasteboardWriteAlone)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
