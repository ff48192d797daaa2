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
    std::unique_ptr<Child> fileManager;  // a file manager's folder window on B
    std::vector<std::string> screenshots;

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
            ADD_FAILURE() << kept;
        }
        for (auto* process : {&source, &target})
            if (*process)
                process->reset();
        fileManager.reset();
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

    // Thunar on B, run as a user runs it (no daemon), showing `folder` in a window of its own; where
    // that window is on B's screen, or none when it did not show.
    std::optional<QRect> openThunarOnB(const std::filesystem::path& folder) {
        const std::string title = folder.filename().string() + " - Thunar";
        // Local files only and no accessibility bridge: nothing of the desktop's services on B's private
        // bus to wait for, which under load can keep the window from showing.
        auto environment = b->desktop.environment();
        environment["GIO_USE_VFS"] = "local";
        environment["NO_AT_BRIDGE"] = "1";
        fileManager = std::make_unique<Child>("/usr/bin/thunar", std::vector<std::string>{folder.string()},
                                              environment, b->desktop.home.path() / "thunar.log");
        std::optional<QRect> shown;
        testsupport::waitFor(
            [&] {
                const auto windows = b->x->shownWindowsTitled(title);
                if (!windows.empty())
                    shown = windows.front();
                return shown.has_value();
            },
            30s);
        return shown;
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

    // Both displays as PNG files in the working folder, named after the moment.
    void grabBoth(const std::string& moment) {
        for (const Side* side : {a.get(), b.get()}) {
            const auto png = std::filesystem::current_path() /
                             ("TwoDesktopsDrag-" + moment + "-" + side->letter + ".png");
            Child grab(FERROVEL_SCREEN_GRAB, {png.string()}, side->desktop.environment(),
                       side->desktop.home.path() / ("grab-" + moment + ".log"));
            EXPECT_EQ(grab.waitForExit(), 0) << "no screenshot of " << side->name;
            screenshots.push_back(png.string());
        }
    }

    // Whether Thunar's folder window on B frames its view as a drop target: Thunar draws the frame
    // only while it would take the drop into the folder it shows, which is what a person waits to see
    // before letting go. The frame is the theme's drop colour (a strong green) down both sides of
    // the view.
    bool thunarTakesTheDrop(const QRect& window, const std::string& moment) const {
        const auto png = std::filesystem::current_path() / ("TwoDesktopsDrag-" + moment + "-b.png");
        Child grab(FERROVEL_SCREEN_GRAB, {png.string()}, b->desktop.environment(),
                   b->desktop.home.path() / ("grab-" + moment + ".log"));
        if (grab.waitForExit() != 0)
            return false;
        const QImage image = QImage(QString::fromStdString(png.string())).copy(window);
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

    // Presses on the source's files with A's mouse and drags them to A's edge toward B and on past the
    // seam, until B is driven; false when the drag never crossed, with where A's pointer stopped.
    testing::AssertionResult pressAndDragAcross() {
        const size_t crossed = a->logged(dragCrossedLine);
        const size_t sourceLines = source->lineCount();
        a->x->moveTo(pressOnSource.x(), pressOnSource.y());
        a->hardware->button(1, true);
        a->hardware->roundTrip();
        // Down first, out of the top band: a drag along the top passes the notch drop zone, which
        // unfolds its panel over the path.
        const int clearOfTop = a->x->screenSize().height() / 2;
        if (!testsupport::waitFor(
                [&] {
                    const auto at = a->x->pointer();
                    if (at && at->at.y() >= clearOfTop)
                        return true;
                    a->push(0, 20);
                    return false;
                },
                30s))
            return testing::AssertionFailure() << "A's pointer did not come down from the top: " << whereIsA();
        // The pushes reach the edge in a few milliseconds: on a loaded machine, before the source has
        // read the moves and begun its drag, and a press that carries no drag does not cross as one.
        if (!source->waitForLine([](const std::string& line) { return line == "dragging"; }, sourceLines, 20s))
            return testing::AssertionFailure() << "the source on A did not begin its drag";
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

// Drags what the source on A holds onto a Thunar window of `folder` on B, held there until B's copy of
// `held` is whole on B (as a user holds it watching the progress), and releases it.
// Where B's copy was held while the drag hovered (a drop's folder of the receive folder, or the
// drive's staging), or none when the drop never got that far.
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
    if (const auto driven = test.driveBTo(folderWindow->center()); !driven) {
        ADD_FAILURE() << "B's pointer does not follow A's mouse: " << driven.message();
        return std::nullopt;
    }
    test.grabBoth("over-thunar");
    std::optional<std::filesystem::path> copy;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            copy = test.copyReachedB(heldName, held, folder);
            return copy.has_value();
        },
        120s))
        << "B's copy did not arrive";
    // Thunar answers each move only once it has read what is dragged: a release before it has said it
    // takes the drop is a drop refused. Small moves keep it answering, as a held hand does.
    int wiggle = 0;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            if (test.thunarTakesTheDrop(*folderWindow, "thunar-answer"))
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
    EXPECT_FALSE(driveMountedOnB());
    EXPECT_TRUE(testsupport::waitFor([&] { return !buttonDown(*a) && !buttonDown(*b); }, 10s));
    ASSERT_TRUE(comeHome());
}

}  // namespace

#endif
