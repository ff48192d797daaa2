// Two copies of the program on one host, A and B, each on an X server, session bus, tray host, home
// and machine identity of its own, found through the mDNS daemon, used as a person uses them: A's
// panel opened from its tray item, B chosen and paired by clicks at the places the windows show, the
// code read on both screens; then the pointer pushed across the shared edge, typing and clicking on
// B, the clipboard and a copied file, and B lost while a key is held.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <QUrl>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/TwoDesktopsRig.h"
#include "FerrovelApp/tests/X11/ClipboardTools.h"
#include "FerrovelApp/tests/X11/XcbSelectionOwner.h"
#include "platform/Foundation/ProcessRunner.h"
#include "testsupport/ChildProcesses.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::runtest;
using namespace std::chrono_literals;

namespace {

// The SHA-256 of a file's bytes, as sha256sum prints it; empty when it cannot be read.
std::string sha256Of(const std::filesystem::path& file) {
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    const auto result = platform::LiveProcessRunner().run({"sha256sum", "-b", file.string()}, options);
    return result.succeeded() ? result.standardOutput.substr(0, 64) : std::string();
}

// The regular files under the folder at least `size` bytes long.
std::vector<std::filesystem::path> filesOfAtLeast(const std::filesystem::path& folder, uintmax_t size) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file(error) && it->file_size(error) >= size)
            found.push_back(it->path());
    return found;
}

// The files under the folder that the test keeps, on the folder's own file system: a drive mounted
// below it (the program's own, or one a killed program left) is not walked.
std::vector<std::filesystem::path> filesUnderKept(const std::filesystem::path& folder,
                                                  const std::function<bool(const std::filesystem::path&)>& keep) {
    std::vector<std::filesystem::path> found;
    struct stat top {};
    if (::lstat(folder.c_str(), &top) != 0)
        return found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) != 0)
            continue;
        if (S_ISDIR(entry.st_mode) && entry.st_dev != top.st_dev)
            it.disable_recursion_pending();
        else if (!S_ISDIR(entry.st_mode) && keep(it->path()))
            found.push_back(it->path());
    }
    return found;
}

// The partial files (a pull or transfer still being written) anywhere under the folder.
std::vector<std::filesystem::path> partialFilesUnder(const std::filesystem::path& folder) {
    return filesUnderKept(folder, [](const auto& path) { return path.extension() == ".partial"; });
}

// A file of `size` bytes that no two runs share (a generator seeded by the test's process).
void writeUnsharedFile(const std::filesystem::path& file, uintmax_t size) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    uint64_t state = 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(::getpid());
    std::vector<uint64_t> block(1 << 16);
    for (uintmax_t written = 0; written < size;) {
        for (uint64_t& word : block) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            word = state;
        }
        const auto part = static_cast<std::streamsize>(std::min<uintmax_t>(size - written, block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), part);
        written += static_cast<uintmax_t>(part);
    }
}

// What a tool prints on the side's display (xclip -o).
platform::ProcessResult pasteOn(const Side& side, std::vector<std::string> argv,
                                std::chrono::seconds bound = std::chrono::seconds(10)) {
    platform::ProcessOptions options;
    options.timeout = bound;
    options.environment["DISPLAY"] = side.desktop.display->name();
    return platform::LiveProcessRunner().run(std::move(argv), options);
}

// Each test starts the two afresh and pairs them; a failure keeps both screens and both logs.
struct TwoDesktopsInUse : testing::Test, TwoDesktopsRig {
    void SetUp() override { ASSERT_EQ(start(), ""); }
    void TearDown() override {
        if (HasFailure())
            ADD_FAILURE() << keepForFailure(testing::UnitTest::GetInstance()->current_test_info()->name());
        EXPECT_EQ(stop(), "");
        // With both desktops gone, nothing this test started is left: no program, server, bus or tool.
        a.reset();
        b.reset();
        EXPECT_EQ(testsupport::childProcesses(), std::vector<pid_t>{});
    }

    // A, paired and settled, drives B and holds key O down there; `home` is A's count of home lines
    // before.
    void driveBHoldingAKey(x11test::AppWindow& windowA, x11test::AppWindow& windowB, size_t& home) {
        ASSERT_EQ(crossToB(400), "");
        ASSERT_TRUE(testsupport::waitFor([&] { return windowA.keyboardGrabbedAway(); }, 10s))
            << "A keeps its keyboard while it drives B";
        home = a->logged(homeLine);
        a->hardware->key(keyO, true);
        a->hardware->roundTrip();
        ASSERT_TRUE(windowB.waitFor([&](auto& counts) { return counts[XCB_KEY_PRESS] >= 1; }, 10s))
            << "the held key never reached B";
    }

    // A's pointer follows A's mouse and A's keyboard types into A's window.
    void expectAsOwnInputOnA(x11test::AppWindow& windowA) {
        const auto parked = a->x->pointer();
        ASSERT_TRUE(parked);
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                a->push(-10 * sideOfB, 0);
                const auto now = a->x->pointer();
                return now && furtherFromB(now->at, parked->at);
            },
            10s))
            << "A's pointer does not follow A's mouse";
        windowA.reset();
        a->type({keyE});
        EXPECT_TRUE(windowA.waitFor([&](auto& counts) { return counts[XCB_KEY_RELEASE] >= 1; }, 10s))
            << "A's keyboard does not type on A";
    }
};

// Each behaviour's suite runs on its own (and within its own time limit).
struct TwoDesktopsClipboard : TwoDesktopsInUse {
    // The source of a large copied file killed while the receiver pulls it, caught mid-file: the
    // source is stopped the moment the receiver's partial shows and killed with SIGKILL once the
    // receiver is seen to hold only part of the file. The paste waiting on the receiver ends refused,
    // never with a path to the partial; the receiver removes the partial at once; a paste after the
    // source is gone is refused too; and once the source is back and linked again the receiver keeps
    // no partial and no copy of the file anywhere in its home.
    void killSourceMidPull(Side& source, Side& receiver) {
        SCOPED_TRACE(source.name + " killed while " + receiver.name + " pulls");
        constexpr uintmax_t fileSize = 128u << 20;
        const auto file = source.desktop.home.path() / "Documents" / ("footage-" + source.letter + ".bin");
        writeUnsharedFile(file, fileSize);
        auto copy =
            x11test::copyWith(source.desktop.display->name(),
                              {"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", "text/uri-list"},
                              "file://" + file.string() + "\r\n");
        // The receiver offers the copy as a file once the source's offer is in.
        std::string targets;
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                targets = pasteOn(receiver, {"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"})
                              .standardOutput;
                return targets.find("text/uri-list") != std::string::npos;
            },
            20s))
            << "the receiver's clipboard offers: " << targets;
        const auto home = receiver.desktop.home.path();
        ASSERT_EQ(partialFilesUnder(home), std::vector<std::filesystem::path>{});

        // A paste as a file manager makes it, left waiting while the file comes.
        Child paste("/usr/bin/xclip", {"-selection", "clipboard", "-o", "-t", "text/uri-list"},
                    receiver.desktop.environment(), home / ("paste-" + source.letter + ".log"));
        std::vector<std::filesystem::path> partials;
        ASSERT_TRUE(testsupport::waitFor([&] { return !(partials = partialFilesUnder(home)).empty(); }, 20s))
            << "the paste did not start a pull:\n"
            << receiver.program->output();
        source.program->signal(SIGSTOP);
        std::error_code error;
        const uintmax_t written = std::filesystem::file_size(partials.front(), error);
        ASSERT_FALSE(error) << partials.front();
        ASSERT_LT(written, fileSize) << "the whole file had come before the source stopped";
        source.program->signal(SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        EXPECT_TRUE(source.program->waitForExit().has_value());

        // At once: well before a pull that merely fell silent would be given up (45 s).
        EXPECT_TRUE(testsupport::waitFor([&] { return partialFilesUnder(home).empty(); }, 10s))
            << "the receiver keeps " << ::testing::PrintToString(partialFilesUnder(home)) << " (" << written
            << " bytes had come when the source was killed)\n"
            << receiver.program->output();
        RecordProperty("killToPartialGoneMs" + source.letter,
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - killed)
                                            .count()));
        EXPECT_NE(paste.waitForExit(15s).value_or(0), 0) << "the waiting paste got: " << paste.output();
        EXPECT_EQ(paste.output().find("file://"), std::string::npos) << paste.output();
        const auto later =
            pasteOn(receiver, {"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
        EXPECT_EQ(later.standardOutput.find("file://"), std::string::npos)
            << "with the source gone the receiver pastes \"" << later.standardOutput << "\"";

        // The source again, on the same home: linked once more, the receiver has nothing of the cut pull.
        const size_t ready = receiver.logged(inputReadyLine);
        ASSERT_EQ(startProgram(source), "");
        ASSERT_TRUE(receiver.waitForLogged(inputReadyLine, ready + 1, 90s)) << "the source did not come back";
        EXPECT_EQ(partialFilesUnder(home), std::vector<std::filesystem::path>{});
        EXPECT_EQ(filesUnderKept(home, [&](const auto& path) { return path.filename() == file.filename(); }),
                  std::vector<std::filesystem::path>{})
            << "the receiver keeps a copy of what had come";
    }
};
struct TwoDesktopsLosingB : TwoDesktopsInUse {};
struct TwoDesktopsStoppingB : TwoDesktopsInUse {};

// Copy on select on A, with a terminal of A's showing one line: the places of its words, and A's
// Settings window, opened from A's panel, to switch it off.
struct TwoDesktopsSelectToCopy : TwoDesktopsInUse {
    static constexpr const char* line = "alpha bravo charlie";
    // The terminal's window: at (left, top), in the fixed font (6 by 13 pixels a cell), inside its border.
    static constexpr int left = 40, top = 460, cellWidth = 6, cellHeight = 13, border = 2;

    std::unique_ptr<Child> startTerminal() {
        return std::make_unique<Child>(
            "/usr/bin/xterm",
            std::vector<std::string>{"-hold", "-fn", "fixed", "-b", std::to_string(border), "-geometry",
                                     "40x3+" + std::to_string(left) + "+" + std::to_string(top), "-e",
                                     "/bin/sh", "-c", std::string("echo ") + line},
            a->desktop.environment(), a->desktop.home.path() / "xterm.log");
    }
    // A drag across the word of the line that starts at `column` and is `length` long: from the
    // left of its first cell to the right of its last.
    void dragOverWord(int column, int length) {
        const int y = top + border + cellHeight / 2;
        a->x->drag({left + border + column * cellWidth + 1, y},
                   {left + border + (column + length) * cellWidth - 2, y});
    }
    // What a selection tool reads of the side's clipboard or PRIMARY selection.
    static std::string read(const Side& side, const char* selection) {
        return pasteOn(side, {"xclip", "-o", "-selection", selection}, std::chrono::seconds(5))
            .standardOutput;
    }
    // Selects the word in A's terminal until A's PRIMARY holds it (the terminal may not have shown its
    // line yet); the moment of the release that selected it goes to `released`. A window of A's that
    // took the focus for itself gives it back to the pointer first.
    bool selectWordOnA(int column, const std::string& word, std::chrono::steady_clock::time_point& released) {
        return testsupport::waitFor(
            [&] {
                a->x->focusFollowsPointer();
                dragOverWord(column, static_cast<int>(word.size()));
                released = std::chrono::steady_clock::now();
                return read(*a, "primary") == word;
            },
            20s);
    }

    // Flips the Copy on select switch of A's Settings pane to `on`, through A's panel and Settings
    // window as a person does, and closes the window again; what went wrong, or nothing.
    std::string switchCopyOnSelectOnA(bool on) {
        // The panel closed when the focus left it; a click on the tray item that comes within a moment
        // of that is taken for the click that closed it, and the next one opens it.
        if (openPanelOfA().isEmpty() && openPanelOfA().isEmpty())
            return "A's panel does not open";
        // Other Macs on the network come and go in the panel's lists above its Settings row, which
        // moves with them: it is pressed where it shows at the press, until the window opens.
        std::vector<AccessibleElement> seen;
        if (!a->press(
                button("Settings"), [&] { return !a->x->shownWindowsTitled("Settings").empty(); }, seen))
            return "A's panel's Settings did not open the Settings window:\n" + AccessibleTree::describe(seen);
        const auto tab = a->waitForElement(
            [](const auto&, const AccessibleElement& e) {
                return (e.role == "page tab" || e.role == "push button") && e.name == "Copy on Select" &&
                       shown(e);
            },
            seen);
        if (!tab)
            return "A's Settings window lists no Copy on Select pane:\n" + AccessibleTree::describe(seen);
        a->x->clickAt(seen[*tab].centre());
        const auto toggle = a->waitForElement(
            [](const auto&, const AccessibleElement& e) {
                return e.name == "Copy on select" && e.role == "check box" && shown(e) && e.enabled();
            },
            seen);
        if (!toggle)
            return "A's Copy on Select pane shows no switch:\n" + AccessibleTree::describe(seen);
        if (a->desktop.storedSelectToCopy().value_or(true) != on)
            a->x->clickAt(seen[*toggle].centre());
        if (!testsupport::waitFor([&] { return a->desktop.storedSelectToCopy() == on; }, 10s))
            return "the switch did not store copy on select " + std::string(on ? "on" : "off") + ":\n" +
                   AccessibleTree::describe(seen);
        a->x->closeWindowsTitled("Settings");
        if (!testsupport::waitFor([&] { return a->x->shownWindowsTitled("Settings").empty(); }, 10s))
            return "A's Settings window does not close";
        return {};
    }
};


}  // namespace

// Pairing as a person does it, through the two screens; A's panel shows B connected (kept as a PNG).
TEST_F(TwoDesktopsInUse, PairingThroughBothScreensShowsOneCodeAndConnectsThem) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    const QRect shownPart = openPanelOfA().intersected(QRect(QPoint(0, 0), a->x->screenSize()));
    ASSERT_FALSE(shownPart.isEmpty());
    const auto png = std::filesystem::current_path() / "two-desktops-paired-panel.png";
    // The window may still be drawing its new row: grab until the picture shows something.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            Child grab(FERROVEL_SCREEN_GRAB,
                       {png.string(), std::to_string(shownPart.x()), std::to_string(shownPart.y()),
                        std::to_string(shownPart.width()), std::to_string(shownPart.height())},
                       a->desktop.environment(), a->desktop.home.path() / "grab-paired.log");
            if (grab.waitForExit() != 0)
                return false;
            const QImage image(QString::fromStdString(png.string()));
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixel(x, y) != image.pixel(0, 0))
                        return true;
            return false;
        },
        10s))
        << "A's panel stays one colour";
    // Both keep the pairing: neither shows a request any more, and B's request has gone from B's screen.
    std::vector<AccessibleElement> onB;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            onB = AccessibleTree::read(*b->desktop.accessibility);
            return !AccessibleTree::find(
                onB, [](const auto& e) { return e.name == "Connection Request" && shown(e); });
        },
        10s))
        << AccessibleTree::describe(onB);
}

// Pointer and keyboard: pushed across the edge A shares with B (where the shared arrangement puts B)
// the pointer shows on B's facing edge at the same height; "hello" typed on A lands once,
// in order, in the focused window on B and in no window on A; a click lands in B's window; pushed back,
// A has its pointer again; nothing stays held on either display.
TEST_F(TwoDesktopsInUse, PointerKeysAndClicksCrossTheSharedEdgeAndComeBack) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    ASSERT_EQ(letTheLinkSettle(), "");
    x11test::AppWindow windowA(a->desktop.display->name());
    x11test::AppWindow windowB(b->desktop.display->name());
    const size_t homeBefore = a->logged(homeLine);

    ASSERT_EQ(crossToB(300), "");
    std::optional<XClient::Pointer> onB;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            onB = b->x->pointer();
            const bool atFacingEdge = sideOfB > 0 ? onB && onB->at.x() < 40
                                                  : onB && onB->at.x() >= b->x->screenSize().width() - 40;
            return atFacingEdge && std::abs(onB->at.y() - 300) <= 2;
        },
        10s))
        << "B's pointer is at " << (onB ? onB->at.x() : -1) << "," << (onB ? onB->at.y() : -1);

    // A's keyboard goes to A's capture once B is driven; what is typed from then on is B's alone.
    EXPECT_TRUE(testsupport::waitFor([&] { return windowA.keyboardGrabbedAway(); }, 10s))
        << "A keeps its keyboard while it drives B";
    a->type({keyH, keyE, keyL, keyL, keyO});
    const std::vector<uint8_t> hello{b->x->keycode('h'), b->x->keycode('e'), b->x->keycode('l'),
                                     b->x->keycode('l'), b->x->keycode('o')};
    EXPECT_TRUE(windowB.waitFor([&](auto& counts) { return counts[XCB_KEY_RELEASE] >= hello.size(); }, 10s));
    EXPECT_EQ(windowB.pressedKeycodes(), hello) << "typed on A, arriving on B once each, in order";
    a->hardware->button(1, true);
    a->hardware->button(1, false);
    a->hardware->roundTrip();
    EXPECT_TRUE(windowB.waitFor([&](auto& counts) { return counts[XCB_BUTTON_RELEASE] >= 1; }, 10s));
    EXPECT_EQ(windowB.pressedButtons(), std::vector<uint8_t>{1});
    EXPECT_TRUE(windowA.pressedKeycodes().empty()) << "A's own window saw what went to B";
    EXPECT_TRUE(windowA.pressedButtons().empty());
    EXPECT_EQ(a->logged(homeLine), homeBefore) << "control went home before the push back";

    // Back across B's edge facing A: A's pointer is A's again, and follows the mouse.
    for (int i = 0; i < 60 && a->logged(homeLine) == homeBefore; ++i) {
        a->push(-10 * sideOfB, 0);
        a->waitForLogged(homeLine, homeBefore + 1, 100ms);
    }
    ASSERT_GT(a->logged(homeLine), homeBefore) << "pushing back never brought control home";
    const auto back = a->x->pointer();
    ASSERT_TRUE(back);
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            a->push(-10 * sideOfB, 0);
            const auto now = a->x->pointer();
            return now && furtherFromB(now->at, back->at);
        },
        10s))
        << "A's pointer does not follow A's mouse";
    a->type({keyO});
    EXPECT_TRUE(windowA.waitFor([&](auto& counts) { return counts[XCB_KEY_RELEASE] >= 1; }, 10s))
        << "A's keyboard types on A again";
    for (Side* side : {a.get(), b.get()})
        EXPECT_TRUE(testsupport::waitFor([&] { return side->x->nothingHeld(); }, 5s))
            << side->name << " still holds a key or button";
}

// Back home from B, A is A's own again: no grab of A's holds the pointer or the keyboard, nothing of
// A's lies on top of the desktop (where the tray's corner is), the first click goes to the window under
// the pointer, and one click on the tray item opens the panel.
TEST_F(TwoDesktopsInUse, BackFromBTheFirstClicksAreTheDesktopsAndOneTrayClickOpensThePanel) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    ASSERT_EQ(letTheLinkSettle(), "");
    ASSERT_TRUE(closePanelOfA()) << "A's panel does not close";
    // Nothing out of the window manager's hands shows (the capture and grab windows among them while A
    // drives B) before the crossing, with A's panel closed.
    ASSERT_EQ(a->x->shownUnmanagedTitles(), std::vector<std::string>{});

    x11test::AppWindow windowA(a->desktop.display->name());
    const size_t homeBefore = a->logged(homeLine);
    ASSERT_EQ(crossToB(300), "");
    ASSERT_TRUE(testsupport::waitFor([&] { return windowA.keyboardGrabbedAway(); }, 10s))
        << "A keeps its keyboard while it drives B";
    ASSERT_TRUE(a->x->inputGrabbedElsewhere()) << "A drives B without holding its own pointer and keyboard";
    for (int i = 0; i < 60 && a->logged(homeLine) == homeBefore; ++i) {
        a->push(-10 * sideOfB, 0);
        a->waitForLogged(homeLine, homeBefore + 1, 100ms);
    }
    ASSERT_GT(a->logged(homeLine), homeBefore) << "pushing back never brought control home";
    EXPECT_TRUE(testsupport::waitFor([&] { return !a->x->inputGrabbedElsewhere(); }, 10s))
        << "a grab still holds A's pointer or keyboard after coming home";
    std::vector<std::string> onTop;
    EXPECT_TRUE(testsupport::waitFor([&] { return (onTop = a->x->shownUnmanagedTitles()).empty(); }, 10s))
        << "on top of A after coming home: " << testing::PrintToString(onTop);
    // A press where the pointer came home goes to the window under it, not to anything of A's.
    a->hardware->button(1, true);
    a->hardware->button(1, false);
    a->hardware->roundTrip();
    EXPECT_TRUE(windowA.waitFor([&](auto& counts) { return counts[XCB_BUTTON_RELEASE] >= 1; }, 10s))
        << "the first click after coming home did not reach the window under the pointer";
    EXPECT_EQ(windowA.pressedButtons(), std::vector<uint8_t>{1});

    ASSERT_TRUE(a->x->shownWindowsTitled("Ferrovel").empty());
    a->clickTrayItem();
    EXPECT_TRUE(testsupport::waitFor([&] { return !a->x->shownWindowsTitled("Ferrovel").empty(); }, 10s))
        << "the first tray click after coming home did not open A's panel:\n"
        << a->program->output();
}

// A's panel left open while the pointer goes to B and back: the first tray click after coming home does
// what the panel's showing says, closing it when it shows and opening it when it does not; the next one
// the other way round.
TEST_F(TwoDesktopsInUse, APanelLeftOpenAcrossTheTripAnswersEachTrayClickByWhatItShows) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    ASSERT_EQ(letTheLinkSettle(), "");
    ASSERT_FALSE(openPanelOfA().isEmpty()) << "A's panel does not open";
    const size_t homeBefore = a->logged(homeLine);
    ASSERT_EQ(crossToB(300), "");
    ASSERT_TRUE(testsupport::waitFor([&] { return a->x->inputGrabbedElsewhere(); }, 10s))
        << "A drives B without holding its own pointer and keyboard";
    for (int i = 0; i < 60 && a->logged(homeLine) == homeBefore; ++i) {
        a->push(-10 * sideOfB, 0);
        a->waitForLogged(homeLine, homeBefore + 1, 100ms);
    }
    ASSERT_GT(a->logged(homeLine), homeBefore) << "pushing back never brought control home";
    ASSERT_TRUE(testsupport::waitFor([&] { return !a->x->inputGrabbedElsewhere(); }, 10s))
        << "a grab still holds A's pointer or keyboard after coming home";
    for (int click = 1; click <= 2; ++click) {
        SCOPED_TRACE("tray click " + std::to_string(click) + " after coming home");
        const bool shownBefore = !a->x->shownWindowsTitled("Ferrovel").empty();
        a->clickTrayItem();
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return a->x->shownWindowsTitled("Ferrovel").empty() == shownBefore; }, 10s))
            << "the click left A's panel " << (shownBefore ? "shown" : "hidden") << ":\n"
            << a->program->output();
    }
}

// The clipboard: plain text and HTML copied with xclip on A are pasted byte for byte on B; a 10 MiB
// file copied on A is pulled only when B pastes it as a file, that paste waits for it, and it arrives
// whole.
TEST_F(TwoDesktopsClipboard, CopiedTextRichTextAndAFileArePastedOnBAsTheyWere) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    const std::vector<std::string> copyOnA{"xclip", "-selection", "clipboard", "-i", "-quiet"};
    const std::string text = "copied on A \xe2\x9c\x93\n\tsecond line, trailing space ";
    {
        auto copy = x11test::copyWith(a->desktop.display->name(), copyOnA, text);
        std::string pasted;
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                return (pasted = pasteOn(*b, {"xclip", "-selection", "clipboard", "-o"}).standardOutput) ==
                       text;
            },
            20s))
            << "B pastes \"" << pasted << "\"";
    }
    // Rich text as a browser copies it: HTML beside its plain text.
    const std::string html = "<meta charset=\"utf-8\"><p>rich <b>text</b> \xc3\xa9 &amp; more</p>";
    {
        x11test::XcbSelectionOwner owner(a->desktop.display->name(),
                                         {{"UTF8_STRING", "rich text \xc3\xa9 & more"}, {"text/html", html}});
        ASSERT_TRUE(owner.owning());
        std::string pasted;
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                return (pasted = pasteOn(*b, {"xclip", "-selection", "clipboard", "-o", "-t", "text/html"})
                                     .standardOutput) == html;
            },
            20s))
            << "B pastes \"" << pasted << "\"";
    }

    // A file of 10 MiB that no two runs share, copied on A as a file manager copies it.
    constexpr uintmax_t fileSize = 10u << 20;
    const auto source = a->desktop.home.path() / "Documents" / "report.bin";
    writeUnsharedFile(source, fileSize);
    const std::string sourceSum = sha256Of(source);
    ASSERT_EQ(sourceSum.size(), 64u);
    auto argv = copyOnA;
    argv.insert(argv.end(), {"-t", "text/uri-list"});
    auto copy = x11test::copyWith(a->desktop.display->name(), argv, "file://" + source.string() + "\r\n");
    // B offers the copy as a file once A's offer is in.
    std::string targets;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            targets = pasteOn(*b, {"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}).standardOutput;
            return targets.find("text/uri-list") != std::string::npos;
        },
        20s))
        << "B's clipboard offers: " << targets;
    // Pasting only its text pulls nothing.
    const auto asText = pasteOn(*b, {"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
    EXPECT_EQ(b->logged("lazyPaste: provider FIRED"), 0u) << "a text paste asked for the file";
    EXPECT_TRUE(filesOfAtLeast(b->desktop.home.path(), fileSize).empty()) << "a text paste pulled the file";
    // Pasting it as a file asks A for it, and that paste waits for it: it gets the landed file, or,
    // when the file takes longer than a paste waits (a machine under load), a refusal after the wait,
    // never an empty list; a paste once it has landed gives the landed file.
    std::string uri;
    platform::ProcessResult asFile;
    const auto firstPaste = std::chrono::steady_clock::now();
    asFile = pasteOn(*b, {"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
    if (asFile.succeeded()) {
        EXPECT_NE(asFile.standardOutput, "") << "the first paste was answered with an empty list";
    } else {
        EXPECT_NE(asFile.standardError.find("not available"), std::string::npos) << asFile.standardError;
        EXPECT_GE(std::chrono::steady_clock::now() - firstPaste, 2s) << "refused before the wait was over";
    }
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            uri = asFile.standardOutput.substr(0, asFile.standardOutput.find_first_of("\r\n"));
            if (uri.rfind("file://", 0) == 0)
                return true;
            asFile = pasteOn(*b, {"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
            return false;
        },
        60s));
    ASSERT_EQ(uri.rfind("file://", 0), 0u)
        << "B pastes \"" << asFile.standardOutput << "\" (as text: \"" << asText.standardOutput << "\")";
    const std::filesystem::path landed = QUrl(QString::fromStdString(uri)).toLocalFile().toStdString();
    EXPECT_NE(landed, source) << "B pasted A's own path";
    EXPECT_EQ(landed.filename(), source.filename());
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(landed, error), fileSize) << landed;
    EXPECT_EQ(sha256Of(landed), sourceSum) << landed;
}

// A copied file's source killed mid-pull, each way round: the side that dialed the link (A, which
// paired) and the side that answered it each lose their source in turn.
TEST_F(TwoDesktopsClipboard, ASourceKilledMidPullLeavesNoPartialFile) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    killSourceMidPull(*a, *b);
    if (HasFatalFailure())
        return;
    killSourceMidPull(*b, *a);
}

// B lost while a key is held on A and B is being driven: A's pointer and keyboard are A's again within
// the liveness window, but the key, repeating on A's server, types nothing into A's focused window
// before or as it is let go; B started again on the same home comes back with no new pairing; nothing
// stays held on either display.
TEST_F(TwoDesktopsLosingB, BKilledWhileAKeyIsHeldFreesAAndComesBackWithoutPairing) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    ASSERT_EQ(letTheLinkSettle(), "");
    x11test::AppWindow windowA(a->desktop.display->name());
    x11test::AppWindow windowB(b->desktop.display->name());
    // A's server repeats a held key, as a desktop's does.
    const uint32_t repeatOn = XCB_AUTO_REPEAT_MODE_ON, repeatOff = XCB_AUTO_REPEAT_MODE_OFF;
    xcb_change_keyboard_control(a->hardware->connection(), XCB_KB_AUTO_REPEAT_MODE, &repeatOn);
    size_t home = 0;
    driveBHoldingAKey(windowA, windowB, home);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(windowA.watchRawKeyReleases());
    windowA.reset();

    b->program->signal(SIGKILL);
    EXPECT_TRUE(b->program->waitForExit().has_value());
    EXPECT_TRUE(a->waitForLogged(homeLine, home + 1, 10s)) << "A still sends its input to a lost B";
    a->hardware->key(keyO, false);
    a->hardware->roundTrip();
    xcb_change_keyboard_control(a->hardware->connection(), XCB_KB_AUTO_REPEAT_MODE, &repeatOff);
    a->hardware->roundTrip();
    // A lets its keyboard go only once the key is up: its repeats and its release were A's own.
    EXPECT_TRUE(testsupport::waitFor([&] { return !windowA.keyboardGrabbedAway(); }, 10s))
        << "A keeps the keyboard after the held key was let go";
    using Happening = x11test::AppWindow::Happening;
    const auto happenings = windowA.happenings();
    std::string told;
    for (const auto h : happenings)
        told += std::to_string(static_cast<int>(h)) + " ";
    const auto released = std::find(happenings.begin(), happenings.end(), Happening::rawKeyRelease);
    // The last time A's window had its keyboard back: the grab's end.
    auto focusBack = happenings.end();
    for (auto it = happenings.begin(); it != happenings.end(); ++it)
        if (*it == Happening::focusBackFromGrab)
            focusBack = it;
    ASSERT_NE(released, happenings.end()) << told;
    ASSERT_NE(focusBack, happenings.end()) << told;
    EXPECT_LT(released, focusBack) << "A let its keyboard go while the key was still held: " << told;
    EXPECT_EQ(std::count_if(happenings.begin(), focusBack,
                            [](Happening h) { return h == Happening::keyPress || h == Happening::keyRelease; }),
              0)
        << "the held key reached A's focused window: " << told;
    expectAsOwnInputOnA(windowA);
    EXPECT_TRUE(testsupport::waitFor([&] { return a->x->nothingHeld(); }, 5s)) << "A still holds a key";

    // B again, on the same home: it finds A and links with the pins it kept.
    const size_t readyA = a->logged(inputReadyLine);
    ASSERT_EQ(startProgram(*b), "");
    // A's redials back off while B is gone, and a dial to B's old address runs out before the next.
    EXPECT_TRUE(a->waitForLogged(inputReadyLine, readyA + 1, 90s)) << "B did not come back";
    EXPECT_TRUE(b->waitForLogged(inputReadyLine, 1, 30s)) << b->program->output();
    EXPECT_EQ(b->logged("pairing:"), 0u) << "B paired again";
    EXPECT_EQ(a->logged("SAS ready"), 1u) << "A showed a second code";
    // B's server kept the press B's killed program had made (an X server holds what a gone XTest
    // client pressed); B started again lets it go.
    EXPECT_TRUE(testsupport::waitFor([&] { return b->x->keysDown().empty(); }, 5s))
        << ::testing::PrintToString(b->x->keysDown());
    const auto pointerB = b->x->pointer();
    ASSERT_TRUE(pointerB);
    EXPECT_EQ(pointerB->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3), 0);
}

// B's program stops (SIGSTOP) while A drives it with a key held: A's own pointer and keyboard are A's
// again within 2.5 s, long before the link would be declared dead. Once B goes on it lets go of the
// key, nothing stays held on either display, and A drives B again over the same pairing.
TEST_F(TwoDesktopsStoppingB, BStoppedWhileDrivenGivesABackItsOwnInputAndRelinks) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    ASSERT_EQ(letTheLinkSettle(), "");
    x11test::AppWindow windowA(a->desktop.display->name());
    x11test::AppWindow windowB(b->desktop.display->name());
    size_t home = 0;
    driveBHoldingAKey(windowA, windowB, home);
    if (HasFatalFailure())
        return;

    const size_t pairingLinesOfB = b->logged("pairing:");
    const size_t codesOfA = a->logged("SAS ready");
    const auto stoppedAt = std::chrono::steady_clock::now();
    b->program->signal(SIGSTOP);
    const bool cameHome = a->waitForLogged(homeLine, home + 1, 10s);
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt);
    a->hardware->key(keyO, false);
    a->hardware->roundTrip();
    if (!cameHome)
        b->program->signal(SIGCONT);
    ASSERT_TRUE(cameHome) << "A stayed captured by the stopped B";
    std::cout << "A's own input came back " << after.count() << " ms after B stopped\n";
    EXPECT_LT(after, 2500ms);
    expectAsOwnInputOnA(windowA);

    // B goes on: it lets go of the key A held there, and the pair drives again without pairing.
    b->program->signal(SIGCONT);
    EXPECT_TRUE(testsupport::waitFor([&] { return b->x->keysDown().empty(); }, 10s))
        << ::testing::PrintToString(b->x->keysDown());
    EXPECT_TRUE(testsupport::waitFor([&] { return a->x->nothingHeld(); }, 5s)) << "A still holds a key";
    ASSERT_EQ(letTheLinkSettle(), "");
    ASSERT_EQ(crossToB(400), "") << "A does not drive B again after it went on";
    EXPECT_EQ(b->logged("pairing:"), pairingLinesOfB) << "B paired again";
    EXPECT_EQ(a->logged("SAS ready"), codesOfA) << "A showed a second code";
    const auto pointerB = b->x->pointer();
    ASSERT_TRUE(pointerB);
    EXPECT_EQ(pointerB->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3), 0);
    // Home again, so B is not being driven when it is asked to quit.
    const size_t driving = a->logged(homeLine);
    for (int i = 0; i < 60 && a->logged(homeLine) == driving; ++i) {
        a->push(-10 * sideOfB, 0);
        a->waitForLogged(homeLine, driving + 1, 100ms);
    }
    EXPECT_GT(a->logged(homeLine), driving) << "pushing back never brought control home";
}

// Copy on select as a user meets it: a word dragged over in a terminal on A is on B's clipboard soon
// after; switched off in A's Settings pane, the next word selected changes nothing on either Mac, and
// switched on again the one after that reaches B.
TEST_F(TwoDesktopsSelectToCopy, AWordSelectedOnAIsOnBsClipboardUnlessSwitchedOffOnA) {
    if (::access("/usr/bin/xterm", X_OK) != 0 || ::access("/usr/bin/xclip", X_OK) != 0)
        GTEST_SKIP() << "needs xterm and xclip";
    ASSERT_EQ(pairThroughTheWindows(), "");
    auto terminal = startTerminal();
    ASSERT_TRUE(terminal->started());

    std::chrono::steady_clock::time_point released;
    ASSERT_TRUE(selectWordOnA(6, "bravo", released)) << "A's terminal did not select \"bravo\"";
    std::string onB;
    EXPECT_TRUE(testsupport::waitFor([&] { return (onB = read(*b, "clipboard")) == "bravo"; }, 10s))
        << "B's clipboard holds \"" << onB << "\"";
    const auto reachedB =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
    RecordProperty("releaseOnAToClipboardOnBMs", static_cast<int>(reachedB.count()));
    EXPECT_EQ(read(*a, "clipboard"), "bravo");

    ASSERT_EQ(switchCopyOnSelectOnA(false), "");
    ASSERT_TRUE(selectWordOnA(12, "charlie", released)) << "A's terminal did not select \"charlie\"";
    // The way back on, through the same window, takes longer than a copy takes to land on B.
    ASSERT_EQ(switchCopyOnSelectOnA(true), "");
    EXPECT_EQ(read(*a, "clipboard"), "bravo") << "switched off, A copied the selection";
    EXPECT_EQ(read(*b, "clipboard"), "bravo") << "switched off, B was given the selection";

    ASSERT_TRUE(selectWordOnA(0, "alpha", released)) << "A's terminal did not select \"alpha\"";
    EXPECT_TRUE(testsupport::waitFor([&] { return (onB = read(*b, "clipboard")) == "alpha"; }, 10s))
        << "switched on again, B's clipboard holds \"" << onB << "\"";
}
