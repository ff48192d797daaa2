// Files dragged from a foreign program on A, across the shared edge, and dropped on a foreign program on
// B, with a person's mouse on A: two programs paired as a user pairs them, B beside A on the side their
// settled arrangement gives it.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "Ferrovel/tests/Run/TwoDesktopsRig.h"
#include "testsupport/ChildProcesses.h"
#include "testsupport/LineProcess.h"

#if defined(FERROVEL_DRAG_SOURCE) && defined(FERROVEL_DROP_TARGET)

namespace {

using namespace ferrovel;
using namespace ferrovel::runtest;
using namespace std::chrono_literals;

constexpr uint16_t button1Mask = 0x100;
// The foreign target's window on B (the drop target program's own place).
const QRect targetWindow(600, 100, 300, 300);
// Where the source program's window on A is pressed.
const QPoint pressOnSource(100, 150);
// What A logs when the drag's crossing hands its input to B.
constexpr const char* dragCrossedLine = "commitDragAuthority \u2014 drag boundary committed";

struct TwoDesktopsDrag : testing::Test, TwoDesktopsRig {
    std::filesystem::path dragged;   // on A
    std::filesystem::path received;  // on B
    std::unique_ptr<testsupport::LineProcess> source;
    std::unique_ptr<testsupport::LineProcess> target;
    std::unique_ptr<Child> fileManager;      // a file manager's folder window on B
    std::unique_ptr<Child> fileManagerOnA;  // one on A, the drag's source
    std::vector<std::string> screenshots;
    // The label of B's notch row for the file a drop into Thunar held for, read while the drag was
    // held over B, before the release (holdOverThunarOnBAndRelease).
    std::optional<std::string> notchRowWhileHeld;

    void SetUp() override {
        ASSERT_EQ(start(), "");
        dragged = a->desktop.home.path() / "dragged";
        received = b->desktop.home.path() / "received";
        std::filesystem::create_directories(dragged);
        std::filesystem::create_directories(received);
        ASSERT_EQ(pairThroughTheWindows(), "");
        ASSERT_EQ(letTheLinkSettle(), "");
        ASSERT_NE(sideOfB, 0);
        // The drag starts from another program's window with A's panel closed.
        ASSERT_TRUE(closePanelOfA()) << "A's panel does not close";
    }
    void TearDown() override {
        if (HasFailure()) {
            std::string kept = keepForFailure(testing::UnitTest::GetInstance()->current_test_info()->name());
            if (source)
                kept += "\nthe source's last lines:\n" + source->tail();
            if (target)
                kept += "\nthe target's last lines:\n" + target->tail();
            if (fileManager)
                kept += "\nthe file manager's output:\n" + fileManager->output();
            if (fileManagerOnA)
                kept += "\nthe output of the file manager on A:\n" + fileManagerOnA->output();
            ADD_FAILURE() << kept;
        }
        for (auto* process : {&source, &target})
            if (*process)
                process->reset();
        fileManager.reset();
        fileManagerOnA.reset();
        if (a && a->hardware) {
            a->hardware->button(1, false);
            a->hardware->roundTrip();
        }
        EXPECT_EQ(stop(), "");
        a.reset();
        b.reset();
        EXPECT_EQ(testsupport::childProcesses(), std::vector<pid_t>{});
    }

    static std::unique_ptr<testsupport::LineProcess> startHelper(const char* program, const Side& side,
                                                                 std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program);
        auto environment = side.desktop.environment();
        environment["QT_QPA_PLATFORM"] = "xcb";
        std::vector<std::string> variables;
        for (const auto& [key, value] : environment)
            variables.push_back(key + "=" + value);
        auto process = testsupport::LineProcess::start(program, arguments, variables);
        if (!process || !process->waitForLine([](const std::string& line) { return line == "ready"; }, 0, 20s))
            return nullptr;
        return process;
    }

    // Thunar on the side, run as a user runs it (no daemon), showing `folder` in a window of its own,
    // kept in `into`; where that window is on the side's screen, or none when it did not show.
    static std::optional<QRect> openThunar(const Side& side, const std::filesystem::path& folder,
                                           std::unique_ptr<Child>& into) {
        const std::string title = folder.filename().string() + " - Thunar";
        // Local files only and no accessibility bridge: nothing of the desktop's services on the side's
        // private bus to wait for, which under load can keep the window from showing.
        auto environment = side.desktop.environment();
        environment["GIO_USE_VFS"] = "local";
        environment["NO_AT_BRIDGE"] = "1";
        into = std::make_unique<Child>("/usr/bin/thunar", std::vector<std::string>{folder.string()}, environment,
                                       side.desktop.home.path() / "thunar.log");
        std::optional<QRect> shown;
        testsupport::waitFor(
            [&] {
                const auto windows = side.x->shownWindowsTitled(title);
                if (!windows.empty())
                    shown = windows.front();
                return shown.has_value();
            },
            30s);
        return shown;
    }
    std::optional<QRect> openThunarOnB(const std::filesystem::path& folder) {
        return openThunar(*b, folder, fileManager);
    }

    // Waits for `path` to hold the bytes of `original`; what it holds last otherwise.
    static testing::AssertionResult landsWhole(const std::filesystem::path& path,
                                               const std::filesystem::path& original,
                                               std::chrono::milliseconds bound = 120s) {
        const auto size = std::filesystem::file_size(original);
        const std::string digest = sha256Hex(fileBytes(original));
        std::string last = "nothing";
        if (testsupport::waitFor(
                [&] {
                    std::error_code error;
                    const auto now = std::filesystem::file_size(path, error);
                    if (error)
                        return false;
                    last = std::to_string(now) + " bytes";
                    if (now != size)
                        return false;
                    last = sha256Hex(fileBytes(path));
                    return last == digest;
                },
                bound))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << path << " holds " << last << ", not the " << size << " bytes of "
                                           << original;
    }

    // Where B holds a whole copy of `original` under `name` outside the folder it is dropped on: its
    // staged copy (which the drive serves when it is mounted), or for a folder, which crosses as an
    // archive, a drop's folder of the receive folder. The drive's mount point is not walked: a read
    // there would be served as the drop itself.
    std::optional<std::filesystem::path> copyReachedB(const std::string& name, const std::filesystem::path& original,
                                                      const std::filesystem::path& droppedOn) const {
        const auto size = std::filesystem::file_size(original);
        const std::string filename = std::filesystem::path(name).filename().string();
        const auto home = b->desktop.home.path();
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(home, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->path() == droppedOn || it->path() == home / "Ferrovel Drive") {
                it.disable_recursion_pending();
                continue;
            }
            std::error_code entryError;
            if (it->path().filename() == filename && it->is_regular_file(entryError) &&
                it->file_size(entryError) == size && !entryError && fileBytes(it->path()) == fileBytes(original))
                return it->path();
        }
        return std::nullopt;
    }

    // Whether B's log says its drive is mounted.
    bool driveMountedOnB() const { return b->logged("Ferrovel Drive mounted at") > 0; }

    std::filesystem::path writeFile(const std::string& name, size_t size) const {
        std::mt19937 random(static_cast<uint32_t>(size) * 2654435761u);
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const auto path = dragged / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Where a grab of the side's display at the moment is kept: a PNG file in the working folder.
    static std::filesystem::path shotOf(const Side& side, const std::string& moment) {
        return std::filesystem::current_path() / ("TwoDesktopsDrag-" + moment + "-" + side.letter + ".png");
    }
    // The side's display, kept there; a null image when it could not be grabbed.
    static QImage grab(const Side& side, const std::string& moment) {
        const auto png = shotOf(side, moment);
        Child grabber(FERROVEL_SCREEN_GRAB, {png.string()}, side.desktop.environment(),
                      side.desktop.home.path() / ("grab-" + moment + ".log"));
        if (grabber.waitForExit() != 0)
            return {};
        return QImage(QString::fromStdString(png.string()));
    }

    // Both displays as PNG files in the working folder, named after the moment.
    void grabBoth(const std::string& moment) {
        for (const Side* side : {a.get(), b.get()}) {
            EXPECT_FALSE(grab(*side, moment).isNull()) << "no screenshot of " << side->name;
            screenshots.push_back(shotOf(*side, moment).string());
        }
    }

    // Whether Thunar's folder window on B frames its view as a drop target: Thunar draws the frame
    // only while it would take the drop into the folder it shows, which is what a person waits to see
    // before letting go. The frame is the theme's drop colour (a strong green) down both sides of
    // the view.
    bool thunarTakesTheDrop(const QRect& window, const std::string& moment) const {
        const QImage image = grab(*b, moment).copy(window);
        if (image.isNull())
            return false;
        int framedColumns = 0;
        for (int x = 0; x < image.width(); ++x) {
            int green = 0;
            for (int y = 0; y < image.height(); ++y) {
                const QColor colour = image.pixelColor(x, y);
                green += colour.green() > 110 && colour.green() - colour.red() > 50 && colour.blue() < 70;
            }
            framedColumns += green >= image.height() / 3;
        }
        return framedColumns >= 2;
    }

    // What A's vault stages captured drags in: one folder per live vault session.
    std::vector<std::string> stagedOnA() const {
        const auto root = a->desktop.home.path() / "run" / "ferrovel" / "Ferrovel-NativeDrag";
        std::vector<std::string> entries;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root, error))
            entries.push_back(entry.path().filename().string());
        return entries;
    }

    // The regular files under B's staging roots (what its bulk transport and its crossed drops keep).
    std::vector<std::string> stagedOnB() const {
        std::vector<std::string> files;
        for (const char* root : {"Ferrovel-NativeDrag", "CrossedDrops"}) {
            std::error_code error;
            const auto folder = b->desktop.home.path() / "run" / "ferrovel" / root;
            for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
                 !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
                if (it->is_regular_file(error))
                    files.push_back(it->path().lexically_relative(folder).string());
        }
        return files;
    }

    static bool buttonDown(const Side& side) {
        const auto pointer = side.x->pointer();
        return pointer && (pointer->mask & button1Mask) != 0;
    }

    // Presses A's mouse at the point, on what a program on A drags from, and drags to A's edge toward B
    // and on past the seam, until B is driven; `begun` tells once that program has begun its drag.
    // False when the drag never began or never crossed, with where A's pointer stopped.
    testing::AssertionResult pressAndDragAcross(QPoint pressAt, const std::function<bool()>& begun,
                                                const std::string& program) {
        const size_t crossed = a->logged(dragCrossedLine);
        a->x->moveTo(pressAt.x(), pressAt.y());
        a->hardware->button(1, true);
        a->hardware->roundTrip();
        // Down first, out of the top band: a drag along the top passes the notch drop zone, which
        // unfolds its panel over the path. In small steps, as a hand moves: a program begins its drag
        // once the pointer has left the press by a few pixels, and takes it from there.
        const int clearOfTop = a->x->screenSize().height() / 2;
        if (!testsupport::waitFor(
                [&] {
                    const auto at = a->x->pointer();
                    if (at && at->at.y() >= clearOfTop)
                        return true;
                    a->push(0, 4);
                    return false;
                },
                30s))
            return testing::AssertionFailure() << "A's pointer did not come down from the top: " << whereIsA();
        // The pushes reach the edge in a few milliseconds: on a loaded machine, before the program has
        // read the moves and begun its drag, and a press that carries no drag does not cross as one.
        if (!testsupport::waitFor(begun, 20s))
            return testing::AssertionFailure() << program << " did not begin a drag; A's pointer is " << whereIsA();
        const int edge = sideOfB > 0 ? a->x->screenSize().width() - 1 : 0;
        if (testsupport::waitFor(
                [&] {
                    const auto at = a->x->pointer();
                    a->push((at && at->at.x() != edge ? 20 : 6) * sideOfB, 0);
                    return a->logged(dragCrossedLine) > crossed;
                },
                30s))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "the drag never crossed to B; A's pointer stopped " << whereIsA()
                                           << ", B " << (sideOfB > 0 ? "right" : "left") << " of A";
    }
    // The same from the drag source program's window.
    testing::AssertionResult pressAndDragAcross() {
        const size_t sourceLines = source->lineCount();
        return pressAndDragAcross(
            pressOnSource,
            [&] {
                return source->waitForLine([](const std::string& line) { return line == "dragging"; }, sourceLines,
                                           0ms)
                    .has_value();
            },
            "the source on A");
    }

    // What A's screen shows in the window's place once it shows alike in two grabs in a row (and,
    // when given, differs from `other`); null when it does not settle.
    static QImage settledView(const Side& side, const QRect& window, const std::string& moment,
                              const QImage& other = QImage()) {
        QImage last, settled;
        testsupport::waitFor(
            [&] {
                const QImage now = grab(side, moment).copy(window);
                if (!now.isNull() && now == last && now != other)
                    settled = now;
                last = now;
                return !settled.isNull();
            },
            30s);
        return settled;
    }

    // Where Thunar's folder window on A shows a file `put` places in the folder it shows, found by what
    // changed in the window, not by where Thunar is expected to lay it out: the window grabbed once
    // settled before and after, the first band of rows that changed, from the top, is the file's icon
    // (its name below it and the status line at the bottom change too). A point in the icon's upper
    // part, on the screen; none when the window does not show the file.
    static std::optional<QPoint> iconOfPutFile(const Side& side, const QRect& window,
                                               const std::function<void()>& put) {
        const QImage before = settledView(side, window, "thunar-before");
        if (before.isNull())
            return std::nullopt;
        put();
        const QImage after = settledView(side, window, "thunar-after", before);
        if (after.isNull())
            return std::nullopt;
        // Rows with no change between the icon and its name are a few; past this many the band ends.
        constexpr int bandGap = 8;
        std::optional<int> top;
        int bottom = 0, left = after.width(), right = -1, unchanged = 0;
        for (int y = 0; y < after.height() && unchanged <= bandGap; ++y) {
            bool changed = false;
            for (int x = 0; x < after.width(); ++x)
                if (before.pixel(x, y) != after.pixel(x, y)) {
                    changed = true;
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            if (changed) {
                top = top.value_or(y);
                bottom = y;
                unchanged = 0;
            } else if (top) {
                ++unchanged;
            }
        }
        if (!top)
            return std::nullopt;
        return window.topLeft() + QPoint((left + right) / 2, *top + (bottom - *top) / 3);
    }

    // The label B's notch gives its row for an arriving file of that name, as it tells an assistive
    // reader (the name, with "Receiving" and how much of it has come once dropped); none while it shows
    // no such row. Only the notch's window counts: the ghost drag under B's pointer names the file too.
    std::optional<std::string> notchRowOnB(const std::string& name) const {
        const auto tree = AccessibleTree::read(*b->desktop.accessibility);
        for (const auto& e : tree) {
            if (!shown(e) || !(e.name == name || e.name.rfind(name + ", ", 0) == 0))
                continue;
            const AccessibleElement* window = &e;
            while (window->parent >= 0)
                window = &tree[static_cast<size_t>(window->parent)];
            if (window->name == "Notch drop")
                return e.name;
        }
        return std::nullopt;
    }

    std::string whereIsA() const {
        const auto at = a->x->pointer();
        if (!at)
            return "nowhere";
        return "at (" + std::to_string(at->at.x()) + ", " + std::to_string(at->at.y()) + "), button " +
               ((at->mask & button1Mask) ? "down" : "up");
    }

    // Moves B's pointer with A's mouse until it is over the point of B's screen; false, saying where
    // B's pointer was last, when it does not get there.
    // Each push waits for B's pointer to show the last one (or for a few looks without a move, as at
    // an edge): pushing the same gap again while A's motion is still on its way overshoots. And each
    // push goes half the gap: a move that reaches B larger than it was pushed (A reads its parked
    // pointer's moves against the point it puts it back to) then still settles, where a whole-gap
    // push swings around the point for ever.
    testing::AssertionResult driveBTo(QPoint point) {
        std::optional<QPoint> pushedFrom, last;
        int unchangedLooks = 0;
        const auto halfTheGap = [](int gap) { return std::clamp(gap / 2 + (gap > 0) - (gap < 0), -15, 15); };
        if (testsupport::waitFor(
                [&] {
                    const auto at = b->x->pointer();
                    if (!at)
                        return false;
                    last = at->at;
                    const QPoint gap = point - at->at;
                    if (std::abs(gap.x()) <= 6 && std::abs(gap.y()) <= 6)
                        return true;
                    if (pushedFrom && *pushedFrom == at->at && ++unchangedLooks < 20)
                        return false;
                    pushedFrom = at->at;
                    unchangedLooks = 0;
                    a->push(halfTheGap(gap.x()), halfTheGap(gap.y()));
                    return false;
                },
                30s))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "B's pointer did not reach (" << point.x() << ", " << point.y()
                                           << "); it was last at "
                                           << (last ? "(" + std::to_string(last->x()) + ", " +
                                                          std::to_string(last->y()) + ")"
                                                    : std::string("no known point"));
    }

    // Keeps B's pointer moving over the target until the target has seen a move after its first answer:
    // B's ghost drag sends a move only once it holds the answer to the last, and a release it has no
    // answer for yet is a drop refused.
    bool hoverUntilAnswered() {
        int step = 0;
        return testsupport::waitFor(
            [&] {
                a->push(step++ % 2 ? 3 : -3, 0);
                return target->waitForLine([](const std::string& line) { return line == "answered"; }, 0, 0ms)
                    .has_value();
            },
            20s);
    }

    // Pushes A's mouse back toward A until control comes home.
    bool comeHome() {
        const size_t home = a->logged(homeLine);
        return testsupport::waitFor(
            [&] {
                a->push(-25 * sideOfB, 0);
                return a->logged(homeLine) > home;
            },
            30s);
    }
};

TEST_F(TwoDesktopsDrag, FilesDraggedFromAOntoATargetOnBArriveWhole) {
    const auto big = writeFile("random.bin", 4 * 1024 * 1024);
    const auto note = dragged / "note one \u00e9t\u00e9.txt";
    std::ofstream(note, std::ios::binary) << "a note dragged across, \u00e9t\u00e9\n";
    const std::string bigDigest = sha256Hex(fileBytes(big)), noteDigest = sha256Hex(fileBytes(note));

    source = startHelper(FERROVEL_DRAG_SOURCE, *a, {"files", big.string(), note.string()});
    ASSERT_TRUE(source) << "the drag source did not start on A";
    target = startHelper(FERROVEL_DROP_TARGET, *b, {"copy-to", received.string()});
    ASSERT_TRUE(target) << "the drop target did not start on B";

    ASSERT_TRUE(pressAndDragAcross());
    grabBoth("seam");
    // A's source saw its drag end without a drop and keeps both files.
    EXPECT_TRUE(source->waitForLine([](const std::string& line) { return line == "exec 0"; }, 0, 20s))
        << "A's source drag was not cancelled";
    const auto parked = a->x->pointer();

    // B's ghost drag follows B's pointer over the target.
    ASSERT_TRUE(driveBTo(targetWindow.center())) << "B's pointer does not follow A's mouse";
    EXPECT_TRUE(target->waitForLine([](const std::string& line) { return line == "over"; }, 0, 20s))
        << "no drag entered B's target";
    ASSERT_TRUE(hoverUntilAnswered()) << "B's ghost drag never heard the target's answer";
    grabBoth("over-target");
    const auto stillParked = a->x->pointer();
    ASSERT_TRUE(parked && stillParked);
    EXPECT_LE((stillParked->at - parked->at).manhattanLength(), 2) << "A's own pointer stays parked";

    // The release on A drops on B's target.
    a->hardware->button(1, false);
    a->hardware->roundTrip();
    const auto dropped = target->waitForLine([](const std::string& line) { return line.rfind("dropped ", 0) == 0; },
                                             0, 60s);
    ASSERT_TRUE(dropped) << "nothing was dropped on B's target";
    grabBoth("after-drop");
    const std::vector<std::string> lines = target->lines();
    EXPECT_EQ(lines[*dropped], "dropped 2");
    EXPECT_EQ(sha256Hex(fileBytes(received / "random.bin")), bigDigest);
    EXPECT_EQ(sha256Hex(fileBytes(received / note.filename())), noteDigest);
    EXPECT_EQ(sha256Hex(fileBytes(big)), bigDigest) << "A keeps its files";
    EXPECT_EQ(sha256Hex(fileBytes(note)), noteDigest);
    EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a) && !buttonDown(*b); }, 10s))
        << "a button stays down";

    ASSERT_TRUE(comeHome()) << "control does not come home on A";
}

// A file dropped on a plain Direct Save target on B is written by B into the folder the target names.
TEST_F(TwoDesktopsDrag, AFileDroppedOnADirectSaveTargetOnBLandsInTheFolderItNames) {
    const auto file = writeFile("saved by name.bin", 3 * 1024 * 1024);
    const std::string digest = sha256Hex(fileBytes(file));
    source = startHelper(FERROVEL_DRAG_SOURCE, *a, {"files", file.string()});
    ASSERT_TRUE(source) << "the drag source did not start on A";
    target = startHelper(FERROVEL_DROP_TARGET, *b, {"direct-save", received.string()});
    ASSERT_TRUE(target) << "the drop target did not start on B";

    ASSERT_TRUE(pressAndDragAcross());
    ASSERT_TRUE(driveBTo(targetWindow.center())) << "B's pointer does not follow A's mouse";
    EXPECT_TRUE(target->waitForLine([](const std::string& line) { return line == "over"; }, 0, 20s))
        << "no drag entered B's target";
    ASSERT_TRUE(hoverUntilAnswered()) << "B's ghost drag never heard the target's answer";
    a->hardware->button(1, false);
    a->hardware->roundTrip();
    const auto dropped = target->waitForLine([](const std::string& line) { return line.rfind("dropped ", 0) == 0; },
                                             0, 60s);
    ASSERT_TRUE(dropped) << "nothing was dropped on B's target";
    grabBoth("after-direct-save");
    const std::vector<std::string> lines = target->lines();
    EXPECT_EQ(lines[*dropped], "dropped 53") << "the target did not hear S";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "suggested saved by name.bin"), lines.end());
    EXPECT_EQ(sha256Hex(fileBytes(received / "saved by name.bin")), digest);
    EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a) && !buttonDown(*b); }, 10s))
        << "a button stays down";
    ASSERT_TRUE(comeHome()) << "control does not come home on A";
}

TEST_F(TwoDesktopsDrag, ATargetThatRefusesTheDropGetsNothingAndAComesHome) {
    const auto note = dragged / "refused.txt";
    std::ofstream(note, std::ios::binary) << "not wanted\n";
    source = startHelper(FERROVEL_DRAG_SOURCE, *a, {"files", note.string()});
    ASSERT_TRUE(source);
    target = startHelper(FERROVEL_DROP_TARGET, *b, {"refuse"});
    ASSERT_TRUE(target);

    ASSERT_TRUE(pressAndDragAcross());
    ASSERT_TRUE(driveBTo(targetWindow.center()));
    EXPECT_TRUE(target->waitForLine([](const std::string& line) { return line == "over"; }, 0, 20s));
    ASSERT_TRUE(hoverUntilAnswered());
    a->hardware->button(1, false);
    a->hardware->roundTrip();
    grabBoth("refused");
    EXPECT_TRUE(std::filesystem::is_empty(received)) << "the refusing target got a file";
    EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a) && !buttonDown(*b); }, 10s));
    EXPECT_TRUE(testsupport::waitFor([&] { return stagedOnA().empty(); }, 30s))
        << "A's vault session did not end: its staging still holds " << ::testing::PrintToString(stagedOnA());
    ASSERT_TRUE(comeHome());
}

// B's program killed while a 64 MiB file is dragged over B's target: A's pointer is A's again within
// the liveness window and its button goes up at the release; B started again keeps no partial file in
// its staging and the target got nothing.
TEST_F(TwoDesktopsDrag, BKilledDuringABigDragFreesAAndLeavesNoPartialFile) {
    const auto big = writeFile("big.bin", 64 * 1024 * 1024);
    source = startHelper(FERROVEL_DRAG_SOURCE, *a, {"files", big.string()});
    ASSERT_TRUE(source);
    target = startHelper(FERROVEL_DROP_TARGET, *b, {"copy-to", received.string()});
    ASSERT_TRUE(target);
    ASSERT_TRUE(pressAndDragAcross());
    ASSERT_TRUE(driveBTo(targetWindow.center()));

    b->program->signal(SIGKILL);
    EXPECT_TRUE(b->program->waitForExit().has_value());
    // A's own pointer moves again: the parked pointer follows A's mouse within the liveness window.
    const auto parked = a->x->pointer();
    ASSERT_TRUE(parked);
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            a->push(-10 * sideOfB, 3);
            const auto at = a->x->pointer();
            return at && (at->at - parked->at).manhattanLength() > 40;
        },
        10s))
        << "A's pointer stays parked for a lost B";
    a->hardware->button(1, false);
    a->hardware->roundTrip();
    EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a); }, 10s)) << "A's button stays down";

    const size_t readyA = a->logged(inputReadyLine);
    ASSERT_EQ(startProgram(*b), "");
    EXPECT_TRUE(a->waitForLogged(inputReadyLine, readyA + 1, 90s)) << "B did not come back";
    EXPECT_TRUE(testsupport::waitFor([&] { return stagedOnB().empty(); }, 30s))
        << "B's staging keeps " << ::testing::PrintToString(stagedOnB());
    EXPECT_TRUE(std::filesystem::is_empty(received)) << "the target got a file";
    EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*b); }, 10s)) << "B's button stays down";
}

// With the drag crossed to B, drives B's pointer onto the Thunar window of `folder` and holds the drag
// there until B's copy of `held` is whole on B (as a user holds it watching the progress) and Thunar
// frames its view as taking the drop, then releases it. Where B's copy was held while the drag hovered
// (a drop's folder of the receive folder, or the drive's staging), or none when the drop never got that
// far. While the drag is held, B's notch is read for its row of the file, which it shows from soon after
// the crossing until the release (the name alone: how much has come shows once dropped); the label
// read goes to `notchRowWhileHeld`. A 64 MiB copy is whole here within about a second of the crossing,
// less than two reads of B's accessibility tree, so the row is not required to be read before it is.
std::optional<std::filesystem::path> holdOverThunarOnBAndRelease(TwoDesktopsDrag& test, const QRect& folderWindow,
                                                                 const std::filesystem::path& folder,
                                                                 const std::string& heldName,
                                                                 const std::filesystem::path& held) {
    const std::string filename = std::filesystem::path(heldName).filename().string();
    std::optional<std::filesystem::path> copy;
    const auto lookAtTheNotch = [&] {
        if (!test.notchRowWhileHeld)
            test.notchRowWhileHeld = test.notchRowOnB(filename);
        return test.notchRowWhileHeld.has_value();
    };
    const auto look = [&] {
        lookAtTheNotch();
        copy = test.copyReachedB(heldName, held, folder);
        return copy.has_value();
    };
    look();
    if (const auto driven = test.driveBTo(folderWindow.center()); !driven) {
        ADD_FAILURE() << "B's pointer does not follow A's mouse: " << driven.message();
        return std::nullopt;
    }
    test.grabBoth("over-thunar");
    EXPECT_TRUE(testsupport::waitFor(look, 120s)) << "B's copy did not arrive";
    testsupport::waitFor(lookAtTheNotch, 10s);
    // Thunar answers each move only once it has read what is dragged: a release before it has said it
    // takes the drop is a drop refused. Small moves keep it answering, as a held hand does.
    int wiggle = 0;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            if (test.thunarTakesTheDrop(folderWindow, "thunar-answer"))
                return true;
            test.a->push(wiggle++ % 2 ? 2 : -2, 0);
            return false;
        },
        30s))
        << "Thunar does not show it takes the drop";
    test.a->hardware->button(1, false);
    test.a->hardware->roundTrip();
    return copy;
}

// Drags what the source program on A holds onto a Thunar window of `folder` on B, held there until B's
// copy of `held` is whole, and releases it (holdOverThunarOnBAndRelease).
std::optional<std::filesystem::path> dropIntoThunarOnB(TwoDesktopsDrag& test, const std::vector<std::string>& dragged,
                                                       const std::filesystem::path& folder,
                                                       const std::string& heldName,
                                                       const std::filesystem::path& held) {
    std::vector<std::string> arguments{"files"};
    arguments.insert(arguments.end(), dragged.begin(), dragged.end());
    test.source = TwoDesktopsDrag::startHelper(FERROVEL_DRAG_SOURCE, *test.a, arguments);
    if (!test.source) {
        ADD_FAILURE() << "the drag source did not start on A";
        return std::nullopt;
    }
    const auto folderWindow = test.openThunarOnB(folder);
    if (!folderWindow) {
        ADD_FAILURE() << "Thunar shows no folder window on B";
        return std::nullopt;
    }
    if (const auto crossed = test.pressAndDragAcross(); !crossed) {
        ADD_FAILURE() << crossed.message();
        return std::nullopt;
    }
    return holdOverThunarOnBAndRelease(test, *folderWindow, folder, heldName, held);
}

// A source slow to hand over its drag at the seam (the first read there gets its answer only after that
// read's time, as from a source busy with its own drag on a loaded machine): the drag still crosses, and
// lands whole in Thunar on B.
TEST_F(TwoDesktopsDrag, ADragWhoseSourceAnswersLateAtTheSeamCrossesAndLands) {
    const auto file = writeFile("late answer.bin", 96 * 1024);
    const auto into = b->desktop.home.path() / "late";
    std::filesystem::create_directories(into);
    source = startHelper(FERROVEL_DRAG_SOURCE, *a, {"late-files", file.string()});
    ASSERT_TRUE(source) << "the drag source did not start on A";
    const auto folderWindow = openThunarOnB(into);
    ASSERT_TRUE(folderWindow) << "Thunar shows no folder window on B";
    ASSERT_TRUE(pressAndDragAcross());
    EXPECT_TRUE(source->waitForLine([](const std::string& line) { return line == "answered late"; }, 0, 10s))
        << "the source was never asked for its drag at the seam";
    ASSERT_TRUE(holdOverThunarOnBAndRelease(*this, *folderWindow, into, file.filename().string(), file));
    EXPECT_TRUE(landsWhole(into / file.filename(), file));
    EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a) && !buttonDown(*b); }, 10s));
    ASSERT_TRUE(comeHome());
}

// A 64 MiB file dropped on a Thunar folder window on B with B's drive mounted: Thunar is given the
// file's path on the drive, which serves it from B's staged copy, and it is in that folder, whole.
TEST_F(TwoDesktopsDrag, A64MiBFileDroppedIntoThunarLandsInItsFolder) {
    if (!driveMountedOnB())
        GTEST_SKIP() << "B's drive did not mount here (no FUSE, or no kernel NFS client as root): the same "
                        "drop with nothing mounted is TwoDesktopsDragNothingMounted's";
    const auto big = writeFile("sixty-four.bin", 64 * 1024 * 1024);
    const auto held = dropIntoThunarOnB(*this, {big.string()}, received, "sixty-four.bin", big);
    ASSERT_TRUE(held) << "the drop did not get as far as B holding the file";
    EXPECT_EQ(b->logged("Ferrovel Drive is not mounted, so there is no path to advertise"), 0u)
        << "B answered the drop without its drive's path";
    EXPECT_TRUE(landsWhole(received / "sixty-four.bin", big));
    grabBoth("after-thunar-drop");
    EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a) && !buttonDown(*b); }, 10s));
    ASSERT_TRUE(comeHome());
}

// A folder of three files dropped on a Thunar folder window on B lands there as that folder, each file
// whole.
TEST_F(TwoDesktopsDrag, AFolderOfThreeFilesDroppedIntoThunarLandsAsThatFolder) {
    const auto trio = dragged / "trio";
    std::filesystem::create_directories(trio);
    std::vector<std::filesystem::path> files;
    for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{
             {"one.bin", 3 * 1024 * 1024}, {"two \u00e9t\u00e9.txt", 17}, {"three.bin", 0}}) {
        files.push_back(writeFile("trio/" + name, size));
    }
    ASSERT_TRUE(dropIntoThunarOnB(*this, {trio.string()}, received, "trio/one.bin", files[0]));
    for (const auto& file : files)
        EXPECT_TRUE(landsWhole(received / "trio" / file.filename(), file));
    grabBoth("after-thunar-folder-drop");
    ASSERT_TRUE(comeHome());
}

// B as a user who keeps the drive unmounted (Quick Share's automatic mount off): the ghost answers
// Thunar with the path of B's staged copy once it is whole.
struct TwoDesktopsDragNothingMounted : TwoDesktopsDrag {
    TwoDesktopsDragNothingMounted() {
        prepareSide = [](Side& side) {
            platform::FileDefaultsStore defaults(side.desktop.home.path() / "config" / "ferrovel", "app.ferrovel",
                                                 nullptr, std::make_shared<platform::SystemClock>());
            defaults.set("app.ferrovel.settings.quickShareAutoMount", false);
        };
    }
};

TEST_F(TwoDesktopsDragNothingMounted, A64MiBFileDroppedIntoThunarLandsInItsFolder) {
    ASSERT_FALSE(driveMountedOnB()) << "B mounted its drive with its automatic mount off";
    const auto big = writeFile("sixty-four.bin", 64 * 1024 * 1024);
    const auto held = dropIntoThunarOnB(*this, {big.string()}, received, "sixty-four.bin", big);
    ASSERT_TRUE(held) << "the drop did not get as far as B holding the file";
    EXPECT_GT(b->logged("Ferrovel Drive is not mounted, so there is no path to advertise"), 0u)
        << "B answered the drop with a drive path";
    EXPECT_TRUE(landsWhole(received / "sixty-four.bin", big));
    EXPECT_TRUE(notchRowWhileHeld) << "B's notch showed no row for the arriving file while the drag was held";
    EXPECT_FALSE(driveMountedOnB());
    EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a) && !buttonDown(*b); }, 10s));
    ASSERT_TRUE(comeHome());
}

// As a user tries it with nothing mounted: a 64 MiB file dragged from a Thunar folder window on A
// across the seam and dropped on one on B lands in B's folder whole, B's notch showing the file while
// the drag is held there, and A keeps its file.
TEST_F(TwoDesktopsDragNothingMounted, A64MiBFileDraggedFromThunarOnAIntoThunarOnBLandsInItsFolder) {
    ASSERT_FALSE(driveMountedOnB()) << "B mounted its drive with its automatic mount off";
    // Written beside the folder Thunar shows and moved in whole: Thunar shows it once, as it stays.
    const auto written = writeFile("sixty-four.bin", 64 * 1024 * 1024);
    const auto shownOnA = dragged / "on A";
    std::filesystem::create_directories(shownOnA);
    const auto big = shownOnA / "sixty-four.bin";
    const std::string digest = sha256Hex(fileBytes(written));
    const auto windowOnA = openThunar(*a, shownOnA, fileManagerOnA);
    ASSERT_TRUE(windowOnA) << "Thunar shows no folder window on A";
    const auto icon = iconOfPutFile(*a, *windowOnA, [&] { std::filesystem::rename(written, big); });
    ASSERT_TRUE(icon) << "Thunar's window on A does not show the file put in its folder";
    const auto windowOnB = openThunarOnB(received);
    ASSERT_TRUE(windowOnB) << "Thunar shows no folder window on B";

    // Thunar's drag holds A's drag selection from its start.
    ASSERT_FALSE(a->x->selectionOwned("XdndSelection")) << "a drag is under way on A before the press";
    ASSERT_TRUE(pressAndDragAcross(*icon, [&] { return a->x->selectionOwned("XdndSelection"); }, "Thunar on A"));
    const auto held = holdOverThunarOnBAndRelease(*this, *windowOnB, received, "sixty-four.bin", big);
    ASSERT_TRUE(held) << "the drop did not get as far as B holding the file";
    EXPECT_GT(b->logged("Ferrovel Drive is not mounted, so there is no path to advertise"), 0u)
        << "B answered the drop with a drive path";
    EXPECT_TRUE(landsWhole(received / "sixty-four.bin", big));
    EXPECT_TRUE(notchRowWhileHeld) << "B's notch showed no row for the arriving file while the drag was held";
    grabBoth("after-thunar-to-thunar-drop");
    EXPECT_EQ(sha256Hex(fileBytes(big)), digest) << "A keeps its file";
    EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a) && !buttonDown(*b); }, 10s));
    ASSERT_TRUE(comeHome());
}


// Drags from Thunar on A let go on A, short of the seam and on the top-of-screen drop zone: once each
// has ended, no grab holds A's pointer or keyboard, nothing but what showed before lies on top, and one
// click on the tray item opens the panel.
TEST_F(TwoDesktopsDrag, DragsLetGoOnALeaveOneTrayClickToOpenThePanel) {
    const auto written = writeFile("kept-on-a.txt", 4096);
    const auto shownOnA = dragged / "on A";
    std::filesystem::create_directories(shownOnA);
    const auto windowOnA = openThunar(*a, shownOnA, fileManagerOnA);
    ASSERT_TRUE(windowOnA) << "Thunar shows no folder window on A";
    const auto icon =
        iconOfPutFile(*a, *windowOnA, [&] { std::filesystem::rename(written, shownOnA / "kept-on-a.txt"); });
    ASSERT_TRUE(icon) << "Thunar's window on A does not show the file put in its folder";
    const QSize screen = a->x->screenSize();
    // Moves A's pointer in small steps until it is within a few pixels of the point.
    const auto moveNear = [&](QPoint to) {
        return testsupport::waitFor(
            [&] {
                const auto at = a->x->pointer();
                if (!at)
                    return false;
                const QPoint off = to - at->at;
                if (std::abs(off.x()) <= 4 && std::abs(off.y()) <= 4)
                    return true;
                a->push(std::clamp(off.x(), -4, 4), std::clamp(off.y(), -4, 4));
                return false;
            },
            30s);
    };
    struct LetGo {
        const char* where;
        // Takes the drag from half way down the screen to where it is let go; false when it cannot.
        std::function<bool()> reach;
    };
    const std::vector<LetGo> cases{
        {"40 pixels short of the seam",
         [&] { return moveNear(QPoint(sideOfB > 0 ? screen.width() - 41 : 40, screen.height() / 2)); }},
        {"on the top-of-screen drop zone",
         [&] {
             std::vector<QRect> notch;
             if (!moveNear(QPoint(screen.width() / 2, 1)) ||
                 !testsupport::waitFor([&] { return !(notch = a->x->shownWindowsTitled("Notch drop")).empty(); },
                                       10s))
                 return false;
             return moveNear(notch.front().center());
         }},
    };
    for (const LetGo& letGo : cases) {
        SCOPED_TRACE(letGo.where);
        ASSERT_TRUE(closePanelOfA()) << "A's panel does not close";
        const auto before = a->x->shownUnmanagedTitles();
        a->x->moveTo(icon->x(), icon->y());
        a->hardware->button(1, true);
        a->hardware->roundTrip();
        ASSERT_TRUE(moveNear(QPoint(icon->x(), screen.height() / 2)) &&
                    testsupport::waitFor([&] { return a->x->selectionOwned("XdndSelection"); }, 20s))
            << "Thunar did not begin a drag; A's pointer is " << whereIsA();
        ASSERT_TRUE(letGo.reach()) << "the drag did not get there; A's pointer is " << whereIsA();
        a->hardware->button(1, false);
        a->hardware->roundTrip();
        EXPECT_EQ(a->logged(dragCrossedLine), 0u) << "the drag crossed to B";
        EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a); }, 10s));

        EXPECT_TRUE(testsupport::waitFor([&] { return !a->x->inputGrabbedElsewhere(); }, 10s))
            << "a grab still holds A's pointer or keyboard after the drag";
        std::vector<std::string> onTop;
        EXPECT_TRUE(testsupport::waitFor([&] { return (onTop = a->x->shownUnmanagedTitles()) == before; }, 10s))
            << "on top of A after the drag: " << testing::PrintToString(onTop) << ", before it "
            << testing::PrintToString(before);
        ASSERT_TRUE(a->x->shownWindowsTitled("Ferrovel").empty());
        a->clickTrayItem();
        EXPECT_TRUE(testsupport::waitFor([&] { return !a->x->shownWindowsTitled("Ferrovel").empty(); }, 10s))
            << "the first tray click after the drag did not open A's panel";
    }
}


// Thunar on A, showing a folder that holds one file, put where that file's icon is `fromSeam` pixels
// from the edge A shares with B; where the icon is then, or none when the window or the icon does not
// show. The file is written beside the folder and moved in, so that Thunar shows it once, whole.
std::optional<QPoint> thunarOnAWithFileNearTheSeam(TwoDesktopsDrag& test, const std::filesystem::path& folder,
                                                   const std::filesystem::path& written, int fromSeam) {
    std::filesystem::create_directories(folder);
    test.fileManagerOnA.reset();
    const auto window = TwoDesktopsDrag::openThunar(*test.a, folder, test.fileManagerOnA);
    if (!window)
        return std::nullopt;
    const auto icon = TwoDesktopsDrag::iconOfPutFile(
        *test.a, *window, [&] { std::filesystem::rename(written, folder / written.filename()); });
    if (!icon)
        return std::nullopt;
    const QPoint inWindow = *icon - window->topLeft();
    const int edge = test.sideOfB > 0 ? test.a->x->screenSize().width() - 1 : 0;
    const QPoint moved(edge - test.sideOfB * fromSeam - inWindow.x(), window->top());
    const std::string title = folder.filename().string() + " - Thunar";
    if (!test.a->x->moveWindowTitled(title, moved))
        return std::nullopt;
    std::optional<QRect> shown;
    testsupport::waitFor(
        [&] {
            const auto windows = test.a->x->shownWindowsTitled(title);
            if (!windows.empty() && windows.front().topLeft() == moved)
                shown = windows.front();
            return shown.has_value();
        },
        10s);
    if (!shown)
        return std::nullopt;
    // Drawn again in its new place before it is pressed.
    TwoDesktopsDrag::settledView(*test.a, *shown, "moved");
    return shown->topLeft() + inWindow;
}

// Drags in a row from Thunar on A into Thunar on B, each pressed 100 px from the seam, where the pointer
// meets it within a few moves: each crosses and lands whole under its own name, the first two of the same
// name into two empty folders.
TEST_F(TwoDesktopsDrag, DragsInARowFromThunarNearTheSeamEachCrossAndLandUnderTheirOwnNames) {
    struct Drag {
        std::string name;
        size_t size;
    };
    const std::vector<Drag> drags{{"same name.txt", 40 * 1024}, {"same name.txt", 70 * 1024}, {"third.bin", 3 << 20}};
    for (size_t i = 0; i < drags.size(); ++i) {
        SCOPED_TRACE("drag " + std::to_string(i + 1));
        const auto written = writeFile(drags[i].name, drags[i].size);
        const std::string digest = sha256Hex(fileBytes(written));
        // Thunar's drag on A takes A's drag selection when it begins.
        ASSERT_TRUE(testsupport::waitFor([&] { return !a->x->selectionOwned("XdndSelection"); }, 20s))
            << "the last drag's selection is still held on A";
        const auto shownOnA = dragged / ("from " + std::to_string(i + 1));
        const auto icon = thunarOnAWithFileNearTheSeam(*this, shownOnA, written, 100);
        ASSERT_TRUE(icon) << "Thunar on A does not show the file near the seam";
        const auto onA = shownOnA / drags[i].name;
        const auto into = b->desktop.home.path() / ("into " + std::to_string(i + 1));
        std::filesystem::create_directories(into);
        fileManager.reset();
        const auto windowOnB = openThunarOnB(into);
        ASSERT_TRUE(windowOnB) << "Thunar shows no folder window on B";

        ASSERT_TRUE(pressAndDragAcross(*icon, [&] { return a->x->selectionOwned("XdndSelection"); }, "Thunar on A"));
        const auto held = holdOverThunarOnBAndRelease(*this, *windowOnB, into, drags[i].name, onA);
        ASSERT_TRUE(held) << "the drop did not get as far as B holding the file";
        EXPECT_TRUE(landsWhole(into / drags[i].name, onA));
        EXPECT_EQ(sha256Hex(fileBytes(onA)), digest) << "A keeps its file";
        EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a) && !buttonDown(*b); }, 10s));
        ASSERT_TRUE(comeHome());
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(into))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{drags[i].name});
    }
}


// Drops of more files than B keeps transfers started ahead of their registration, and than it runs at
// once, into Thunar on B, up to as many as a manifest holds (whose launch no longer fits one control
// frame): every file lands whole.
TEST_F(TwoDesktopsDrag, DropsOfManyFilesIntoThunarLandComplete) {
    for (const size_t count : {size_t{5}, size_t{10}, size_t{24}, size_t{256}}) {
        SCOPED_TRACE(std::to_string(count) + " files");
        const auto from = dragged / ("set of " + std::to_string(count));
        std::filesystem::create_directories(from);
        std::vector<std::filesystem::path> files;
        std::vector<std::string> paths;
        for (size_t n = 0; n < count; ++n) {
            files.push_back(writeFile("set of " + std::to_string(count) + "/file " + std::to_string(n) + ".bin",
                                      4096 + 97 * n));
            paths.push_back(files.back().string());
        }
        const auto into = b->desktop.home.path() / ("many " + std::to_string(count));
        std::filesystem::create_directories(into);
        source.reset();
        fileManager.reset();
        ASSERT_TRUE(dropIntoThunarOnB(*this, paths, into, files.back().filename().string(), files.back()));
        for (const auto& file : files)
            EXPECT_TRUE(landsWhole(into / file.filename(), file, 60s));
        EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a) && !buttonDown(*b); }, 10s));
        ASSERT_TRUE(comeHome());
    }
}

}  // namespace

#endif
