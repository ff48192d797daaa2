// The Copy menu lookup, its press and the web-area search over an in-memory accessibility tree shaped
// as the desktop's toolkits show theirs: the attributes the searches ask for read from roles, states,
// actions and key bindings.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/SelectToCopy/AccessibleSelectionTree.h"
#include "FerrovelApp/SelectToCopy/SelectionAXSnapshotter.h"
#include "platform/Accessibility/AccessibilityTree.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace accessibleselectiontreetests {
namespace {

using CopyMenu = SelectionAXRead::CopyMenu;
using WebProbe = SelectionAXRead::WebProbe;
using platform::AccessibleAction;
using platform::AccessibleHandle;
using Tree = platform::InMemoryAccessibilityTree;
namespace state = platform::accessiblestate;

// Both tree fixtures register their application under this pid, so the one `editor` record serves
// reads of either.
constexpr int32_t editorPID = 77;
constexpr int32_t ownPID = 4242;
const platform::SelectionApplication editor{editorPID, "editor", 0x400001};

// An editor's window: a menu bar of File and Edit (Undo, Copy, Paste) and a text view.
struct EditorTree {
    std::shared_ptr<Tree> tree = std::make_shared<Tree>();
    AccessibleHandle application = 0, window = 0, editMenu = 0, copy = 0, text = 0;

    // The arguments vary the Copy item alone. The other items keep bindings that are not
    // Control+C, so a match can come from no other place in the menus.
    explicit EditorTree(const std::string& copyBinding, uint64_t copyStates = state::enabled | state::sensitive) {
        application = tree->add({"application"});
        // This ties the tree to a pid. A pid not tied this way, such as 88 further down, reads as
        // a program that shows no accessibility tree.
        tree->setApplication(editorPID, application);
        window = child(application, {"frame", state::active});
        const AccessibleHandle bar = child(window, {"menu bar"});
        const AccessibleHandle file = child(bar, {"menu item"});
        const AccessibleHandle fileMenu = child(file, {"menu"});
        child(fileMenu, {"menu item", state::enabled, {{"click", "Ctrl+O"}}});
        const AccessibleHandle edit = child(bar, {"menu item"});
        editMenu = child(edit, {"menu"});
        child(editMenu, {"menu item", state::enabled, {{"click", "Ctrl+Z"}}});
        // The click sits at action index 1, behind a toggle with an empty binding. Reading the
        // binding of the first action alone would miss Copy, and pressing index 0 would toggle it.
        copy = child(editMenu, {"menu item", copyStates, {{"toggle", ""}, {"click", copyBinding}}});
        child(editMenu, {"menu item", state::enabled, {{"click", "Ctrl+V"}}});
        const AccessibleHandle panel = child(window, {"filler"});
        text = child(panel, {"text", state::enabled | state::focused, {}, "typed words"});
    }
    AccessibleHandle child(AccessibleHandle parent, Tree::Element element) {
        const AccessibleHandle handle = tree->add(std::move(element));
        tree->addChild(parent, handle);
        return handle;
    }
};

struct Reads {
    // No test here moves this clock, so time spent in a lookup does not use up its budget.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'000'000'000);
    std::shared_ptr<platform::SimulatedSelectionSource> source = std::make_shared<platform::SimulatedSelectionSource>();
    SelectionAXSnapshotter snapshotter;

    // A null tree is allowed. The lambda holds its own share of the clock and asks it at each
    // call. The snapshotter is declared after clock and source because its initializer reads both.
    explicit Reads(std::shared_ptr<platform::AccessibilityTree> tree)
        : snapshotter(source, std::move(tree), ownPID, [clock = clock] { return clock->uptimeNanos(); }) {
        // The source offers the editor without any selected content, so text that turns up in a
        // snapshot has come from the accessibility tree.
        source->set({editor, {}, std::nullopt, std::nullopt, std::nullopt});
    }
    SelectionAXRead read(std::optional<bool> webProbe = true) { return snapshotter.read(editor, webProbe, {}); }
};

TEST(AccessibleSelectionTree, KeyBindingsReadInEitherToolkitsSpelling) {
    struct Case {
        const char* binding;
        std::optional<MenuKeyBinding> parsed;
    };
    // The mask counts from Control held: 0 is Control alone, 1 adds Shift, 2 adds Alt, and 8 says
    // Control is absent. So "Alt+C" gives 2 + 8 = 10 and a bare "C" gives 8. Keys come back in
    // lower case; in "Ctrl++" the last plus is the key. With three fields the last one counts, and
    // when it is empty there is no fallback to the mnemonic.
    const std::vector<Case> cases = {
        {"<Control>c", MenuKeyBinding{"c", 0}},
        {"<Primary>c", MenuKeyBinding{"c", 0}},
        {"Ctrl+C", MenuKeyBinding{"c", 0}},
        {"c;<Alt>e:c;<Control>c", MenuKeyBinding{"c", 0}},  // mnemonic; sequence; shortcut
        {"Ctrl+Shift+C", MenuKeyBinding{"c", 1}},
        {"<Control><Shift>c", MenuKeyBinding{"c", 1}},
        {"Alt+C", MenuKeyBinding{"c", 2 + 8}},
        {"C", MenuKeyBinding{"c", 8}},
        {"Ctrl++", MenuKeyBinding{"+", 0}},
        {"Ctrl+Ins", MenuKeyBinding{"ins", 0}},
        {"", std::nullopt},
        {"<Control>", std::nullopt},
        {"c;<Alt>e:c;", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseMenuKeyBinding(c.binding), c.parsed) << c.binding;
    EXPECT_EQ(roleCounterpart("document web"), "AXWebArea");
    EXPECT_EQ(roleCounterpart("section"), "AXGroup");
    EXPECT_EQ(roleCounterpart("label"), "AXStaticText");
    EXPECT_EQ(roleCounterpart("filler"), "");
}

TEST(AccessibleSelectionTree, TheCopyItemIsFoundByItsControlCBindingAndItsState) {
    struct Case {
        const char* binding;
        uint64_t states;
        CopyMenu menu;
    };
    // An item whose binding matches but which lacks the enabled state is disabled, which is a
    // different answer from notFound. One extra Shift is enough to make it no match.
    const std::vector<Case> cases = {
        {"Ctrl+C", state::enabled, CopyMenu::enabled},
        {"c;<Alt>e:c;<Control>c", state::enabled, CopyMenu::enabled},
        {"<Control>c", 0, CopyMenu::disabled},
        {"Ctrl+Shift+C", state::enabled, CopyMenu::notFound},
        {"", state::enabled, CopyMenu::notFound},
    };
    for (const Case& c : cases) {
        // Each row gets a new tree and snapshotter: an item remembered from one row can't answer
        // the next, and the action log holds this row's presses alone.
        EditorTree editorTree(c.binding, c.states);
        Reads reads(editorTree.tree);
        const SelectionAXRead read = reads.read();
        EXPECT_EQ(read.copyMenu, c.menu) << c.binding;
        ASSERT_TRUE(read.snapshot) << c.binding;
        // copyEnabled has three values: empty when there is no Copy item, true when it is enabled,
        // false when it is found disabled.
        EXPECT_EQ(read.snapshot->copyEnabled,
                  c.menu == CopyMenu::notFound ? std::nullopt : std::optional(c.menu == CopyMenu::enabled))
            << c.binding;
        EXPECT_EQ(read.treeNote, "") << c.binding;
        EXPECT_EQ(reads.snapshotter.pressCopyItem(editorPID), c.menu == CopyMenu::enabled) << c.binding;
        // An enabled item gets one press of action index 1. The other rows leave the log empty: a
        // disabled item is refused before the tree is asked to act.
        const auto expectedPresses = c.menu == CopyMenu::enabled
                                         ? std::vector<std::pair<AccessibleHandle, size_t>>{{editorTree.copy, 1}}
                                         : std::vector<std::pair<AccessibleHandle, size_t>>{};
        EXPECT_EQ(editorTree.tree->actionsDone(), expectedPresses) << c.binding << ": its click, not its toggle";
    }
}

TEST(AccessibleSelectionTree, TheItemFoundIsReadAgainAloneUntilItGoesAway) {
    EditorTree editorTree("Ctrl+C");
    Reads reads(editorTree.tree);
    const auto now = [c = reads.clock] { return c->uptimeNanos(); };
    SelectionAXBudget first(now, 1'000'000'000);
    const CopyMenuLookup found = reads.snapshotter.copyMenuItem(editorPID, first);
    ASSERT_EQ(found.item, editorTree.copy);
    const size_t searchReads = editorTree.tree->reads();

    SelectionAXBudget second(now, 1'000'000'000);
    EXPECT_EQ(reads.snapshotter.copyMenuItem(editorPID, second).state, CopyMenu::enabled);
    // The counter has run since the tree was made, so the first search is subtracted. Walking down
    // again through window, bar, item and menu to Copy would not fit in three reads.
    EXPECT_LE(editorTree.tree->reads() - searchReads, 3u) << "the application, and the cached item's state";

    // The menu was rebuilt: the old item reads as nothing and the new one is searched for.
    editorTree.tree->remove(editorTree.copy);
    // The new item gets a handle of its own and the other spelling of the binding, so a match with
    // `rebuilt` shows a new search, not the remembered item.
    const AccessibleHandle rebuilt =
        editorTree.child(editorTree.editMenu, {"menu item", state::enabled, {{"click", "<Control>c"}}});
    SelectionAXBudget third(now, 1'000'000'000);
    const CopyMenuLookup again = reads.snapshotter.copyMenuItem(editorPID, third);
    EXPECT_EQ(again.state, CopyMenu::enabled);
    EXPECT_EQ(again.item, rebuilt);
    EXPECT_FALSE(reads.snapshotter.pressableCopyItem(ownPID)) << "never this process's own menu";
}

TEST(AccessibleSelectionTree, WithoutABusOrATreeTheItemIsNotFoundAndTheSummarySaysWhy) {
    EditorTree editorTree("Ctrl+C");
    // The reason given here must come out unchanged in the summary line. Though read() asks for
    // the web probe by default, it must report notRun.
    editorTree.tree->setUnavailable("no accessibility bus: the session bus names none");
    Reads reads(editorTree.tree);
    SelectionAXRead read = reads.read();
    EXPECT_EQ(read.copyMenu, CopyMenu::notFound);
    EXPECT_EQ(read.webProbe, WebProbe::notRun);
    EXPECT_NE(read.summaryLine().find("tree=\"no accessibility bus: the session bus names none\""),
              std::string::npos)
        << read.summaryLine();
    EXPECT_FALSE(reads.snapshotter.pressCopyItem(editorPID));
    EXPECT_TRUE(editorTree.tree->actionsDone().empty());

    // An empty reason makes the same tree readable again, so the next read fails for another
    // cause: pid 88 has no application in it.
    editorTree.tree->setUnavailable(std::nullopt);
    const platform::SelectionApplication other{88, "other", 0x500001};
    read = reads.snapshotter.read(other, true, {});
    EXPECT_EQ(read.copyMenu, CopyMenu::notFound);
    EXPECT_EQ(read.treeNote, "the program shows no accessibility tree");

    Reads withoutTree(nullptr);
    EXPECT_EQ(withoutTree.read().copyMenu, CopyMenu::notFound);
    EXPECT_FALSE(withoutTree.read().treeNote.empty());
}

// A browser's window: its page focused, and the selection in a paragraph `depth` levels below it.
struct BrowserTree {
    std::shared_ptr<Tree> tree = std::make_shared<Tree>();
    // Depth counts the levels from the page to the paragraph: at 1 the paragraph hangs directly
    // below the page, at 4 there are three sections between them.
    explicit BrowserTree(int depth) {
        const AccessibleHandle application = tree->add({"application"});
        tree->setApplication(editorPID, application);
        const AccessibleHandle window = tree->add({"frame", state::active});
        tree->addChild(application, window);
        AccessibleHandle at = tree->add({"document web", state::focused});
        tree->addChild(window, at);
        for (int level = 1; level < depth; ++level) {
            const AccessibleHandle section = tree->add({"section"});
            tree->addChild(at, section);
            at = section;
        }
        const AccessibleHandle paragraph = tree->add({"paragraph", 0, {}, "words in a page"});
        tree->addChild(at, paragraph);
    }
};

TEST(AccessibleSelectionTree, SelectedTextBelowTheFocusedPageIsFoundWithinTheSearchsDepth) {
    const std::string words = "words in a page";
    struct Case {
        int depth;
        std::optional<bool> webProbe;
        WebProbe result;
    };
    // Depths 4 and 5 stand on either side of the limit. An empty webProbe leaves the search out,
    // which is reported as notRun and not as missed.
    const std::vector<Case> cases = {
        {1, true, WebProbe::found},
        {4, true, WebProbe::found},
        {5, true, WebProbe::missed},  // deeper than the search goes
        {1, std::nullopt, WebProbe::notRun},
    };
    for (const Case& c : cases) {
        BrowserTree browser(c.depth);
        Reads reads(browser.tree);
        const SelectionAXRead read = reads.read(c.webProbe);
        ASSERT_TRUE(read.snapshot) << c.depth;
        EXPECT_EQ(read.webProbe, c.result) << c.depth;
        EXPECT_EQ(read.copyMenu, CopyMenu::notFound) << "no menu bar";
        const bool found = c.result == WebProbe::found;
        // The bytes must be the paragraph's words exactly. Without a find the field stays empty,
        // since the selection source has nothing to offer either.
        EXPECT_EQ(read.snapshot->plainUTF8,
                  found ? std::optional(std::vector<uint8_t>(words.begin(), words.end())) : std::nullopt)
            << c.depth;
        EXPECT_EQ(read.snapshot->webAreaProbeFoundSelection, found) << c.depth;
    }
}

}  // namespace
}  // namespace accessibleselectiontreetests
}  // namespace ferrovel
