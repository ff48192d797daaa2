// Copy on select as the program runs it on a real X server: the coordinator over the live gesture
// tap, the PRIMARY selection source, the focused window's process and the Qt clipboard, while XTest
// drags select in a foreign Qt program. What lands is read back with xclip, as another program pastes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyCoordinator.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/X11/ClipboardTools.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelApp/tests/X11/SelectionTestWindow.h"
#include "FerrovelApp/tests/X11/XTestPointer.h"
#include "platform/AppKit/QtPasteboard.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/X11FocusedProcess.h"
#include "platform/CoreGraphics/X11/X11SelectionSource.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/ProcessRunner.h"
#include "testsupport/QtEventPump.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace selecttocopyx11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The live source, counting the reads made through it (each read asks who owns the selection once).
class CountingSource final : public platform::SelectionSource {
public:
    explicit CountingSource(std::shared_ptr<platform::SelectionSource> inner) : inner_(std::move(inner)) {}
    std::atomic<int> reads{0};

    std::optional<platform::SelectionApplication> frontmostApplication() override {
        return inner_->frontmostApplication();
    }
    platform::SelectionWindow window(const platform::SelectionApplication& app) override {
        return inner_->window(app);
    }
    std::optional<uint64_t> selectionOwner(const platform::SelectionApplication& app) override {
        ++reads;
        return inner_->selectionOwner(app);
    }
    std::optional<platform::SelectionOffer> offer(uint64_t owner, uint64_t timeoutNanos) override {
        return inner_->offer(owner, timeoutNanos);
    }
    std::optional<std::string> text(uint64_t owner, uint64_t timeoutNanos) override {
        return inner_->text(owner, timeoutNanos);
    }
    void watch(std::function<void()> onChange) override { inner_->watch(std::move(onChange)); }
    void unwatch() override { inner_->unwatch(); }

private:
    const std::shared_ptr<platform::SelectionSource> inner_;
};

class SelectToCopyX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x11test::XvfbDisplay::available() || ::access("/usr/bin/xclip", X_OK) != 0)
            GTEST_SKIP() << "needs Xvfb and xclip";
        std::string why;
        display_ = x11test::QtDisplay::get(&why);
        ASSERT_TRUE(display_) << why;
        const std::string name = display_->name();
        std::string failure;
        events_ = platform::X11EventSystem::open({name, nullptr}, &failure);
        ASSERT_TRUE(events_) << failure;
        auto live = platform::X11SelectionSource::open(name);
        ASSERT_TRUE(live);
        source_ = std::make_shared<CountingSource>(live);
        pasteboard_ = std::make_shared<platform::QtPasteboard>(QGuiApplication::clipboard());
        SettingsDefaults::registerInto(*defaults_);
        pointer_ = std::make_unique<x11test::XTestPointer>(name);
        ASSERT_TRUE(pointer_->ready());
        window_ = x11test::SelectionTestWindow::start(name);
        ASSERT_TRUE(window_) << "the Qt test window did not come up";

        SelectToCopyCoordinator::Parts parts;
        parts.events = events_;
        parts.queues = queues_;
        parts.selection = source_;
        parts.keyTargets = platform::X11FocusedProcess::open(name);
        parts.pasteboard = pasteboard_;
        parts.defaults = defaults_;
        parts.hud = hud_;
        parts.localControlActive = [] { return true; };
        parts.ownPID = static_cast<int32_t>(::getpid());
        coordinator_ = std::make_unique<SelectToCopyCoordinator>(std::move(parts));
        ASSERT_TRUE(coordinator_->controller()->isStarted());
        ASSERT_TRUE(events_->sync());
        // On a bare server the focus follows the pointer: over the window, its program is frontmost.
        pointer_->moveTo(static_cast<int16_t>(window_->password[0] + 3),
                         static_cast<int16_t>(window_->password[1] + 3));
        ASSERT_TRUE(pump(
            [&] { return coordinator_->controller()->axReader()->frontmostAppPID() == window_->pid; }, 20s))
            << "the Qt window did not become frontmost";
    }
    void TearDown() override {
        coordinator_.reset();
        queues_->shutDown();
        if (pasteboard_)
            pasteboard_->stop();
    }

    // Runs the GUI thread's events and the main queue until the condition holds or the bound passes.
    bool pump(const std::function<bool()>& condition, std::chrono::milliseconds bound = 5s) {
        return testsupport::QtEventPump(bound, [this] { queues_->drainMainQueue(); })(condition);
    }
    // A clipboard tool run to its end while this process keeps serving what it owns.
    std::string tool(std::vector<std::string> argv) {
        std::string output;
        std::atomic<bool> done{false};
        std::thread run([&] {
            platform::ProcessOptions options;
            options.timeout = 10s;
            options.environment["DISPLAY"] = display_->name();
            output = platform::LiveProcessRunner().run(std::move(argv), options).standardOutput;
            done = true;
        });
        pump([&] { return done.load(); }, 15s);
        run.join();
        return output;
    }
    std::string clipboard() { return tool({"xclip", "-o", "-selection", "clipboard"}); }
    std::string primary() { return tool({"xclip", "-o", "-selection", "primary"}); }
    // Another program copies `text` and keeps owning the clipboard; returns once this process has
    // seen the change, so that it does not land in the middle of a gesture.
    std::unique_ptr<x11test::ForeignCopy> copyElsewhere(const std::string& text) {
        const int64_t before = pasteboard_->changeCount();
        auto copy =
            x11test::copyWith(display_->name(), {"xclip", "-selection", "clipboard", "-i", "-quiet"}, text);
        EXPECT_TRUE(pump([&] {
            return pasteboard_->changeCount() > before && !QGuiApplication::clipboard()->ownsClipboard() &&
                   pasteboard_->types();
        }));
        return copy;
    }
    // A drag along the middle of a field from `from` to `to` pixels past its left edge; returns once
    // the settle after its release has read the selection and the episode is over. The time of the
    // release goes to `released`.
    bool dragAlong(const int* field, int from, int to, Clock::time_point* released = nullptr) {
        const int readsBefore = source_->reads.load();
        const auto y = static_cast<int16_t>(field[1] + field[3] / 2);
        pointer_->drag(static_cast<int16_t>(field[0] + from), y, static_cast<int16_t>(field[0] + to), y);
        if (released)
            *released = Clock::now();
        return pump([&] {
            return source_->reads.load() > readsBefore && !coordinator_->controller()->pendingEpisode();
        });
    }

    const x11test::QtDisplay* display_ = nullptr;
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues_ =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::shared_ptr<platform::X11EventSystem> events_;
    std::shared_ptr<CountingSource> source_;
    std::shared_ptr<platform::QtPasteboard> pasteboard_;
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults_ =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<FakeNotchHUD> hud_ = std::make_shared<FakeNotchHUD>();
    std::unique_ptr<x11test::XTestPointer> pointer_;
    std::optional<x11test::SelectionTestWindow> window_;
    std::unique_ptr<SelectToCopyCoordinator> coordinator_;
};

// A drag over the read-only line puts that line on the clipboard, verified there by the controller;
// a drag over the password field leaves another program's copy as it was; with the setting off a new
// selection is not copied, and switched on again the next one is.
TEST_F(SelectToCopyX11, ADragOverTextCopiesItButNotAPasswordNorWithTheSettingOff) {
    const auto controller = coordinator_->controller();
    auto before = copyElsewhere("copied elsewhere");
    ASSERT_TRUE(dragAlong(window_->password, 3, window_->password[2] - 3)) << "no read after the drag";
    EXPECT_EQ(clipboard(), "copied elsewhere") << "a password field's drag touched the clipboard";
    EXPECT_EQ(hud_->flashCount, 0);

    Clock::time_point released;
    ASSERT_TRUE(dragAlong(window_->text, 3, window_->text[2] - 3, &released)) << "no read after the drag";
    ASSERT_TRUE(controller->lastPathACopy()) << "the copy was not verified on the clipboard";
    const auto verifiedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released);
    RecordProperty("releaseToVerifiedMs", static_cast<int>(verifiedAfter.count()));
    EXPECT_EQ(clipboard(), x11test::SelectionTestWindow::lineText);
    EXPECT_EQ(hud_->flashCount, 1) << "\"Copied\" shows once";

    // Switched off: a new, shorter selection is made but not copied, and nothing is read for it.
    defaults_->set(SettingsKey::selectToCopyEnabled, false);
    coordinator_->settingsChanged();
    ASSERT_FALSE(controller->isStarted());
    auto kept = copyElsewhere("kept while off");
    const int readsWhileOff = source_->reads.load();
    const auto y = static_cast<int16_t>(window_->text[1] + window_->text[3] / 2);
    pointer_->drag(static_cast<int16_t>(window_->text[0] + 3), y, static_cast<int16_t>(window_->text[0] + 40),
                   y);
    std::string selected;
    ASSERT_TRUE(pump([&] {
        selected = primary();
        return !selected.empty() && selected != x11test::SelectionTestWindow::lineText;
    })) << "the shorter drag selected \""
        << selected << "\"";
    EXPECT_EQ(clipboard(), "kept while off");
    EXPECT_EQ(source_->reads.load(), readsWhileOff);
    EXPECT_EQ(hud_->flashCount, 1);

    // On again: the whole line once more, a new selection, is copied.
    defaults_->set(SettingsKey::selectToCopyEnabled, true);
    coordinator_->settingsChanged();
    ASSERT_TRUE(controller->isStarted());
    ASSERT_TRUE(events_->sync());
    ASSERT_TRUE(dragAlong(window_->text, 3, window_->text[2] - 3));
    EXPECT_TRUE(controller->lastPathACopy());
    EXPECT_EQ(clipboard(), x11test::SelectionTestWindow::lineText);
}

}  // namespace
}  // namespace selecttocopyx11
}  // namespace ferrovel
