// The selection reader without a desktop: its budget, its read queue, the Copy-menu and web-area
// searches over a scripted element tree, the snapshot over an in-memory selection source, and the
// reader's own rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/SelectToCopy/FakeSelectionAXReader.h"
#include "FerrovelApp/SelectToCopy/SelectionAXBudget.h"
#include "FerrovelApp/SelectToCopy/SelectionAXReadQueue.h"
#include "FerrovelApp/SelectToCopy/SelectionAXSnapshotter.h"
#include "FerrovelApp/SelectToCopy/SelectionMenuRules.h"
#include "FerrovelApp/SelectToCopy/SystemSelectionAXReader.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace selectionaxreadertests {
namespace {

using CopyMenu = SelectionAXRead::CopyMenu;
using Outcome = SelectionAXRead::Outcome;
using WebProbe = SelectionAXRead::WebProbe;
using Element = SelectionAXElementTree::Element;

using ferrovel::nanoseconds::ms;

// A tree of elements by number, each with its attributes; every read costs costNanos on the clock.
class ScriptedTree final : public SelectionAXElementTree {
public:
    struct Node {
        std::map<std::string, std::string> texts;
        std::map<std::string, double> numbers;
        std::map<std::string, bool> booleans;
        std::map<std::string, Element> elements;
        std::optional<std::vector<Element>> children;
    };

    explicit ScriptedTree(std::shared_ptr<platform::ManualClock> clock, uint64_t costNanos = 0)
        : clock_(std::move(clock)), cost_(costNanos) {}

    std::map<Element, Node> nodes;
    int calls = 0;
    std::vector<Element> visited;  // elements whose role was read

    std::optional<Element> element(Element of, std::string_view attribute) override {
        return lookUp(of, [&](const Node& n) { return find(n.elements, attribute); });
    }
    std::optional<std::vector<Element>> children(Element of) override {
        return lookUp(of, [&](const Node& n) { return n.children; });
    }
    std::optional<std::string> text(Element of, std::string_view attribute) override {
        if (attribute == "AXRole")
            visited.push_back(of);
        return lookUp(of, [&](const Node& n) { return find(n.texts, attribute); });
    }
    std::optional<double> number(Element of, std::string_view attribute) override {
        return lookUp(of, [&](const Node& n) { return find(n.numbers, attribute); });
    }
    std::optional<bool> boolean(Element of, std::string_view attribute) override {
        return lookUp(of, [&](const Node& n) { return find(n.booleans, attribute); });
    }

private:
    template <typename Map>
    static std::optional<typename Map::mapped_type> find(const Map& map, std::string_view key) {
        const auto it = map.find(std::string(key));
        return it == map.end() ? std::nullopt : std::optional<typename Map::mapped_type>(it->second);
    }
    template <typename F>
    auto lookUp(Element of, F get) -> decltype(get(Node{})) {
        ++calls;
        clock_->advance(cost_);
        const auto it = nodes.find(of);
        if (it == nodes.end())
            return std::nullopt;
        return get(it->second);
    }

    std::shared_ptr<platform::ManualClock> clock_;
    uint64_t cost_;
};

std::function<uint64_t()> nowOf(const std::shared_ptr<platform::ManualClock>& clock) {
    return [clock] { return clock->uptimeNanos(); };
}

TEST(SelectionAXBudget, RunsOutAtItsLimitAndStaysExhausted) {
    auto clock = std::make_shared<platform::ManualClock>(5'000);
    SelectionAXBudget budget(nowOf(clock), 100);
    EXPECT_TRUE(budget.hasTimeLeft());
    clock->advance(99);
    EXPECT_TRUE(budget.hasTimeLeft());
    EXPECT_EQ(budget.remainingNanos(), 1u);
    clock->advance(1);
    EXPECT_FALSE(budget.hasTimeLeft()) << "at the limit the time is up";
    EXPECT_TRUE(budget.exhausted());
    EXPECT_EQ(budget.remainingNanos(), 0u);
    // Once out, every later check is out too, without reading the clock again.
    SelectionAXBudget later(nowOf(clock), 10);
    clock->advance(10);
    EXPECT_FALSE(later.hasTimeLeft());
    EXPECT_FALSE(later.hasTimeLeft());
    EXPECT_EQ(later.elapsedNanos(), 10u);
}

// --- menu order and the Copy-menu rules ---

TEST(SelectionMenuRules, MenusAreSearchedFromTheFourthOutwards) {
    const std::vector<std::pair<int, std::vector<int>>> cases = {
        {-1, {}},
        {0, {}},
        {1, {0}},
        {2, {1, 0}},
        {3, {2, 1, 0}},
        {4, {3, 2, 1, 0}},
        {5, {3, 2, 4, 1, 0}},
        {10, {3, 2, 4, 1, 5, 0, 6, 7, 8, 9}},
    };
    for (const auto& [count, order] : cases)
        EXPECT_EQ(menuSearchOrder(count), order) << count;
}

// The application element 1, its menu bar 2, top-level items 10.., their menus 100.., items 1000...
struct MenuFixture {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    ScriptedTree tree{clock, 1 * ms};

    // One top-level menu per entry, each holding the given items.
    void menus(const std::vector<std::vector<ScriptedTree::Node>>& menus) {
        tree.nodes[1].elements["AXMenuBar"] = 2;
        std::vector<Element> top;
        for (size_t m = 0; m < menus.size(); ++m) {
            const Element menuItem = 10 + m, menu = 100 + m;
            top.push_back(menuItem);
            tree.nodes[menuItem].children = std::vector<Element>{menu};
            std::vector<Element> entries;
            for (size_t i = 0; i < menus[m].size(); ++i) {
                const Element entry = 1000 * (m + 1) + i;
                entries.push_back(entry);
                tree.nodes[entry] = menus[m][i];
            }
            tree.nodes[menu].children = entries;
        }
        tree.nodes[2].children = top;
    }
    CopyMenuLookup lookUp(std::optional<Element> cached = std::nullopt, uint64_t budgetNanos = 1000 * ms) {
        SelectionAXBudget budget(nowOf(clock), budgetNanos);
        return lookUpCopyMenuItem(tree, 1, budget, cached);
    }
};

ScriptedTree::Node menuItem(std::string key, double modifiers, std::optional<bool> enabled = true) {
    ScriptedTree::Node node;
    node.texts["AXMenuItemCmdChar"] = std::move(key);
    node.numbers["AXMenuItemCmdModifiers"] = modifiers;
    if (enabled)
        node.booleans["AXEnabled"] = *enabled;
    return node;
}

TEST(SelectionMenuRules, TheCopyItemIsKnownByItsIdentifierOrCommandC) {
    ScriptedTree::Node byIdentifier = menuItem("x", 8, false);
    byIdentifier.texts["AXIdentifier"] = "copy:";
    struct Case {
        const char* name;
        std::vector<ScriptedTree::Node> items;
        CopyMenu state;
        std::optional<Element> found;
    };
    const std::vector<Case> cases = {
        {"upper-case C, no modifiers", {menuItem("x", 0), menuItem("C", 0)}, CopyMenu::enabled, 4001},
        {"c with Option is not Copy", {menuItem("c", 2)}, CopyMenu::notFound, std::nullopt},
        {"the identifier wins over the key", {byIdentifier}, CopyMenu::disabled, 4000},
        {"an unreadable enabled state", {menuItem("c", 0, std::nullopt)}, CopyMenu::unreadable, 4000},
    };
    for (const Case& c : cases) {
        MenuFixture fixture;
        // Apple, App, File, Edit (searched first), Format.
        fixture.menus({{}, {}, {}, c.items, {}});
        const CopyMenuLookup lookup = fixture.lookUp();
        EXPECT_EQ(lookup.state, c.state) << c.name;
        EXPECT_EQ(lookup.item, c.found) << c.name;
    }
}

TEST(SelectionMenuRules, OnlyTheFirstEightyItemsOfAMenuAreExamined) {
    std::vector<ScriptedTree::Node> items(80, menuItem("x", 0));
    items.push_back(menuItem("c", 0));
    MenuFixture fixture;
    fixture.menus({items});
    EXPECT_EQ(fixture.lookUp().state, CopyMenu::notFound) << "the 81st item";
    items.erase(items.begin());
    MenuFixture eightieth;
    eightieth.menus({items});
    EXPECT_EQ(eightieth.lookUp().state, CopyMenu::enabled);
}

TEST(SelectionMenuRules, ACachedItemCostsOneReadAndAnUnreadableOneIsSearchedAgain) {
    MenuFixture fixture;
    fixture.menus({{}, {menuItem("c", 0, false)}});
    const CopyMenuLookup first = fixture.lookUp();
    ASSERT_EQ(first.state, CopyMenu::disabled);
    fixture.tree.calls = 0;
    EXPECT_EQ(fixture.lookUp(first.item).state, CopyMenu::disabled);
    EXPECT_EQ(fixture.tree.calls, 1) << "only AXEnabled of the cached item";
    // A cached item that no longer answers: the search runs again and finds the live one.
    const CopyMenuLookup again = fixture.lookUp(Element{999'999});
    EXPECT_EQ(again.state, CopyMenu::disabled);
    EXPECT_EQ(again.item, first.item);
}

TEST(SelectionMenuRules, RunningOutOfBudgetInTheMenusIsNotReached) {
    MenuFixture fixture;
    fixture.menus({{}, {}, {}, std::vector<ScriptedTree::Node>(60, menuItem("x", 0))});
    const CopyMenuLookup lookup = fixture.lookUp(std::nullopt, 20 * ms);  // 1 ms per read
    EXPECT_EQ(lookup.state, CopyMenu::notReached);
    EXPECT_EQ(lookup.item, std::nullopt);
    MenuFixture bare;
    EXPECT_EQ(bare.lookUp().state, CopyMenu::notFound) << "no menu bar";
}

// --- web-area search ---

// A chain of groups below the focused element 1; the element at `textDepth` holds the text.
struct WebFixture {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    ScriptedTree tree{clock};
    WebAreaSearch search(uint64_t budgetNanos = 1000 * ms) {
        SelectionAXBudget budget(nowOf(clock), budgetNanos);
        return searchWebArea(tree, 1, budget);
    }
};

TEST(SelectionMenuRules, TheWebSearchGoesFourLevelsDownAndTwelveElementsFar) {
    for (int textDepth : {4, 5}) {
        WebFixture fixture;
        for (int depth = 0; depth <= textDepth; ++depth) {
            auto& node = fixture.tree.nodes[static_cast<Element>(depth + 1)];
            node.texts["AXRole"] = "AXGroup";
            node.children = std::vector<Element>{static_cast<Element>(depth + 2)};
        }
        fixture.tree.nodes[static_cast<Element>(textDepth + 1)].texts["AXSelectedText"] = "deep";
        const WebAreaSearch result = fixture.search();
        EXPECT_EQ(result.result, textDepth == 4 ? WebProbe::found : WebProbe::missed) << textDepth;
    }
    // Thirteen children of the focused element: the 13th element examined is never reached.
    for (int textChild : {11, 12}) {
        WebFixture fixture;
        std::vector<Element> children;
        for (int i = 0; i < 12; ++i) {
            children.push_back(static_cast<Element>(10 + i));
            fixture.tree.nodes[static_cast<Element>(10 + i)].texts["AXRole"] = "AXStaticText";
        }
        fixture.tree.nodes[1].children = children;
        fixture.tree.nodes[static_cast<Element>(10 + textChild - 1)].texts["AXSelectedText"] = "far";
        EXPECT_EQ(fixture.search().result, textChild == 11 ? WebProbe::found : WebProbe::missed) << textChild;
    }
}

TEST(SelectionMenuRules, AWebAreaWithItsOwnTextIsFoundWithoutItsChildren) {
    WebFixture fixture;
    fixture.tree.nodes[1].texts = {{"AXRole", "AXWebArea"}, {"AXSelectedText", "page text"}};
    fixture.tree.nodes[1].children = std::vector<Element>{2};
    fixture.tree.nodes[2].texts["AXRole"] = "AXGroup";
    const WebAreaSearch result = fixture.search();
    EXPECT_EQ(result.result, WebProbe::found);
    EXPECT_EQ(result.text, "page text");
    EXPECT_EQ(fixture.tree.visited, (std::vector<Element>{1}));
    // Out of budget without text: cut off.
    WebFixture none;
    none.tree.nodes[1].texts["AXRole"] = "AXWebArea";
    EXPECT_EQ(none.search(0).result, WebProbe::cutOff);
}

// --- the snapshot over an in-memory source ---

// A source whose answers cost time on the clock, and whose conversions can hang until the budget.
class TimedSource final : public SelectionAXSource {
public:
    explicit TimedSource(std::shared_ptr<platform::ManualClock> clock) : clock_(std::move(clock)) {}
    platform::SimulatedSelectionSource::State state;
    uint64_t costNanos = 0;
    bool hangs = false;  // conversions take the whole wait they are given
    std::vector<std::string> calls;

    std::optional<SelectionAXApplication> frontmostApplication() override { return state.frontmost; }
    platform::SelectionWindow window(const SelectionAXApplication&) override {
        step("window");
        return state.window;
    }
    std::optional<uint64_t> selectionOwner(const SelectionAXApplication&) override {
        step("owner");
        return state.owner;
    }
    std::optional<platform::SelectionOffer> offer(uint64_t, uint64_t timeoutNanos) override {
        step("offer");
        if (hangs) {
            clock_->advance(timeoutNanos);
            return std::nullopt;
        }
        return state.offer;
    }
    std::optional<std::string> text(uint64_t, uint64_t) override {
        step("text");
        return state.text;
    }
    void watch(std::function<void()>) override {}
    void unwatch() override {}

private:
    void step(const char* name) {
        calls.push_back(name);
        clock_->advance(costNanos);
    }
    std::shared_ptr<platform::ManualClock> clock_;
};

constexpr int32_t ownPID = 4242;
const SelectionAXApplication editor{77, "Editor", 0x400001};

struct SnapshotFixture {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'000 * ms);
    std::shared_ptr<TimedSource> source = std::make_shared<TimedSource>(clock);
    std::shared_ptr<platform::InMemoryAccessibilityTree> tree = std::make_shared<platform::InMemoryAccessibilityTree>();
    SelectionAXSnapshotter snapshotter{source, tree, ownPID, nowOf(clock)};

    SnapshotFixture() {
        source->state.window = {platform::SelectionWindowFrame{10, 20, 300, 200}, "notes.txt", std::nullopt};
        source->state.owner = 0x400007;
        source->state.offer = platform::SelectionOffer{0x400007, true, false};
        source->state.text = "selected words";
    }
    SelectionAXRead read() { return snapshotter.read(editor, true, Point{5, 5}); }
};

TEST(SelectionAXSnapshotter, AReadGivesTheOwnersTextWithTheWindow) {
    SnapshotFixture fixture;
    fixture.source->costNanos = 3 * ms;
    const SelectionAXRead read = fixture.read();
    ASSERT_TRUE(read.snapshot);
    const SelectionAXSnapshot& s = *read.snapshot;
    EXPECT_EQ(read.outcome, Outcome::complete);
    EXPECT_EQ(read.durationMs, 12) << "four calls of 3 ms";
    EXPECT_EQ(read.copyMenu, CopyMenu::notFound);
    EXPECT_EQ(read.webProbe, WebProbe::notRun);
    EXPECT_EQ(s.pid, 77);
    EXPECT_EQ(s.bundleID, "Editor");
    EXPECT_EQ(s.focusedElement, 0x400007u);
    const std::string words = "selected words";
    EXPECT_EQ(s.plainUTF8, std::vector<uint8_t>(words.begin(), words.end()));
    EXPECT_EQ(s.role, "AXTextArea");
    EXPECT_EQ(s.windowFrame, (Rect{10, 20, 300, 200}));
    EXPECT_EQ(s.windowTitle, "notes.txt");
    EXPECT_EQ(s.selectedRange, std::nullopt);
    EXPECT_EQ(s.isEditable, std::nullopt);
    EXPECT_EQ(s.copyEnabled, std::nullopt);
    EXPECT_FALSE(s.isSecureField);
}

TEST(SelectionAXSnapshotter, WhatIsNotReadAndWhy) {
    struct Case {
        const char* name;
        std::function<void(TimedSource&)> script;
        bool hasSnapshot;
        uint64_t focusedElement;
        bool secure;
        std::string role;
    };
    const std::vector<Case> cases = {
        {"the selection is another program's", [](TimedSource& s) { s.state.owner.reset(); }, true, 0, false,
         ""},
        {"a concealed selection", [](TimedSource& s) { s.state.offer->concealed = true; }, true, 0x400007,
         true, "AXTextArea"},
        {"an owner without text", [](TimedSource& s) { s.state.offer->offersText = false; }, true, 0x400007,
         false, ""},
        {"text that is not UTF-8", [](TimedSource& s) { s.state.text = std::string("a\xff", 2); }, true,
         0x400007, false, "AXTextArea"},
        {"empty text", [](TimedSource& s) { s.state.text = ""; }, true, 0x400007, false, "AXTextArea"},
    };
    for (const Case& c : cases) {
        SnapshotFixture fixture;
        c.script(*fixture.source);
        const SelectionAXRead read = fixture.read();
        ASSERT_EQ(read.snapshot.has_value(), c.hasSnapshot) << c.name;
        EXPECT_EQ(read.outcome, Outcome::complete) << c.name;
        EXPECT_EQ(read.snapshot->plainUTF8, std::nullopt) << c.name;
        EXPECT_EQ(read.snapshot->focusedElement, c.focusedElement) << c.name;
        EXPECT_EQ(read.snapshot->isSecureField, c.secure) << c.name;
        EXPECT_EQ(read.snapshot->role, c.role) << c.name;
        EXPECT_EQ(read.snapshot->windowTitle, "notes.txt") << c.name;
    }
    SnapshotFixture concealed;
    concealed.source->state.offer->concealed = true;
    concealed.read();
    EXPECT_EQ(std::count(concealed.source->calls.begin(), concealed.source->calls.end(), "text"), 0)
        << "a concealed selection is never converted";
}

TEST(SelectionAXSnapshotter, TheOwnProcessAndTheBudgetEndReadsEarly) {
    SnapshotFixture own;
    const SelectionAXRead ownRead = own.snapshotter.read({ownPID, "ferrovel", 1}, true, std::nullopt);
    EXPECT_EQ(ownRead, SelectionAXRead::ownProcess);
    EXPECT_TRUE(own.source->calls.empty()) << "no call at all";

    // An owner that never answers: the wait takes what is left of the budget and the read ends.
    SnapshotFixture hanging;
    hanging.source->hangs = true;
    const SelectionAXRead hung = hanging.read();
    EXPECT_EQ(hung.outcome, Outcome::budgetExhausted);
    EXPECT_EQ(hung.durationMs, 1000);
    ASSERT_TRUE(hung.snapshot) << "the window was read before the wait";
    EXPECT_EQ(hung.snapshot->plainUTF8, std::nullopt);
    EXPECT_EQ(hung.copyMenu, CopyMenu::notReached);
    EXPECT_EQ(std::count(hanging.source->calls.begin(), hanging.source->calls.end(), "text"), 0);

    // A program that takes 600 ms a call runs out before its window is read: no snapshot.
    SnapshotFixture slow;
    slow.source->costNanos = 600 * ms;
    const SelectionAXRead slowRead = slow.read();
    EXPECT_EQ(slowRead.outcome, Outcome::budgetExhausted);
    EXPECT_EQ(slowRead.snapshot, std::nullopt);
    EXPECT_EQ(slowRead.copyMenu, CopyMenu::notReached);
    EXPECT_EQ(slow.source->calls, (std::vector<std::string>{"owner", "window"}));
}

// --- the read queue and the reader ---

TEST(SelectionAXReadQueue, ReadsRunInOrderOnTheQueueAndCompleteOnTheMainQueue) {
    platform::ManualDispatchQueueFactory queues;
    SelectionAXReadQueue queue(queues);
    std::vector<std::string> trace;
    auto cancelled = std::make_shared<SelectionReadTicket>();
    auto live = std::make_shared<SelectionReadTicket>();
    int reads = 0;
    const auto readWork = [&](const char* name) {
        return [&, name] {
            ++reads;
            trace.push_back(std::string("read ") + name);
            return SelectionAXRead::noFrontmostApp;
        };
    };
    const auto completion = [&](const char* name) {
        return [&, name](SelectionAXRead read) {
            EXPECT_TRUE(queues.isMainThread());
            trace.push_back(std::string("done ") + name + " " + std::string(rawValue(read.outcome)));
        };
    };
    queue.read(live, readWork("a"), completion("a"));
    queue.read(cancelled, readWork("b"), completion("b"));
    queue.perform([&] { trace.push_back("prepare"); }, [&] { trace.push_back("prepared"); });
    queue.read(nullptr, readWork("c"), completion("c"));
    cancelled->cancel();  // before the queue reaches it
    queues.runUntilIdle();
    EXPECT_EQ(reads, 2) << "the cancelled read never runs";
    // The queue and the main queue interleave; within each, order holds.
    std::vector<std::string> onQueue, onMain;
    for (const auto& line : trace)
        (line.rfind("read", 0) == 0 || line == "prepare" ? onQueue : onMain).push_back(line);
    EXPECT_EQ(onQueue, (std::vector<std::string>{"read a", "prepare", "read c"}));
    EXPECT_EQ(onMain,
              (std::vector<std::string>{"done a nofront", "done b skipped", "prepared", "done c nofront"}));
}

TEST(SelectionAXReadQueue, DrainGivesUpOnAStuckReadAfterItsTimeout) {
    platform::LiveDispatchQueueFactory queues;
    SelectionAXReadQueue queue(queues);
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    queue.enqueue([&] {
        std::unique_lock guard(lock);
        released.wait(guard, [&] { return release; });
    });
    const auto started = std::chrono::steady_clock::now();
    queue.drain(std::chrono::milliseconds(500));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    {
        std::lock_guard guard(lock);
        release = true;
    }
    released.notify_all();
    // With the queue free, a drain returns as soon as the queue reaches it.
    queue.drain(std::chrono::seconds(30));
    queues.shutDown();
}

struct ReaderFixture {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<platform::SimulatedSelectionSource> source =
        std::make_shared<platform::SimulatedSelectionSource>();
    std::unique_ptr<SystemSelectionAXReader> reader;

    explicit ReaderFixture(bool unitTestHost = false) {
        reader = std::make_unique<SystemSelectionAXReader>(
            SystemSelectionAXReader::Parts{.source = source,
                                           .queues = queues,
                                           .ownPID = ownPID,
                                           .isUnitTestHost = unitTestHost,
                                           .accessibility = nullptr});
    }
    std::optional<SelectionAXRead> read(std::shared_ptr<SelectionReadTicket> ticket = nullptr) {
        std::optional<SelectionAXRead> result;
        reader->read(std::nullopt, std::nullopt, std::move(ticket), [&](SelectionAXRead r) { result = r; });
        EXPECT_EQ(result, std::nullopt) << "completes after read() returned";
        queues->runUntilIdle();
        return result;
    }
};

TEST(SystemSelectionAXReader, ReadsTheWindowFrontmostAtTheCall) {
    ReaderFixture fixture;
    EXPECT_EQ(fixture.read(), SelectionAXRead::noFrontmostApp);
    EXPECT_EQ(fixture.reader->frontmostAppPID(), std::nullopt);

    fixture.source->set({editor, {std::nullopt, "t", std::nullopt}, 9, platform::SelectionOffer{9, true, false}, "words"});
    std::optional<SelectionAXRead> result;
    fixture.reader->read(true, std::nullopt, nullptr, [&](SelectionAXRead r) { result = r; });
    fixture.source->set(
        {SelectionAXApplication{88, "Other", 2}, {}, std::nullopt, std::nullopt, std::nullopt});
    fixture.queues->runUntilIdle();
    ASSERT_TRUE(result && result->snapshot);
    EXPECT_EQ(result->snapshot->pid, 77) << "the application frontmost when read() was called";
    EXPECT_EQ(fixture.reader->frontmostAppPID(), 88);

    auto ticket = std::make_shared<SelectionReadTicket>();
    ticket->cancel();
    EXPECT_EQ(fixture.read(ticket), SelectionAXRead::superseded);
    fixture.source->set(
        {SelectionAXApplication{ownPID, "ferrovel", 3}, {}, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(fixture.read(), SelectionAXRead::ownProcess);
    EXPECT_FALSE(fixture.reader->pressCopyMenu(77)) << "there is no Copy item to press";
    EXPECT_FALSE(fixture.reader->pressCopyMenu(ownPID));
}

TEST(SystemSelectionAXReader, ChangesArriveOnTheMainQueueWhileStarted) {
    ReaderFixture fixture;
    int first = 0, secondOne = 0;
    fixture.reader->start([&] {
        EXPECT_TRUE(fixture.queues->isMainThread());
        ++first;
    });
    fixture.reader->start([&] { ++secondOne; });  // already started: the first callback stays
    std::thread([&] { fixture.source->changed(); }).join();
    EXPECT_EQ(first, 0) << "not on the source's thread";
    fixture.queues->runUntilIdle();
    EXPECT_EQ(first, 1);
    // A change that was on its way when the reader stopped is not delivered.
    fixture.source->changed();
    fixture.reader->stop();
    fixture.reader->stop();
    fixture.queues->runUntilIdle();
    fixture.source->changed();
    fixture.queues->runUntilIdle();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(secondOne, 0);
    // Started again after a stop, it takes the new callback.
    fixture.reader->start([&] { ++secondOne; });
    fixture.source->changed();
    fixture.queues->runUntilIdle();
    EXPECT_EQ(secondOne, 1);
}

TEST(SystemSelectionAXReader, UnderAUnitTestHostNothingStartsAndReadsCompleteAtOnce) {
    ReaderFixture fixture(true);
    fixture.source->set({editor, {}, 9, platform::SelectionOffer{9, true, false}, "words"});
    int changes = 0;
    fixture.reader->start([&] { ++changes; });
    fixture.source->changed();
    fixture.queues->runUntilIdle();
    EXPECT_EQ(changes, 0);
    std::optional<SelectionAXRead> result;
    fixture.reader->read(true, std::nullopt, nullptr, [&](SelectionAXRead r) { result = r; });
    EXPECT_EQ(result, SelectionAXRead::noFrontmostApp) << "before read() returns";
    EXPECT_EQ(fixture.reader->frontmostAppPID(), std::nullopt);
    EXPECT_FALSE(fixture.reader->pressCopyMenu(77));
}

TEST(FakeSelectionAXReader, AnswersItsScriptInTurnAndHoldsReadsWhenAsked) {
    platform::ManualDispatchQueueFactory queues;
    FakeSelectionAXReader fake(queues.mainQueue());
    SelectionAXSnapshot a, b;
    a.pid = 1;
    b.pid = 2;
    fake.snapshots = {a, b};
    std::vector<int32_t> pids;
    const auto record = [&](SelectionAXRead read) {
        pids.push_back(read.snapshot ? read.snapshot->pid : -1);
    };
    for (int i = 0; i < 3; ++i)
        fake.read(true, std::nullopt, nullptr, record);
    queues.runUntilIdle();
    EXPECT_EQ(pids, (std::vector<int32_t>{1, 2, 2}));
    EXPECT_EQ(fake.webSearchCount, 3);
    fake.holdReads = true;
    auto ticket = std::make_shared<SelectionReadTicket>();
    std::optional<SelectionAXRead> held;
    fake.read(std::nullopt, std::nullopt, ticket, [&](SelectionAXRead read) { held = read; });
    EXPECT_EQ(fake.heldReadCount(), 1u);
    ticket->cancel();
    fake.releaseReads();
    queues.runUntilIdle();
    EXPECT_EQ(held, SelectionAXRead::superseded);
    EXPECT_EQ(fake.readCount, 3);
    fake.pressResult = true;
    EXPECT_TRUE(fake.pressCopyMenu(9));
    EXPECT_EQ(fake.pressedPIDs, (std::vector<int32_t>{9}));
}

}  // namespace
}  // namespace selectionaxreadertests
}  // namespace ferrovel
