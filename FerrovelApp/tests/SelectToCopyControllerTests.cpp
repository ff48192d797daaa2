// The select-to-copy controller on scripted gestures, reads and clipboards: which selections are
// copied, which are left alone, how a copy is verified, and how a Copy menu copy is undone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"
#include "FerrovelApp/SelectToCopy/FakeSelectionAXReader.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyController.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyScheduler.h"
#include "FerrovelApp/SelectToCopy/SelectionGestureMonitor.h"
#include "FerrovelApp/Support/LocalCopySynthesizer.h"
#include "platform/AppKit/Pasteboard.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace selecttocopycontrollertests {
namespace {

using Event = SelectionGestureEvent;
using Controller = SelectToCopyController;
constexpr int32_t viewerPID = 100;
constexpr int32_t otherPID = 200;

std::vector<uint8_t> utf8Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

SelectionAXSnapshot textSnapshot(const std::string& text = "hello") {
    SelectionAXSnapshot s;
    s.pid = viewerPID;
    s.focusedElement = 7;
    s.selectedRange = "0-" + std::to_string(text.size());
    s.plainUTF8 = utf8Bytes(text);
    s.role = "AXTextArea";
    s.bundleID = "org.example.viewer";
    s.windowFrame = Rect(0, 0, 800, 600);
    s.focusedElementFrame = Rect(10, 50, 400, 100);
    s.windowTitle = "notes.txt";
    s.isEditable = false;
    return s;
}

platform::PasteboardItem textItem(const std::string& text, std::vector<std::string> extraTypes = {}) {
    platform::PasteboardItem item;
    item.values.emplace_back(platform::PasteboardType::plainText, utf8Bytes(text));
    for (auto& type : extraTypes)
        item.values.emplace_back(type, utf8Bytes("x"));
    return item;
}

struct Rig {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<FakeSelectToCopyScheduler> scheduler = std::make_shared<FakeSelectToCopyScheduler>();
    std::shared_ptr<FakeSelectionAXReader> reader = std::make_shared<FakeSelectionAXReader>(queues.mainQueue());
    std::shared_ptr<FakeSelectionEventObserver> observer = std::make_shared<FakeSelectionEventObserver>();
    std::shared_ptr<platform::InMemoryPasteboard> pb = std::make_shared<platform::InMemoryPasteboard>();
    std::shared_ptr<FakeNotchHUD> hud = std::make_shared<FakeNotchHUD>();
    std::shared_ptr<FakeLocalCopySynthesizer> synthesizer = std::make_shared<FakeLocalCopySynthesizer>();
    bool enabled = true, showHUD = true, skipWhenEditing = true, local = true, secure = false, trusted = true;
    SelectToCopyAccuracy accuracy = SelectToCopyAccuracy::balanced;
    std::shared_ptr<Controller> controller;

    explicit Rig(bool withSynthesizer = true) {
        reader->frontmostPID = viewerPID;
        reader->snapshots = {textSnapshot()};
        observer->mouseDownLocation = Point{100, 200};
        Controller::Parts parts;
        parts.enabled = [this] { return enabled; };
        parts.showHUD = [this] { return showHUD; };
        parts.accuracy = [this] { return accuracy; };
        parts.skipWhenEditing = [this] { return skipWhenEditing; };
        parts.localControlActive = [this] { return local; };
        parts.secureInputActive = [this] { return secure; };
        parts.axTrusted = [this] { return trusted; };
        parts.gestureMonitor = SelectionGestureMonitor::make(observer, std::shared_ptr<platform::DispatchQueueFactory>(
                                                                           &queues, [](auto*) {}));
        parts.axReader = reader;
        if (withSynthesizer)
            parts.synthesizer = synthesizer;
        parts.probeFactory = [this] { return PasteboardTextProbe{pb}; };
        parts.scheduler = scheduler;
        parts.hud = hud;
        controller = Controller::make(std::move(parts));
        controller->start();
    }

    // Moves the clock to `to` a millisecond at a time, delivering reads on the way.
    void runTo(int64_t to) {
        queues.runUntilIdle();
        while (scheduler->now < to) {
            scheduler->advanceTo(scheduler->now + 1);
            queues.runUntilIdle();
        }
    }
    void gesture(std::initializer_list<Event> events) {
        for (auto event : events)
            controller->handleGesture(event);
    }
    void drag() { gesture({Event::mouseDown, Event::mouseDragged, Event::mouseUp}); }
    std::optional<std::string> clipboardText() const {
        auto data = pb->data(platform::PasteboardType::plainText);
        return data ? std::optional<std::string>(std::string(data->begin(), data->end())) : std::nullopt;
    }
};

enum class End { copied, ended, gone, waiting };
const char* endName(End end) {
    switch (end) {
    case End::copied: return "copied";
    case End::ended: return "ended";
    case End::gone: return "gone";
    case End::waiting: return "waiting";
    }
    return "?";
}

// Copied: handled, with the selection written to the clipboard since the gesture began.
End endOf(const Rig& rig, const std::shared_ptr<SelectionEpisode>& episode) {
    if (!episode)
        return End::gone;
    if (rig.controller->pendingEpisode() == episode)
        return End::waiting;
    if (!episode->handled)
        return End::gone;
    const bool written = rig.pb->changeCount() != episode->changeCountBaseline && rig.clipboardText() == "hello";
    return written ? End::copied : End::ended;
}

TEST(SelectToCopyController, GestureScriptsEndAsTheyShould) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> setup;
        // Plays the gesture; returns the episode whose end is checked (the last one made when none).
        std::function<void(Rig&)> script;
        End end;
        std::string clipboard;
        int flashes;
        int reads = -1;  // -1: not checked
    };
    const auto nothing = [](Rig&) {};
    const auto drag = [](Rig& r) { r.drag(); };
    const auto withSnapshot = [](std::function<void(SelectionAXSnapshot&)> change) {
        return [change](Rig& r) {
            auto s = textSnapshot();
            change(s);
            r.reader->snapshots = {s};
        };
    };
    const auto backgroundWindow = [](const std::string& bundleID) {
        return [bundleID](Rig& r) {
            auto previous = textSnapshot();
            previous.pid = otherPID;
            previous.bundleID = bundleID;
            previous.windowFrame = Rect(1000, 0, 400, 400);
            previous.isEditable = true;  // not read-only: the browser alone earns the longer wait
            r.reader->snapshots = {previous};
        };
    };
    const Case cases[] = {
        {"a plain click", nothing, [](Rig& r) { r.gesture({Event::mouseDown, Event::mouseUp}); }, End::ended, "was",
         0, 0},
        {"Control-A", nothing, [](Rig& r) { r.gesture({Event::cmdADown, Event::cmdAUp}); }, End::ended, "was", 0, 0},
        {"a drag", nothing, drag, End::copied, "hello", 1, 1},
        {"a double-click", nothing, [](Rig& r) { r.gesture({Event::mouseDown, Event::mouseMultiClick, Event::mouseUp}); },
         End::copied, "hello", 1},
        {"a Shift-arrow selection", nothing,
         [](Rig& r) { r.gesture({Event::shiftDown, Event::keyboardSelect, Event::shiftUp}); }, End::copied, "hello", 1},
        {"a title-bar drag", [](Rig& r) { r.observer->mouseDownLocation = Point{100, 30}; }, drag, End::gone, "was", 0},
        {"a drag along the top of a window the desktop draws no title bar on",
         [](Rig& r) {
             auto s = textSnapshot();
             s.titleBarHeight = 0;
             r.reader->snapshots = {s};
             r.observer->mouseDownLocation = Point{100, 30};
         },
         drag, End::copied, "hello", 1},
        {"a drag in a title bar as tall as the desktop says",
         [](Rig& r) {
             auto s = textSnapshot();
             s.titleBarHeight = 50;
             r.reader->snapshots = {s};
             r.observer->mouseDownLocation = Point{100, 45};
         },
         drag, End::gone, "was", 0},
        {"a drag within 2500 ms of a screenshot",
         nothing,
         [](Rig& r) {
             r.gesture({Event::screenshotHotkey});
             r.runTo(2400);
             r.drag();
         },
         End::gone, "was", 0, 0},
        {"a drag once 2500 ms have passed since a screenshot",
         nothing,
         [](Rig& r) {
             r.gesture({Event::screenshotHotkey});
             r.runTo(2500);
             r.drag();
         },
         End::copied, "hello", 1},
        {"a table", withSnapshot([](auto& s) { s.role = "AXTable"; }), drag, End::gone, "was", 0},
        {"a file manager's list", withSnapshot([](auto& s) {
             s.role = "AXGroup";
             s.bundleID = "com.apple.finder";
         }),
         drag, End::gone, "was", 0},
        {"a spreadsheet's grid", withSnapshot([](auto& s) {
             s.windowTitle = "Budget - Google Sheets";
             s.focusedElementFrame = Rect(0, 40, 800, 500);
         }),
         drag, End::gone, "was", 0},
        {"a background window that never activates", backgroundWindow("org.example.other"), drag, End::gone, "was", 0,
         6},
        {"a browser's background window that never activates", backgroundWindow("com.google.Chrome"), drag, End::gone,
         "was", 0, 9},
        {"a background window that activates on the third read",
         [](Rig& r) {
             auto previous = textSnapshot();
             previous.pid = otherPID;
             previous.windowFrame = Rect(1000, 0, 400, 400);
             r.reader->snapshots = {previous, previous, textSnapshot()};
         },
         drag, End::copied, "hello", 1, 3},
        {"a release and re-press within 70 ms",
         nothing,
         [](Rig& r) {
             r.drag();
             r.runTo(40);
             r.gesture({Event::mouseDown});
         },
         End::waiting, "was", 0, 0},
        {"a settle read that lands 2000 ms after the release",
         [](Rig& r) { r.reader->holdReads = true; },
         [](Rig& r) {
             r.drag();
             r.runTo(2100);
             r.reader->releaseReads();
         },
         End::gone, "was", 0},
        {"an editable field, skipped", withSnapshot([](auto& s) { s.isEditable = true; }), drag, End::gone, "was", 0},
        {"an editable field, not skipped",
         [](Rig& r) {
             r.skipWhenEditing = false;
             auto s = textSnapshot();
             s.isEditable = true;
             r.reader->snapshots = {s};
         },
         drag, End::copied, "hello", 1},
        {"a field of unknown editability while typing",
         [](Rig& r) {
             auto s = textSnapshot();
             s.isEditable = std::nullopt;
             r.reader->snapshots = {s};
             r.observer->typingActive = true;
         },
         drag, End::gone, "was", 0},
        {"a secure field", withSnapshot([](auto& s) { s.isSecureField = true; }), drag, End::gone, "was", 0},
        {"secure keyboard entry", [](Rig& r) { r.secure = true; }, drag, End::gone, "was", 0, 0},
        {"input sent to another machine", [](Rig& r) { r.local = false; }, drag, End::gone, "was", 0, 0},
        {"the same selection twice",
         nothing,
         [](Rig& r) {
             r.drag();
             r.runTo(500);
             r.drag();
         },
         End::ended, "hello", 1},
        {"the same selection twice with a selection change between",
         nothing,
         [](Rig& r) {
             r.drag();
             r.runTo(500);
             r.gesture({Event::mouseDown, Event::mouseDragged});
             r.reader->changeSelection();
             r.gesture({Event::mouseUp});
         },
         End::copied, "hello", 1},
        {"a hand copy during the gesture",
         nothing,
         [](Rig& r) {
             r.gesture({Event::mouseDown, Event::mouseDragged});
             r.pb->copyFromElsewhere(textItem("by hand"));
             r.gesture({Event::mouseUp});
         },
         End::ended, "by hand", 0},
        {"a text equal to the clipboard's", [](Rig& r) { r.pb->copyFromElsewhere(textItem("hello")); }, drag,
         End::copied, "hello", 0},
        {"the flash switched off", [](Rig& r) { r.showHUD = false; }, drag, End::copied, "hello", 0},
        {"an unverified copy, then the same selection again",
         nothing,
         [](Rig& r) {
             r.drag();
             r.runTo(75);  // the text is written at 70, the first check is at 80
             r.pb->copyFromElsewhere(textItem("someone else"));
             r.runTo(800);
             r.drag();
         },
         End::copied, "hello", 1},
        {"a concealed copy by another program over ours",
         nothing,
         [](Rig& r) {
             r.drag();
             r.runTo(75);
             r.pb->copyFromElsewhere(textItem("hello", {"org.nspasteboard.ConcealedType"}));
         },
         End::waiting, "hello", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.pb->copyFromElsewhere(textItem("was"));
        c.setup(rig);
        c.script(rig);
        const auto episode = rig.controller->pendingEpisode();
        rig.runTo(rig.scheduler->now + 3000);
        EXPECT_STREQ(endName(endOf(rig, episode)), endName(c.end));
        EXPECT_EQ(rig.clipboardText(), c.clipboard);
        EXPECT_EQ(rig.hud->flashCount, c.flashes);
        if (c.reads >= 0) {
            EXPECT_EQ(rig.reader->readCount, c.reads);
        }
        EXPECT_EQ(rig.synthesizer->count(), 0u) << "the text path posts no key";
    }
}

TEST(SelectToCopyController, OnlyAVerifiedCopyMakesASelectionCopiedAlready) {
    Rig rig;
    rig.drag();
    rig.runTo(75);
    rig.pb->copyFromElsewhere(textItem("someone else"));
    rig.runTo(1000);
    EXPECT_FALSE(rig.controller->lastPathACopy());
    rig.drag();
    rig.runTo(2000);
    ASSERT_TRUE(rig.controller->lastPathACopy());
    EXPECT_EQ(rig.controller->lastPathACopy()->pid, viewerPID);
    EXPECT_EQ(rig.clipboardText(), "hello");
}

TEST(SelectToCopyController, StartAndStopAreSafeToRepeatAndStopForgetsEverything) {
    Rig rig;
    rig.controller->start();
    EXPECT_TRUE(rig.reader->isStarted());
    rig.drag();
    rig.runTo(500);
    EXPECT_TRUE(rig.controller->lastPathACopy());
    rig.gesture({Event::mouseDown, Event::mouseDragged});
    rig.controller->stop();
    rig.controller->stop();
    EXPECT_FALSE(rig.controller->isStarted() || rig.reader->isStarted());
    EXPECT_FALSE(rig.controller->pendingEpisode() || rig.controller->lastPathACopy());
    rig.enabled = false;
    rig.controller->start();
    EXPECT_FALSE(rig.controller->isStarted());
    rig.enabled = true;
    rig.controller->start();
    EXPECT_TRUE(rig.controller->isStarted() && rig.reader->isStarted());
}

TEST(SelectToCopyController, AReadCompletingAfterTheControllerIsGoneDoesNothing) {
    Rig rig;
    rig.reader->holdReads = true;
    rig.drag();
    rig.runTo(100);
    ASSERT_EQ(rig.reader->heldReadCount(), 1u);
    rig.controller.reset();
    rig.reader->releaseReads();
    rig.queues.runUntilIdle();
    EXPECT_EQ(rig.clipboardText(), std::nullopt);
}

// The Copy menu path: no readable text, a drag that justifies pressing Copy.
struct MenuRig : Rig {
    explicit MenuRig(bool withSynthesizer = true) : Rig(withSynthesizer) {
        auto s = textSnapshot();
        s.plainUTF8 = std::nullopt;
        s.copyEnabled = true;
        reader->snapshots = {s};
        reader->pressResult = true;
    }
};

TEST(SelectToCopyController, TheCopyMenuPathPressesVerifiesAndUndoesFilesAndSecrets) {
    struct Case {
        const char* what;
        std::function<void(MenuRig&)> before;
        // What the program's Copy puts on the clipboard when pressed (none: nothing).
        std::function<void(MenuRig&)> onPress;
        int presses;
        size_t keys;
        std::vector<std::string> typesAfter;
        std::optional<std::string> textAfter;
        int flashes;
    };
    const auto copies = [](platform::PasteboardItem item) {
        return [item](MenuRig& r) { r.pb->copyFromElsewhere(item); };
    };
    platform::PasteboardItem files;
    files.values.emplace_back(platform::PasteboardType::fileURL, utf8Bytes("file:///tmp/a\r\n"));
    const std::string text = platform::PasteboardType::plainText;
    const Case cases[] = {
        {"a text copy", nullptr, copies(textItem("menu text")), 1, 0, {text}, "menu text", 1},
        {"a concealed item on the clipboard is never pressed",
         [](MenuRig& r) { r.pb->copyFromElsewhere(textItem("secret", {"org.nspasteboard.ConcealedType"})); },
         copies(textItem("menu text")), 0, 0, {text, "org.nspasteboard.ConcealedType"}, "secret", 0},
        {"a copy of files is undone", nullptr, copies(files), 1, 0, {text}, "was", 0},
        {"a concealed copy is undone", nullptr, copies(textItem("pw", {"com.agilebits.onepassword"})), 1, 0, {text},
         "was", 0},
        {"a copy of files over lazy files stays",
         [](MenuRig& r) { r.pb->copyFromElsewhere(textItem("was", {"dev.torvek.ferrovel.lazyfile"})); }, copies(files),
         1, 0, {platform::PasteboardType::fileURL}, std::nullopt, 0},
        {"a press that does not copy falls back to the key", nullptr, nullptr, 1, 1, {text}, "was", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MenuRig rig;
        rig.pb->copyFromElsewhere(textItem("was"));
        if (c.before)
            c.before(rig);
        rig.drag();
        rig.runTo(70);  // the settle read and the press
        if (rig.reader->pressCount > 0 && c.onPress)
            c.onPress(rig);
        rig.runTo(129);
        EXPECT_EQ(rig.synthesizer->count(), 0u) << "no key before the 60 ms backstop";
        rig.runTo(1000);
        EXPECT_EQ(rig.reader->pressCount, c.presses);
        EXPECT_EQ(rig.synthesizer->count(), c.keys);
        EXPECT_EQ(rig.pb->types().value_or(std::vector<std::string>{}), c.typesAfter);
        EXPECT_EQ(rig.clipboardText(), c.textAfter);
        EXPECT_EQ(rig.hud->flashCount, c.flashes);
    }
}

TEST(SelectToCopyController, AFailedPressPostsTheKeyAtOnceAndNoneWithoutASynthesizer) {
    MenuRig rig;
    rig.reader->pressResult = false;
    rig.drag();
    rig.runTo(71);
    EXPECT_EQ(rig.synthesizer->count(), 1u);
    EXPECT_EQ(rig.reader->pressedPIDs, std::vector<int32_t>{viewerPID});
    // Another program came to the front before the backstop: no key reaches it.
    MenuRig moved;
    moved.drag();
    moved.runTo(71);
    ASSERT_EQ(moved.reader->pressCount, 1);
    moved.reader->frontmostPID = otherPID;
    moved.runTo(1000);
    EXPECT_EQ(moved.synthesizer->count(), 0u);
    EXPECT_FALSE(moved.controller->pendingEpisode());
    // Without a synthesizer a press that failed abandons the episode.
    MenuRig keyless(false);
    keyless.reader->pressResult = false;
    keyless.drag();
    keyless.runTo(1000);
    EXPECT_EQ(keyless.reader->pressCount, 1);
    EXPECT_EQ(keyless.clipboardText(), std::nullopt);
    EXPECT_FALSE(keyless.controller->pendingEpisode());
}

TEST(SelectToCopyControllerClassifiers, SurfacesAndTitleBars) {
    auto cell = textSnapshot();
    cell.bundleID = "com.microsoft.Excel";
    EXPECT_FALSE(Controller::isNonTextSurface(cell)) << "a cell editor is small";
    EXPECT_TRUE(Controller::shouldSkipForEditing(cell, true, false));
    EXPECT_TRUE(Controller::isReadonlyTextSurface(cell));
    cell.focusedElementFrame = Rect(0, 0, 800, 300);
    EXPECT_TRUE(Controller::isNonTextSurface(cell)) << "half the window is the grid";
    EXPECT_FALSE(Controller::isReadonlyTextSurface(cell));

    auto page = textSnapshot();
    page.role = "AXStaticText";
    page.isEditable = std::nullopt;
    EXPECT_TRUE(Controller::isReadonlyTextSurface(page));
    page.role = "AXGroup";
    EXPECT_FALSE(Controller::isReadonlyTextSurface(page));
    page.webAreaProbeFoundSelection = true;
    EXPECT_TRUE(Controller::isReadonlyTextSurface(page));
    EXPECT_EQ(Controller::settleRetryPolicy(page, true), (Controller::RetryPolicy{8, 50}));
    EXPECT_EQ(Controller::settleRetryPolicy(std::nullopt, false), (Controller::RetryPolicy{5, 45}));

    const Rect window(100, 100, 400, 300);
    EXPECT_TRUE(Controller::isInTitleBar(Point{100, 100}, window));
    EXPECT_TRUE(Controller::isInTitleBar(Point{500, 130}, window));
    EXPECT_FALSE(Controller::isInTitleBar(Point{300, 131}, window));
    EXPECT_FALSE(Controller::isInTitleBar(Point{300, 99}, window));
    EXPECT_FALSE(Controller::isInTitleBar(Point{300, 110}, Rect(100, 100, 0, 300)));
    EXPECT_FALSE(Controller::isInTitleBar(std::nullopt, window));
    EXPECT_FALSE(Controller::isInTitleBar(Point{100, 100}, window, 0)) << "no title bar";
    EXPECT_TRUE(Controller::isInTitleBar(Point{300, 124}, window, 24));
    EXPECT_FALSE(Controller::isInTitleBar(Point{300, 125}, window, 24));
    EXPECT_EQ(Controller::spreadsheetTitleMarkers().size(), 16u);
}

}  // namespace
}  // namespace selecttocopycontrollertests
}  // namespace ferrovel
