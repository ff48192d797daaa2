/*
 * Tests the jump switcher in three layers: the plain functions that work on row lists, the panel
 * controller without a QML engine, and the controller with a real window. Rows built by the small
 * helpers go in through show(), become the controller's state and, with an engine, turn into items
 * that are found by object name. Keys, clicks and filter text go the other way and come back as a
 * changed state or as entries in Recorded. The window tests need a screen and a running event
 * loop, since focus and activation arrive on later turns.
 */
#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/JumpSwitcherPanel/JumpSwitcherPanelController.h"
#include "FerrovelApp/JumpSwitcherPanel/JumpSwitcherState.h"

namespace ferrovel {
namespace {

// The id differs from the name on purpose, so a test can tell whether a result goes by id or by
// name. The flags are, in order: this Mac, connected, online, waking, can be woken.
JumpSwitcherPeer here(const char* name) {
    return {std::string("self-") + name, name, true, false, false, false, false};
}
// For this and the helpers below the id equals the name, so expected ids can be written as plain
// names.
JumpSwitcherPeer connectedPeer(const char* name) {
    return {name, name, false, true, true, false, false};
}
JumpSwitcherPeer discoveredPeer(const char* name) {
    return {name, name, false, false, true, false, false};
}
JumpSwitcherPeer asleep(const char* name) {
    return {name, name, false, false, false, false, true};
}
// A waking Mac also keeps its wake flag, and without a link it still belongs to the offline group.
JumpSwitcherPeer waking(const char* name) {
    return {name, name, false, false, false, true, true};
}
JumpSwitcherPeer gone(const char* name) {
    return {name, name, false, false, false, false, false};
}

// The six kinds of rows, this Mac first.
std::vector<JumpSwitcherPeer> sixRows() {
    // Tests below rely on these positions: 0 is this Mac, 1 to 4 can be selected, 3 to 5 are
    // offline and 5 cannot be woken.
    return {here("Studio"), connectedPeer("Workbench"), discoveredPeer("Attic"), waking("Lab"), asleep("Den"),
            gone("Shed")};
}

TEST(JumpSwitcherState, StatusLabelsIndicatorsAndTheRowRules) {
    struct Case {
        JumpSwitcherPeer peer;
        const char* label;
        bool selectable;
        bool offline;
        JumpRowIndicator indicator;
    };
    // The third row is both waking and connected: its label follows the waking flag while its
    // indicator follows the connection, and it is not counted as offline.
    const Case cases[] = {
        {here("Studio"), "Here", false, false, JumpRowIndicator::here},
        {waking("Lab"), "Waking…", true, true, JumpRowIndicator::waking},
        {{"w", "Both", false, true, false, true, true}, "Waking…", true, false, JumpRowIndicator::connected},
        {connectedPeer("Workbench"), "Connected", true, false, JumpRowIndicator::connected},
        {discoveredPeer("Attic"), "Connect on jump", true, false, JumpRowIndicator::online},
        {asleep("Den"), "Asleep · wakes on jump", true, true, JumpRowIndicator::wake},
        {gone("Shed"), "Offline", false, true, JumpRowIndicator::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer.name);
        EXPECT_EQ(c.peer.statusLabel(), QString::fromUtf8(c.label));
        EXPECT_EQ(c.peer.selectable(), c.selectable);
        EXPECT_EQ(c.peer.offline(), c.offline);
        EXPECT_EQ(JumpSwitcher::indicator(c.peer, false), c.indicator);
        // Being selected replaces every other mark, even for rows that cannot be selected by the
        // user.
        EXPECT_EQ(JumpSwitcher::indicator(c.peer, true), JumpRowIndicator::returnKey);
    }
}

TEST(JumpSwitcherState, FilteringSelectionAndGroups) {
    const auto peers = sixRows();
    struct Case {
        const char* filter;
        std::vector<std::string> visible;
        std::optional<size_t> initial;
        std::optional<size_t> firstOffline;
    };
    // The filter ignores case and surrounding white space and looks at names, not ids: "e" does
    // not bring up "self-Studio". Both indexes count within the filtered rows, so for "e" the
    // selection is 0 (Workbench) and the offline group starts at 1 (Den). Where just this Mac
    // matches there is no selection.
    const Case cases[] = {
        {"", {"self-Studio", "Workbench", "Attic", "Lab", "Den", "Shed"}, 1, 3},
        {" WORK \n", {"Workbench"}, 0, std::nullopt},
        {"stu", {"self-Studio"}, std::nullopt, std::nullopt},
        {"e", {"Workbench", "Den", "Shed"}, 0, 1},
        {"zzz", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        std::vector<std::string> ids;
        const auto rows = JumpSwitcher::visibleRows(peers, c.filter);
        for (const auto& row : rows)
            ids.push_back(row.id);
        EXPECT_EQ(ids, c.visible);
        EXPECT_EQ(JumpSwitcher::initialSelection(peers, c.filter), c.initial);
        EXPECT_EQ(JumpSwitcher::firstOfflineIndex(rows), c.firstOffline);
    }
    // Workbench, Attic, Lab and Den. This Mac and Shed do not count.
    EXPECT_EQ(JumpSwitcher::jumpableCount(peers), 4u);
}

TEST(JumpSwitcherState, SelectionWrapsOverSelectableRowsOnly) {
    // Selectable: 1, 2, 3 and 4; this Mac (0) and Shed (5, no wake endpoint) are skipped.
    const auto rows = sixRows();
    struct Case {
        const char* what;
        std::optional<size_t> from;
        int by;
        std::optional<size_t> to;
    };
    // A step moves through the selectable rows alone, here 1, 2, 3 and 4, and wraps at both ends:
    // nine down from row 1 is one more than two full rounds and ends on row 2. Starting from
    // nothing or from a row that cannot be selected, a step down lands on the first and a step up
    // or of zero on the last.
    const Case cases[] = {
        {"down", 1, 1, 2},
        {"down on the last", 4, 1, 1},
        {"up on the first", 1, -1, 4},
        {"down with none", std::nullopt, 1, 1},
        {"up with none", std::nullopt, -1, 4},
        {"from a row that is not selectable, down", 5, 1, 1},
        {"from this Mac, up", 0, -1, 4},
        {"a step of zero from none", std::nullopt, 0, 4},
        {"a long step wraps", 1, 9, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(JumpSwitcher::movedSelection(rows, c.from, c.by), c.to);
    }
    EXPECT_EQ(JumpSwitcher::movedSelection({here("Studio"), gone("Shed")}, std::nullopt, 1), std::nullopt);
}

TEST(JumpSwitcherState, SizesGrowByRowAndStop) {
    // Starts at one because n - 1 would wrap around for an unsigned zero; the empty list is
    // checked on its own below.
    for (size_t n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        // The first row takes 44, each further one 47, and 16 is added once. Five rows give 44 +
        // 188 + 16 = 248, while seven would give 342 and are held at 320. The offline heading adds
        // 25 before the limit is applied.
        const double expected = std::min(44.0 + 47.0 * static_cast<double>(n - 1) + 16, 320.0);
        EXPECT_DOUBLE_EQ(JumpSwitcher::listHeight(n, false), expected);
        EXPECT_DOUBLE_EQ(JumpSwitcher::listHeight(n, true), std::min(expected + 25, 320.0));
    }
    // An empty list is as tall as one row: 44 + 16.
    EXPECT_DOUBLE_EQ(JumpSwitcher::listHeight(0, false), 60);
    EXPECT_DOUBLE_EQ(JumpSwitcher::listHeight(5, false), 248);
    EXPECT_DOUBLE_EQ(JumpSwitcher::listHeight(6, false), 295);
    EXPECT_DOUBLE_EQ(JumpSwitcher::listHeight(6, true), 320);
    EXPECT_DOUBLE_EQ(JumpSwitcher::listHeight(7, false), 320);

    JumpSwitcherViewState state;
    state.peers = {here("Studio"), connectedPeer("Workbench")};
    EXPECT_DOUBLE_EQ(JumpSwitcher::headerHeight(JumpSwitcher::jumpableCount(state.peers)), 44);
    // One Mac to jump to gives the low header of 44, so the sum is 301. Adding Den makes two: the
    // header grows to 52, a third row and the offline heading come in, and the sum is 381.
    EXPECT_DOUBLE_EQ(JumpSwitcher::panelHeight(state), 44 * 2 + 3 + 16 + 44 + 32 + 2 + 116);
    state.peers.push_back(asleep("Den"));
    EXPECT_DOUBLE_EQ(JumpSwitcher::panelHeight(state), 44 * 3 + 6 + 16 + 25 + 52 + 32 + 2 + 116);
}

// What a panel reported, in order. Selections are kept apart from opening and closing, so each can
// be compared as a whole.
struct Recorded {
    std::vector<std::string> selected;
    std::vector<std::string> events;
};

// The callbacks hold a reference to recorded, so it must still exist whenever the panel reports
// something.
void recordInto(JumpSwitcherPanelControlling& panel, Recorded& recorded) {
    panel.onSelect = [&](const std::string& id) { recorded.selected.push_back(id); };
    panel.onOpenChange = [&](bool open) { recorded.events.push_back(open ? "open" : "closed"); };
    panel.onDismiss = [&] { recorded.events.push_back("dismiss"); };
}

TEST(JumpSwitcherPanelController, KeysSelectConfirmAndCloseWithoutAPanel) {
    // With no engine there is no window, which leaves the state and the key handling to be tested
    // by themselves.
    JumpSwitcherPanelController controller(nullptr, {}, "🌐J");
    EXPECT_EQ(controller.state().hotkeyDisplay, "🌐J");
    Recorded recorded;
    recordInto(controller, recorded);
    // Hiding a panel that was never shown still reports both events, so a listener has to cope
    // with a dismissal that no opening came before.
    controller.hide();
    EXPECT_EQ(recorded.events, (std::vector<std::string>{"closed", "dismiss"}));

    controller.show(sixRows(), "⌃J");
    EXPECT_EQ(controller.state().selectedIndex, 1u);
    EXPECT_EQ(controller.state().hotkeyDisplay, "⌃J");
    // Up from the first selectable row wraps to row 4, Den, which Enter then chooses.
    EXPECT_TRUE(controller.handleKey(Qt::Key_Up));
    EXPECT_EQ(controller.state().selectedIndex, 4u);
    EXPECT_TRUE(controller.handleKey(Qt::Key_Enter));
    EXPECT_EQ(recorded.selected, std::vector<std::string>{"Den"});
    // False means the controller did not use the key. Arrows, Return and Escape give true even
    // when they change nothing.
    EXPECT_FALSE(controller.handleKey(Qt::Key_A));

    // A filter that matches nothing: Return does nothing.
    controller.setFilter("zzz");
    EXPECT_EQ(controller.state().selectedIndex, std::nullopt);
    EXPECT_TRUE(controller.handleKey(Qt::Key_Return));
    EXPECT_EQ(recorded.selected.size(), 1u);
    EXPECT_TRUE(controller.handleKey(Qt::Key_Down));
    EXPECT_EQ(controller.state().selectedIndex, std::nullopt);

    controller.setFilter(" WORK ");
    EXPECT_EQ(controller.state().selectedIndex, 0u);
    controller.confirmSelection();
    EXPECT_EQ(recorded.selected.back(), "Workbench");
    // Confirming reports the choice and leaves the panel open; closing it is up to the receiver.
    EXPECT_TRUE(controller.isShown());

    EXPECT_TRUE(controller.handleKey(Qt::Key_Escape));
    EXPECT_FALSE(controller.isShown());
    EXPECT_EQ(recorded.events, (std::vector<std::string>{"closed", "dismiss", "open", "closed", "dismiss"}));
}

class JumpSwitcherPanel : public ::testing::Test {
protected:
    // The design module goes into the engine before the first show(), so it is there when the
    // panel is loaded. The fixed light mode keeps the tests from depending on the system's
    // appearance.
    JumpSwitcherPanel() {
        appearance.setMode(Appearance::Mode::light);
        DesignModule::install(engine, appearance);
        recordInto(controller, recorded);
    }
    // recorded is declared after controller and is therefore destroyed first. Hiding here lets the
    // closing events arrive while it still exists.
    ~JumpSwitcherPanel() override { controller.hide(); }

    // Searches the item tree: rows made by a repeater hang from it, not from the object tree.
    QQuickItem* item(const QString& name) {
        // A depth-first search that returns the first match. It needs a named std::function
        // because the lambda calls itself.
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
            if (at->objectName() == name)
                return at;
            for (QQuickItem* child : at->childItems()) {
                if (QQuickItem* found = walk(child))
                    return found;
            }
            return nullptr;
        };
        // Before the controller has a view there is nothing to search, and the result is null.
        return controller.view() ? walk(controller.view()) : nullptr;
    }
    // Gives the centre in scene coordinates, which is what mouseClick on the window expects. The
    // item must be present.
    QPointF centreOf(const QString& name) {
        QQuickItem* found = item(name);
        return found->mapRectToScene(QRectF(0, 0, found->width(), found->height())).center();
    }
    // Sends the key to the window, so it takes the same route as real typing instead of calling
    // handleKey directly.
    void key(int key) { QTest::keyClick(controller.panel(), static_cast<Qt::Key>(key)); }

    Appearance appearance{nullptr};
    // Declared before the controller that uses it, so it is destroyed after it.
    QQmlEngine engine;
    JumpSwitcherPanelController controller{&engine, [] { return std::optional<QPoint>(QPoint(5, 5)); }, "🌐J"};
    Recorded recorded;
};

TEST_F(JumpSwitcherPanel, ShownItIsSizedCentredAndSearchable) {
    controller.show(sixRows(), "🌐J");
    QQuickWindow* panel = controller.panel();
    ASSERT_NE(panel, nullptr) << controller.errors().toStdString();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->flags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(panel->flags() & Qt::WindowStaysOnTopHint);
    // Six rows with the offline heading come to 295 + 25, exactly the list's limit of 320, and
    // four Macs to jump to give the tall header of 52.
    EXPECT_EQ(panel->size(), QSize(456, 320 + 52 + 32 + 2 + 116));
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    // Centres are whole pixels, so rounding may put them one apart.
    EXPECT_LE((panel->geometry().center() - visible.center()).manhattanLength(), 1);
    EXPECT_EQ(recorded.events, std::vector<std::string>{"open"});

    // Focus reaches the search field on the next turn; typed letters filter the list.
    QQuickItem* field = item("jumpSearchField");
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(field->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 2000));
    for (char letter : std::string("den"))
        QTest::keyClick(panel, letter);
    EXPECT_EQ(controller.state().filter, "den");
    EXPECT_EQ(controller.state().selectedIndex, 0u);
    ASSERT_NE(item("jumpRow_Den"), nullptr);
    EXPECT_EQ(item("jumpRow_Den")->property("selected").toBool(), true);
    // A filtered row leaves the item tree altogether; it is not merely hidden.
    EXPECT_EQ(item("jumpRow_Workbench"), nullptr);

    // The panel is made once.
    controller.hide();
    controller.show({here("Studio"), connectedPeer("Workbench")}, "🌐J");
    EXPECT_EQ(controller.panel(), panel);
    // With a single Mac to jump to, a title takes the place of the search field.
    EXPECT_FALSE(item("jumpSearchField")->isVisible());
    EXPECT_TRUE(item("jumpSwitcherTitle")->isVisible());
    EXPECT_EQ(item("jumpSwitcherTitle")->property("text").toString(), "Jump to a computer");
    EXPECT_EQ(panel->height(), 44 * 2 + 3 + 16 + 44 + 32 + 2 + 116);
    // A focus move that must not come would come on the next turn: one turn runs first.
    bool turned = false;
    QMetaObject::invokeMethod(qApp, [&] { turned = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(QTest::qWaitFor([&] { return turned; }, 2000));
    EXPECT_FALSE(item("jumpSearchField")->hasActiveFocus());

    // Shown again with the search field, it starts empty.
    controller.hide();
    controller.show(sixRows(), "🌐J");
    EXPECT_EQ(item("jumpSearchField")->property("text").toString(), "");
    EXPECT_EQ(controller.state().filter, "");
}

TEST_F(JumpSwitcherPanel, RowsShowTheirMarksAndOnlySelectableOnesTakeClicks) {
    auto rows = sixRows();
    // Markup in a name must appear as typed. The id stays "Attic", so the row's object name is
    // unchanged.
    rows[2].name = "<b>Attic</b>";
    controller.show(rows, "🌐J");
    ASSERT_NE(controller.panel(), nullptr) << controller.errors().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.panel()));
    struct Case {
        const char* id;
        const char* mark;
    };
    // Workbench is selected when the panel opens and so shows the return key instead of its dot.
    // The empty mark for Shed equals none of the four names, which means that all four must be
    // hidden.
    const Case cases[] = {{"self-Studio", "jumpRowHere"}, {"Workbench", "jumpRowReturn"},
                          {"Attic", "jumpRowDot"},        {"Lab", "jumpRowDot"},
                          {"Den", "jumpRowWake"},         {"Shed", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        QQuickItem* row = item(QString("jumpRow_") + c.id);
        ASSERT_NE(row, nullptr);
        for (const char* mark : {"jumpRowHere", "jumpRowReturn", "jumpRowDot", "jumpRowWake"})
            EXPECT_EQ(row->findChild<QQuickItem*>(mark)->isVisible(), std::string(mark) == c.mark) << mark;
    }
    auto* returnCap = item("jumpRow_Workbench")->findChild<QQuickItem*>("jumpRowReturn");
    EXPECT_TRUE(returnCap->property("inverted").toBool());
    EXPECT_EQ(returnCap->property("text").toString(), "↵");
    auto* name = item("jumpRow_Attic")->findChild<QQuickItem*>("jumpRowName");
    EXPECT_EQ(name->property("text").toString(), "<b>Attic</b>");
    EXPECT_EQ(name->property("textFormat").toInt(), int(Qt::PlainText));
    // One "Offline" header, just above the first offline row.
    std::vector<QQuickItem*> headers;
    // Counts visible headings alone, since an item may exist in the tree without being shown.
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* at) {
        if (at->objectName() == "offlineGroupHeader" && at->isVisible())
            headers.push_back(at);
        for (QQuickItem* child : at->childItems())
            collect(child);
    };
    collect(controller.view());
    ASSERT_EQ(headers.size(), 1u);
    // Lab is the first offline row. From the middle of the heading to the middle of the row it is
    // 11 (half the heading), 3 (the gap) and 22 (half a row), 36 in all.
    EXPECT_DOUBLE_EQ(
        centreOf("jumpRow_Lab").y() - headers[0]->mapRectToScene(QRectF(0, 0, 1, 22)).center().y(),
        11 + 3 + 22);

    // This Mac and the offline Mac without a wake endpoint ignore clicks; the asleep one is chosen.
    for (const char* id : {"jumpRow_self-Studio", "jumpRow_Shed"})
        QTest::mouseClick(controller.panel(), Qt::LeftButton, Qt::NoModifier, centreOf(id).toPoint());
    EXPECT_TRUE(recorded.selected.empty());
    QTest::mouseClick(controller.panel(), Qt::LeftButton, Qt::NoModifier, centreOf("jumpRow_Den").toPoint());
    EXPECT_EQ(recorded.selected, std::vector<std::string>{"Den"});
    // As with the keyboard, a click reports the choice and does not close the panel.
    EXPECT_TRUE(controller.isShown());
}

TEST_F(JumpSwitcherPanel, EscapeLosingActivationAndHideCloseIt) {
    controller.show(sixRows(), "🌐J");
    ASSERT_NE(controller.panel(), nullptr) << controller.errors().toStdString();
    key(Qt::Key_Escape);
    EXPECT_FALSE(controller.panel()->isVisible());
    EXPECT_EQ(recorded.events, (std::vector<std::string>{"open", "closed", "dismiss"}));

    controller.show(sixRows(), "🌐J");
    // The panel must really be active first; otherwise there would be no activation for the other
    // window to take away.
    ASSERT_TRUE(QTest::qWaitForWindowActive(controller.panel()));
    QQuickWindow other;
    other.resize(50, 50);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_FALSE(controller.isShown());
    EXPECT_FALSE(controller.panel()->isVisible());
    EXPECT_EQ(recorded.events.back(), "dismiss");

    controller.show(sixRows(), "🌐J");
    controller.hide();
    EXPECT_FALSE(controller.panel()->isVisible());
    // Three rounds of open, closed and dismiss. Each way of closing reports once, with no second
    // dismissal when the window itself goes away.
    EXPECT_EQ(recorded.events, (std::vector<std::string>{"open", "closed", "dismiss", "open", "closed",
                                                         "dismiss", "open", "closed", "dismiss"}));
}

TEST_F(JumpSwitcherPanel, AFilterMatchingNothingShowsNoMacsFound) {
    controller.show(sixRows(), "🌐J");
    ASSERT_NE(controller.panel(), nullptr) << controller.errors().toStdString();
    controller.setFilter("zzz");
    QQuickItem* empty = item("jumpSwitcherEmpty");
    EXPECT_TRUE(empty->isVisible());
    // The filter is the same as in the second half of the test; the text differs because the rows
    // do. Here there are Macs to jump to, while Studio and Shed below offer none.
    EXPECT_EQ(empty->property("text").toString(), "No computers found");
    key(Qt::Key_Return);
    EXPECT_TRUE(recorded.selected.empty());

    controller.show({here("Studio"), gone("Shed")}, "🌐J");
    controller.setFilter("zzz");
    EXPECT_EQ(item("jumpSwitcherEmpty")->property("text").toString(), "No paired computers");
}

}  // namespace
}  // namespace ferrovel
