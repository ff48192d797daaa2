// One read of the PRIMARY selection owned by another process (xclip), through the selection source
// copy on select uses, beside `xclip -o -selection primary` reading the same text. 1 KiB and the
// largest text xclip sends in one piece, 1 MiB less 1 KiB (from 1 MiB on it switches to the
// incremental transfer, which the source refuses), each on a private Xvfb server.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/tests/X11/ClipboardTools.h"
#include "platform/CoreGraphics/X11/X11SelectionSource.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Foundation/ProcessRunner.h"
#include "testsupport/Wait.h"

using ferrovel::x11test::XvfbDisplay;

namespace {

constexpr uint64_t readTimeoutNanos = 5'000'000'000;

xcb_window_t primaryOwner(xcb_connection_t* c) {
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, XCB_ATOM_PRIMARY), nullptr);
    const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
    std::free(reply);
    return owner;
}

// A server whose PRIMARY xclip owns, holding `size` bytes of text.
struct OwnedPrimary {
    std::optional<XvfbDisplay> display;
    std::unique_ptr<ferrovel::x11test::ForeignCopy> copy;
    std::string text;
    xcb_window_t owner = XCB_NONE;

    OwnedPrimary(benchmark::State& state, size_t size)
        : display(XvfbDisplay::available() ? XvfbDisplay::start() : std::nullopt), text(size, 'x') {
        for (size_t i = 0; i < text.size(); i += 64)
            text[i] = '\n';
        if (!display) {
            state.SkipWithError("Xvfb is not available");
            return;
        }
        copy = ferrovel::x11test::copyWith(display->name(),
                                           {"/usr/bin/xclip", "-quiet", "-selection", "primary", "-i"}, text);
        xcb_connection_t* c = xcb_connect(display->name().c_str(), nullptr);
        ferrovel::testsupport::waitFor([&] { return (owner = primaryOwner(c)) != XCB_NONE; });
        xcb_disconnect(c);
        if (owner == XCB_NONE)
            state.SkipWithError("xclip did not take PRIMARY");
    }
};

void BM_SelectionSourceRead(benchmark::State& state) {
    OwnedPrimary primary(state, static_cast<size_t>(state.range(0)));
    if (primary.owner == XCB_NONE)
        return;
    auto source = ferrovel::platform::X11SelectionSource::open(primary.display->name());
    if (!source) {
        state.SkipWithError("the selection source did not open");
        return;
    }
    for (auto _ : state) {
        auto text = source->text(primary.owner, readTimeoutNanos);
        if (!text || *text != primary.text) {
            state.SkipWithError("the read did not give the text");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_XclipOut(benchmark::State& state) {
    OwnedPrimary primary(state, static_cast<size_t>(state.range(0)));
    if (primary.owner == XCB_NONE)
        return;
    ferrovel::platform::LiveProcessRunner runner;
    ferrovel::platform::ProcessOptions options;
    options.environment["DISPLAY"] = primary.display->name();
    options.timeout = std::chrono::seconds(10);
    for (auto _ : state) {
        const auto result = runner.run({"/usr/bin/xclip", "-o", "-selection", "primary"}, options);
        if (result.standardOutput != primary.text) {
            state.SkipWithError("xclip -o did not give the text");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

constexpr int64_t largeText = (1 << 20) - (1 << 10);
BENCHMARK(BM_SelectionSourceRead)->Arg(1 << 10)->Arg(largeText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XclipOut)->Arg(1 << 10)->Arg(largeText)->Unit(benchmark::kMicrosecond);
