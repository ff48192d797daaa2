// Drag detection on a real X server: a foreign Qt program starts real drags from XTest presses and
// moves; the monitor's listen-only tap and the drag selection's change count tell them from a press
// that drags nothing, the live drag environment reads the dragged files and cancels the drag, and
// the ghost stamp clears only a selection that is still its own.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/DragDetection/DragActivityMonitor.h"
#include "FerrovelApp/DragDetection/DragEnvironment.h"
#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/tests/X11/XTestPointer.h"
#include "FerrovelApp/tests/X11/XcbSelectionOwner.h"
#include "platform/CoreGraphics/X11/X11DragSelection.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/LineProcess.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace dragactivityx11 {
namespace {

using Report = DragActivityReport;
constexpr auto activityBound = std::chrono::seconds(20);

using x11test::XTestPointer;

class DragActivityX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x11test::XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        auto started = x11test::XvfbDisplay::start();
        ASSERT_TRUE(started) << "Xvfb did not come up";
        server.emplace(std::move(*started));
        std::string failure;
        events = platform::X11EventSystem::open({server->name(), nullptr}, &failure);
        ASSERT_TRUE(events) << failure;
        pasteboard = platform::X11DragSelection::open(server->name());
        ASSERT_TRUE(pasteboard);
        pointer = std::make_unique<XTestPointer>(server->name());
        ASSERT_TRUE(pointer->ready());
        environment = std::make_shared<SystemDragEnvironment>(events, pasteboard, false);
        file = (folder.path() / "Dragged file.txt").string();
        std::ofstream(file) << "dragged";
    }
    void TearDown() override {
        if (monitor)
            monitor->stop();
    }

    void startSource(const std::vector<std::string>& args) {
        std::vector<std::string> argv{FERROVEL_DRAG_SOURCE};
        argv.insert(argv.end(), args.begin(), args.end());
        source = testsupport::LineProcess::start(
            FERROVEL_DRAG_SOURCE, argv,
            {"DISPLAY=" + server->name(), "QT_QPA_PLATFORM=xcb",
             "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp")});
        ASSERT_TRUE(source);
        ASSERT_TRUE(
            source->waitForLine([](const std::string& line) { return line == "ready"; }, 0, activityBound))
            << source->tail();
    }
    void startMonitor() {
        monitor =
            SystemDragActivityMonitor::make({events, pasteboard, stamp, NativeDragCaptureInterlock::make(),
                                             queues, queues->manualClock(), false});
        monitor->setOnEvent([this](const Report& report) { reports.push_back(report); });
        monitor->start();
        ASSERT_TRUE(monitor->isStarted());
    }
    // Presses the left button at (x, y) and moves away from there until the source's drag has taken
    // the drag selection.
    bool pressAndDragFrom(int16_t x, int16_t y) {
        const int64_t before = pasteboard->changeCount();
        pointer->moveTo(x, y);
        pointer->button(true);
        int moved = 0;
        return testsupport::waitFor(
            [&] {
                if (moved < 100) {
                    pointer->moveBy(2, 1);
                    ++moved;
                }
                return pasteboard->changeCount() > before;
            },
            activityBound);
    }
    // A few more moves after the drag began, each handled by the monitor.
    bool dragOn(size_t reportsWanted) {
        return testsupport::waitFor(
            [&] {
                pointer->moveBy(1, 1);
                queues->runUntilIdle();
                return reports.size() >= reportsWanted;
            },
            activityBound);
    }
    std::optional<size_t> waitForSource(const std::string& line) {
        return source->waitForLine([&](const std::string& l) { return l == line; }, 0, activityBound);
    }

    std::optional<x11test::XvfbDisplay> server;
    std::shared_ptr<platform::X11EventSystem> events;
    std::shared_ptr<platform::X11DragSelection> pasteboard;
    std::unique_ptr<XTestPointer> pointer;
    std::shared_ptr<SystemDragEnvironment> environment;
    std::shared_ptr<LocalGhostDragPasteboardStamp> stamp = std::make_shared<LocalGhostDragPasteboardStamp>();
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<SystemDragActivityMonitor> monitor;
    std::vector<Report> reports;
    testsupport::TemporaryFolder folder;
    std::string file;
    std::unique_ptr<testsupport::LineProcess> source;
};

TEST_F(DragActivityX11, ARealDragIsReportedFromStartToDropAndAPressThatDragsNothingIsNot) {
    ASSERT_NO_FATAL_FAILURE(startSource({"file", file}));
    ASSERT_NO_FATAL_FAILURE(startMonitor());

    // Outside the source's window: a press and moves that start no drag.
    pointer->moveTo(600, 400);
    pointer->button(true);
    for (int i = 0; i < 20; ++i)
        pointer->moveBy(3, 2);
    pointer->button(false);
    // The monitor reads the change count when it handles an event: each of the 22 is handled before
    // the drag below can move it.
    size_t handled = 0;
    ASSERT_TRUE(testsupport::waitFor([&] {
        handled += queues->runUntilIdle();
        return handled >= 22;
    }));
    EXPECT_TRUE(reports.empty());

    ASSERT_TRUE(pressAndDragFrom(100, 100)) << source->tail();
    ASSERT_TRUE(dragOn(3));
    EXPECT_EQ(environment->dragFileURLs(), std::vector<std::string>{file}) << "read during the drag";
    pointer->button(false);
    const platform::InputEventLocation dropAt{double(pointer->at().x), double(pointer->at().y)};
    ASSERT_TRUE(waitForSource("exec 0")) << source->tail();
    ASSERT_TRUE(testsupport::waitFor([&] {
        queues->runUntilIdle();
        return !reports.empty() && reports.back().kind == DragActivityEvent::ended;
    }));
    // Nothing came of the first gesture: the drag is the first, and ends once, where it was dropped.
    ASSERT_GE(reports.size(), 3u);
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].kind, DragActivityEvent::dragging) << i;
        EXPECT_EQ(reports[i].generation, 1u) << i;
        EXPECT_GT(reports[i].location.x, 100) << "on the way from the press";
    }
    EXPECT_EQ(reports.back(), Report::ended(1, dropAt));
    EXPECT_FALSE(monitor->inGesture());
}

// A Qt source answers only requests that name the time of its latest position message, which moves on
// with the pointer: the drag stays readable once the pointer has moved on from where the drag began.
TEST_F(DragActivityX11, TheDraggedFormsAreReadAfterThePointerHasMovedOn) {
    ASSERT_NO_FATAL_FAILURE(startSource({"files", file}));
    ASSERT_TRUE(pressAndDragFrom(100, 100)) << source->tail();
    for (int step = 0; step < 20; ++step)
        pointer->moveBy(step % 2 ? 3 : -1, 1);
    const auto started = std::chrono::steady_clock::now();
    const auto forms =
        pasteboard->contentsOfEach({"text/uri-list", "text/plain", "image/png"}, 10'000'000'000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
        << "answered, not timed out";
    ASSERT_EQ(forms.size(), 3u);
    ASSERT_TRUE(forms[0]);
    EXPECT_EQ(SystemDragEnvironment::filePathsFromURIList(*forms[0]), std::vector<std::string>{file});
    ASSERT_TRUE(forms[1]);
    EXPECT_EQ(std::string(forms[1]->begin(), forms[1]->end()), file);
    EXPECT_FALSE(forms[2]) << "not offered";
    pointer->button(false);
    EXPECT_TRUE(waitForSource("exec 0")) << source->tail();
}

TEST_F(DragActivityX11, ASourceThatAnswersGarbageGivesNoFiles) {
    ASSERT_NO_FATAL_FAILURE(startSource({"garbage"}));
    ASSERT_TRUE(pressAndDragFrom(100, 100)) << source->tail();
    // A bound, not a delay: a loaded machine's Qt source may be slow to answer.
    const auto answer = pasteboard->contents(SystemDragEnvironment::fileListType, 10'000'000'000);
    ASSERT_TRUE(answer) << "the source answers";
    // The toolkit passes the bytes on escaped, as one entry that names no scheme.
    EXPECT_FALSE(answer->empty());
    EXPECT_TRUE(environment->dragFileURLs().empty());
    pointer->button(false);
    EXPECT_TRUE(waitForSource("exec 0")) << source->tail();
}

TEST_F(DragActivityX11, CancellingTheLocalDragEndsItWhileTheButtonIsStillHeld) {
    ASSERT_NO_FATAL_FAILURE(startSource({"file", file}));
    ASSERT_TRUE(pressAndDragFrom(100, 100)) << source->tail();
    environment->cancelLocalDrag();
    // Held on, the drag would go on until the button went up.
    EXPECT_TRUE(waitForSource("exec 0")) << source->tail();
    pointer->button(false);
}

TEST_F(DragActivityX11, TheStampClearsOnlyASelectionThatIsStillTheGhosts) {
    const int64_t start = pasteboard->changeCount();
    auto ghost = std::make_unique<x11test::XcbSelectionOwner>(
        server->name(), x11test::XcbSelectionOwner::Targets{{"text/plain", "ghost"}},
        x11test::XcbSelectionOwner::Options{"XdndSelection"});
    ASSERT_TRUE(ghost->owning());
    EXPECT_EQ(pasteboard->changeCount(), start + 1);
    EXPECT_TRUE(pasteboard->owned());
    stamp->claim(pasteboard->changeCount());
    x11test::XcbSelectionOwner foreign(server->name(), {{"text/plain", "foreign"}},
                                       x11test::XcbSelectionOwner::Options{"XdndSelection"});
    ASSERT_TRUE(foreign.owning());
    EXPECT_FALSE(stamp->owns(pasteboard->changeCount()));
    EXPECT_FALSE(stamp->retire(*pasteboard)) << "another source took the selection";
    const auto kept = pasteboard->contents("text/plain", 10'000'000'000);
    EXPECT_EQ(kept, (std::vector<uint8_t>{'f', 'o', 'r', 'e', 'i', 'g', 'n'})) << "and it was left alone";

    // Claimed as the ghost's, the selection as it stands now is cleared, once.
    stamp->claim(pasteboard->changeCount());
    EXPECT_TRUE(stamp->retire(*pasteboard));
    EXPECT_FALSE(pasteboard->contents("text/plain", 200'000'000)) << "cleared";
    EXPECT_FALSE(pasteboard->owned());
    EXPECT_TRUE(stamp->owns(pasteboard->changeCount())) << "the cleared state is still the ghost's";
    EXPECT_FALSE(stamp->retire(*pasteboard)) << "once";
}

}  // namespace
}  // namespace dragactivityx11
}  // namespace ferrovel
