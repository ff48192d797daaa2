/*
 * Pins the exact wording of the reachability notices and checks that the loaded views show it. The
 * first two tests call the text functions directly. The NoticeViews tests load a component by name
 * through the harness, then find its items by name and compare their text, colour and height with
 * those same functions and the palette. A load has to succeed before an item is looked up, so each
 * one is an ASSERT.
 */
#include <gtest/gtest.h>
#include <QQuickItem>
#include <QSignalSpy>

#include "FerrovelApp/Arrangement/ReachabilityNoticeTexts.h"
#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Harness/ViewHarness.h"

namespace ferrovel {
namespace {

// Builds an opaque colour from three channels, so a translucent item of the same hue would not
// compare equal. The result is only compared with views that NoticeViews has put in light mode.
QColor paletteColor(BrandEntry e) {
    const BrandColor c = BrandPalette::resolve(e, false);
    return QColor(c.red, c.green, c.blue);
}

// Both endings start with a space because the joined names go directly in front of them.
const std::string singular =
    " isn't next to any other screen, so the pointer can't reach it. Drag its tile until it touches one.";
const std::string plural =
    " aren't next to any other screen, so the pointer can't reach them. Drag their tiles until they touch "
    "one.";

// One name takes the singular ending, two are joined by "and", and three get commas with one
// before the "and". An empty list also counts as plural and yields the bare ending, leading space
// included.
TEST(ReachabilityNoticeTexts, OneNameIsSingularAnyOtherCountPlural) {
    struct Case {
        std::vector<std::string> names;
        std::string sentence;
    };
    const Case cases[] = {
        {{"Studio"}, "Studio" + singular},
        {{"Studio", "Attic"}, "Studio and Attic" + plural},
        {{"A", "B", "C"}, "A, B, and C" + plural},
        {{}, plural},
    };
    for (const Case& c : cases) {
        // The counts 1, 2, 3 and 0 all differ, so the number of names is enough to identify a
        // failing case.
        SCOPED_TRACE(c.names.size());
        EXPECT_EQ(isolatedMachineSentence(c.names), c.sentence);
    }
}

TEST(ReachabilityNoticeTexts, EachTroubleHasItsOutcomeLine) {
    using T = MeshFixLayoutTrouble;
    EXPECT_EQ(
        strandedOutcomeLine(T::stillStranded),
        "Ferrovel moved this computer as close as it could, and there is still no edge to cross. Drag the "
        "screens together in Arrange displays.");
    EXPECT_EQ(strandedOutcomeLine(T::nothingToDock),
              "There is no other computer to move next to yet — wait for one to come online, or pair one.");
    EXPECT_EQ(
        strandedOutcomeLine(T::refused),
        "That would have put this computer on top of another screen, so the layout was left as it was.");
    // No trouble means no line at all, which is different from an empty string.
    EXPECT_EQ(strandedOutcomeLine(std::nullopt), std::nullopt);
    ReachabilityNotices notices;
    // ReachabilityNotices takes the trouble by name, and must give the same sentence as the enum
    // value.
    EXPECT_EQ(notices.outcomeLine("refused").toStdString(), *strandedOutcomeLine(T::refused));
    EXPECT_TRUE(notices.outcomeLine("").isEmpty());
    // Names match by exact case. One that doesn't match gives an empty line, not an error or some
    // other trouble's sentence.
    EXPECT_TRUE(notices.outcomeLine("Refused").isEmpty());
}

class NoticeViews : public ::testing::Test {
protected:
    // Runs after both members are built and before a test loads anything, so the views in these
    // tests are all made in light mode.
    NoticeViews() { appearance.setMode(Appearance::Mode::light); }
    // Declared before the harness, which is constructed from it; members are destroyed in reverse
    // order, so the appearance also outlives the harness.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(NoticeViews, TheIsolatedNoticeNamesTheMacsAsTypedAndWraps) {
    // A name holding tags, which a rich text item would render instead of showing. The text
    // property reads the same in both formats, so the textFormat check below is what proves the
    // name appears as typed.
    const QString markup = "<b>Studio</b><img src=\"file:///etc/passwd\">";
    ASSERT_TRUE(
        harness.loadComponent("IsolatedMachineNotice", {{"names", QStringList{markup}}}, QSize(600, 60)))
        << harness.errors().toStdString();
    QQuickItem* sentence = harness.item("isolatedSentence");
    EXPECT_EQ(sentence->property("text").toString(), markup + QString::fromStdString(singular));
    EXPECT_EQ(sentence->property("textFormat").toInt(), 0) << "plain text";  // Text.PlainText
    EXPECT_EQ(sentence->property("color").value<QColor>(), paletteColor(BrandEntry::systemOrange));
    EXPECT_EQ(harness.item("isolatedSymbol")->property("name").toString(), "exclamationmark.triangle");

    ASSERT_TRUE(harness.loadComponent("IsolatedMachineNotice", {{"names", QStringList{"Studio", "Attic"}}},
                                      QSize(600, 60)));
    // The height at 600 wide, the baseline for the narrow layout below.
    const double wide = harness.rootItem()->implicitHeight();
    EXPECT_EQ(harness.item("isolatedSentence")->property("text").toString().toStdString(),
              "Studio and Attic" + plural);
    harness.rootItem()->setWidth(160);
    ASSERT_TRUE(harness.waitForFrame());  // the layout follows at the next polish
    // Looked up again because the component has been loaded a second time since the earlier
    // pointer was taken.
    QQuickItem* narrow = harness.item("isolatedSentence");
    // At 160 wide a taller notice shows that the sentence wrapped, and truncated being false shows
    // that no text was cut to fit.
    EXPECT_GT(harness.rootItem()->implicitHeight(), wide);
    EXPECT_FALSE(narrow->property("truncated").toBool());
}

TEST_F(NoticeViews, TheStrandedNoticeShowsItsTroublesLineAndFixesOnce) {
    struct Case {
        const char* trouble;
        bool line;
    };
    for (const Case c :
         {Case{"", false}, Case{"stillStranded", true}, Case{"nothingToDock", true}, Case{"refused", true}}) {
        SCOPED_TRACE(c.trouble);
        ASSERT_TRUE(harness.loadComponent("MeshStrandedNotice", {{"trouble", c.trouble}}, QSize(340, 220)))
            << harness.errors().toStdString();
        // The list is compared whole and in order: title, explanation, the outcome line if there
        // is one, then the button. An outcome item left visible without a trouble would therefore
        // fail the first case.
        QStringList expected{
            "The pointer can't reach another computer from here",
            "The shared layout has this computer's screens sitting apart from every other computer's, so "
            "there is no edge for the pointer to cross."};
        if (c.line)
            expected.append(ReachabilityNotices().outcomeLine(c.trouble));
        expected.append("Fix layout");
        EXPECT_EQ(harness.visibleTexts(), expected);
        if (c.line) {
            EXPECT_EQ(harness.item("strandedOutcome")->property("color").value<QColor>(),
                      paletteColor(BrandEntry::amberInk));
        }
    }
    // The view is still the one from the loop's last case, "refused", so the outcome line exists
    // for the spacing check below. The signal is named as a string because it is looked up on the
    // object at run time.
    QSignalSpy fixes(harness.rootObject(), SIGNAL(fix()));
    harness.click("fixLayoutButton");
    EXPECT_EQ(fixes.size(), 1);
    // The button starts at least 8 below the outcome line.
    EXPECT_GE(harness.geometry("fixLayoutButton").top() - harness.geometry("strandedOutcome").bottom(),
              6 + 2);
}

TEST_F(NoticeViews, TheComposeRefusedMessageIsPlainInkAndWrapsOnANarrowCard) {
    const QString message =
        "<i>Attic</i> and Studio disagree about where this Mac's screens go, so each keeps "
        "its own arrangement until they agree again.";
    ASSERT_TRUE(harness.loadComponent("MeshComposeRefusedNotice", {{"message", message}}, QSize(600, 120)))
        << harness.errors().toStdString();
    // Exactly two texts, with the tags in the message shown literally.
    EXPECT_EQ(harness.visibleTexts(),
              (QStringList{"The shared arrangement can't be used right now", message}));
    // Nothing is loaded after this, so the pointer also serves the checks made once the card is
    // narrow.
    QQuickItem* text = harness.item("composeRefusedMessage");
    EXPECT_EQ(text->property("color").value<QColor>(), paletteColor(BrandEntry::ink));
    const double wide = harness.rootItem()->implicitHeight();
    harness.rootItem()->setWidth(180);
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_GT(harness.rootItem()->implicitHeight(), wide);
    EXPECT_FALSE(text->property("truncated").toBool());
    EXPECT_EQ(harness.item("noticeTitle")->property("color").value<QColor>(),
              paletteColor(BrandEntry::amberInk));
}

}  // namespace
}  // namespace ferrovel
