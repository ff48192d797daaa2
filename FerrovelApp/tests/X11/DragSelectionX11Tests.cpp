// The drag selection read on a real X server while a foreign Qt program's drag is live. Such a
// source hands its data only to the drop target its drag is over: the reads must be answered over
// the source's own window, over another program's drop target and over no target at all, after the
// pointer moved, also by a look that never shows a window of its own; a form the source lacks is
// refused at once, and an owner that never answers ends a read of several forms within the read's
// own time.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/tests/X11/DragSourceProgram.h"
#include "FerrovelApp/tests/X11/XTestPointer.h"
#include "FerrovelApp/tests/X11/XcbSelectionOwner.h"
#include "platform/CoreGraphics/X11/X11DragSelection.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "testsupport/LineProcess.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace dragselectionx11 {
namespace {

constexpr auto selectionBound = std::chrono::seconds(20);
constexpr uint64_t boundNanos = 20'000'000'000;
using Clock = std::chrono::steady_clock;

std::string selectionText(const std::optional<std::vector<uint8_t>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
}

// Another program's window that takes drops: XdndAware, answering nothing.
class ForeignDropTarget {
public:
    ForeignDropTarget(const std::string& display, int16_t x, int16_t y, uint16_t width, uint16_t height)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const uint32_t overrideRedirect = 1;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                          &overrideRedirect);
        const char* name = "XdndAware";
        auto* aware = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, 9, name), nullptr);
        const uint32_t version = 5;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, aware->atom, XCB_ATOM_ATOM, 32, 1,
                            &version);
        std::free(aware);
        xcb_map_window(connection_, window_);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    ~ForeignDropTarget() { xcb_disconnect(connection_); }

    // Whether a drag source has sent it an XdndPosition by now.
    bool sawPosition() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                reinterpret_cast<const xcb_client_message_event_t*>(event)->type == position_)
                sawPosition_ = true;
            std::free(event);
        }
        return sawPosition_;
    }

private:
    xcb_atom_t internedAtom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return atom;
    }

    xcb_connection_t* connection_;
    xcb_window_t window_ = XCB_NONE;
    const xcb_atom_t position_ = internedAtom("XdndPosition");
    bool sawPosition_ = false;
};

// A hand that holds a drag against a screen edge: from a thread and a connection of its own it pushes
// the pointer into the edge, a relative move every 50 µs or so, as the reports of a fast mouse pressed
// on come. Where the edge stops the pointer it does not move; anything that moves it off the edge is
// undone within a push or two.
class HandPushingIntoTheEdge {
public:
    HandPushingIntoTheEdge(const std::string& display, int16_t dx, int16_t dy)
        : connection_(xcb_connect(display.c_str(), nullptr)), pushing_([this, dx, dy] {
              while (!stop_) {
                  xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, dx, dy, 0);
                  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
                  ++pushes_;
                  std::this_thread::sleep_for(std::chrono::microseconds(50));
              }
          }) {}
    ~HandPushingIntoTheEdge() {
        stop_ = true;
        pushing_.join();
        xcb_disconnect(connection_);
    }
    HandPushingIntoTheEdge(const HandPushingIntoTheEdge&) = delete;
    HandPushingIntoTheEdge& operator=(const HandPushingIntoTheEdge&) = delete;
    // The pushes the server has taken so far.
    int pushes() const { return pushes_; }

private:
    xcb_connection_t* const connection_;
    std::atomic<bool> stop_{false};
    std::atomic<int> pushes_{0};
    std::thread pushing_;
};

// Where the pointer is, and how many windows that only take input are shown on the screen (no
// program here shows one).
struct ScreenState {
    int16_t x = 0, y = 0;
    size_t shownInputOnlyWindows = 0;
    bool operator==(const ScreenState&) const = default;
};

class DragSelectionX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x11test::XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        auto started = x11test::XvfbDisplay::start();
        ASSERT_TRUE(started) << "Xvfb did not come up";
        server.emplace(std::move(*started));
        selection = platform::X11DragSelection::open(server->name());
        ASSERT_TRUE(selection);
        pointer = std::make_unique<x11test::XTestPointer>(server->name());
        ASSERT_TRUE(pointer->ready());
        watcher = xcb_connect(server->name().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(watcher), 0);
        file = (folder.path() / "dragged file.txt").string();
        std::ofstream(file) << "dragged";
    }
    void TearDown() override {
        if (pointer)
            pointer->button(false);
        if (watcher)
            xcb_disconnect(watcher);
    }

    // The source shows its window at (0, 0), 300 by 300; pressed in it and moved, it drags the file.
    void startDragging() {
        source = x11test::startDragSource(server->name(), {"file", file}, selectionBound);
        ASSERT_TRUE(source) << "the drag source did not start";
        const int64_t before = selection->changeCount();
        pointer->moveTo(100, 100);
        pointer->button(true);
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                pointer->moveBy(2, 1);
                return selection->changeCount() > before;
            },
            selectionBound))
            << source->tail();
    }
    ScreenState screenState() {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(watcher)).data->root;
        auto* pointer = xcb_query_pointer_reply(watcher, xcb_query_pointer(watcher, root), nullptr);
        ScreenState state{pointer->root_x, pointer->root_y, 0};
        std::free(pointer);
        auto* tree = xcb_query_tree_reply(watcher, xcb_query_tree(watcher, root), nullptr);
        const xcb_window_t* children = xcb_query_tree_children(tree);
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            cookies.push_back(xcb_get_window_attributes(watcher, children[i]));
        std::free(tree);
        for (const auto& cookie : cookies) {
            auto* attributes = xcb_get_window_attributes_reply(watcher, cookie, nullptr);
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
                ++state.shownInputOnlyWindows;
            std::free(attributes);
        }
        return state;
    }
    bool listsTheFile(const std::optional<std::vector<uint8_t>>& list) {
        return selectionText(list).find("file://") == 0 &&
               selectionText(list).find("dragged%20file.txt") != std::string::npos;
    }

    std::optional<x11test::XvfbDisplay> server;
    std::shared_ptr<platform::X11DragSelection> selection;
    std::unique_ptr<x11test::XTestPointer> pointer;
    xcb_connection_t* watcher = nullptr;
    testsupport::TemporaryFolder folder;
    std::string file;
    std::unique_ptr<testsupport::LineProcess> source;
};

TEST_F(DragSelectionX11, AQtDragIsReadOverItsOwnWindowAnotherTargetAndNoTargetAtAll) {
    ASSERT_NO_FATAL_FAILURE(startDragging());
    ForeignDropTarget foreign(server->name(), 600, 0, 200, 300);
    struct Hover {
        const char* where;
        int16_t x, y;
    };
    const Hover hovers[] = {
        {"over the source's own window", 150, 120},
        {"over another program's drop target", 700, 150},
        {"over no target", 1000, 500},
        {"over no target, moved since", 1010, 510},
        {"back over the other program's target", 650, 100},
        {"at the screen's edge over no target", 1279, 400},
    };
    for (const auto& hover : hovers) {
        SCOPED_TRACE(hover.where);
        // The way there crosses other windows; each step is a move the source sees.
        while (pointer->at().x != hover.x || pointer->at().y != hover.y) {
            const auto step = [](int16_t from, int16_t to) {
                return static_cast<int16_t>(from + std::max(-40, std::min(40, to - from)));
            };
            pointer->moveTo(step(pointer->at().x, hover.x), step(pointer->at().y, hover.y));
        }
        const ScreenState before = screenState();
        ASSERT_EQ(before.shownInputOnlyWindows, 0u);
        // A form the source lacks is refused at once, not left to run to the bound.
        const auto start = Clock::now();
        const auto answers = selection->contentsOfEach({"image/png", "text/uri-list"}, boundNanos);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_FALSE(answers[0]) << selectionText(answers[0]);
        EXPECT_TRUE(listsTheFile(answers[1])) << selectionText(answers[1]) << "\n" << source->tail();
        EXPECT_LT(Clock::now() - start, selectionBound / 2);
        // The read leaves the pointer where it was and no window of its own on the screen.
        EXPECT_EQ(screenState(), before);
    }
    // Nothing was dropped anywhere: the release ends the drag with no action.
    pointer->button(false);
    EXPECT_TRUE(
        source->waitForLine([](const std::string& line) { return line == "exec 0"; }, 0, selectionBound))
        << source->tail();
}

// A drag held against the screen's edge, the hand pressing on into the edge, where the drop target
// the source last told of its position has gone: no request from the root is answered (the times of
// the latest motions are the hand's pushes, which the source never saw as moves), so the read becomes
// the drag's target. Its nudge of the pointer, which makes the source look for its target again, is
// undone by the hand's next push within a fraction of a millisecond; a source that reads its input
// later sees the pointer where it was and looks no further. The read is answered all the same.
TEST_F(DragSelectionX11, AReadAtTheEdgeIsAnsweredWhileTheHandKeepsPushingIntoIt) {
    ASSERT_NO_FATAL_FAILURE(startDragging());
    {
        ForeignDropTarget gone(server->name(), 1180, 380, 100, 40);
        while (pointer->at().x != 1279 || pointer->at().y != 400) {
            const auto step = [](int16_t from, int16_t to) {
                return static_cast<int16_t>(from + std::max(-40, std::min(40, to - from)));
            };
            pointer->moveTo(step(pointer->at().x, 1279), step(pointer->at().y, 400));
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return gone.sawPosition(); }, selectionBound))
            << "the source never came to the target at the edge\n" << source->tail();
    }
    // Long enough that every motion time the read could ask at is one of the pushes'.
    HandPushingIntoTheEdge hand(server->name(), 20, 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return hand.pushes() >= 400; }, selectionBound));
    const auto answers = selection->contentsOfEach({"text/uri-list"}, 2'000'000'000);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(listsTheFile(answers[0])) << selectionText(answers[0]) << "\n" << source->tail();
}

// An onlooker's look never becomes the drag's target: wherever the drag is, it maps no window of its
// own, so the pointer is never moved for it. Over a drop target (the source's own window included)
// it reads the drag as that target would; over none it asks at the latest motions' times, which a
// source that has not caught up with the pointer may not name yet, so there it reads what it can.
TEST_F(DragSelectionX11, ALookReadsTheDragWithoutEverShowingAWindowOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(startDragging());
    ForeignDropTarget foreign(server->name(), 600, 0, 200, 300);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(watcher)).data->root;
    const uint32_t substructure = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(watcher, root, XCB_CW_EVENT_MASK, &substructure);
    std::free(xcb_get_input_focus_reply(watcher, xcb_get_input_focus(watcher), nullptr));
    // The input-only windows mapped since the last call.
    const auto inputOnlyWindowsMapped = [&] {
        std::free(xcb_get_input_focus_reply(watcher, xcb_get_input_focus(watcher), nullptr));
        size_t mapped = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(watcher)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
                auto* attributes = xcb_get_window_attributes_reply(
                    watcher, xcb_get_window_attributes(watcher, map->window), nullptr);
                mapped += attributes && attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY ? 1 : 0;
                std::free(attributes);
            }
            std::free(event);
        }
        return mapped;
    };
    struct Hover {
        const char* where;
        int16_t x, y;
        bool overATarget;
    };
    // The other program's target here never answers the source's positions, which holds a Qt source
    // up until it does (a look does not answer for it as the well would): it comes last.
    const Hover hovers[] = {
        {"over the source's own window", 150, 120, true},
        {"over no target", 1000, 500, false},
        {"over no target, moved since", 1010, 510, false},
        {"at the screen's edge over no target", 1279, 400, false},
        {"over another program's drop target", 700, 150, true},
    };
    for (const auto& hover : hovers) {
        SCOPED_TRACE(hover.where);
        while (pointer->at().x != hover.x || pointer->at().y != hover.y) {
            const auto step = [](int16_t from, int16_t to) {
                return static_cast<int16_t>(from + std::max(-40, std::min(40, to - from)));
            };
            pointer->moveTo(step(pointer->at().x, hover.x), step(pointer->at().y, hover.y));
        }
        (void)inputOnlyWindowsMapped();
        const auto answers = selection->contentsOfEachInPlace({"image/png", "text/uri-list"}, boundNanos);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_FALSE(answers[0]) << selectionText(answers[0]);
        if (hover.overATarget || answers[1]) {
            EXPECT_TRUE(listsTheFile(answers[1])) << selectionText(answers[1]) << "\n" << source->tail();
        }
        EXPECT_EQ(inputOnlyWindowsMapped(), 0u) << "the look showed a window of its own";
    }
    pointer->button(false);
    EXPECT_TRUE(
        source->waitForLine([](const std::string& line) { return line == "exec 0"; }, 0, selectionBound))
        << source->tail();
}

TEST_F(DragSelectionX11, AnOwnerThatNeverAnswersEndsAReadOfSeveralFormsWithinItsTime) {
    x11test::XcbSelectionOwner silent(server->name(), {{"text/plain", "a"}, {"text/html", "<b>a</b>"}},
                                      x11test::XcbSelectionOwner::Options{"XdndSelection", 0, false});
    ASSERT_TRUE(silent.owning());
    // Each form alone would wait the whole time: three would take three times as long.
    const auto start = Clock::now();
    const auto answers =
        selection->contentsOfEach({"text/plain", "text/html", "text/uri-list"}, 2'000'000'000);
    const auto took = Clock::now() - start;
    EXPECT_EQ(answers, (std::vector<std::optional<std::vector<uint8_t>>>(3)));
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_EQ(silent.heldCount(), 1u) << "asked once, then nothing more";

    // Once it answers, its forms are read, and the one it lacks is refused at once.
    silent.answerHeld();
    const auto later = selection->contentsOfEach({"text/plain", "image/png", "text/html"}, boundNanos);
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(selectionText(later[0]), "a");
    EXPECT_FALSE(later[1]);
    EXPECT_EQ(selectionText(later[2]), "<b>a</b>");
}

}  // namespace
}  // namespace dragselectionx11
}  // namespace ferrovel
