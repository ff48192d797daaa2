/*
 * Tests the collapsible cards at two levels: the toggle, tally and visibility functions are called
 * directly, while whole cards are loaded from a QML file and driven by clicks, hovers and property
 * writes. The view tests share a fixture that owns the appearance, an in-memory settings store and
 * the harness, and each of them calls load() before looking up an item. A test then finds a part
 * inside one named card, measures or clicks it, and reads properties of the card or the root
 * object to see the effect.
 */
#include <gtest/gtest.h>
#include <QFont>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Panel/DisclosureToggle.h"
#include "FerrovelApp/Panel/MeshSleepCardRow.h"
#include "FerrovelApp/Power/MeshParticipantTally.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

using viewtest::fontPoints;
using viewtest::lightEntry;
using State = MeshParticipantSummary::State;

// The source directory macro must be a string literal, since it is joined to the path at compile
// time. The trailing slash matters because load() appends the bare file name.
const QString cardFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");

// Passes toggle() a getter, a setter and an action that each log their call, then compares the
// whole log. This pins the order as well as the calls: the flag is read once, the action runs next
// and only if the flag was false, and the opposite value is written last.
TEST(DisclosureToggle, RunsThePreExpandActionOnlyBeforeExpanding) {
    struct Case {
        const char* what;
        bool expanded;
        bool withAction;
        // Reaches the setter unchanged as its second argument, on collapsing as well as on
        // expanding.
        bool animates;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"expanding with an action", false, true, true, {"read", "preExpand", "write true animated"}},
        {"expanding without animation", false, true, false, {"read", "preExpand", "write true at once"}},
        {"collapsing with an action", true, true, true, {"read", "write false animated"}},
        {"expanding without an action", false, false, false, {"read", "write true at once"}},
        {"collapsing without an action", true, false, true, {"read", "write false animated"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> trace;
        std::function<void()> action;
        // Without an action the std::function stays empty. Calling an empty one throws, so
        // toggle() has to test it before expanding.
        if (c.withAction)
            action = [&] { trace.push_back("preExpand"); };
        // The comma expression logs the read and then returns the case's flag. The flag itself
        // never changes here, so the written value can only come from negating what was read.
        DisclosureToggle::toggle([&] { return trace.push_back("read"), c.expanded; },
                                 [&](bool value, bool animated) {
                                     trace.push_back(std::string("write ") + (value ? "true" : "false") +
                                                     (animated ? " animated" : " at once"));
                                 },
                                 action, c.animates);
        EXPECT_EQ(trace, c.trace);
    }
}

// Checks the counts and the text made from them against the same participants, so both must agree
// on the order and on leaving out states that nobody is in.
TEST(MeshParticipantTally, TalliesInTheFixedOrderAndTheLine) {
    // Gives each state its own peer id by position: {idle, active, active} becomes peer0 idle,
    // peer1 active and peer2 active.
    auto of = [](std::vector<State> states) {
        std::vector<MeshParticipantSummary> participants;
        for (size_t i = 0; i < states.size(); ++i)
            participants.push_back({"peer" + std::to_string(i), states[i]});
        return participants;
    };
    struct Case {
        const char* what;
        std::vector<State> states;
        std::vector<MeshParticipantTally> tallies;
        std::string line;
    };
    // Expected order is active, forcedAwake, idle, stale, disabled, updateRequired, offline,
    // whatever the input order. In the third case offline comes first and last among eight
    // participants, and the two still merge into one final entry with count 2.
    const Case cases[] = {
        {"none", {}, {}, "No other computers connected yet."},
        {"two active and one idle",
         {State::idle, State::active, State::active},
         {{State::active, 2}, {State::idle, 1}},
         "2 active  \u00B7  1 idle"},
        {"every state, given in another order",
         {State::offline, State::updateRequired, State::disabled, State::stale, State::idle,
          State::forcedAwake, State::active, State::offline},
         {{State::active, 1},
          {State::forcedAwake, 1},
          {State::idle, 1},
          {State::stale, 1},
          {State::disabled, 1},
          {State::updateRequired, 1},
          {State::offline, 2}},
         "1 active  \u00B7  1 keeping awake  \u00B7  1 idle  \u00B7  1 stale  \u00B7  1 not participating  "
         "\u00B7  "
         "1 update required  \u00B7  2 offline"},
        {"one state only", {State::stale, State::stale, State::stale}, {{State::stale, 3}}, "3 stale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MeshParticipantTally::tally(of(c.states)), c.tallies);
        EXPECT_EQ(meshParticipantsLineText(of(c.states)), c.line);
    }
    // The view's forms: the model's list itself, or records with named states (unknown ones left out).
    MeshParticipants line;
    // A QVariant holding the C++ vector is accepted as it is, with no conversion to a list of
    // maps.
    EXPECT_EQ(line.lineText(QVariant::fromValue(of({State::active, State::forcedAwake}))),
              "1 active  \u00B7  1 keeping awake");
    // Of the two records only "idle" names a known state. The "sleepy" one is dropped without
    // adding to a count or spoiling the rest, hence "1 idle".
    EXPECT_EQ(line.lineText(QVariantList{QVariantMap{{"peerID", "a"}, {"state", "idle"}},
                                         QVariantMap{{"peerID", "b"}, {"state", "sleepy"}}}),
              "1 idle");
    // An invalid QVariant gives the same sentence as an empty list, so a view whose property is
    // not set yet still has a text.
    EXPECT_EQ(line.lineText(QVariant()), "No other computers connected yet.");
}

// Both conditions are needed: the setting on and at least one connected peer. A count of -1 hides
// the row just as 0 does.
TEST(MeshSleepCardRow, ShownWithTheSettingOnAndAConnectedMac) {
    EXPECT_FALSE(meshSleepCardShown(false, 0));
    EXPECT_FALSE(meshSleepCardShown(false, 3));
    EXPECT_FALSE(meshSleepCardShown(true, 0));
    EXPECT_TRUE(meshSleepCardShown(true, 1));
    EXPECT_FALSE(MeshSleepCardRow().shown(true, -1));
}

// Holds what a view test needs. The harness takes the appearance by reference and is given the
// store, so it is declared after both: members are built in declaration order and destroyed in
// reverse, which makes the harness go first.
class PanelCardView : public ::testing::Test {
protected:
    // Light mode and the in-memory store are set before load() creates any view, so colours can be
    // compared with the light palette and settings start out empty.
    PanelCardView() {
        appearance.setMode(Appearance::Mode::light);
        harness.useDefaults(defaults);
    }
    // A separate void function, because ASSERT_TRUE cannot be used in a constructor. The harness
    // errors are printed if the QML does not load.
    void load() {
        ASSERT_TRUE(harness.loadFile(cardFixtures + "PanelCards.qml")) << harness.errors().toStdString();
    }
    // Searches below one card only, since several cards in the same file use the same object
    // names. Gives null if nothing matches.
    QQuickItem* in(const char* card, const char* name) const {
        return harness.item(card)->findChild<QQuickItem*>(name);
    }
    Appearance appearance{nullptr};
    platform::InMemoryDefaultsStore defaults;
    ViewHarness harness{appearance};
};

// Walks one row through its life: hidden, shown by the setting, hidden and shown by the peer
// count, then expanded, used and collapsed. Later steps depend on the state left by earlier ones,
// so their order matters.
TEST_F(PanelCardView, TheMeshRowFollowsTheSettingAndTheConnectedMacs) {
    load();
    QQuickItem* row = harness.item("panelRow");
    // The setting is off by default.
    EXPECT_FALSE(row->isVisible());
    // A hidden row must also give up its height, or a gap would stay where it was.
    EXPECT_EQ(row->height(), 0);
    defaults.set(SettingsKey::meshSleepSyncEnabled, platform::DefaultsValue(true));
    // The stored setting may take a moment to reach the view, so this polls for up to five
    // seconds. The peer count below is a property of the row itself and is expected to act at
    // once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return row->isVisible(); }, 5000));
    EXPECT_GT(row->height(), 0);
    row->setProperty("connectedPairedPeerCount", 0);
    EXPECT_FALSE(row->isVisible());
    row->setProperty("connectedPairedPeerCount", 1);
    ASSERT_TRUE(row->isVisible());
    // Clicks reach what the last frame laid out.
    ASSERT_TRUE(harness.waitForFrame());

    // Insets 8 / 6 / 6, the participants line as subtitle, collapsed at first.
    QQuickItem* shape = in("panelRow", "disclosureCardShape");
    EXPECT_EQ(harness.geometry(shape).left() - harness.geometry(row).left(), 8);
    EXPECT_EQ(harness.geometry(shape).top() - harness.geometry(row).top(), 6);
    EXPECT_EQ(harness.geometry(row).bottom() - harness.geometry(shape).bottom(), 6);
    EXPECT_EQ(in("panelRow", "meshParticipantsLine")->property("text").toString(),
              "2 active  \u00B7  1 idle");
    EXPECT_EQ(in("panelRow", "disclosureCardTitle")->property("text").toString(), "Mesh Suspend Sync");
    EXPECT_FALSE(in("panelRow", "disclosureCardBadge")->isVisible());
    EXPECT_FALSE(in("panelRow", "disclosureCardContent")->isVisible());

    // In the panel's host the card opens at once, after the host's pre-expand action.
    harness.click(harness.geometry(in("panelRow", "disclosureCardHeader")).center());
    EXPECT_TRUE(row->property("meshActionsExpanded").toBool());
    // This pointer is used again after the card has collapsed, so the content has to be hidden
    // then, not destroyed.
    QQuickItem* content = in("panelRow", "disclosureCardContent");
    EXPECT_TRUE(content->isVisible());
    // Read right after the click with no wait, so full opacity here means that no fade was
    // started.
    EXPECT_DOUBLE_EQ(content->opacity(), 1.0);
    EXPECT_EQ(harness.rootObject()->property("calls").toStringList(), QStringList{"preExpand:false"});
    EXPECT_EQ(in("panelRow", "meshToggleRow")->property("title").toString(), "Keep Mesh Awake");

    // The toggle asks for the opposite of the flag it read; the sleep row reports its click.
    ASSERT_TRUE(harness.waitForFrame());
    harness.click(harness.geometry(in("panelRow", "meshToggleRow")).center());
    EXPECT_EQ(harness.rootObject()->property("lastForceAwake").toBool(), true);
    // The click only reports a request; the flag stays as it was until the host changes it. The
    // test plays the host: flag false asks for true, then with the flag set to true the next click
    // asks for false.
    harness.rootObject()->setProperty("forceAwake", true);
    EXPECT_EQ(in("panelRow", "meshToggleRow")->property("title").toString(), "Stop Keeping Awake");
    harness.click(harness.geometry(in("panelRow", "meshToggleRow")).center());
    EXPECT_EQ(harness.rootObject()->property("lastForceAwake").toBool(), false);
    EXPECT_EQ(harness.rootObject()->property("toggles").toInt(), 2);
    harness.click(harness.geometry(in("panelRow", "meshSleepRow")).center());
    EXPECT_EQ(harness.rootObject()->property("sleeps").toInt(), 1);

    // Collapsing runs no pre-expand action.
    harness.click(harness.geometry(in("panelRow", "disclosureCardHeader")).center());
    EXPECT_FALSE(row->property("meshActionsExpanded").toBool());
    EXPECT_FALSE(content->isVisible());
    EXPECT_EQ(harness.rootObject()->property("calls").toStringList().size(), 1);
    // A host setting the flag itself runs nothing either.
    row->setProperty("meshActionsExpanded", true);
    EXPECT_EQ(harness.rootObject()->property("calls").toStringList().size(), 1);
}

// Takes a card that is expanded and kept awake from the start, checks its look, then switches the
// flag off and checks that badge, title and tint follow.
TEST_F(PanelCardView, KeptAwakeCardBadgeRowsAndLook) {
    load();
    const char* card = "keptAwakeCard";
    EXPECT_TRUE(in(card, "disclosureCardBadge")->isVisible());
    EXPECT_EQ(in(card, "disclosureCardBadgeText")->property("text").toString(), "Kept awake");
    EXPECT_EQ(in(card, "disclosureCardBadge")->property("color").value<QColor>(),
              lightEntry(BrandEntry::brand, 0.14));
    EXPECT_EQ(in(card, "disclosureCardBadgeText")->property("color").value<QColor>(),
              lightEntry(BrandEntry::brandInk));
    EXPECT_EQ(in(card, "meshParticipantsLine")->property("text").toString(), "1 keeping awake");
    QQuickItem* toggle = in(card, "meshToggleRow");
    EXPECT_EQ(toggle->property("title").toString(), "Stop Keeping Awake");
    EXPECT_EQ(toggle->property("systemImage").toString(), "bolt.slash.fill");
    EXPECT_EQ(toggle->property("tint").value<QColor>(), lightEntry(BrandEntry::ink));
    EXPECT_EQ(in(card, "meshSleepRow")->property("title").toString(), "Let this computer suspend now");
    EXPECT_DOUBLE_EQ(harness.geometry(in(card, "meshSleepRow")).top() - harness.geometry(toggle).bottom(), 3);
    EXPECT_EQ(in(card, "disclosureCardChevron")->rotation(), 0);
    EXPECT_EQ(in(card, "disclosureCardShape")->property("color").value<QColor>(),
              lightEntry(BrandEntry::rowFill));
    EXPECT_TRUE(in(card, "disclosureCardShape")->clip());
    // Content inset 5 at the sides, 3 under the header.
    const QRectF shape = harness.geometry(in(card, "disclosureCardShape"));
    EXPECT_DOUBLE_EQ(harness.geometry(toggle).left() - shape.left(), 5);
    EXPECT_DOUBLE_EQ(
        harness.geometry(toggle).top() - harness.geometry(in(card, "disclosureCardHeader")).bottom(), 3);
    EXPECT_DOUBLE_EQ(shape.bottom() - harness.geometry(in(card, "meshSleepRow")).bottom(), 6);

    // The same signal from the first row in either state.
    QSignalSpy toggles(harness.item(card), SIGNAL(toggleForceAwake()));
    harness.click(harness.geometry(toggle).center());
    harness.item(card)->setProperty("forceAwake", false);
    EXPECT_EQ(toggle->property("title").toString(), "Keep Mesh Awake");
    EXPECT_EQ(toggle->property("tint").value<QColor>(), lightEntry(BrandEntry::brandInk));
    EXPECT_FALSE(in(card, "disclosureCardBadge")->isVisible());
    harness.click(harness.geometry(toggle).center());
    EXPECT_EQ(toggles.count(), 2);
}

// Covers the animated way of opening, where the flag and the chevron change at once while the
// content is still fading in.
TEST_F(PanelCardView, AnimatedContentFadesInAndAHoveredMenuRowFills) {
    load();
    const char* card = "animatedCard";
    QQuickItem* content = in(card, "disclosureCardContent");
    EXPECT_EQ(in(card, "disclosureCardChevron")->rotation(), -90);
    EXPECT_TRUE(in(card, "disclosureCardSpinner")->isVisible());
    harness.click(harness.geometry(in(card, "disclosureCardHeader")).center());
    EXPECT_TRUE(harness.item(card)->property("expanded").toBool());
    EXPECT_EQ(in(card, "disclosureCardChevron")->rotation(), 0);
    EXPECT_LT(content->opacity(), 1.0);
    // Seeing a value strictly between 0 and 1 is what proves a fade: opacity jumping from 0 to 1
    // would never match and the wait would time out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return content->opacity() > 0 && content->opacity() < 1; }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return content->opacity() >= 1.0; }, 3000));

    QQuickItem* menuRow = harness.item("plainMenuRow");
    auto* background = menuRow->findChild<QQuickItem*>("menuRowBackground");
    // Alpha 0 before the hover shows that the fill checked next comes from the pointer and not
    // from the row's resting look.
    EXPECT_EQ(background->property("color").value<QColor>().alpha(), 0);
    harness.hover(harness.geometry(menuRow).center());
    EXPECT_EQ(background->property("color").value<QColor>(), lightEntry(BrandEntry::rowFillHover));
    EXPECT_EQ(background->property("radius").toDouble(), 7);
    EXPECT_DOUBLE_EQ(
        fontPoints(menuRow->findChild<QQuickItem*>("menuRowTitle")->property("font").value<QFont>()), 12.5);
}

// When space runs short the title gives way, not the trailing part: the chevron stays 8 from the
// right edge, at least 22 stay free beside the titles, and the title is cut off.
TEST_F(PanelCardView, ANarrowCardKeepsItsChevronAtTheEdgeAndTheSpacer) {
    load();
    const char* card = "narrowCard";
    const QRectF shape = harness.geometry(in(card, "disclosureCardShape"));
    const QRectF chevron = harness.geometry(in(card, "disclosureCardTrailing"));
    EXPECT_DOUBLE_EQ(shape.right() - chevron.right(), 8);
    EXPECT_FALSE(in(card, "disclosureCardBadge")->isVisible());
    EXPECT_FALSE(in(card, "disclosureCardSpinner")->isVisible());
    const QRectF titles = harness.geometry(in(card, "disclosureCardTitles"));
    EXPECT_GE(chevron.left() - titles.right(), 6 + 16);
    EXPECT_TRUE(in(card, "disclosureCardTitle")->property("truncated").toBool());
}

}  // namespace
}  // namespace ferrovel
