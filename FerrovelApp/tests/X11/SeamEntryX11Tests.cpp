// The seam-entry run against a real drag: a foreign Qt program drags a file with the button held on
// the server's own pointer device and stops at the right edge of the screen before the capture
// column shows. Only the run's tagged nudge can bring the drag into the column; its tagged Escape
// then ends the source's drag while the button is still down.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/SeamCaptureRuntime/NativeDragGate.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureCursorLocator.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureEntrySignal.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureInputPoster.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureView.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelInput/InputConstants.h"
#include "platform/CoreGraphics/RunLoop.h"
#include "platform/CoreGraphics/X11/X11DragSelection.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/Condition.h"
#include "FerrovelApp/tests/X11/DragSourceProgram.h"
#include "testsupport/LineProcess.h"
#include "testsupport/QtEventPump.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace seamentryx11 {
namespace {

constexpr auto entryBound = std::chrono::seconds(30);
constexpr double columnWidth = 4;
constexpr double columnHeight = 800;
constexpr uint64_t entryDeadlineNanos = 1'200'000'000;

using Event = NativeDragGateDiagnosticEvent;
using Stage = NativeDragGateDiagnosticStage;
using Outcome = NativeDragGateDiagnosticOutcome;
using Category = NativeDragGateDiagnosticCategory;

// The adapter's part in the run, with the live locator, poster and capture column; it records what
// the column tells it.
class ColumnAdapter final : public SeamCapturePanelPositioning, public SeamCaptureEntryRouting {
public:
    ColumnAdapter(std::shared_ptr<platform::EventSystem> events,
                  std::shared_ptr<SystemSeamCaptureEntrySignal> signal)
        : locator_(access, events),
          poster_(std::make_shared<SystemSeamCaptureInputPoster>(access, events)),
          signal_(std::move(signal)) {}

    SeamCapturePanel* capturePanel() override { return &view; }
    SeamCapturePlacement seamPlacement() override {
        placement = locator_.seamPlacement();
        return *placement;
    }
    std::shared_ptr<SeamCaptureInputPosting> inputPoster() override { return poster_; }
    std::shared_ptr<DragHostAccessProbe> hitTestHostAccess() override { return access; }
    void checkSourceUnchanged() override { ++sourceChecks; }
    void holdDragContent() override {}

    void dragDidEnter() override {
        ++enters;
        signal_->markEntered();
    }
    void dragDidExit() override { ++exits; }
    bool acceptDrop(const DragPasteboardContent& content) override {
        drops.push_back(content);
        return true;
    }

    const std::shared_ptr<DragHostAccessProbe> access =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    AppKitSeamCaptureView view{columnWidth, columnHeight};
    std::optional<SeamCapturePlacement> placement;
    int enters = 0;
    int exits = 0;
    int sourceChecks = 0;
    std::vector<DragPasteboardContent> drops;

private:
    SystemSeamCaptureCursorLocator locator_;
    const std::shared_ptr<SystemSeamCaptureInputPoster> poster_;
    const std::shared_ptr<SystemSeamCaptureEntrySignal> signal_;
};

// A listen-only tap, on a run loop of its own, keeping the types of the events that come back
// marked as this system's own.
class MarkedEventRecorder {
public:
    explicit MarkedEventRecorder(platform::EventSystem& system) {
        std::promise<std::shared_ptr<platform::RunLoop>> ready;
        auto loop = ready.get_future();
        thread_ = std::thread([&ready] {
            auto current = platform::RunLoop::current();
            ready.set_value(current);
            current->run();
        });
        loop_ = loop.get();
        port_ = system.createTap(platform::EventTapLocation::hid, platform::EventTapPlacement::headInsert,
                                 platform::EventTapOptions::listenOnly, ~platform::EventMask{0},
                                 [this](uint32_t type, platform::InputEvent& event) -> platform::InputEvent* {
                                     if (event.integerField(platform::InputEventField::sourceUserData) ==
                                         InputConstants::echoMagic)
                                         seen_.change([&] { types_.push_back(type); });
                                     return &event;
                                 });
        if (port_)
            port_->addToRunLoop(loop_);
    }
    ~MarkedEventRecorder() {
        if (port_)
            port_->removeFromRunLoop();
        loop_->stop();
        thread_.join();
    }
    bool listening() const { return port_ != nullptr; }
    size_t count(platform::InputEventType type) {
        std::lock_guard lock(seen_.mutex());
        return static_cast<size_t>(std::count(types_.begin(), types_.end(), platform::rawValue(type)));
    }
    // Waits until one event of the type has come back (the condition's lock is held meanwhile).
    bool waitForOne(platform::InputEventType type) {
        return seen_.waitFor([&] {
            return std::find(types_.begin(), types_.end(), platform::rawValue(type)) != types_.end();
        });
    }

private:
    testsupport::Condition seen_;
    std::vector<uint32_t> types_;
    std::shared_ptr<platform::RunLoop> loop_;
    std::thread thread_;
    std::shared_ptr<platform::EventTapPort> port_;
};

// Whether the server's pointer has the first button down, as any client sees it.
bool firstButtonDown(xcb_connection_t* connection) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* reply = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    const bool down = reply && (reply->mask & XCB_BUTTON_MASK_1);
    std::free(reply);
    return down;
}

TEST(SeamEntryX11, TheNudgeBringsAStoppedDragIntoTheColumnAndTheTaggedEscapeEndsIt) {
    std::string why;
    const auto* display = x11test::QtDisplay::get(&why);
    if (!display)
        GTEST_SKIP() << why;
    testsupport::TemporaryFolder folder;
    const auto file = folder.path() / "Crossing file.txt";
    std::ofstream(file) << "crossing";

    std::string failure;
    std::shared_ptr<platform::X11EventSystem> events =
        platform::X11EventSystem::open({display->name(), nullptr}, &failure);
    ASSERT_TRUE(events) << failure;
    auto dragSelection = platform::X11DragSelection::open(display->name());
    ASSERT_TRUE(dragSelection);
    x11test::X11Hardware hardware(display->name());
    ASSERT_TRUE(hardware.ready());
    MarkedEventRecorder marked(*events);
    ASSERT_TRUE(marked.listening());

    auto source = x11test::startDragSource(display->name(), {"file", file.string()}, entryBound);
    ASSERT_TRUE(source) << "the drag source did not start";

    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    const testsupport::QtEventPump pump{entryBound, [&] { queues->drainMainQueue(); }};

    // Pressed in the source's window on the hardware pointer, then dragged right to the screen's
    // edge, where the pointer stops.
    events->warpCursor({100, 150});
    ASSERT_TRUE(events->sync());
    const int64_t selectionBefore = dragSelection->changeCount();
    hardware.button(1, true);
    ASSERT_TRUE(pump([&] {
        if (events->cursorLocation().x < 1279)
            hardware.moveBy(20, 0);
        return events->cursorLocation().x >= 1279 && dragSelection->changeCount() > selectionBefore;
    })) << "the drag started and reached the edge\n"
        << source->tail();
    ASSERT_TRUE(pump([&] { return events->buttonIsDown(0); }));

    auto signal =
        SystemSeamCaptureEntrySignal::make(queues->mainQueue(), queues->clock(), entryDeadlineNanos, nullptr);
    auto adapter = std::make_shared<ColumnAdapter>(events, signal);
    adapter->view.setOwner(adapter);
    auto interlock = NativeDragCaptureInterlock::make();
    std::vector<Event> reported;
    auto reporter = std::make_shared<SystemNativeDragGateDiagnosticReporter>(
        [&](const Event& event) { reported.push_back(event); });
    std::optional<std::exception_ptr> outcome;
    auto run =
        runSeamEntry({adapter, signal, reporter, interlock, std::make_shared<SystemNativeDragWindowServer>(),
                      queues->mainQueue(), columnWidth, columnHeight},
                     [&](std::exception_ptr error) { outcome = error; });
    ASSERT_TRUE(pump([&] { return outcome.has_value(); })) << source->tail();

    std::ostringstream lines;
    for (const auto& event : reported)
        lines << gateDiagnosticLine(event) << '\n';
    EXPECT_FALSE(*outcome) << lines.str();
    EXPECT_EQ(reported, (std::vector<Event>{{Stage::seam, Outcome::started, Category::none},
                                            {Stage::seam, Outcome::succeeded, Category::none},
                                            {Stage::enter, Outcome::started, Category::none},
                                            {Stage::enter, Outcome::succeeded, Category::none},
                                            {Stage::syntheticUp, Outcome::started, Category::none},
                                            {Stage::syntheticUp, Outcome::succeeded, Category::none}}))
        << lines.str();
    ASSERT_TRUE(adapter->placement);
    EXPECT_EQ(adapter->placement->globalPoint.x, 1279);
    EXPECT_EQ(adapter->placement->nudgePoint, (Point{1278, adapter->placement->globalPoint.y}))
        << "one point left of the right edge";
    EXPECT_GE(adapter->enters, 1);
    EXPECT_EQ(adapter->sourceChecks, 1);
    EXPECT_EQ(interlock->activeCount(), 0);
    // The tap knows the posts for this system's own: the nudges, the release and the Escape.
    using platform::InputEventType;
    EXPECT_TRUE(marked.waitForOne(InputEventType::keyUp));
    EXPECT_EQ(marked.count(InputEventType::keyDown), 1u);
    EXPECT_EQ(marked.count(InputEventType::keyUp), 1u);
    EXPECT_GE(marked.count(InputEventType::leftMouseDragged) + marked.count(InputEventType::mouseMoved), 1u);

    // The tagged Escape cancelled the source's drag with the button still held; the column saw it go.
    ASSERT_TRUE(source->waitForLine([](const std::string& line) { return line == "exec 0"; }, 0, entryBound))
        << source->tail();
    ASSERT_TRUE(pump([&] { return adapter->exits >= 1; }));
    EXPECT_TRUE(adapter->drops.empty()) << "nothing was dropped";
    EXPECT_TRUE(events->buttonIsDown(0));
    EXPECT_TRUE(firstButtonDown(hardware.connection()));
    std::ifstream kept(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "crossing")
        << "the source keeps its file";

    // The source's pointer grab is gone: another client's grab succeeds while the button is down.
    xcb_connection_t* connection = hardware.connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* grab = xcb_grab_pointer_reply(
        connection,
        xcb_grab_pointer(connection, 0, root, XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    ASSERT_TRUE(grab);
    EXPECT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
    std::free(grab);
    xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
    hardware.roundTrip();

    // The hardware release lets everything go: nothing stays pressed.
    hardware.button(1, false);
    hardware.roundTrip();
    EXPECT_TRUE(pump([&] { return !events->buttonIsDown(0) && !firstButtonDown(hardware.connection()); }));

    run.reset();
    adapter->view.clearOwner();
    adapter->view.hide();
    queues->shutDown();
}

// What the column holds of a drag over it is what the drag's own messages let it read: a Qt source
// hands its data only to a request made with the time of its latest position, which the toolkit has
// only while it handles that position. Asked for a copy afterwards, between the drag's messages (as
// when the run finds the drag entered before its first nudge), the column gives the copy it made then,
// which lists the file, not one read anew that the source refused.
TEST(SeamEntryX11, TheColumnsCopyOfADragOverItListsTheFileWhenAskedBetweenTheDragsMessages) {
    std::string why;
    const auto* display = x11test::QtDisplay::get(&why);
    if (!display)
        GTEST_SKIP() << why;
    testsupport::TemporaryFolder folder;
    const auto file = folder.path() / "Copied file.txt";
    std::ofstream(file) << "copied";

    std::string failure;
    std::shared_ptr<platform::X11EventSystem> events =
        platform::X11EventSystem::open({display->name(), nullptr}, &failure);
    ASSERT_TRUE(events) << failure;
    auto dragSelection = platform::X11DragSelection::open(display->name());
    ASSERT_TRUE(dragSelection);
    x11test::X11Hardware hardware(display->name());
    ASSERT_TRUE(hardware.ready());
    auto source = x11test::startDragSource(display->name(), {"file", file.string()}, entryBound);
    ASSERT_TRUE(source) << "the drag source did not start";
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    const testsupport::QtEventPump pump{entryBound, [&] { queues->drainMainQueue(); }};

    events->warpCursor({100, 150});
    ASSERT_TRUE(events->sync());
    const int64_t selectionBefore = dragSelection->changeCount();
    hardware.button(1, true);
    struct Release {
        x11test::X11Hardware& hardware;
        ~Release() {
            hardware.button(1, false);
            hardware.roundTrip();
        }
    } release{hardware};
    ASSERT_TRUE(pump([&] {
        if (events->cursorLocation().x < 1279)
            hardware.moveBy(20, 0);
        return events->cursorLocation().x >= 1279 && dragSelection->changeCount() > selectionBefore;
    })) << source->tail();

    auto signal =
        SystemSeamCaptureEntrySignal::make(queues->mainQueue(), queues->clock(), entryDeadlineNanos, nullptr);
    auto adapter = std::make_shared<ColumnAdapter>(events, signal);
    adapter->view.setOwner(adapter);
    const auto placement = adapter->seamPlacement();
    adapter->view.setFrameOrigin({placement.appKitPoint.x - 0.5 * columnWidth,
                                  placement.appKitPoint.y - 0.5 * columnHeight});
    adapter->view.orderFrontRegardless();
    // The drag comes into the column at the source's next move there.
    int nudge = 0;
    ASSERT_TRUE(pump([&] {
        if (adapter->enters > 0)
            return true;
        hardware.moveBy(nudge++ % 2 ? 1 : -1, 0);
        return false;
    })) << source->tail();
    pump([] { return true; });

    const auto copy = adapter->view.copyDragContent();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->fileURLs(), std::vector<std::filesystem::path>{file}) << source->tail();

    // The tagged Escape ends the source's drag; the column saw it go.
    SystemSeamCaptureInputPoster(adapter->access, events).postEscape();
    EXPECT_TRUE(source->waitForLine([](const std::string& line) { return line == "exec 0"; }, 0, entryBound))
        << source->tail();
    adapter->view.clearOwner();
    adapter->view.hide();
    queues->shutDown();
}

}  // namespace
}  // namespace seamentryx11
}  // namespace ferrovel
