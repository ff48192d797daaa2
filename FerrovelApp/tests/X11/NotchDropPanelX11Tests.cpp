// The notch drop panel on a real X server: only its body takes clicks, and a foreign Qt program's drag
// over it hovers the tiles, falls back when it leaves for longer than a quarter second, and drops on a
// tile only. The screen is grabbed with the panel unfolded at each step; the pictures stay beside the
// test (notch-panel-*.png).
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/DropRouter/DropPasteboardReading.h"
#include "FerrovelApp/Notch/NotchDropPanelController.h"
#include "FerrovelApp/Notch/NotchDropViewProperties.h"
#include "FerrovelApp/Notch/QuickNotchDropPanel.h"
#include "FerrovelApp/tests/X11/DragSourceProgram.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelApp/tests/X11/ScreenGrab.h"
#include "FerrovelApp/tests/X11/XTestPointer.h"
#include "platform/CoreGraphics/X11/X11DragSelection.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/FileCalls.h"
#include "testsupport/LineProcess.h"

namespace ferrovel {
namespace notchx11 {
namespace {

using namespace std::chrono_literals;
// A bound, not a delay: a loaded machine's Qt source may be slow to answer.
constexpr int panelBoundMs = 20000;

class NoMount final : public DropMountPointReading {
public:
    std::optional<std::filesystem::path> dropMountPoint() const override { return std::nullopt; }
};

// Counts the presses the panel's window receives.
class PressCounter final : public QObject {
public:
    int presses = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) {
            ++presses;
        }
        return false;
    }
};

// What the notch drop coordinator does with the panel's drags, reduced to the state it publishes: a
// hover in inviting or choosing chooses, leaving the chooser invites again; every call is recorded.
class RecordingCoordinator final : public NotchDropDestinationDelegate {
public:
    struct Drop {
        DropRoute route;
        NotchTarget target;
        std::shared_ptr<DropPasteboardReading> reader;
        DropInventory inventory;  // as the fresh reader reads it during the drop
    };

    std::function<std::shared_ptr<DropPasteboardReading>(const QMimeData*)> makeReader;
    std::function<void()> publish;
    std::shared_ptr<NotchDropPanelController> controller;
    NotchDropViewState state;
    std::vector<std::shared_ptr<DropPasteboardReading>> readers;
    std::vector<std::optional<NotchTarget>> hovers;
    int leaves = 0;
    std::vector<Drop> drops;

    std::shared_ptr<DropPasteboardReading> pasteboardReader(const QMimeData* data) override {
        readers.push_back(makeReader(data));
        return readers.back();
    }
    std::optional<NotchTarget> target(Point at) override { return controller->hitMap().target(at); }
    void hover(const std::optional<NotchTarget>& target) override {
        hovers.push_back(target);
        if (state.phase != NotchDropPhase::inviting && state.phase != NotchDropPhase::choosing)
            return;
        state.hoveredTarget = target;
        state.phase = NotchDropPhase::choosing;
        publish();
    }
    void leaveChooser() override {
        ++leaves;
        if (state.phase != NotchDropPhase::choosing)
            return;
        state.hoveredTarget.reset();
        state.phase = NotchDropPhase::inviting;
        publish();
    }
    bool drop(const DropRoute& route, const NotchTarget& target,
              std::shared_ptr<DropPasteboardReading> reader) override {
        drops.push_back({route, target, reader, reader ? reader->inventory() : DropInventory{}});
        return true;
    }
};

class NotchDropPanelX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x11test::XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        std::string why;
        display = x11test::QtDisplay::get(&why);
        ASSERT_TRUE(display) << why;
        selection = platform::X11DragSelection::open(display->name());
        ASSERT_TRUE(selection);
        pointer = std::make_unique<x11test::XTestPointer>(display->name());
        ASSERT_TRUE(pointer->ready());
        pointer->moveTo(1270, 790);

        appearance = std::make_unique<Appearance>(nullptr);
        appearance->setMode(Appearance::Mode::dark);
        engine = std::make_unique<QQmlEngine>();
        DesignModule::install(*engine, *appearance);

        NotchDropPanelController::Parts parts;
        parts.queues = queues;
        parts.reduceMotion = [] { return true; };
        parts.measure = NotchLabelWidthCache::systemFontMeasure();
        parts.makeSurface = [this](NotchDropPanelSurfaceCallbacks callbacks) {
            panel = std::make_shared<QuickNotchDropPanel>(
                *engine, queues->mainQueue(), std::move(callbacks), NotchLabelWidthCache::systemFontMeasure(),
                [] { return QGuiApplication::primaryScreen()->geometry(); });
            return std::static_pointer_cast<NotchDropPanelSurface>(panel);
        };
        controller = NotchDropPanelController::make(std::move(parts));

        coordinator = std::make_shared<RecordingCoordinator>();
        coordinator->controller = controller;
        coordinator->makeReader = [this](const QMimeData* data) -> std::shared_ptr<DropPasteboardReading> {
            return std::make_shared<SystemDropPasteboardReader>(
                data, selection,
                SystemDropPasteboardReader::Services{stamp, std::make_shared<FilePromiseDump>(stamp),
                                                     std::make_shared<NoMount>(),
                                                     std::make_shared<DropReadingMemory>(), files});
        };
        coordinator->publish = [this] { render(); };
        controller->setDestinationDelegate(coordinator);

        NotchDropViewState& state = coordinator->state;
        state.phase = NotchDropPhase::inviting;
        state.route = DropRoute::text("hello");
        state.peers = {{"m1", "Studio", "desktopcomputer"}, {"m2", "Air", "laptopcomputer"},
                       {"m3", "Mini", "desktopcomputer"}};
        state.targetLayout = NotchTargetLayout::from(state.peers);
    }
    void TearDown() override {
        if (source) {
            source->kill(SIGKILL);
            source->waitExit(5s);
        }
        if (controller)
            controller->hide();
        controller.reset();
        panel.reset();
        engine.reset();
    }

    void render(NotchApproach approach = NotchApproach::reaching) {
        const QScreen& screen = *QGuiApplication::primaryScreen();
        controller->render(coordinator->state, NotchPanelScreen{"primary", NotchScreenSnapshot::of(screen)},
                           approach);
        // The window's new input region reaches the server before the test's next click does.
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
            std::free(xcb_get_input_focus_reply(x11->connection(), xcb_get_input_focus(x11->connection()), nullptr));
    }
    // Renders, then waits until the window is on screen at the new state's size.
    void show(NotchApproach approach = NotchApproach::reaching) {
        render(approach);
        ASSERT_TRUE(panel);
        ASSERT_TRUE(panel->errors().isEmpty()) << panel->errors().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel->window()->isExposed(); }, panelBoundMs));
    }
    QRect windowGeometry() const { return panel->window()->geometry(); }
    // The body in screen coordinates.
    QRect bodyOnScreen() {
        const NotchLayout layout =
            controller->layout(coordinator->state, NotchScreenSnapshot::of(*QGuiApplication::primaryScreen()));
        const Rect hit = notchShapeHitRect(layout);
        const QRect window = windowGeometry();
        return QRect(window.x() + int(hit.minX()), window.y() + int(hit.minY()), int(hit.width), int(hit.height));
    }
    // The centre of the target's cell on screen, as the panel last reported it; where the pointer is
    // while it reports none.
    QPoint cellCentre(const NotchTarget& target) const {
        const auto& frames = controller->hitMap().frames;
        const auto found = frames.find(target);
        return found != frames.end() ? onScreen(found->second) : QPoint(pointer->at().x, pointer->at().y);
    }
    QPoint onScreen(const Rect& frame) const {
        const QRect window = windowGeometry();
        return {window.x() + int(frame.minX() + frame.width / 2), window.y() + int(frame.minY() + frame.height / 2)};
    }

    void startSource(const std::vector<std::string>& args) {
        std::vector<std::string> argv{FERROVEL_DRAG_SOURCE};
        argv.insert(argv.end(), args.begin(), args.end());
        source = testsupport::LineProcess::start(
            FERROVEL_DRAG_SOURCE, argv,
            {"DISPLAY=" + display->name(), "QT_QPA_PLATFORM=xcb",
             "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp")});
        ASSERT_TRUE(source);
        ASSERT_TRUE(source->waitForLine([](const std::string& line) { return line == "ready"; }, 0,
                                        std::chrono::milliseconds(panelBoundMs)))
            << source->tail();
    }
    // Presses in the source's window, below the panel, and moves until the source's drag has begun.
    bool beginDrag() {
        const int64_t before = selection->changeCount();
        pointer->moveTo(100, 250);
        pointer->button(true);
        int stepped = 0;
        return QTest::qWaitFor(
            [&] {
                if (stepped++ < 100)
                    pointer->moveBy(2, 1);
                return selection->changeCount() > before;
            },
            panelBoundMs);
    }
    // Moves the dragging pointer to the point and about it until the condition holds.
    bool dragTo(QPoint at, const std::function<bool()>& until) {
        return dragTo([at] { return at; }, until);
    }
    // The same towards a point that may move while the panel settles (a cell's centre).
    bool dragTo(const std::function<QPoint()>& at, const std::function<bool()>& until) {
        int step = 0;
        return QTest::qWaitFor(
            [&] {
                const QPoint to = at();
                pointer->moveTo(int16_t(to.x() + (step % 2 ? 1 : -1)), int16_t(to.y()));
                ++step;
                return until();
            },
            panelBoundMs);
    }
    // Drags onto the target's cell until the coordinator hovers it.
    bool dragOnto(const NotchTarget& target) {
        return dragTo([&] { return cellCentre(target); },
                      [&] { return coordinator->state.hoveredTarget == target; });
    }
    // Waits until the panel's last answer, `answer` (1: copy, 0: none), has reached the source's drag,
    // then releases the button; the drop action the source's drag ended with. A release ends the drag
    // on whichever answer last reached the source, which on a loaded machine can trail what the panel
    // has already decided; a wrong answer still shows, as the drag then ends on it once the wait runs
    // out.
    std::optional<int> releaseAfterAnswer(int answer) {
        (void)QTest::qWaitFor([&] { return x11test::dragSourceLastAction(*source, answer); }, panelBoundMs);
        pointer->button(false);
        // The target is this process's window: it goes on answering while the source's drag ends.
        std::optional<int> action;
        (void)QTest::qWaitFor(
            [&] {
                const auto line = source->waitForLine(
                    [](const std::string& l) { return l.rfind("exec ", 0) == 0; }, execFrom, 10ms);
                if (line) {
                    action = std::atoi(source->lines()[*line].substr(5).c_str());
                    execFrom = *line + 1;
                }
                return action.has_value();
            },
            panelBoundMs);
        return action;
    }
    // Leaves the panel while dragging: waits for the drag's exit to arm the revert.
    bool dragAway() {
        const QRect body = bodyOnScreen();
        return dragTo({body.center().x(), body.bottom() + 60}, [&] { return queues->nextDeadlineNanos().has_value(); });
    }
    // Over the panel's body, waits for the chooser and its four reported cells.
    bool dragIntoChooser() {
        return dragTo(bodyOnScreen().center(), [&] {
            return coordinator->state.phase == NotchDropPhase::choosing && controller->hitMap().frames.size() == 4;
        });
    }

    const x11test::QtDisplay* display = nullptr;
    std::shared_ptr<platform::X11DragSelection> selection;
    std::unique_ptr<x11test::XTestPointer> pointer;
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<LocalGhostDragPasteboardStamp> stamp = std::make_shared<LocalGhostDragPasteboardStamp>();
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    std::unique_ptr<Appearance> appearance;
    std::unique_ptr<QQmlEngine> engine;
    std::shared_ptr<QuickNotchDropPanel> panel;
    std::shared_ptr<NotchDropPanelController> controller;
    std::shared_ptr<RecordingCoordinator> coordinator;
    std::unique_ptr<testsupport::LineProcess> source;
    size_t execFrom = 0;
};

using x11test::waitForFrame;

// The screen as ferrovel-screen-grab saves it, kept in the test's folder as notch-panel-<name>.png;
// a null image when the grab failed.
QImage grabScreen(const std::string& display, const std::string& name) {
    return x11test::grabScreen(display, "notch-panel-" + name, panelBoundMs);
}

bool panelBright(QRgb pixel) {
    return qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) > 200;
}
bool green(QRgb pixel) {
    return qGreen(pixel) > 150 && qRed(pixel) < 110 && qBlue(pixel) < 150;
}
int countPanelPixels(const QImage& image, const QRect& area, bool (*matches)(QRgb)) {
    int found = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            found += matches(image.pixel(x, y)) ? 1 : 0;
    return found;
}

// What a grab must show: the black body at the top centre, and outside the panel's window (its
// envelope with the shadow), the source's window and the dragged pointer's icon nothing but what was
// there before the panel came.
void checkGrab(const QImage& image, const QImage& before, const QRect& window, const QRect& body, QPoint pointer) {
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), before.size());
    const QRgb top = image.pixel(body.center().x(), body.top() + 3);
    EXPECT_TRUE(qRed(top) < 16 && qGreen(top) < 16 && qBlue(top) < 16) << std::hex << top;
    const QRect icon(pointer - QPoint(64, 64), QSize(128, 128));
    int changed = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QPoint at(x, y);
            if (window.contains(at) || icon.contains(at))
                continue;
            changed += image.pixel(x, y) != before.pixel(x, y) ? 1 : 0;
        }
    EXPECT_EQ(changed, 0) << "pixels drawn outside the panel's envelope";
}

TEST_F(NotchDropPanelX11, TheBodyTakesClicksAndTenPointsBelowItTheWindowBeneathDoes) {
    x11test::AppWindow beneath(display->name());
    show();
    PressCounter counter;
    panel->window()->installEventFilter(&counter);
    const QRect body = bodyOnScreen();
    const auto click = [&](QPoint at) {
        pointer->moveTo(int16_t(at.x()), int16_t(at.y()));
        pointer->button(true);
        pointer->button(false);
    };
    const auto pressesBeneath = [](auto& counts) { return counts[XCB_BUTTON_PRESS] >= 1; };

    beneath.reset();
    click(body.center());
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter.presses == 1; }, panelBoundMs))
        << "the body took the click";
    EXPECT_EQ(beneath.count(XCB_BUTTON_PRESS), 0u);

    click({body.center().x(), body.bottom() + 10});
    EXPECT_TRUE(beneath.waitFor(pressesBeneath, std::chrono::milliseconds(panelBoundMs)))
        << "the click below the body went through";
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.presses, 1);

    // While the pointer is away, the inviting panel lets even the body's clicks through.
    render(NotchApproach::away);
    beneath.reset();
    click(body.center());
    EXPECT_TRUE(beneath.waitFor(pressesBeneath, std::chrono::milliseconds(panelBoundMs)));
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.presses, 1);
}

TEST_F(NotchDropPanelX11, ADraggedTextHoversATileAndFallsBackOnlyAfterAQuarterSecondAway) {
    startSource({"text", "hello"});
    const QImage before = grabScreen(display->name(), "before");
    ASSERT_FALSE(before.isNull());
    show();
    ASSERT_TRUE(beginDrag());
    ASSERT_TRUE(waitForFrame(*panel->window()));
    // Inviting: the route row.
    QImage image = grabScreen(display->name(), "inviting");
    checkGrab(image, before, windowGeometry(), bodyOnScreen(), {pointer->at().x, pointer->at().y});
    EXPECT_GT(countPanelPixels(image, bodyOnScreen(), panelBright), 20) << "the route row's texts";

    ASSERT_TRUE(dragIntoChooser());
    const NotchTarget tile = NotchTarget::peer("m2");
    ASSERT_TRUE(dragOnto(tile));
    ASSERT_TRUE(waitForFrame(*panel->window()));
    // Choosing with three peers: each tile's glyph and title.
    image = grabScreen(display->name(), "choosing");
    checkGrab(image, before, windowGeometry(), bodyOnScreen(), {pointer->at().x, pointer->at().y});
    for (const auto& [target, frame] : controller->hitMap().frames) {
        if (target == tile)
            continue;  // under the pointer's icon
        const QRect cell(windowGeometry().x() + int(frame.minX()), windowGeometry().y() + int(frame.minY()),
                         int(frame.width), int(frame.height));
        EXPECT_GT(countPanelPixels(image, cell, panelBright), 10) << notchTargetKey(target).toStdString();
    }

    // Away for 0.2 s and back: the tile stays hovered.
    ASSERT_TRUE(dragAway());
    queues->advance(200'000'000);
    EXPECT_EQ(coordinator->leaves, 0);
    const size_t hovers = coordinator->hovers.size();
    ASSERT_TRUE(dragTo([&] { return cellCentre(tile); }, [&] { return coordinator->hovers.size() > hovers; }));
    queues->advance(300'000'000);
    EXPECT_EQ(coordinator->leaves, 0);
    EXPECT_EQ(coordinator->state.phase, NotchDropPhase::choosing);
    EXPECT_EQ(coordinator->state.hoveredTarget, tile);

    // Away for 0.3 s: back to inviting, nothing hovered.
    ASSERT_TRUE(dragAway());
    queues->advance(300'000'000);
    EXPECT_EQ(coordinator->leaves, 1);
    EXPECT_EQ(coordinator->state.phase, NotchDropPhase::inviting);
    EXPECT_FALSE(coordinator->state.hoveredTarget.has_value());

    EXPECT_EQ(releaseAfterAnswer(0), 0);
    EXPECT_TRUE(coordinator->drops.empty());
}

TEST_F(NotchDropPanelX11, ADropOnATileCallsDropWithTheRouteAndAFreshReader) {
    startSource({"text", "hello"});
    const QImage before = grabScreen(display->name(), "before-drop");
    ASSERT_FALSE(before.isNull());
    show();
    ASSERT_TRUE(beginDrag());
    ASSERT_TRUE(dragIntoChooser());
    const NotchTarget tile = NotchTarget::peer("m1");
    ASSERT_TRUE(dragOnto(tile));
    const size_t readers = coordinator->readers.size();
    EXPECT_EQ(releaseAfterAnswer(1), 1) << "copied";
    // The source's drag ends on the last answer; the drop itself comes after.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !coordinator->drops.empty(); }, panelBoundMs));
    ASSERT_EQ(coordinator->drops.size(), 1u);
    const auto& drop = coordinator->drops.front();
    EXPECT_EQ(drop.route, DropRoute::text("hello"));
    EXPECT_EQ(drop.target, tile);
    EXPECT_EQ(drop.inventory.plainText, std::optional<std::string>("hello"));
    // One reader classifies the drop, a second, fresh one goes with it.
    ASSERT_GE(coordinator->readers.size(), readers + 2);
    EXPECT_EQ(drop.reader, coordinator->readers.back());
    EXPECT_NE(drop.reader, coordinator->readers[coordinator->readers.size() - 2]);

    // What follows on screen: the send at half way, then its outcome.
    NotchDropViewState& state = coordinator->state;
    state.phase = NotchDropPhase::sending;
    state.hoveredTarget.reset();
    state.children[{"m1", 1}] = NotchChildState::sending(50, 100);
    render();
    ASSERT_TRUE(waitForFrame(*panel->window()));
    QImage image = grabScreen(display->name(), "sending");
    checkGrab(image, before, windowGeometry(), bodyOnScreen(), {pointer->at().x, pointer->at().y});
    EXPECT_GT(countPanelPixels(image, bodyOnScreen(), panelBright), 20) << "the row's name and percentage";

    state.phase = NotchDropPhase::delivered;
    state.children[{"m1", 1}] = NotchChildState::of(NotchChildState::Kind::delivered);
    render();
    ASSERT_TRUE(waitForFrame(*panel->window()));
    image = grabScreen(display->name(), "delivered");
    checkGrab(image, before, windowGeometry(), bodyOnScreen(), {pointer->at().x, pointer->at().y});
    EXPECT_GT(countPanelPixels(image, bodyOnScreen(), green), 20) << "the green check";
    EXPECT_GT(countPanelPixels(image, bodyOnScreen(), panelBright), 20) << "\"Delivered\"";
}

TEST_F(NotchDropPanelX11, ADropOutsideTheTilesIsRefused) {
    startSource({"text", "hello"});
    show();
    ASSERT_TRUE(beginDrag());
    ASSERT_TRUE(dragIntoChooser());
    const QRect body = bodyOnScreen();
    const QPoint corner(body.left() + 24, body.top() + 4);
    ASSERT_FALSE(controller->hitMap()
                     .target({double(corner.x() - windowGeometry().x()), double(corner.y() - windowGeometry().y())})
                     .has_value());
    const size_t hovers = coordinator->hovers.size();
    ASSERT_TRUE(dragTo(corner, [&] {
        return coordinator->hovers.size() > hovers && !coordinator->hovers.back().has_value();
    }));
    EXPECT_EQ(releaseAfterAnswer(0), 0) << "refused";
    EXPECT_TRUE(coordinator->drops.empty());
}

TEST_F(NotchDropPanelX11, ADragOfOurOwnGhostsBoardReadsEmptyAndIsRefused) {
    startSource({"text", "hello"});
    show();
    ASSERT_TRUE(beginDrag());
    // The drag is this Mac's ghost of one from another Mac.
    stamp->claim(selection->changeCount());
    ASSERT_TRUE(dragTo(bodyOnScreen().center(), [&] { return coordinator->readers.size() >= 3; }));
    EXPECT_TRUE(coordinator->hovers.empty());
    EXPECT_EQ(coordinator->state.phase, NotchDropPhase::inviting);
    EXPECT_EQ(releaseAfterAnswer(0), 0) << "refused";
    EXPECT_TRUE(coordinator->drops.empty());
}

}  // namespace
}  // namespace notchx11
}  // namespace ferrovel
