// The native drag gate without a desktop: its diagnostic lines, the placement geometry, the display
// lookups and cursor placement over a simulated pair of displays, the tagged posts, and the
// seam-entry run in virtual time against a recording adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragDisplay.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragGate.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureCursorLocator.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureEntrySignal.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureInputPoster.h"
#include "FerrovelInput/InputConstants.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace nativedraggate {
namespace {

using Event = NativeDragGateDiagnosticEvent;
using Stage = NativeDragGateDiagnosticStage;
using Outcome = NativeDragGateDiagnosticOutcome;
using Category = NativeDragGateDiagnosticCategory;
using platform::InputEventType;
using Kind = AppKitSeamCaptureError::Kind;

using ferrovel::nanoseconds::ms;

// ---- diagnostics ----

TEST(NativeDragGateDiagnostics, LinesReadAsTheyAreWrittenAndNothingElseParses) {
    struct Case {
        Event event;
        const char* line;
    };
    const Case cases[] = {
        {{Stage::syntheticUp, Outcome::started, Category::none},
         "stage=synthetic-up outcome=started category=none"},
        {{Stage::enter, Outcome::failed, Category::seamNotRoutable},
         "stage=enter outcome=failed category=seam-not-routable"},
        {{Stage::cleanup, Outcome::succeeded, Category::cancelled},
         "stage=cleanup outcome=succeeded category=cancelled"},
        {{Stage::arm, Outcome::failed, Category::sourceChangedBeforeCapture},
         "stage=arm outcome=failed category=source-changed-before-capture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gateDiagnosticLine(c.event), c.line);
        EXPECT_EQ(parseGateDiagnosticLine(c.line), c.event);
    }
    // Every value of each vocabulary goes to its text and back.
    for (uint8_t v = 0; v <= 7; ++v)
        EXPECT_EQ(NativeDragGateDiagnosticStageFromRaw(rawValue(static_cast<Stage>(v))),
                  static_cast<Stage>(v));
    for (uint8_t v = 0; v <= 2; ++v)
        EXPECT_EQ(NativeDragGateDiagnosticOutcomeFromRaw(rawValue(static_cast<Outcome>(v))),
                  static_cast<Outcome>(v));
    for (uint8_t v = 0; v <= 12; ++v)
        EXPECT_EQ(NativeDragGateDiagnosticCategoryFromRaw(rawValue(static_cast<Category>(v))),
                  static_cast<Category>(v));
    EXPECT_EQ(NativeDragGateDiagnosticStageFromRaw("synthetic-up"), Stage::syntheticUp);
    EXPECT_EQ(NativeDragGateDiagnosticOutcomeFromRaw("succeeded"), Outcome::succeeded);
    EXPECT_EQ(NativeDragGateDiagnosticCategoryFromRaw("cancelled"), Category::cancelled);

    for (const char* bad : {"syntheticUp", "Synthetic-up", "", "synthetic-up "})
        EXPECT_FALSE(NativeDragGateDiagnosticStageFromRaw(bad)) << bad;
    EXPECT_FALSE(NativeDragGateDiagnosticOutcomeFromRaw("success"));
    EXPECT_FALSE(NativeDragGateDiagnosticCategoryFromRaw("seamNotRoutable"));
    for (const char* bad :
         {"", "stage=enter outcome=failed", "stage=enter outcome=failed category=none ",
          "stage=enter  outcome=failed category=none", "outcome=failed stage=enter category=none",
          "stage=enter outcome=failed category=", "stage=entered outcome=failed category=none",
          "stage=enter outcome=failed category=none extra=1"})
        EXPECT_FALSE(parseGateDiagnosticLine(bad)) << '"' << bad << '"';
}

TEST(NativeDragGateDiagnostics, AnEventIsTracedThenReported) {
    std::vector<std::string> order;
    testsupport::TraceCapture trace([&](const std::string& category, const std::string& message) {
        order.push_back(category + ": " + message);
    });
    SystemNativeDragGateDiagnosticReporter reporter(
        [&](const Event& event) { order.push_back("reported " + gateDiagnosticLine(event)); });
    emitNativeDragGateEvent(reporter, {Stage::drop, Outcome::failed, Category::sourceDropNotAccepted});
    EXPECT_EQ(order, (std::vector<std::string>{
                         "native-drag-gate: stage=drop outcome=failed category=source-drop-not-accepted",
                         "reported stage=drop outcome=failed category=source-drop-not-accepted"}));
}

// ---- geometry ----

TEST(NativeDragGateGeometry, NudgePoints) {
    const Rect display(0, 0, 1440, 900);
    struct Case {
        const char* what;
        Point cursor;
        Point expected;
    };
    const Case cases[] = {
        {"middle: one to the right", {700, 450}, {701, 450}},
        {"right edge (x + 1 = maxX): one to the left", {1439, 450}, {1438, 450}},
        {"a point and a half short of the right edge: still right", {1438.5, 10}, {1439.5, 10}},
        {"less than a point short of the right edge: left", {1439.25, 10}, {1438.25, 10}},
        {"left edge", {0, 0}, {1, 0}},
        {"ring beyond the right edge: clamped", {1440.5, 300}, {1439, 300}},
        {"ring above the top: clamped", {20, -0.5}, {20, 0}},
        {"ring at the bottom-left corner: clamped on both axes", {-1, 900.5}, {0, 899}},
        {"outside the ring: unchanged", {1441, 300}, {1441, 300}},
        {"far away: unchanged", {-500, -500}, {-500, -500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nudgePoint(c.cursor, display), c.expected);
    }
    // A display one point wide moves down, then up at its bottom; one point square stays put.
    EXPECT_EQ(nudgePoint({5, 3}, Rect(5, 0, 1, 10)), (Point{5, 4}));
    EXPECT_EQ(nudgePoint({5, 9}, Rect(5, 0, 1, 10)), (Point{5, 8}));
    EXPECT_EQ(nudgePoint({5, 0}, Rect(5, 0, 1, 1)), (Point{5, 0}));
}

TEST(NativeDragGateGeometry, FrameContainingPrefersAFrameThatHoldsThePointThenTheEarliestWithinTheMargin) {
    const Rect left(0, 0, 1440, 900);
    const Rect right(1440, 0, 1920, 1080);
    const Rect below(0, 900, 1440, 900);
    struct Case {
        const char* what;
        Point point;
        std::vector<Rect> frames;
        std::optional<Rect> expected;
    };
    const Case cases[] = {
        {"inside the second", {1500, 10}, {left, right}, right},
        {"on the shared edge: the frame to its right", {1440, 10}, {left, right}, right},
        {"within the margin of the first only", {-0.5, 10}, {left, right}, left},
        {"a frame holding it beats an earlier one within the margin", {10, 900}, {left, below}, below},
        {"within the margin of both: the earlier wins", {1440.5, 1080.5}, {left, right}, right},
        {"within the margin of both, other order", {-0.5, 899.5}, {below, left}, below},
        {"beyond the margin", {-2, 10}, {left, right}, std::nullopt},
        {"no frames", {0, 0}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frameContaining(c.point, c.frames, 1.0), c.expected);
    }
}

// ---- displays and the cursor ----

std::shared_ptr<platform::SimulatedEventSystem> twoDisplays() {
    auto events = platform::SimulatedEventSystem::make();
    platform::EventSystem::DisplayInfo main;
    main.id = 1;
    main.width = 1440;
    main.height = 900;
    platform::EventSystem::DisplayInfo side;
    side.id = 2;
    side.x = 1440;
    side.y = -100;
    side.width = 1920;
    side.height = 1080;
    events->setDisplays({main, side});
    return events;
}

TEST(NativeDragDisplay, FindsTheDisplaysAtAPointAndMeetingARectangle) {
    NativeDragDisplay displays(twoDisplays());
    using M = NativeDragDisplayMatch;
    const M main{1, Rect(0, 0, 1440, 900)};
    const M side{2, Rect(1440, -100, 1920, 1080)};
    EXPECT_EQ(displays.displaysContaining({100, 100}), std::vector<M>{main});
    EXPECT_EQ(displays.displaysContaining({1440, 0}), std::vector<M>{side});
    EXPECT_EQ(displays.displaysContaining({1439.5, -50}), std::vector<M>{}) << "above the main display";
    EXPECT_EQ(displays.displaysContaining({5000, 5000}), std::vector<M>{});
    EXPECT_EQ(displays.displaysIntersecting(Rect(1439, 10, 2, 2)), (std::vector<M>{main, side}));
    EXPECT_EQ(displays.displaysIntersecting(Rect(1438, 10, 2, 2)), std::vector<M>{main})
        << "touching is not meeting";
    EXPECT_EQ(displays.displaysIntersecting(Rect(-10, -10, 5, 5)), std::vector<M>{});
    EXPECT_EQ(NativeDragDisplay(nullptr).displaysContaining({0, 0}), std::vector<M>{});
}

TEST(SeamCaptureCursorLocator, PlacesTheNudgeInsideTheCursorsDisplay) {
    auto events = twoDisplays();
    auto access = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    SystemSeamCaptureCursorLocator locator(access, events);
    struct Case {
        const char* what;
        platform::InputEventLocation cursor;
        SeamCapturePlacement expected;
    };
    const Case cases[] = {
        {"middle of the main display", {700, 400}, {{700, 500}, {700, 400}, {701, 400}}},
        {"right edge of the main display, beside the other",
         {1439, 400},
         {{1439, 500}, {1439, 400}, {1438, 400}}},
        {"on the other display, above the main one", {2000, -50}, {{2000, 950}, {2000, -50}, {2001, -50}}},
        {"just off the far right, in the ring", {3360.5, 10}, {{3360.5, 890}, {3360.5, 10}, {3359, 10}}},
        {"off every display", {-40, 2000}, {{-40, -1100}, {-40, 2000}, {-40, 2000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events->warpCursor(c.cursor);
        EXPECT_EQ(locator.seamPlacement(), c.expected);
    }
    EXPECT_EQ(access->entries().back(), DragHostAccessProbe::Boundary::cursor);

    SystemSeamCaptureCursorLocator denied(DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord),
                                          events);
    EXPECT_THROW(denied.seamPlacement(), DragHostAccessProbe::Denied);
}

// ---- the poster ----

TEST(SeamCaptureInputPoster, EveryPostCarriesTheTagAndMouseEventsTheNonCoalescedFlag) {
    auto events = twoDisplays();
    auto access = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    SystemSeamCaptureInputPoster poster(access, events);
    poster.postMouseEvent(InputEventType::leftMouseDragged, {700, 400});
    poster.postMouseEvent(InputEventType::leftMouseUp, {701, 400});
    poster.postEscape();
    ASSERT_TRUE(events->waitUntilIdle(5'000'000'000));
    const auto posted = events->delivered();
    ASSERT_EQ(posted.size(), 4u);
    const std::pair<InputEventType, uint64_t> expected[] = {{InputEventType::leftMouseDragged, 0x100},
                                                            {InputEventType::leftMouseUp, 0x100},
                                                            {InputEventType::keyDown, 0},
                                                            {InputEventType::keyUp, 0}};
    for (size_t i = 0; i < posted.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(posted[i].type(), expected[i].first);
        EXPECT_EQ(posted[i].integerField(platform::InputEventField::sourceUserData),
                  InputConstants::echoMagic);
        EXPECT_EQ(posted[i].flags(), expected[i].second);
    }
    EXPECT_EQ(posted[0].location(), (platform::InputEventLocation{700, 400}));
    EXPECT_EQ(posted[1].location(), (platform::InputEventLocation{701, 400}));
    EXPECT_EQ(posted[1].integerField(platform::InputEventField::mouseButtonNumber), 0);
    EXPECT_EQ(posted[2].integerField(platform::InputEventField::keyboardKeycode), 53);
    EXPECT_EQ(posted[3].integerField(platform::InputEventField::keyboardKeycode), 53);
    EXPECT_EQ(access->entries(),
              std::vector<DragHostAccessProbe::Boundary>(3, DragHostAccessProbe::Boundary::input));

    events->clearDelivered();
    try {
        poster.postMouseEvent(InputEventType::keyDown, {1, 1});
        ADD_FAILURE() << "a key type is no mouse event";
    } catch (const AppKitSeamCaptureError& error) {
        EXPECT_EQ(error.kind(), Kind::unavailableMouseEvent);
    }
    SystemSeamCaptureInputPoster denied(DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord),
                                        events);
    EXPECT_THROW(denied.postMouseEvent(InputEventType::leftMouseUp, {1, 1}), DragHostAccessProbe::Denied);
    EXPECT_THROW(denied.postEscape(), DragHostAccessProbe::Denied);
    ASSERT_TRUE(events->waitUntilIdle(5'000'000'000));
    EXPECT_TRUE(events->delivered().empty()) << "nothing posted after a refusal";
}

// ---- the run ----

struct FakePanel final : SeamCapturePanel {
    void setFrameOrigin(Point origin) override { origins.push_back(origin); }
    void orderFrontRegardless() override { ++fronted; }
    uint64_t windowNumber() const override { return number; }
    std::vector<Point> origins;
    int fronted = 0;
    uint64_t number = 0x2a00005;
};

struct RecordingPoster final : SeamCaptureInputPosting {
    struct Post {
        InputEventType type;
        Point at;
        bool operator==(const Post&) const = default;
    };
    void postMouseEvent(InputEventType type, Point at) override {
        if (failing && *failing == type)
            throw AppKitSeamCaptureError(Kind::unavailableMouseEvent);
        posts.push_back({type, at});
    }
    void postEscape() override { ++escapes; }
    std::vector<Post> posts;
    int escapes = 0;
    std::optional<InputEventType> failing;
};

struct FakeAdapter final : SeamCapturePanelPositioning {
    SeamCapturePanel* capturePanel() override { return hasPanel ? &panel : nullptr; }
    SeamCapturePlacement seamPlacement() override {
        if (placementFails)
            throw AppKitSeamCaptureError(Kind::unavailableMouseEvent);
        return placement;
    }
    std::shared_ptr<SeamCaptureInputPosting> inputPoster() override { return poster; }
    std::shared_ptr<DragHostAccessProbe> hitTestHostAccess() override { return access; }
    void checkSourceUnchanged() override {
        ++sourceChecks;
        if (sourceChanged)
            throw AppKitSeamCaptureError(Kind::sourceChangedSinceProbe);
    }
    void holdDragContent() override { ++contentHolds; }

    FakePanel panel;
    bool hasPanel = true;
    bool placementFails = false;
    bool sourceChanged = false;
    int sourceChecks = 0;
    int contentHolds = 0;
    SeamCapturePlacement placement{{1439, 500}, {1439, 400}, {1438, 400}};
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    std::shared_ptr<DragHostAccessProbe> access =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
};

struct FakeWindowServer final : NativeDragWindowServer {
    uint64_t windowNumberAtPoint(Point at) override {
        asked.push_back(at);
        return answer(asked.size());
    }
    std::function<uint64_t(size_t check)> answer;
    std::vector<Point> asked;
};

class SeamEntryRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        windows->answer = [this](size_t) { return adapter->panel.number; };
    }
    std::shared_ptr<SeamEntryRun> start(std::shared_ptr<SeamCaptureEntryAwaiting> entry) {
        return runSeamEntry(
            {adapter, std::move(entry), reporter, interlock, windows, queues.mainQueue(), 4, 800},
            [this](std::exception_ptr error) {
                ++completions;
                this->error = error;
                countAtCompletion = interlock->activeCount();
            });
    }
    std::shared_ptr<SystemSeamCaptureEntrySignal> signal(std::function<bool()> readiness = nullptr,
                                                         uint64_t deadline = 1200 * ms) {
        return SystemSeamCaptureEntrySignal::make(queues.mainQueue(), queues.clock(), deadline,
                                                  std::move(readiness));
    }
    std::optional<Kind> errorKind() const {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const AppKitSeamCaptureError& e) {
            return e.kind();
        } catch (...) {
            return std::nullopt;
        }
    }
    std::vector<RecordingPoster::Post> dragPosts() const {
        std::vector<RecordingPoster::Post> drags;
        for (const auto& post : adapter->poster->posts)
            if (post.type == InputEventType::leftMouseDragged)
                drags.push_back(post);
        return drags;
    }

    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
    std::shared_ptr<FakeWindowServer> windows = std::make_shared<FakeWindowServer>();
    std::shared_ptr<NativeDragCaptureInterlock> interlock = NativeDragCaptureInterlock::make();
    std::vector<Event> events;
    std::shared_ptr<SystemNativeDragGateDiagnosticReporter> reporter =
        std::make_shared<SystemNativeDragGateDiagnosticReporter>(
            [this](const Event& e) { events.push_back(e); });
    int completions = 0;
    std::exception_ptr error;
    int64_t countAtCompletion = -1;
};

const std::vector<Event> seamAndEnterStarted{{Stage::seam, Outcome::started, Category::none},
                                             {Stage::seam, Outcome::succeeded, Category::none},
                                             {Stage::enter, Outcome::started, Category::none}};

std::vector<Event> plus(std::vector<Event> events, std::vector<Event> more) {
    events.insert(events.end(), more.begin(), more.end());
    return events;
}

TEST_F(SeamEntryRunTest, ASuccessfulRunReportsItsSixEventsNudgesBackAndForthAndReleasesAtTheCursor) {
    auto entry = signal();
    interlock->acquire()->release();  // a token already come and gone leaves the count at 0
    auto run = start(entry);
    EXPECT_EQ(interlock->activeCount(), 0) << "nothing happens before the main queue turns";
    queues.runUntilIdle();
    EXPECT_EQ(interlock->activeCount(), 1) << "held while the run waits";
    // Centred on the cursor, in bottom-left coordinates, shown; routable at the first check, asked at
    // the nudge point flipped about the cursor.
    EXPECT_EQ(adapter->panel.origins, std::vector<Point>{(Point{1437, 100})});
    EXPECT_EQ(adapter->panel.fronted, 1);
    EXPECT_EQ(windows->asked, std::vector<Point>{(Point{1438, 500})});
    EXPECT_EQ(adapter->poster->posts,
              (std::vector<RecordingPoster::Post>{{InputEventType::leftMouseDragged, {1438, 400}}}));

    queues.advance(5 * 16 * ms);
    entry->markEntered();
    queues.runUntilIdle();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(error);
    EXPECT_EQ(countAtCompletion, 0) << "the token went before completion";
    EXPECT_EQ(events, plus(seamAndEnterStarted, {{Stage::enter, Outcome::succeeded, Category::none},
                                                 {Stage::syntheticUp, Outcome::started, Category::none},
                                                 {Stage::syntheticUp, Outcome::succeeded, Category::none}}));
    EXPECT_EQ(adapter->sourceChecks, 1);
    EXPECT_EQ(adapter->contentHolds, 1) << "the content is held once, after the check";
    // The first drag at the nudge point, then five ticks from the cursor, alternating.
    const Point cursor{1439, 400}, nudge{1438, 400};
    std::vector<RecordingPoster::Post> expectedDrags{{InputEventType::leftMouseDragged, nudge}};
    for (int tick = 1; tick <= 5; ++tick)
        expectedDrags.push_back({InputEventType::leftMouseDragged, tick % 2 ? cursor : nudge});
    EXPECT_EQ(dragPosts(), expectedDrags);
    ASSERT_EQ(adapter->poster->posts.back(), (RecordingPoster::Post{InputEventType::leftMouseUp, cursor}))
        << "released at the cursor, not at the nudge point";
    EXPECT_EQ(adapter->poster->escapes, 1) << "and the source's drag ended with the tagged Escape";

    queues.advance(3000 * ms);
    EXPECT_EQ(dragPosts().size(), expectedDrags.size()) << "no nudge after the run";
    EXPECT_EQ(completions, 1);
}

TEST_F(SeamEntryRunTest, ThePanelMayBecomeFrontmostAtTheSixthCheckButNotLater) {
    for (const size_t frontAt : {size_t{6}, size_t{7}}) {
        SCOPED_TRACE(frontAt);
        events.clear();
        windows->asked.clear();
        adapter->poster->posts.clear();
        completions = 0;
        error = nullptr;
        windows->answer = [this, frontAt](size_t check) {
            return check >= frontAt ? adapter->panel.number : (check % 2 ? 0 : 0x1200007);
        };
        auto run = start(signal());
        queues.runUntilIdle();
        const uint64_t before = queues.clock()->uptimeNanos();
        queues.advance(5 * 16 * ms - 1);
        EXPECT_EQ(windows->asked.size(), 5u);
        EXPECT_EQ(completions, 0);
        queues.advance(1);
        EXPECT_EQ(windows->asked.size(), 6u) << "five 16 ms waits";
        EXPECT_EQ(queues.clock()->uptimeNanos() - before, 80 * ms);
        if (frontAt == 6) {
            EXPECT_EQ(completions, 0);
            EXPECT_EQ(adapter->poster->posts.size(), 1u) << "the first drag went out";
            run->cancel();
        } else {
            EXPECT_EQ(completions, 1);
            EXPECT_EQ(errorKind(), Kind::seamNotRoutable);
            EXPECT_EQ(events, plus(seamAndEnterStarted,
                                   {{Stage::enter, Outcome::failed, Category::seamNotRoutable}}));
            EXPECT_TRUE(adapter->poster->posts.empty());
        }
        EXPECT_EQ(interlock->activeCount(), 0);
        queues.advance(2000 * ms);
        EXPECT_EQ(windows->asked.size(), 6u);
    }
}

TEST_F(SeamEntryRunTest, EachFailureReportsItsEventThrowsItsErrorAndLetsTheTokenGo) {
    struct Case {
        const char* what;
        std::function<void(FakeAdapter&)> arrange;
        std::function<bool()> readiness;
        bool enter;
        std::vector<Event> expected;
        Kind kind;
    };
    const std::vector<Event> seamStarted{{Stage::seam, Outcome::started, Category::none}};
    const std::vector<Event> entered =
        plus(seamAndEnterStarted, {{Stage::enter, Outcome::succeeded, Category::none}});
    const Case cases[] = {
        {"placement throws", [](FakeAdapter& a) { a.placementFails = true; }, nullptr, true,
         plus(seamStarted, {{Stage::seam, Outcome::failed, Category::seamNotCreated}}),
         Kind::unavailableMouseEvent},
        {"no capture panel", [](FakeAdapter& a) { a.hasPanel = false; }, nullptr, true,
         plus(seamStarted, {{Stage::seam, Outcome::failed, Category::seamNotCreated}}), Kind::notProbed},
        {"routability refused by the host-access probe",
         [](FakeAdapter& a) {
             a.access = DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord);
         },
         nullptr, true,
         plus(seamAndEnterStarted, {{Stage::enter, Outcome::failed, Category::seamNotRoutable}}),
         Kind::seamNotRoutable},
        {"first drag cannot be posted",
         [](FakeAdapter& a) { a.poster->failing = InputEventType::leftMouseDragged; }, nullptr, true,
         plus(seamAndEnterStarted, {{Stage::enter, Outcome::failed, Category::seamNotEntered}}),
         Kind::unavailableMouseEvent},
        {"no entry", [](FakeAdapter&) {}, nullptr, false,
         plus(seamAndEnterStarted, {{Stage::enter, Outcome::failed, Category::seamNotEntered}}),
         Kind::seamNotEntered},
        {"entered but the promised files never ready", [](FakeAdapter&) {}, [] { return false; }, true,
         plus(seamAndEnterStarted, {{Stage::enter, Outcome::failed, Category::promiseNotReady}}),
         Kind::promiseNotReady},
        {"source changed", [](FakeAdapter& a) { a.sourceChanged = true; }, nullptr, true,
         plus(entered, {{Stage::syntheticUp, Outcome::failed, Category::sourceChangedBeforeCapture}}),
         Kind::sourceChangedSinceProbe},
        {"release cannot be posted", [](FakeAdapter& a) { a.poster->failing = InputEventType::leftMouseUp; },
         nullptr, true,
         plus(entered, {{Stage::syntheticUp, Outcome::started, Category::none},
                        {Stage::syntheticUp, Outcome::failed, Category::syntheticUpNotPosted}}),
         Kind::unavailableMouseEvent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        adapter = std::make_shared<FakeAdapter>();
        c.arrange(*adapter);
        windows->answer = [this](size_t) { return adapter->panel.number; };
        events.clear();
        completions = 0;
        error = nullptr;
        auto entry = signal(c.readiness);
        auto run = start(entry);
        queues.runUntilIdle();
        if (c.enter)
            entry->markEntered();
        queues.advance(3000 * ms);
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(errorKind(), c.kind);
        EXPECT_EQ(events, c.expected);
        EXPECT_EQ(countAtCompletion, 0);
        EXPECT_EQ(adapter->poster->escapes, 0);
        const size_t posted = adapter->poster->posts.size();
        queues.advance(3000 * ms);
        EXPECT_EQ(adapter->poster->posts.size(), posted) << "the nudge stopped";
    }
}

TEST_F(SeamEntryRunTest, TheNudgeStopsAfterNinetyThreeTicksAndACancelledRunGoesQuiet) {
    auto entry = signal(nullptr, 5000 * ms);
    auto run = start(entry);
    queues.runUntilIdle();
    queues.advance(2000 * ms);
    EXPECT_EQ(dragPosts().size(), 1u + 93u);
    EXPECT_EQ(completions, 0) << "still waiting for entry";
    EXPECT_EQ(interlock->activeCount(), 1);
    run->cancel();
    run->cancel();
    EXPECT_EQ(interlock->activeCount(), 0);
    entry->markEntered();
    queues.advance(6000 * ms);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(adapter->sourceChecks, 0);
    EXPECT_EQ(events, seamAndEnterStarted);

    // Cancelled mid-nudge: nothing more goes out.
    adapter->poster->posts.clear();
    auto secondOne = start(signal());
    queues.runUntilIdle();
    queues.advance(3 * 16 * ms);
    secondOne->cancel();
    queues.advance(2000 * ms);
    EXPECT_EQ(dragPosts().size(), 4u);
    EXPECT_EQ(interlock->activeCount(), 0);
}

}  // namespace
}  // namespace nativedraggate
}  // namespace ferrovel
