// The selection reader on a real X server: PRIMARY owned by windows of the frontmost program, by
// other programs (xclip), by an owner that never answers and by a foreign Qt program selecting with
// the mouse, read through the live selection source.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "FerrovelApp/SelectToCopy/SystemSelectionAXReader.h"
#include "FerrovelApp/tests/X11/ClipboardTools.h"
#include "FerrovelApp/tests/X11/SelectionTestWindow.h"
#include "FerrovelApp/tests/X11/XcbSelectionOwner.h"
#include "platform/CoreGraphics/X11/X11SelectionSource.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/LineProcess.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"
#include "testsupport/XAuthorityFile.h"

namespace ferrovel {
namespace selectionaxreaderx11 {
namespace {

using namespace std::chrono_literals;
using Outcome = SelectionAXRead::Outcome;

// A program's window on the display: named as process `pid`, of class "Editor", with the focus;
// and XTest input.
class Desktop {
public:
    // xcb_connect returns an object even when it fails, and the failure shows up as its error
    // state. The root is looked up only on a good connection; otherwise root_ stays XCB_NONE, so a
    // test asserts ready() before it calls anything else.
    explicit Desktop(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (!xcb_connection_has_error(connection_))
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    // A connection in the error state has to be disconnected too. Closing it also makes the server
    // destroy the window created through it, so a Desktop must outlive the reads that expect its
    // window.
    ~Desktop() { xcb_disconnect(connection_); }
    bool ready() const { return xcb_connection_has_error(connection_) == 0; }

    // The properties are set before the window is mapped and focused, so whoever looks at it once
    // it has the focus finds its process, class and title in place.
    void showFocusedWindow(uint32_t pid) {
        window_ = xcb_generate_id(connection_);
        // Position, size and a border of 0 are what the frame check in the first test relies on:
        // undecorated, the window must be reported as {50, 60, 400, 300}.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 50, 60, 400, 300, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"),
                            XCB_ATOM_CARDINAL, 32, 1, &pid);
        // WM_CLASS holds two strings, instance then class, each ended by a zero byte. sizeof
        // counts both terminators, 6 + 1 + 6 + 1 = 14 bytes, and the tests expect the second
        // string, "Editor", as the bundle ID.
        const char wmClass[] = "editor\0Editor";
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                            8, sizeof wmClass, wmClass);
        // The dash takes three bytes in UTF-8, so the length passed below is 15 bytes for 13
        // characters.
        const std::string title = "notes \xe2\x80\x94 draft";
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_NAME"),
                            atom("UTF8_STRING"), 8, static_cast<uint32_t>(title.size()), title.data());
        xcb_map_window(connection_, window_);
        // The server refuses the focus to a window that is not viewable, so this has to follow the
        // mapping.
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        roundTrip();
    }
    void clearFocus() {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
        roundTrip();
    }
    // The decoration a window manager says it draws around the window: left, right, top, bottom.
    void setFrameExtents(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom) {
        // The order is that of the property: left, right, top, bottom. It is set on window_, so
        // showFocusedWindow must have run before.
        const uint32_t extents[4] = {left, right, top, bottom};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_FRAME_EXTENTS"),
                            XCB_ATOM_CARDINAL, 32, 4, extents);
        roundTrip();
    }
    // The focus follows the pointer, as on a bare server.
    void focusPointerRoot() {
        // PointerRoot is passed twice: first as what the focus reverts to, then as the focus
        // itself in place of a window.
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                            XCB_CURRENT_TIME);
        roundTrip();
    }
    // A change of the root's active window, as a window manager makes.
    void announceActiveWindow() {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW, 32, 1, &window_);
        roundTrip();
    }
    void deleteActiveWindow() {
        xcb_delete_property(connection_, root_, atom("_NET_ACTIVE_WINDOW"));
        roundTrip();
    }
    // Whether a window manager announces itself on the root.
    bool hasWindowManager() {
        // The value is asked for as one 32-bit unit of type WINDOW. A property that is absent or
        // of another type comes back with no value, so fewer than 4 bytes means no window manager;
        // a failed request counts as none as well.
        auto* reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, root_, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        const bool present = reply && xcb_get_property_value_length(reply) >= 4;
        std::free(reply);
        return present;
    }
    // XCB_NONE stands both for an unowned PRIMARY and for a failed request. Callers waiting for a
    // new owner therefore check that the result is not XCB_NONE and also differs from the owner
    // seen before.
    xcb_window_t selectionOwner() {
        auto* reply = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, XCB_ATOM_PRIMARY), nullptr);
        const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        return owner;
    }
    // The pointer is placed before the button goes down, then moved in eight steps so that the
    // program under it sees motion with the button held. With equal start and end it is a plain
    // click, which the tests use to bring the pointer over a window.
    void drag(int16_t fromX, int16_t fromY, int16_t toX, int16_t toY) {
        fake(XCB_MOTION_NOTIFY, 0, fromX, fromY);
        fake(XCB_BUTTON_PRESS, 1);
        // Multiplying before dividing makes the last step land exactly on the target. From x = 1
        // to 340, step 1 gives 1 + 339 / 8 = 43 and step 8 gives 1 + 339 = 340.
        for (int step = 1; step <= 8; ++step)
            fake(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(fromX + (toX - fromX) * step / 8),
                 static_cast<int16_t>(fromY + (toY - fromY) * step / 8));
        fake(XCB_BUTTON_RELEASE, 1);
    }

private:
    // With 0 for only-if-exists the server creates a name it does not know yet, so XCB_NONE comes
    // back only when the request fails. The name is sent without its terminator.
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_NONE);
        std::free(reply);
        return value;
    }
    // For motion, detail 0 means absolute coordinates, counted from the root passed here; for
    // buttons, detail is the button number and the position is not used. The time argument is a
    // delay in this request, and XCB_CURRENT_TIME is 0, so the input happens at once.
    void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
        xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME,
                            type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
        roundTrip();
    }
    // The server handles one connection's requests in order, so once this reply is here everything
    // sent before it has been carried out. Without it a request could still sit in the output
    // buffer while the reader, on a connection of its own, looks at the old state.
    void roundTrip() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
    // The window made by the last showFocusedWindow; XCB_NONE until then.
    xcb_window_t window_ = XCB_NONE;
};

// A reader over the live source, with a live read queue; the test thread drains the main queue.
struct LiveReader {
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::shared_ptr<platform::X11SelectionSource> source;
    std::unique_ptr<SystemSelectionAXReader> reader;

    // If the display cannot be opened, source is null and no reader is made. That is why the tests
    // assert live.reader before they use it.
    explicit LiveReader(const std::string& display) : source(platform::X11SelectionSource::open(display)) {
        if (source)
            reader = std::make_unique<SystemSelectionAXReader>(
                SystemSelectionAXReader::Parts{.source = source,
                                               .queues = queues,
                                               .ownPID = static_cast<int32_t>(::getpid()),
                                               .isUnitTestHost = false,
                                               .accessibility = nullptr});
    }
    // The reader goes first, while the queues it was given still run; shutting them down comes
    // after.
    ~LiveReader() {
        reader.reset();
        queues->shutDown();
    }
    // Turns the asynchronous read into a blocking one: the result is filled in by the completion,
    // and the loop keeps draining the main queue on this thread until it is there. On a timeout
    // the expectation fails and an empty optional is returned, so callers check it before looking
    // inside.
    std::optional<SelectionAXRead> read() {
        std::optional<SelectionAXRead> result;
        reader->read(true, std::nullopt, nullptr, [&](SelectionAXRead r) { result = r; });
        EXPECT_TRUE(testsupport::waitFor([&] {
            queues->drainMainQueue();
            return result.has_value();
        }));
        return result;
    }
    // Drains the main queue until the condition holds.
    bool waitFor(const std::function<bool()>& condition) {
        return testsupport::waitFor([&] {
            // Drained before the condition is asked, so that a callback run in this pass already
            // counts.
            queues->drainMainQueue();
            return condition();
        });
    }
};

// Gives "" for a missing snapshot, for a snapshot without text and for an empty text alike. A test
// that expects "" therefore checks the snapshot, the outcome or the process as well where the
// difference matters.
std::string textOf(const SelectionAXRead& read) {
    if (!read.snapshot || !read.snapshot->plainUTF8)
        return "";
    return std::string(read.snapshot->plainUTF8->begin(), read.snapshot->plainUTF8->end());
}

// A number the test windows and selection owners merely claim as theirs; the test starts no
// process for it. Sharing it is what makes a selection owner count as the same program as the
// focused window.
constexpr uint32_t editorPID = 31'001;

// All stages share one server and one editor window, and each block brings its own selection
// owner. The first stage runs before any window exists, so that there is no frontmost program to
// find.
TEST(SelectionAXReaderX11, ReadsPrimaryOnlyFromTheFrontmostProgram) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = x11test::XvfbDisplay::start();
    ASSERT_TRUE(server) << "Xvfb did not come up";
    Desktop desktop(server->name());
    ASSERT_TRUE(desktop.ready());
    LiveReader live(server->name());
    ASSERT_TRUE(live.reader);

    desktop.clearFocus();
    EXPECT_EQ(live.read(), SelectionAXRead::noFrontmostApp) << "no window has the focus";
    EXPECT_EQ(live.reader->frontmostAppPID(), std::nullopt);

    desktop.showFocusedWindow(editorPID);
    EXPECT_EQ(live.reader->frontmostAppPID(), static_cast<int32_t>(editorPID));
    // The last option decides whether the owner answers requests: true here, false further down
    // for the owner that holds them.
    const x11test::XcbSelectionOwner::Options ofEditor{"PRIMARY", editorPID, true};
    {
        x11test::XcbSelectionOwner owner(server->name(), {{"UTF8_STRING", "caf\xc3\xa9 au lait"}}, ofEditor);
        ASSERT_TRUE(owner.owning());
        const auto read = live.read();
        ASSERT_TRUE(read && read->snapshot);
        EXPECT_EQ(read->outcome, Outcome::complete);
        EXPECT_EQ(textOf(*read), "caf\xc3\xa9 au lait");
        EXPECT_EQ(read->snapshot->pid, static_cast<int32_t>(editorPID));
        EXPECT_EQ(read->snapshot->bundleID, "Editor");
        EXPECT_EQ(read->snapshot->role, "AXTextArea");
        // Not zero when the frontmost program owns the selection; the stage with xclip below
        // expects 0 for the opposite case.
        EXPECT_NE(read->snapshot->focusedElement, 0u);
        EXPECT_EQ(read->snapshot->windowFrame, (Rect{50, 60, 400, 300}));
        EXPECT_EQ(read->snapshot->windowTitle, "notes \xe2\x80\x94 draft");
        EXPECT_EQ(read->snapshot->titleBarHeight, 0.0) << "nobody decorates the window";
        // Decorated, the window is shown with its frame, whose top is its title bar.
        desktop.setFrameExtents(2, 3, 24, 4);
        const auto decorated = live.read();
        ASSERT_TRUE(decorated && decorated->snapshot);
        // The extents widen the client area {50, 60, 400, 300} on each side: x = 50 - 2 = 48, y =
        // 60 - 24 = 36, width = 400 + 2 + 3 = 405, height = 300 + 24 + 4 = 328.
        EXPECT_EQ(decorated->snapshot->windowFrame, (Rect{48, 36, 405, 328}));
        EXPECT_EQ(decorated->snapshot->titleBarHeight, 24.0);
    }
    {
        // Same program and same kind of text as before; the added hint target is the one thing
        // that makes this selection concealed. The read must still produce a snapshot, marked as
        // secure but without the text.
        x11test::XcbSelectionOwner owner(
            server->name(), {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}, ofEditor);
        const auto read = live.read();
        ASSERT_TRUE(read && read->snapshot);
        EXPECT_EQ(textOf(*read), "") << "a concealed selection is not read";
        EXPECT_TRUE(read->snapshot->isSecureField);
    }
    {
        // Another program's selection while the editor is frontmost.
        const xcb_window_t before = desktop.selectionOwner();
        // The selection is served by the running xclip, so copy has to stay in scope until the
        // read is done.
        auto copy =
            x11test::copyWith(server->name(), {"/usr/bin/xclip", "-quiet", "-selection", "primary", "-i"},
                              "from another program");
        ASSERT_TRUE(testsupport::waitFor([&] {
            const xcb_window_t now = desktop.selectionOwner();
            return now != XCB_NONE && now != before;
        })) << "xclip did not take PRIMARY";
        const auto read = live.read();
        ASSERT_TRUE(read && read->snapshot);
        // Leaving another program's selection alone is a completed read without text, not a
        // failure.
        EXPECT_EQ(read->outcome, Outcome::complete);
        EXPECT_EQ(textOf(*read), "");
        EXPECT_EQ(read->snapshot->focusedElement, 0u) << "the editor owns no selection";
    }
    {
        // An owner that holds the request unanswered holds the read for its budget only; its answer,
        // when it comes late, is not taken for the next read's.
        x11test::XcbSelectionOwner owner(server->name(), {{"UTF8_STRING", "late"}},
                                         {"PRIMARY", editorPID, false});
        const auto started = std::chrono::steady_clock::now();
        const auto read = live.read();
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(read);
        EXPECT_EQ(read->outcome, Outcome::budgetExhausted);
        EXPECT_EQ(textOf(*read), "");
        // The lower bound shows that the read really waited for the owner, the upper one that it
        // gave up instead of hanging. The upper bound is looser because it also covers the queues
        // and the polling in LiveReader::read.
        EXPECT_GE(read->durationMs, 1000);
        EXPECT_LT(took, 4s);
        EXPECT_EQ(owner.heldCount(), 1u) << "the offer's request; the text was never asked for";
        // The late answer is released before the next owner takes PRIMARY, so it may already be
        // waiting when the next read starts. That read must return "fresh", not "late".
        owner.answerHeld();
        x11test::XcbSelectionOwner next(server->name(), {{"UTF8_STRING", "fresh"}}, ofEditor);
        const auto after = live.read();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->outcome, Outcome::complete);
        EXPECT_EQ(textOf(*after), "fresh");
    }
}

TEST(SelectionAXReaderX11, ReportsEachNewSelectionAndActiveWindowOnce) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = x11test::XvfbDisplay::start();
    ASSERT_TRUE(server) << "Xvfb did not come up";
    Desktop desktop(server->name());
    ASSERT_TRUE(desktop.ready());
    desktop.showFocusedWindow(editorPID);
    LiveReader live(server->name());
    ASSERT_TRUE(live.reader);
    // Counts selection changes and active window changes alike, as the reader reports both through
    // the one callback.
    int changes = 0;
    live.reader->start([&] { ++changes; });
    // Earlier owners are kept alive while later ones take over. Destroying one that still held
    // PRIMARY would itself change the owner and blur the count.
    std::vector<std::unique_ptr<x11test::XcbSelectionOwner>> owners;
    for (int i = 1; i <= 3; ++i) {
        owners.push_back(std::make_unique<x11test::XcbSelectionOwner>(
            server->name(),
            x11test::XcbSelectionOwner::Targets{{"UTF8_STRING", "selection " + std::to_string(i)}},
            x11test::XcbSelectionOwner::Options{"PRIMARY", editorPID, true}));
        // Waiting in each round keeps the takeovers apart: the next owner appears only after the
        // previous one was reported, so two changes cannot merge into one report.
        EXPECT_TRUE(live.waitFor([&] { return changes >= i; })) << i;
    }
    // The active window's change comes after the three in the server's order: a repeated report of
    // a selection would have arrived before it.
    desktop.announceActiveWindow();
    EXPECT_TRUE(live.waitFor([&] { return changes >= 4; }));
    EXPECT_EQ(changes, 4);
    // After the stop come a deleted active window, the end of the old owners and a new owner; none
    // of these may raise the count above 4.
    live.reader->stop();
    desktop.deleteActiveWindow();
    owners.clear();
    x11test::XcbSelectionOwner after(server->name(), {{"UTF8_STRING", "unseen"}},
                                     {"PRIMARY", editorPID, true});
    live.queues->drainMainQueue();
    EXPECT_EQ(changes, 4) << "nothing once stopped";
}

// A window manager on the display: xfwm4, with the root's active window its own to set. Its settings
// service comes over a session bus of the test's own.
std::unique_ptr<testsupport::LineProcess> startWindowManager(const std::string& display, Desktop& desktop,
                                                             const testsupport::PrivateBus& bus) {
    // NO_AT_BRIDGE keeps GTK from looking for an accessibility bus, and the bus address points the
    // manager at the test's own session bus, so that bus must be running first.
    auto manager = testsupport::LineProcess::start(
        "/usr/bin/xfwm4", {"xfwm4", "--compositor=off", "--sm-client-disable"},
        {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=/tmp", "NO_AT_BRIDGE=1",
         "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    // A started process does not manage the display yet, so this waits until the root carries its
    // announcement. The caller gets null both when the program did not start and when it did not
    // announce itself in time.
    if (manager && !testsupport::waitFor([&] { return desktop.hasWindowManager(); }, 20s))
        return nullptr;
    return manager;
}

// The Qt program's read-only line is read after a mouse drag, its password field never.
void readQtWindow(bool withWindowManager) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    if (withWindowManager && ::access("/usr/bin/xfwm4", X_OK) != 0)
        GTEST_SKIP() << "xfwm4 is not installed";
    auto server = x11test::XvfbDisplay::start();
    ASSERT_TRUE(server) << "Xvfb did not come up";
    Desktop desktop(server->name());
    ASSERT_TRUE(desktop.ready());
    // Without a window manager nobody hands out the focus, so it is tied to the pointer before the
    // Qt window appears.
    desktop.focusPointerRoot();
    std::unique_ptr<testsupport::LineProcess> manager;
    std::optional<testsupport::PrivateBus> bus;
    if (withWindowManager) {
        if (auto started = testsupport::PrivateBus::start())
            bus.emplace(std::move(*started));
        ASSERT_TRUE(bus) << "no session bus";
        manager = startWindowManager(server->name(), desktop, *bus);
        ASSERT_TRUE(manager) << "xfwm4 did not take the display";
    }
    auto window = x11test::SelectionTestWindow::start(server->name());
    ASSERT_TRUE(window) << "the Qt test window did not come up";
    ASSERT_GT(window->pid, 0);
    LiveReader live(server->name());
    ASSERT_TRUE(live.reader);
    int changes = 0;
    live.reader->start([&] { ++changes; });

    // An area is x, y, width, height. The drag runs at half height and stays 3 pixels inside both
    // ends: for {100, 50, 200, 20} it goes from (103, 60) to (297, 60).
    const auto across = [&](const int* area) {
        const auto y = static_cast<int16_t>(area[1] + area[3] / 2);
        desktop.drag(static_cast<int16_t>(area[0] + 3), y, static_cast<int16_t>(area[0] + area[2] - 3), y);
    };
    // The window manager makes the new window active; without one the pointer's window is frontmost.
    desktop.drag(static_cast<int16_t>(window->password[0] + 3), static_cast<int16_t>(window->password[1] + 3),
                 static_cast<int16_t>(window->password[0] + 3),
                 static_cast<int16_t>(window->password[1] + 3));
    // The plain wait is enough here, since the process is asked for directly and does not arrive
    // through the main queue.
    ASSERT_TRUE(testsupport::waitFor([&] { return live.reader->frontmostAppPID() == window->pid; }))
        << "the Qt window did not become frontmost";
    // First the password field: it never offers its text, so nobody owns PRIMARY yet.
    across(window->password);
    const auto secret = live.read();
    ASSERT_TRUE(secret && secret->snapshot);
    // Shows that the read did reach the Qt program, so the empty text comes from the password
    // field and not from a missing frontmost window.
    EXPECT_EQ(secret->snapshot->pid, window->pid);
    EXPECT_EQ(textOf(*secret), "");

    // Earlier steps, such as the window becoming active, may have been counted already, so the
    // wait below looks for an increase and not for a fixed number.
    const int before = changes;
    across(window->text);
    ASSERT_TRUE(live.waitFor([&] { return changes > before; })) << "the selection was not announced";
    const auto read = live.read();
    ASSERT_TRUE(read && read->snapshot);
    EXPECT_EQ(read->outcome, Outcome::complete);
    EXPECT_EQ(textOf(*read), x11test::SelectionTestWindow::lineText);
    EXPECT_EQ(read->snapshot->pid, window->pid);
    ASSERT_TRUE(read->snapshot->windowFrame);
    // Bounds instead of exact numbers, because a window manager may place and decorate the window
    // as it likes. The frame only has to span the line from its left to its right edge.
    EXPECT_LE(read->snapshot->windowFrame->minX(), window->text[0]);
    EXPECT_GE(read->snapshot->windowFrame->maxX(), window->text[0] + window->text[2]);
    EXPECT_EQ(read->snapshot->windowTitle, "Selection test window");
    // The callback refers to changes, which is destroyed before live is, so the reader is stopped
    // while the counter still exists.
    live.reader->stop();
}

TEST(SelectionAXReaderX11, AMouseSelectionInAQtProgramIsReadButItsPasswordFieldIsNot) {
    readQtWindow(false);
}

TEST(SelectionAXReaderX11, UnderAWindowManagerTheActiveWindowIsRead) {
    readQtWindow(true);
}

TEST(SelectionAXReaderX11, AMouseSelectionInXtermIsReadWithItsProcess) {
    if (!x11test::XvfbDisplay::available() || ::access("/usr/bin/xterm", X_OK) != 0)
        GTEST_SKIP() << "Xvfb or xterm is not installed";
    auto server = x11test::XvfbDisplay::start();
    ASSERT_TRUE(server) << "Xvfb did not come up";
    Desktop desktop(server->name());
    ASSERT_TRUE(desktop.ready());
    desktop.focusPointerRoot();
    // -hold keeps the window open after the command has ended, so its output can still be
    // selected. +0+0 puts the terminal in the top left corner, where the fixed drag coordinates
    // below fall on its first row.
    auto xterm = testsupport::LineProcess::start(
        "/usr/bin/xterm",
        {"xterm", "-hold", "-geometry", "60x6+0+0", "-e", "/bin/sh", "-c", "echo selected by mouse"},
        {"DISPLAY=" + server->name(), "PATH=/usr/bin:/bin", "TERM=xterm"});
    ASSERT_TRUE(xterm);
    LiveReader live(server->name());
    ASSERT_TRUE(live.reader);
    desktop.drag(20, 8, 20, 8);  // the pointer over the terminal, which then is frontmost
    ASSERT_TRUE(testsupport::waitFor([&] { return live.reader->frontmostAppPID() == xterm->pid(); }, 20s))
        << "xterm's window did not come up as frontmost";
    // The first row holds the line once the terminal has read it: drag along it, past its end (which
    // selects its line break too), until it is selected.
    std::optional<SelectionAXRead> read;
    // Each pass drags and reads anew, because an early drag may run over a row that is still empty
    // or half written. Only the whole line with its line break ends the wait; on a timeout the
    // message describes the last read.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            desktop.drag(1, 8, 340, 8);
            read = live.read();
            return read && textOf(*read) == "selected by mouse\n";
        },
        20s))
        << (read ? textOf(*read) +
                       " owner=" + std::to_string(read->snapshot ? read->snapshot->focusedElement : 0) +
                       " role=" + (read->snapshot ? read->snapshot->role : "") +
                       " outcome=" + std::string(rawValue(read->outcome)) +
                       " primary=" + std::to_string(desktop.selectionOwner())
                 : "no read");
    ASSERT_TRUE(read && read->snapshot);
    // The process must be the terminal's own, not that of the shell running inside it.
    EXPECT_EQ(read->snapshot->pid, xterm->pid());
    EXPECT_EQ(read->snapshot->role, "AXTextArea");
    EXPECT_EQ(read->snapshot->bundleID, "XTerm");
}

TEST(SelectionAXReaderX11, ReadsADisplayThatAdmitsOnlyClientsWithItsCookie) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    testsupport::TemporaryFolder folder;
    const auto path = folder.path() / "Xauthority";
    testsupport::XAuthorityFile authority(path);
    auto server = x11test::XvfbDisplay::startWithAuthority(path.string());
    ASSERT_TRUE(server) << "Xvfb did not come up";
    // Switched after the server has started: it keeps requiring the cookie, while clients now look
    // in a file the test never creates.
    authority.use(folder.path() / "none");
    {
        // The refused connection is still an object that has to be released, hence the disconnect
        // below.
        xcb_connection_t* refused = xcb_connect(server->name().c_str(), nullptr);
        EXPECT_NE(xcb_connection_has_error(refused), 0) << "a client without the cookie is refused";
        xcb_disconnect(refused);
        EXPECT_EQ(platform::X11SelectionSource::open(server->name()), nullptr);
    }
    // The cookie matters when a connection is opened, so the right file is back in use before
    // Desktop, the reader and the selection owners connect.
    authority.use(path);
    Desktop desktop(server->name());
    ASSERT_TRUE(desktop.ready());
    desktop.showFocusedWindow(editorPID);
    LiveReader live(server->name());
    ASSERT_TRUE(live.reader);
    {
        x11test::XcbSelectionOwner owner(server->name(), {{"UTF8_STRING", "admitted"}},
                                         {"PRIMARY", editorPID, true});
        const auto read = live.read();
        ASSERT_TRUE(read);
        EXPECT_EQ(textOf(*read), "admitted");
    }
    const xcb_window_t before = desktop.selectionOwner();
    // xclip runs as a process of its own, so its taking PRIMARY shows that the cookie file reaches
    // child processes too.
    auto copy = x11test::copyWith(server->name(), {"/usr/bin/xclip", "-quiet", "-selection", "primary", "-i"},
                                  "from another program");
    ASSERT_TRUE(testsupport::waitFor([&] {
        const xcb_window_t now = desktop.selectionOwner();
        return now != XCB_NONE && now != before;
    })) << "xclip, given the same file, did not take PRIMARY";
    const auto foreign = live.read();
    ASSERT_TRUE(foreign);
    // Being admitted to the display does not make xclip the frontmost program: the editor still
    // is, so the text stays unread.
    EXPECT_EQ(textOf(*foreign), "");
}

}  // namespace
}  // namespace selectionaxreaderx11
}  // namespace ferrovel
