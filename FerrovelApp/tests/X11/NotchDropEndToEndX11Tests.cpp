// The notch drop zone end to end: two app models over loopback TLS. A runs on this test program's X
// display with the live notch desktop (the drag monitor's tap, the panel window, the drop readers);
// B on an X display of its own, whose clipboard a child process serves. A foreign program's drag on
// A reveals A's panel, a drop on B's tile sends it, and B's receipt shows on A's panel. A's screen is
// grabbed at each step; the pictures stay beside the test (notch-drop-*.png).
#include <gtest/gtest.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Notch/LiveNotchDropDesktop.h"
#include "FerrovelApp/Notch/NotchDropCoordinator.h"
#include "FerrovelApp/Notch/NotchDropPanelController.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/TwoModelsOverLoopback.h"
#include "FerrovelApp/tests/X11/DragSourceProgram.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelApp/tests/X11/RemotePasteboard.h"
#include "FerrovelApp/tests/X11/ScreenGrab.h"
#include "FerrovelApp/tests/X11/XTestPointer.h"
#include "platform/CoreGraphics/X11/X11DragSelection.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/ProcessRunner.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"
#include "testsupport/XvfbDisplay.h"

namespace ferrovel::modeltest {
namespace {

using namespace std::chrono_literals;
// A bound, not a delay: each step crosses X servers, child processes and loopback TLS.
constexpr auto endToEndBound = std::chrono::milliseconds(20'000);
constexpr int endToEndBoundMs = 20'000;

// Bytes that compress poorly, so the batch carries them as they are.
std::string noise(size_t size, uint32_t state) {
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes += static_cast<char>(state & 0xff);
    }
    return bytes;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool dark(QRgb pixel) {
    return qRed(pixel) < 16 && qGreen(pixel) < 16 && qBlue(pixel) < 16;
}
bool endToEndBright(QRgb pixel) {
    return qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) > 200;
}
int countBright(const QImage& image, const QRect& area) {
    int found = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            found += endToEndBright(image.pixel(x, y)) ? 1 : 0;
    return found;
}

class NotchDropEndToEnd : public TwoModelsOverLoopback {
protected:
    static bool toolsAvailable() {
        return testsupport::XvfbDisplay::available() && ::access("/usr/bin/xclip", X_OK) == 0;
    }
    // B's display serves the suite; A's is the test program's own.
    static void SetUpTestSuite() {
        if (toolsAvailable())
            if (auto started = testsupport::XvfbDisplay::start("1280x800x24", endToEndBound))
                serverB_ = std::make_unique<testsupport::XvfbDisplay>(std::move(*started));
    }
    static void TearDownTestSuite() { serverB_.reset(); }

    void SetUp() override {
        if (!toolsAvailable())
            GTEST_SKIP() << "needs Xvfb and xclip";
        ASSERT_TRUE(serverB_) << "B's X server did not start";
        std::string why;
        display = x11test::QtDisplay::get(&why);
        ASSERT_TRUE(display) << why;
        std::string failure;
        eventsA = platform::X11EventSystem::open({display->name(), nullptr}, &failure);
        ASSERT_TRUE(eventsA) << failure;
        dragA = platform::X11DragSelection::open(display->name());
        ASSERT_TRUE(dragA);
        pointer = std::make_unique<x11test::XTestPointer>(display->name());
        ASSERT_TRUE(pointer->ready());
        pointer->moveTo(1270, 790);
        appearance = std::make_unique<Appearance>(nullptr);
        appearance->setMode(Appearance::Mode::dark);
        engine = std::make_unique<QQmlEngine>();
        DesignModule::install(*engine, *appearance);
        pasteboardB = x11test::RemotePasteboard::start(FERROVEL_PASTEBOARD_HOST, serverB_->name());
        ASSERT_TRUE(pasteboardB);

        receivedB = folders.path() / "received";
        std::filesystem::create_directories(receivedB);
        testA.defaults->set(SettingsKey::transferDestinationPath, (folders.path() / "received-a").string());
        testB.defaults->set(SettingsKey::transferDestinationPath, receivedB.string());
        configureOptions = [this](PairingViewModel::Options& options, const std::string& id) {
            if (id != "m-a") {
                options.pasteboard = pasteboardB;
                return;
            }
            options.dragObjects = SharedDragObjects::make();
            options.makeNotchDropDesktop = [this](const SharedDragObjects& shared,
                                                  const std::shared_ptr<IncomingDropMount>& drops) {
                LiveNotchDropDesktop::Parts parts;
                parts.queues = live;
                parts.clock = live->clock();
                parts.events = eventsA;
                parts.dragPasteboard = dragA;
                parts.viewEngine = engine.get();
                parts.reduceMotion = [] { return true; };
                parts.stagingRoot = folders.path() / "staging";
                parts.files = std::make_shared<platform::PosixFileCalls>();
                desktopA = LiveNotchDropDesktop::make(parts, shared, drops);
                return desktopA;
            };
        };
        makeModels();
        ASSERT_TRUE(desktopA) << "A's notch desktop was not made";
        ASSERT_TRUE(a->notchDrop());
        ASSERT_TRUE(linked());
        ASSERT_TRUE(a->notchDrop()->enabled());
        notePhases();
    }
    void TearDown() override {
        if (source) {
            source->kill(SIGKILL);
            source->waitExit(5s);
        }
        pointer.reset();
        shutDown();
        desktopA.reset();
        pasteboardB.reset();
    }

    NotchDropCoordinator& coordinator() const { return *a->notchDrop(); }
    NotchDropPhase phase() const { return coordinator().state().phase; }
    NotchDropPanelController& controller() const {
        return *std::dynamic_pointer_cast<NotchDropPanelController>(desktopA->panel);
    }
    // The panel's window, once the controller has made it.
    static QQuickWindow* panelWindow() {
        for (QWindow* window : QGuiApplication::topLevelWindows())
            if (window->title() == QStringLiteral("Notch drop"))
                return qobject_cast<QQuickWindow*>(window);
        return nullptr;
    }
    bool panelOnScreen() const {
        const QQuickWindow* window = panelWindow();
        return window && window->isVisible() && window->isExposed();
    }

    // Both the Qt events of this process and the models' main queue, until the condition holds; each
    // round looks at the condition before it runs anything (the step first), so a state that already
    // holds is seen before a round of the queue can carry it on to the next.
    bool runUntil(const std::function<bool()>& condition, const std::function<void()>& step = {}) {
        return testsupport::waitFor(
            [&] {
                if (condition())
                    return true;
                if (step)
                    step();
                QCoreApplication::processEvents();
                pump();
                return condition();
            },
            endToEndBound);
    }
    // Only the Qt events: the models stand still (nothing of the main queue runs).
    static bool runQtOnlyUntil(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, endToEndBoundMs);
    }

    void startSource(const std::vector<std::string>& arguments) {
        source = x11test::startDragSource(display->name(), arguments, endToEndBound);
        ASSERT_TRUE(source) << "the drag source did not come up";
    }
    // Presses in the source's window and moves until its drag has taken the drag selection, then on
    // over the window, a point at a time as a drag begins, until A has read what is dragged.
    bool beginDrag() {
        const int64_t before = dragA->changeCount();
        pointer->moveTo(100, 150);
        pointer->button(true);
        int moved = 0;
        if (!runUntil([&] { return dragA->changeCount() > before; },
                      [&] {
                          if (moved++ < 100)
                              pointer->moveBy(2, 1);
                      }))
            return false;
        int wiggle = 0;
        return runUntil([&] { return phase() != NotchDropPhase::hidden; },
                        [&] { pointer->moveBy(int16_t(wiggle++ % 2 ? 1 : -1), 0); });
    }
    // Moves the dragging pointer a step at a time towards the point (which may move as the panel
    // settles), then about it, until the condition holds.
    bool dragTowards(const std::function<QPoint()>& to, const std::function<bool()>& until) {
        int wiggle = 0;
        return runUntil(until, [&] {
            const QPoint target = to();
            const xcb_point_t at = pointer->at();
            const auto stepTowards = [](int from, int goal) {
                const int gap = goal - from;
                return from + (gap > 40 ? 40 : gap < -40 ? -40 : gap);
            };
            int x = stepTowards(at.x, target.x());
            const int y = stepTowards(at.y, target.y());
            if (x == target.x() && y == target.y())
                x += (wiggle++ % 2) ? 1 : -1;
            pointer->moveTo(int16_t(x), int16_t(y));
        });
    }
    // The centre of the panel's body on screen.
    QPoint bodyCentre() const {
        const QQuickWindow* window = panelWindow();
        if (!window)
            return {640, 10};
        const NotchLayout layout = controller().layout(coordinator().state(),
                                                       NotchScreenSnapshot::of(*QGuiApplication::primaryScreen()));
        const Rect hit = notchShapeHitRect(layout);
        return {window->x() + int(hit.minX() + hit.width / 2), window->y() + int(hit.minY() + hit.height / 2)};
    }
    // The target's cell on screen, as the panel last reported it.
    std::optional<QRect> cell(const NotchTarget& target) const {
        const auto& frames = controller().hitMap().frames;
        const auto found = frames.find(target);
        const QQuickWindow* window = panelWindow();
        if (found == frames.end() || !window)
            return std::nullopt;
        const Rect& frame = found->second;
        return QRect(window->x() + int(frame.minX()), window->y() + int(frame.minY()), int(frame.width),
                     int(frame.height));
    }
    // Drags up to the top centre, against the screen's top edge, until A's panel unfolds, into its body
    // until the chooser shows B's tile, and onto the tile until it is hovered.
    void dragOntoB() {
        ASSERT_TRUE(dragTowards([] { return QPoint(640, 0); },
                                [&] { return phase() != NotchDropPhase::hidden && panelOnScreen(); }))
            << "A's panel did not unfold; phase " << notchDropPhaseTitleKey(phase());
        ASSERT_TRUE(controller().revealed() || controller().revealPending());
        ASSERT_TRUE(dragTowards([&] { return bodyCentre(); },
                                [&] { return phase() == NotchDropPhase::choosing && cell(tileB).has_value(); }))
            << "no chooser; phase " << notchDropPhaseTitleKey(phase());
        ASSERT_TRUE(dragTowards([&] { return cell(tileB) ? cell(tileB)->center() : bodyCentre(); },
                                [&] { return coordinator().state().hoveredTarget == tileB; }));
    }
    // Releases the button over the tile, once the source has read the panel's answer that it takes the
    // drop as a copy, and waits until the source's drag has ended with a copy and the panel has taken
    // the drop. Only this process's Qt events run meanwhile, so the models stand still: the send the drop
    // starts cannot finish before the test looks, however long the source takes to say how its drag
    // ended. The source's word alone is not the drop: it says so once it has sent the drop, which the
    // panel may read later still. Whichever of the drag's end and the drop A reads first, the panel
    // never hides in between.
    void dropHere() {
        ASSERT_TRUE(runUntil([&] { return x11test::dragSourceLastAction(*source, 1); }))
            << "the source never read that the panel takes the drop as a copy";
        const size_t releasedAt = phaseTimes.size();
        pointer->button(false);
        std::optional<size_t> line;
        ASSERT_TRUE(runQtOnlyUntil([&] {
            if (!line)
                line = source->waitForLine([](const std::string& l) { return l.rfind("exec ", 0) == 0; }, 0, 1ms);
            return line && phase() != NotchDropPhase::choosing;
        })) << (line ? "the panel never took the drop" : "the source's drag never ended") << "; published "
            << publishedPhases();
        EXPECT_EQ(source->lines()[*line], "exec 1") << "the drop was not taken as a copy";
        EXPECT_TRUE(std::none_of(phaseTimes.begin() + std::ptrdiff_t(releasedAt), phaseTimes.end(),
                                 [](const auto& entry) { return entry.first == NotchDropPhase::hidden; }))
            << "the panel hid between the release and the drop; published " << publishedPhases();
    }
    // A's screen now, with the panel drawn as it stands; the models stand still meanwhile.
    QImage grab(const std::string& name) {
        QQuickWindow* window = panelWindow();
        EXPECT_TRUE(window && x11test::waitForFrame(*window, endToEndBoundMs));
        QImage image = x11test::grabScreen(display->name(), "notch-drop-" + name, endToEndBoundMs);
        EXPECT_FALSE(image.isNull()) << name;
        return image;
    }
    // The panel's body is drawn, black at its top, centred at the top of the screen.
    void expectPanelAtTopCentre(const QImage& image) {
        const QQuickWindow* window = panelWindow();
        ASSERT_TRUE(window);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(window->y(), 0);
        EXPECT_NEAR(window->geometry().center().x(), image.width() / 2, 2);
        const QPoint top(window->geometry().center().x(), window->y() + 3);
        EXPECT_TRUE(dark(image.pixel(top))) << std::hex << image.pixel(top);
    }
    // Notes when the coordinator publishes each phase, from now on.
    void notePhases() {
        coordinator().onStateChanged = [this](const NotchDropViewState& state) {
            phaseTimes.emplace_back(state.phase, std::chrono::steady_clock::now());
        };
    }
    // The phases published so far, in order, for a failure's message.
    std::string publishedPhases() const {
        std::string text;
        for (const auto& entry : phaseTimes)
            text += (text.empty() ? "" : ", ") + std::string(notchDropPhaseTitleKey(entry.first));
        return text;
    }
    std::optional<std::chrono::steady_clock::time_point> firstPublished(NotchDropPhase phase) const {
        for (const auto& [published, at] : phaseTimes)
            if (published == phase)
                return at;
        return std::nullopt;
    }
    // Waits for "Delivered", grabs the screen, then waits for the panel to hide; how long "Delivered"
    // stood, from its publishing to the hidden state's.
    std::chrono::steady_clock::duration deliveredThenHidden(const std::string& grabName) {
        EXPECT_TRUE(runUntil([&] { return phase() != NotchDropPhase::sending; }));
        EXPECT_EQ(phase(), NotchDropPhase::delivered) << "published: " << publishedPhases();
        expectPanelAtTopCentre(grab(grabName));
        EXPECT_TRUE(runUntil([&] { return phase() == NotchDropPhase::hidden && !panelOnScreen(); }));
        const auto delivered = firstPublished(NotchDropPhase::delivered);
        const auto hidden = delivered ? std::find_if(phaseTimes.begin(), phaseTimes.end(),
                                                     [&](const auto& entry) {
                                                         return entry.first == NotchDropPhase::hidden &&
                                                                entry.second >= *delivered;
                                                     })
                                      : phaseTimes.end();
        EXPECT_TRUE(delivered && hidden != phaseTimes.end());
        return delivered && hidden != phaseTimes.end() ? hidden->second - *delivered
                                                       : std::chrono::steady_clock::duration{};
    }

    static inline std::unique_ptr<testsupport::XvfbDisplay> serverB_;
    const x11test::QtDisplay* display = nullptr;
    testsupport::TemporaryFolder folders;
    std::filesystem::path receivedB;
    std::shared_ptr<platform::X11EventSystem> eventsA;
    std::shared_ptr<platform::X11DragSelection> dragA;
    std::unique_ptr<x11test::XTestPointer> pointer;
    std::unique_ptr<Appearance> appearance;
    std::unique_ptr<QQmlEngine> engine;
    std::shared_ptr<x11test::RemotePasteboard> pasteboardB;
    std::shared_ptr<NotchDropDesktop> desktopA;
    std::unique_ptr<testsupport::LineProcess> source;
    const NotchTarget tileB = NotchTarget::peer("m-b");
    std::vector<std::pair<NotchDropPhase, std::chrono::steady_clock::time_point>> phaseTimes;
};

TEST_F(NotchDropEndToEnd, TwoFilesDroppedOnTheTileArriveWholeAndThePanelShowsDeliveredThenHides) {
    const std::filesystem::path sent = folders.path() / "sent";
    std::filesystem::create_directories(sent);
    const std::vector<std::pair<std::string, std::string>> files{{"Report.pdf", noise(300'000, 2463534242u)},
                                                                 {"notes \xc3\xa9t\xc3\xa9.txt", "two\nlines\n"}};
    std::vector<std::string> arguments{"files"};
    for (const auto& [name, bytes] : files) {
        std::ofstream(sent / name, std::ios::binary) << bytes;
        arguments.push_back((sent / name).string());
    }
    startSource(arguments);
    ASSERT_TRUE(beginDrag());
    ASSERT_NO_FATAL_FAILURE(dragOntoB());
    EXPECT_EQ(coordinator().state().route, DropRoute::files(2));
    ASSERT_EQ(coordinator().state().peers.size(), 1u) << "B alone, its tile";
    EXPECT_EQ(coordinator().state().peers[0].id, "m-b");
    const QImage choosing = grab("choosing");
    expectPanelAtTopCentre(choosing);
    const std::optional<QRect> tile = cell(tileB);
    ASSERT_TRUE(tile);
    // B's name under its glyph; the pointer's icon covers the tile's middle.
    EXPECT_GT(countBright(choosing, tile->adjusted(0, tile->height() / 2, 0, 0)), 10) << "\"Studio\" on the tile";

    ASSERT_NO_FATAL_FAILURE(dropHere());
    ASSERT_TRUE(runUntil([&] { return phase() == NotchDropPhase::sending; }))
        << "phase " << notchDropPhaseTitleKey(phase()) << "; published: " << publishedPhases();
    ASSERT_EQ(coordinator().bulkKeys().size(), 1u) << "one bulk batch to B";
    // While the models stand still, the batch can land nowhere: the panel shows it sending.
    expectPanelAtTopCentre(grab("sending"));
    EXPECT_EQ(phase(), NotchDropPhase::sending);

    const auto shown = deliveredThenHidden("delivered");
    EXPECT_GE(shown, std::chrono::milliseconds(1600)) << "\"Delivered\" hid before its 1.6 s";
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readFile(receivedB / name), std::optional<std::string>(bytes));
    }
    EXPECT_TRUE(coordinator().bulkKeys().empty());
}

TEST_F(NotchDropEndToEnd, AShortTextDroppedOnTheTileLandsOnTheClipboardOverThere) {
    std::string text = "A hundred bytes of text for the other Mac's clipboard, dropped on its tile: ";
    while (text.size() < 100)
        text += '.';
    startSource({"text", text});
    ASSERT_TRUE(beginDrag());
    ASSERT_NO_FATAL_FAILURE(dragOntoB());
    EXPECT_EQ(coordinator().state().route, DropRoute::text(text));
    ASSERT_NO_FATAL_FAILURE(dropHere());
    ASSERT_TRUE(runUntil([&] { return phase() != NotchDropPhase::choosing && phase() != NotchDropPhase::preparing; }));
    EXPECT_TRUE(coordinator().bulkKeys().empty()) << "inline, in one control message";

    const auto shown = deliveredThenHidden("delivered-text");
    EXPECT_GE(shown, std::chrono::milliseconds(1600));
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    options.environment["DISPLAY"] = serverB_->name();
    const platform::ProcessResult pasted =
        platform::LiveProcessRunner().run({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, options);
    EXPECT_EQ(pasted.standardOutput, text);
}

}  // namespace
}  // namespace ferrovel::modeltest
