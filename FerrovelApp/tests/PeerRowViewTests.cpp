/*
 * Loads the peer row and the word prompt as live QML in a ViewHarness set to the light appearance,
 * then checks geometry, colours, texts and input on items found by object name. The row tests
 * start from the properties of connectedRow and change a few at a time; the fixture file serves
 * where a second row, a trailing button or a neighbour is needed. A test may load several
 * components in turn, so items are looked up again after each load. Anything animated is waited
 * for before it is measured.
 */
#include <gtest/gtest.h>
#include <QAccessible>
#include <QFont>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QGlyphRun>
#include <QRawFont>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Pairing/PeerRowPresentation.h"
#include "FerrovelApp/tests/ViewTestSupport.h"

namespace ferrovel {
namespace {

using viewtest::fontPoints;
using viewtest::lightEntry;

// The pieces are joined at compile time, so the build has to define FERROVEL_SOURCE_DIR as a
// quoted string. The closing slash lets a file name be appended directly.
const QString peerRowFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");

QVariantMap connectedRow(QVariantMap extra = {}) {
    QVariantMap row{{"width", 300},
                    {"initials", "ST"},
                    {"name", "Studio"},
                    {"statusKind", PairedStatusKindValues::Connected},
                    {"tone", int(StatusTone::online)},
                    {"statusText", "Connected"}};
    // insert replaces a key that is already there, so an extra can override a base value, as the
    // Waking row does with statusKind, as well as add a new one.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        row.insert(it.key(), it.value());
    return row;
}

class PeerRowView : public ::testing::Test {
protected:
    // Fixes the mode, so the colours can be compared with lightEntry whatever the desktop is set
    // to. It runs before any component is loaded.
    PeerRowView() { appearance.setMode(Appearance::Mode::light); }
    // A part the component leaves out counts as not shown, just like a hidden one. isVisible takes
    // the parents into account, so a part inside a hidden group is not shown either.
    bool shown(const char* name) const { return harness.item(name) && harness.item(name)->isVisible(); }
    // The item has to exist, since its pointer is used without a check; use shown for a part that
    // may be absent.
    QVariant prop(const char* name, const char* property) const {
        return harness.item(name)->property(property);
    }
    // Declared before harness, which is built from it. Destruction runs the other way round, so
    // the appearance outlives the harness.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(PeerRowView, TheSecondLineFollowsTheKindAndWhatIsKnownOfTheLink) {
    // Connected with nothing to say: the name alone, in a row as tall as its avatar and insets.
    ASSERT_TRUE(harness.loadComponent("PeerRow", connectedRow())) << harness.errors().toStdString();
    EXPECT_FALSE(shown("peerRowSecondLine"));
    // The avatar's 28 plus an inset of 8 above and below.
    EXPECT_DOUBLE_EQ(harness.rootItem()->height(), 44);
    EXPECT_EQ(harness.geometry("peerRowAvatar"), QRectF(8, 8, 28, 28));
    // The left inset, the avatar and a gap of 10: the name starts at 46.
    EXPECT_EQ(harness.geometry("peerRowName").left(), 8 + 28 + 10);
    const QFont name = prop("peerRowName", "font").value<QFont>();
    EXPECT_DOUBLE_EQ(fontPoints(name), 12.5);
    EXPECT_EQ(name.weight(), QFont::DemiBold);
    EXPECT_EQ(prop("peerRowAvatar", "statusPip").toInt(), int(StatusTone::online));
    EXPECT_TRUE(prop("peerRowAvatar", "statusPipPulsing").toBool());

    // Only a latency: no network and no separator.
    ASSERT_TRUE(harness.loadComponent(
        "PeerRow", connectedRow({{"accessory", "4 ms"}, {"accessoryColor", QColor(1, 2, 3)}})));
    EXPECT_TRUE(shown("peerRowLink"));
    EXPECT_FALSE(shown("peerRowStatus"));
    EXPECT_FALSE(shown("peerRowNetwork"));
    EXPECT_FALSE(shown("peerRowSeparator"));
    EXPECT_TRUE(shown("peerRowAccessory"));
    // A colour unlike the palette's, so a match shows that the given value is used as it is.
    EXPECT_EQ(prop("peerRowAccessory", "color").value<QColor>(), QColor(1, 2, 3));
    EXPECT_DOUBLE_EQ(fontPoints(prop("peerRowAccessory", "font").value<QFont>()), 10);
    // The space between the name and the second line.
    EXPECT_DOUBLE_EQ(harness.geometry("peerRowSecondLine").top() - harness.geometry("peerRowName").bottom(),
                     3);

    // Both, with the Wi-Fi symbol: symbol, label, separator and latency 5 points apart.
    ASSERT_TRUE(harness.loadComponent(
        "PeerRow",
        connectedRow({{"accessory", "4 ms"}, {"networkLabel", "Home"}, {"networkShowsWiFiIcon", true}})));
    for (const char* part : {"peerRowWiFi", "peerRowNetwork", "peerRowSeparator", "peerRowAccessory"})
        EXPECT_TRUE(shown(part)) << part;
    EXPECT_DOUBLE_EQ(harness.geometry("peerRowNetwork").left() - harness.geometry("peerRowWiFi").right(), 5);
    EXPECT_DOUBLE_EQ(
        harness.geometry("peerRowAccessory").left() - harness.geometry("peerRowSeparator").right(), 5);
    EXPECT_EQ(prop("peerRowNetwork", "color").value<QColor>(), lightEntry(BrandEntry::ink2));
    EXPECT_FALSE(prop("peerRowNetwork", "font").value<QFont>().italic());
    EXPECT_EQ(prop("peerRowSeparator", "color").value<QColor>(), lightEntry(BrandEntry::ink3));

    // Every other kind shows its status in its tone, whatever the link says.
    ASSERT_TRUE(harness.loadComponent("PeerRow", connectedRow({{"statusKind", PairedStatusKindValues::Waking},
                                                               {"tone", int(StatusTone::waiting)},
                                                               {"statusText", "Waking…"},
                                                               {"networkLabel", "Home"}})));
    // A network label is given here too, but the kind decides: the status takes the line and the
    // link stays hidden.
    EXPECT_TRUE(shown("peerRowStatus"));
    EXPECT_FALSE(shown("peerRowLink"));
    EXPECT_EQ(prop("peerRowStatus", "text").toString(), "Waking…");
    EXPECT_EQ(prop("peerRowStatus", "color").value<QColor>(), lightEntry(BrandEntry::amberInk));
    EXPECT_DOUBLE_EQ(fontPoints(prop("peerRowStatus", "font").value<QFont>()), 11);
    EXPECT_EQ(prop("peerRowAvatar", "statusPip").toInt(), int(StatusTone::waiting));
}

// A Mac named in Japanese or Chinese shows its name, not the font's missing-glyph boxes: every glyph the
// name's font and its fallbacks give is a real one (glyph 0 is the box), and the name draws ink.
TEST_F(PeerRowView, NamesInJapaneseAndChineseShowTheirGlyphs) {
    // The last name mixes accented Latin letters, a space and Korean, so one line may need more
    // than one font.
    for (const QString& name : {QStringLiteral("東京のスタジオ"), QStringLiteral("设计部的电脑"),
                               QStringLiteral("Büro Tōkyō 한국")}) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(harness.loadComponent("PeerRow", connectedRow({{"name", name}, {"initials", name.left(1)}})))
            << harness.errors().toStdString();
        // The grab further down needs a frame that has the new name in it.
        ASSERT_TRUE(harness.waitForFrame());
        // The glyphs cannot be read from the QML item, so the same text is laid out again with the
        // item's own font. Only the glyph numbers count here, not their positions.
        QTextLayout layout(prop("peerRowName", "text").toString(), prop("peerRowName", "font").value<QFont>());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        int glyphs = 0;
        for (const QGlyphRun& run : layout.glyphRuns())
            for (quint32 glyph : run.glyphIndexes()) {
                ++glyphs;
                EXPECT_NE(glyph, 0u) << "a missing-glyph box in " << run.rawFont().familyName().toStdString()
                                     << "; scripts/setup installs fonts-noto-cjk";
            }
        // Without this an empty layout would pass, since the loop above would have nothing to
        // check. Two fewer glyphs than UTF-16 units are allowed: a name of seven must give at
        // least five.
        EXPECT_GE(glyphs, name.size() - 2);
        // The name's place on the row holds ink that reads against the row.
        const QImage image = harness.grab();
        const QRectF at = harness.geometry("peerRowName");
        // Taken 4 points left of the name, within the 10 point gap after the avatar, so it is the
        // row's own fill. Item positions serve directly as pixel positions, which needs a grab at
        // scale 1.
        const QColor ground = image.pixelColor(int(at.left()) - 4, int(at.center().y()));
        int inked = 0;
        for (int y = int(at.top()); y < int(at.bottom()); ++y)
            for (int x = int(at.left()); x < int(at.right()); ++x)
                inked += viewtest::contrastRatio(image.pixelColor(x, y), ground) >= 3.0 ? 1 : 0;
        // Ten pixels of clear contrast for each character: 70 for a name of seven. It catches a
        // name that has sound glyphs but is not drawn, or is drawn too faintly.
        EXPECT_GE(inked, 20 * name.size() / 2) << "the name draws next to nothing";
    }
}

TEST_F(PeerRowView, PlaceholderNetworkIsItalicGreyOrAmberOnAnotherWiFi) {
    ASSERT_TRUE(harness.loadComponent(
        "PeerRow", connectedRow({{"networkLabel", "Wi-Fi"}, {"networkLabelIsPlaceholder", true}})));
    EXPECT_TRUE(prop("peerRowNetwork", "font").value<QFont>().italic());
    EXPECT_EQ(prop("peerRowNetwork", "color").value<QColor>(), lightEntry(BrandEntry::ink3));
    ASSERT_TRUE(harness.loadComponent("PeerRow", connectedRow({{"networkLabel", "Wi-Fi"},
                                                               {"networkLabelIsPlaceholder", true},
                                                               {"networkSubtitleMismatch", true},
                                                               {"networkShowsWiFiIcon", true}})));
    // A mismatch changes the colour but keeps the italics, so the label still reads as a
    // placeholder. The symbol takes the same amber.
    EXPECT_TRUE(prop("peerRowNetwork", "font").value<QFont>().italic());
    EXPECT_EQ(prop("peerRowNetwork", "color").value<QColor>(), lightEntry(BrandEntry::amberInk));
    EXPECT_EQ(prop("peerRowWiFi", "color").value<QColor>(), lightEntry(BrandEntry::amberInk));

    // A long label is cut in the middle and leaves the latency its room.
    ASSERT_TRUE(harness.loadComponent(
        "PeerRow", connectedRow({{"networkLabel", QString(200, 'w')}, {"accessory", "12 ms"}})));
    EXPECT_TRUE(prop("peerRowNetwork", "truncated").toBool());
    // The row is 300 wide with an inset of 8, so the latency must end by 292 however long the
    // label is.
    EXPECT_LE(harness.geometry("peerRowAccessory").right(), 300 - 8);
}

TEST_F(PeerRowView, BodyTapHoverTooltipAndTheAccessibleName) {
    ASSERT_TRUE(harness.loadFile(peerRowFixtures + "PeerRowFixture.qml")) << harness.errors().toStdString();
    QQuickItem* plain = harness.item("plainRow");
    QQuickItem* tappable = harness.item("tappableRow");
    // The string form of SIGNAL is needed because a signal declared in QML has no C++ member to
    // point to.
    QSignalSpy plainTaps(plain, SIGNAL(bodyTapped()));
    QSignalSpy taps(tappable, SIGNAL(bodyTapped()));
    QSignalSpy trailing(harness.item("trailingButton"), SIGNAL(clicked()));

    // Without a body tap a click does nothing, but the row still lights up under the pointer.
    const QRectF plainName = harness.geometry(plain->findChild<QQuickItem*>("peerRowName"));
    EXPECT_EQ(plain->property("color").value<QColor>(), lightEntry(BrandEntry::rowFill));
    harness.hover(plainName.center());
    EXPECT_TRUE(plain->property("hovering").toBool());
    EXPECT_EQ(plain->property("color").value<QColor>(), lightEntry(BrandEntry::rowFillHover));
    harness.click(plainName.center());
    EXPECT_EQ(plainTaps.count(), 0);
    EXPECT_EQ(plain->property("radius").toDouble(), 9);

    // With one, the whole main area answers, even beyond the texts; the trailing button stays its own.
    const QRectF main = harness.geometry(tappable->findChild<QQuickItem*>("peerRowMain"));
    harness.hover(main.center());
    // Moving on to the other row has to end the hover on this one.
    EXPECT_FALSE(plain->property("hovering").toBool());
    // Two points in from the corner, well away from the texts, to show that the whole area takes
    // the tap.
    harness.click(QPointF(main.right() - 2, main.bottom() - 2));
    EXPECT_EQ(taps.count(), 1);
    harness.click("trailingButton");
    EXPECT_EQ(trailing.count(), 1);
    // Still 1: the click on the trailing button did not reach the row's body as well.
    EXPECT_EQ(taps.count(), 1);
    const QRectF trailingContent = harness.geometry(tappable->findChild<QQuickItem*>("peerRowTrailing"));
    EXPECT_DOUBLE_EQ(trailingContent.left() - main.right(), 8);
    EXPECT_DOUBLE_EQ(harness.geometry(tappable).right() - trailingContent.right(), 8);

    // The tooltip names the introducer only when there is one, as plain text.
    EXPECT_EQ(plain->property("toolTipText").toString(), "");
    EXPECT_EQ(tappable->property("toolTipText").toString(), "Added via <b>Desk</b>");
    auto* tip = tappable->findChild<QObject*>("peerRowToolTip");
    // The tooltip does not open at once. qWaitFor keeps the event loop running while it waits, for
    // at most five seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 5000));
    auto* tipText = tip->property("contentItem").value<QQuickItem*>();
    EXPECT_EQ(tipText->property("text").toString(), "Added via <b>Desk</b>");
    // 0 is plain text in Qt's text formats. With automatic detection, the tags in this name would
    // be taken as markup.
    EXPECT_EQ(tipText->property("textFormat").toInt(), 0) << "a Mac's name is never markup";
    harness.hover(plainName.center());
    EXPECT_FALSE(plain->findChild<QObject*>("peerRowToolTip")->property("visible").toBool());

    // The main area is one element named after the Mac and its state.
    QQuickItem* mainItem = tappable->findChild<QQuickItem*>("peerRowMain");
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(mainItem);
    // Stops here when the item offers nothing to assistive technology, since the next line uses
    // the pointer.
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name), "Studio, Connected");
    EXPECT_EQ(tappable->property("accessibleLabel").toString(), "Studio, Connected");
}

TEST_F(PeerRowView, IconButtonBubbleIsWiderThanTheButtonAndAboveItsNeighbours) {
    ASSERT_TRUE(harness.loadFile(peerRowFixtures + "PeerRowFixture.qml")) << harness.errors().toStdString();
    QQuickItem* button = harness.item("trailingButton");
    QQuickItem* neighbour = harness.item("neighbourButton");
    EXPECT_EQ(button->size(), QSizeF(28, 26));
    auto* bubble = button->findChild<QQuickItem*>("rowIconBubble");
    auto* text = button->findChild<QQuickItem*>("rowIconBubbleText");
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_EQ(button->findChild<QQuickItem*>("rowIconSymbol")->property("pointSize").toDouble(), 15);

    harness.hover(harness.geometry(button).center());
    // Waits for the fade to finish, because the pixel test below needs the bubble at full opacity.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bubble->opacity() >= 1.0; }, 3000));
    const QRectF shape = harness.geometry(bubble);
    EXPECT_GT(shape.width(), button->width());
    // 14 points of padding in all around the text's natural width. The button's 28 points set no
    // limit, so the text is not cut.
    EXPECT_DOUBLE_EQ(shape.width(), text->property("implicitWidth").toDouble() + 14);
    EXPECT_FALSE(text->property("truncated").toBool());
    EXPECT_DOUBLE_EQ(shape.top(), harness.geometry(button).top() - 24);
    EXPECT_DOUBLE_EQ(shape.center().x(), harness.geometry(button).center().x());
    // Raised while hovered; otherwise a neighbour drawn later could cover the part of the bubble
    // that sticks out over it.
    EXPECT_GT(button->z(), neighbour->z());
    EXPECT_EQ(bubble->property("color").value<QColor>(), lightEntry(BrandEntry::ink));
    EXPECT_EQ(text->property("color").value<QColor>(), lightEntry(BrandEntry::card));
    EXPECT_EQ(bubble->property("radius").toDouble(), 5);
    // Drawn: the bubble's dark fill shows beyond the button's own width.
    const QImage image = harness.grab();
    const QColor ink = lightEntry(BrandEntry::ink);
    // Two points in from the left edge at mid height: within the padding before the text and clear
    // of the rounded corners.
    const QColor atEdge = image.pixelColor(qRound(shape.left() + 2), qRound(shape.center().y()));
    // Allows a summed difference under 30 in red and green, so a slight blend still passes and the
    // row's light fill does not.
    EXPECT_LT(std::abs(atEdge.red() - ink.red()) + std::abs(atEdge.green() - ink.green()), 30);

    // It fades out once the pointer leaves.
    harness.hover(QPointF(2, harness.window()->height() - 2));
    // Visibility is checked rather than opacity: the bubble must be gone, not merely transparent,
    // and the button's raised z goes with it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bubble->isVisible(); }, 3000));
    EXPECT_EQ(button->z(), 0);
}

TEST_F(PeerRowView, WordPromptShowsItsWordsAndReturnConfirms) {
    ASSERT_TRUE(harness.loadComponent(
        "WordComparisonPrompt",
        {{"width", 320}, {"words", QStringList{"amber", "<i>delta</i>", "fox"}}, {"peerName", "Desk"}}))
        << harness.errors().toStdString();
    QObject* prompt = harness.rootObject();
    QSignalSpy confirms(prompt, SIGNAL(confirm()));
    QSignalSpy cancels(prompt, SIGNAL(cancel()));
    EXPECT_EQ(prop("wordPromptTitle", "text").toString(), "Do these words match on Desk?");
    const QStringList texts = harness.visibleTexts();
    // The tags are part of the word as shown, so a word is not read as markup.
    EXPECT_TRUE(texts.contains("<i>delta</i>"));
    const auto words = harness.item("wordPromptWords")->childItems();
    // A lower bound, since childItems also lists helper items such as a Repeater. It has to hold
    // before words[0] is used.
    ASSERT_GE(words.size(), 3);
    EXPECT_TRUE(words[0]->property("selectable").toBool());
    auto* edit = words[0]->findChild<QQuickItem*>("chipSelectableText");
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->isVisible());
    EXPECT_TRUE(edit->property("readOnly").toBool());
    EXPECT_TRUE(edit->property("selectByMouse").toBool());

    // Card: brand fill and outline, 8 points in from the sides.
    const QRectF card = harness.geometry("wordPromptCard");
    EXPECT_EQ(card.left(), 8);
    EXPECT_EQ(card.width(), 320 - 16);
    EXPECT_EQ(prop("wordPromptCard", "color").value<QColor>(), lightEntry(BrandEntry::brand, 0.07));
    EXPECT_EQ(prop("wordPromptCard", "radius").toDouble(), 11);
    // The match button ends 12 points inside the card's right edge.
    EXPECT_DOUBLE_EQ(harness.geometry("wordPromptMatch").right(), card.right() - 12);

    // Return does the same as clicking the match button, so the click further down brings the
    // count to 2.
    harness.key(Qt::Key_Return);
    EXPECT_EQ(confirms.count(), 1);
    harness.click("wordPromptDiffer");
    EXPECT_EQ(cancels.count(), 1);
    harness.click("wordPromptMatch");
    EXPECT_EQ(confirms.count(), 2);

    // A selected word copies as text: selecting it all leaves the plain word.
    QMetaObject::invokeMethod(edit, "selectAll");
    EXPECT_EQ(edit->property("selectedText").toString(), "amber");

    // No words and no name: the general title and both buttons.
    ASSERT_TRUE(harness.loadComponent("WordComparisonPrompt", {{"width", 320}, {"words", QStringList{}}}));
    // With no peerName given, the title falls back to the wording that names no computer.
    EXPECT_EQ(prop("wordPromptTitle", "text").toString(), "Confirm these words match on BOTH computers:");
    EXPECT_TRUE(shown("wordPromptDiffer"));
    EXPECT_TRUE(shown("wordPromptMatch"));
    EXPECT_EQ(prop("wordPromptMatch", "text").toString(), "They match — Pair");
    EXPECT_EQ(prop("wordPromptDiffer", "text").toString(), "They differ");
    // A hidden prompt leaves Return alone.
    QSignalSpy hiddenConfirms(harness.rootObject(), SIGNAL(confirm()));
    // The prompt still exists and is only hidden, so its Return key has to depend on its being
    // visible; otherwise a pairing could be confirmed unseen.
    harness.rootItem()->setVisible(false);
    harness.key(Qt::Key_Return);
    EXPECT_EQ(hiddenConfirms.count(), 0);
}

}  // namespace
}  // namespace ferrovel
