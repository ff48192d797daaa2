/*
 * Loads the recorder's QML views in a test harness and checks geometry, colours, texts and key
 * routing on the live items. The fixture sets the appearance, then a test loads either a single
 * component or a QML file with a Return and a Jump row, and finds items by name. Input goes in
 * mostly as clicks, hovers and keys on the harness. Results are read from item properties, from
 * the model behind a row or, for the caret's drawn colour, from a grabbed image. A view must be
 * loaded before its items are looked up.
 */
#include <gtest/gtest.h>
#include <QFont>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/SettingsWindow/HotkeyRecorderModel.h"

namespace ferrovel {
namespace {

// FERROVEL_SOURCE_DIR has to be a string literal, as it is joined to the path at compile time. The
// trailing slash lets the tests append a bare file name.
const QString keyFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");

// The given alpha scales the entry's own: 0.5 on an entry with alpha 0.5 gives 0.25. By contrast,
// withAlpha below replaces the alpha.
QColor recorderColour(BrandEntry e, double alpha = 1.0) {
    const BrandColor c = BrandPalette::resolve(e, false);
    QColor color(c.red, c.green, c.blue);
    color.setAlphaF(static_cast<float>(alpha * c.alpha));
    return color;
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// The points of a font as the views ask for it, at the harness's 96 dpi.
double points(const QFont& font) {
    // A font of 9 pt gives 9 × 96 / 72 = 12, the size the tests name.
    return font.pointSizeF() * 96.0 / 72.0;
}

// Looks at direct children only, so rectangles nested inside a cap are left out. The tests rely on
// the child order being the order of the keys on screen.
std::vector<QQuickItem*> caps(QQuickItem* cluster) {
    std::vector<QQuickItem*> found;
    for (QQuickItem* child : cluster->childItems()) {
        // A QML component built on Rectangle can have a class name of its own, which inherits()
        // still matches and a comparison of class names would not.
        if (child->inherits("QQuickRectangle"))
            found.push_back(child);
    }
    return found;
}

class HotkeyRecorderView : public ::testing::Test {
protected:
    // The body runs once both members exist and before a test loads a view. Mode and accent are
    // set here so that the expected colours do not depend on the desktop the tests run on.
    HotkeyRecorderView() {
        appearance.setMode(Appearance::Mode::light);
        appearance.setAccent(QColor(10, 132, 255));
    }
    // Reads the model from the row's recorder property; a property of another type would give
    // null. The tests call this afresh instead of keeping the pointer, since a row can leave the
    // pane.
    HotkeyRecorderModel* model(const char* row) {
        return harness.item(row)->property("recorder").value<HotkeyRecorderModel*>();
    }
    // Both rows use the same child names, such as recorderButton, so the search starts at the row.
    // It gives null when nothing matches.
    QQuickItem* in(const char* row, const char* name) {
        return harness.item(row)->findChild<QQuickItem*>(name);
    }
    // Declared before the harness, which is built from it and is destroyed first.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(HotkeyRecorderView, KeyCapsSitAtTheTrailingEndInTheirSizes) {
    // 9|k is shift (8) plus command (1) with K. It differs from the default 16|j, so three caps
    // and a reset button are expected.
    ASSERT_TRUE(
        harness.loadComponent("HotkeyRecorderView", {{"comboEncoded", "9|k"}, {"defaultCombo", "16|j"}}))
        << harness.errors().toStdString();
    const QRectF button = harness.geometry("recorderButton");
    EXPECT_EQ(button.width(), 200);
    const QRectF background = harness.geometry("recorderFieldBackground");
    EXPECT_DOUBLE_EQ(background.right(), button.right());
    const QRectF cluster = harness.geometry("recorderKeyCaps");
    // The background leaves 6 to the left and right of the caps and 5 above and below. As its
    // right edge is the button's, wider caps have to move its left edge.
    EXPECT_EQ(cluster.topLeft() - background.topLeft(), QPointF(6, 5));
    EXPECT_EQ(background.bottomRight() - cluster.bottomRight(), QPointF(6, 5));

    const auto keys = caps(harness.item("recorderKeyCaps"));
    // Ends the test on any other count, because the loop below indexes expected by the number of
    // caps found.
    ASSERT_EQ(keys.size(), 3u);
    struct Expected {
        const char* glyph;
        double points;
        bool monospaced;
    };
    const Expected expected[] = {{"Shift", 12, true}, {"Super", 12, true}, {"K", 12, true}};
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(expected[i].glyph);
        // Lower bounds and not exact sizes, since a cap has to be wide enough for its word and
        // Shift needs more room than K.
        EXPECT_GE(keys[i]->width(), 29);
        EXPECT_GE(keys[i]->height(), 27);
        EXPECT_EQ(keys[i]->property("radius").toDouble(), 7);
        EXPECT_EQ(keys[i]->property("color").value<QColor>(), recorderColour(BrandEntry::field));
        auto* text = keys[i]->findChild<QQuickItem*>("keyCapText");
        EXPECT_EQ(text->property("text").toString(), QString::fromUtf8(expected[i].glyph));
        const QFont font = text->property("font").value<QFont>();
        EXPECT_DOUBLE_EQ(points(font), expected[i].points);
        EXPECT_EQ(font.weight(), QFont::DemiBold);
        EXPECT_EQ(font.family() == "monospace", expected[i].monospaced);
        EXPECT_EQ(text->property("color").value<QColor>(), recorderColour(BrandEntry::ink));
        // The gap is measured to the cap before, so the check starts with the second cap.
        if (i > 0) {
            EXPECT_DOUBLE_EQ(harness.geometry(keys[i]).left() - harness.geometry(keys[i - 1]).right(), 5);
        }
    }
    // Not the default: the reset button shows, enabled.
    EXPECT_TRUE(harness.item("recorderReset")->isVisible());
    EXPECT_TRUE(harness.item("recorderReset")->isEnabled());
    EXPECT_EQ(harness.item("recorderResetSymbol")->property("name").toString(), "arrow.uturn.backward");
    EXPECT_EQ(harness.item("recorderResetSymbol")->property("pointSize").toDouble(), 11);

    // The default, whose function modifier is Super on this keyboard: no reset, and no globe.
    ASSERT_TRUE(
        harness.loadComponent("HotkeyRecorderView", {{"comboEncoded", "16|j"}, {"defaultCombo", "16|j"}}));
    const auto defaultCaps = caps(harness.item("recorderKeyCaps"));
    ASSERT_EQ(defaultCaps.size(), 2u);
    // The globe item exists inside the cap but is hidden; findChild finds hidden items too.
    EXPECT_FALSE(defaultCaps[0]->findChild<QQuickItem*>("keyCapGlobe")->isVisible());
    EXPECT_FALSE(harness.item("recorderReset")->isVisible());
}

// The caps say what a Linux keyboard says, each word whole inside its cap.
TEST_F(HotkeyRecorderView, TheKeyCapsSayTheLinuxWords) {
    // The number is a sum of modifier bits: 2 shows as Alt, 4 as Ctrl, 8 as Shift, and both 1 and
    // 16 as Super. So 6|h is 4 + 2 with H, and 12 is 8 + 4. Escape and Return are held as their
    // control characters but shown as words.
    const std::pair<const char*, QStringList> combos[] = {
        {"6|h", {"Ctrl", "Alt", "H"}},
        {"16|j", {"Super", "J"}},
        {"1|l", {"Super", "L"}},
        {"12|\x1B", {"Ctrl", "Shift", "Esc"}},
        {"2|\r", {"Alt", "Enter"}},
    };
    for (const auto& [encoded, words] : combos) {
        SCOPED_TRACE(encoded);
        const QString combo = QString::fromUtf8(encoded);
        ASSERT_TRUE(harness.loadComponent("HotkeyRecorderView", {{"comboEncoded", combo}, {"defaultCombo", "16|j"}}))
            << harness.errors().toStdString();
        QStringList shown;
        for (QQuickItem* cap : caps(harness.item("recorderKeyCaps"))) {
            auto* text = cap->findChild<QQuickItem*>("keyCapText");
            shown.append(text->property("text").toString());
            // The word has to fit with at least 4 units of the cap's width to spare.
            EXPECT_LE(text->width(), cap->width() - 4) << text->property("text").toString().toStdString();
        }
        EXPECT_EQ(shown, words);
    }
}

TEST_F(HotkeyRecorderView, TheRecordingFieldShowsThePromptOrTheRefusalInRed) {
    ASSERT_TRUE(harness.loadFile(keyFixtures + "HotkeyRecorderFixture.qml"))
        << harness.errors().toStdString();
    QQuickItem* background = in("jump", "recorderFieldBackground");
    // Idle and not hovered, the background is fully transparent. Only its alpha is compared, as
    // the other channels then have no visible effect.
    EXPECT_EQ(background->property("color").value<QColor>().alpha(), 0);
    harness.click(harness.geometry(in("jump", "recorderButton")).center());
    ASSERT_TRUE(model("jump")->recording());
    EXPECT_EQ(background->property("color").value<QColor>(), withAlpha(appearance.accent(), 0.14));
    EXPECT_EQ(background->property("radius").toDouble(), 11);

    // The recording field takes the place of the caps, which remain in the tree but are hidden.
    QQuickItem* field = in("jump", "recordingField");
    ASSERT_TRUE(field->isVisible());
    EXPECT_FALSE(in("jump", "recorderKeyCaps")->isVisible());
    EXPECT_GE(field->width(), 132);
    EXPECT_GE(field->height(), 27);
    EXPECT_EQ(field->property("color").value<QColor>(), recorderColour(BrandEntry::card));
    // Looked up once and used for all the steps, so the prompt and the caret have to change in
    // place and must not be rebuilt on a refusal.
    QQuickItem* prompt = field->findChild<QQuickItem*>("recordingPrompt");
    QQuickItem* caret = field->findChild<QQuickItem*>("recordingCaret");

    const QColor red = recorderColour(BrandEntry::systemRed);
    struct Step {
        const char* what;
        // With 0 no key is sent: nothing happens if refused is false, and if it is true the Return
        // row's combination goes straight to the model.
        int key;
        Qt::KeyboardModifiers modifiers;
        const char* prompt;
        bool refused;
    };
    // The steps share one recording, so their order counts: the untouched prompt has to come
    // first, and a later refusal replaces the one before.
    const Step steps[] = {
        {"nothing pressed yet", 0, Qt::NoModifier, "Press keys…", false},
        {"J alone", Qt::Key_J, Qt::NoModifier, "Needs a modifier", true},
        {"command F1", Qt::Key_F1, Qt::MetaModifier, "Try another key", true},
        {"the Return row's combination", 0, Qt::NoModifier, "Already in use", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.key != 0) {
            harness.key(step.key, step.modifiers);
        } else if (step.refused) {
            // The Return default uses the globe modifier, which the harness's key events do not
            // carry, so the model gets the combination directly.
            model("jump")->handleKeyDown(HotkeyCombo::defaultReturnPanic(), false);
        }
        EXPECT_EQ(prompt->property("text").toString(), QString::fromUtf8(step.prompt));
        // A refusal turns prompt, caret and border red together. Without one, caret and border
        // take the accent while the prompt uses ink3.
        const QColor tint = step.refused ? red : appearance.accent();
        EXPECT_EQ(prompt->property("color").value<QColor>(),
                  step.refused ? red : recorderColour(BrandEntry::ink3));
        EXPECT_EQ(caret->property("color").value<QColor>(), tint);
        EXPECT_EQ(field->property("border").value<QObject*>()->property("color").value<QColor>(),
                  withAlpha(tint, 0.55));
        // The caret's middle, drawn at the opacity it has now, leans to its tint.
        const QImage image = harness.grab();
        const QPointF middle = harness.geometry(caret).center();
        // The geometry serves directly as image coordinates, which needs a grab with one pixel per
        // unit.
        const QColor drawn = image.pixelColor(middle.toPoint());
        const QColor other = step.refused ? appearance.accent() : red;
        // The caret may be caught in mid-blink, blended with what lies behind it, so an exact
        // match cannot be expected. The sum of the channel differences tells which tint is nearer:
        // a pixel of (20, 140, 250) is 10 + 8 + 5 = 23 away from the accent (10, 132, 255).
        auto distance = [&](QColor c) {
            return std::abs(drawn.red() - c.red()) + std::abs(drawn.green() - c.green()) +
                   std::abs(drawn.blue() - c.blue());
        };
        EXPECT_LT(distance(tint), distance(other));
    }
}

TEST_F(HotkeyRecorderView, WhileRecordingKeyPressesReachNothingElseAndAfterwardsThey) {
    ASSERT_TRUE(harness.loadFile(keyFixtures + "HotkeyRecorderFixture.qml"))
        << harness.errors().toStdString();
    QObject* root = harness.rootObject();
    // Without a recording, A reaches the text and Ctrl+L fires the window's shortcut. This
    // baseline shows that the later silence is due to the recorder.
    harness.key(Qt::Key_A);
    harness.key(Qt::Key_L, Qt::ControlModifier);
    ASSERT_EQ(root->property("typed").toString(), "a");
    ASSERT_EQ(root->property("shortcutHits").toInt(), 1);

    // The row is held as a plain QQuickItem, which declares no such signal in C++, so the signal
    // is named by its string signature.
    QSignalSpy edited(harness.item("return"), SIGNAL(edited(QString)));
    harness.click(harness.geometry(in("return", "recorderButton")).center());
    ASSERT_TRUE(model("return")->recording());
    // B alone lacks a modifier, so it is refused and the recording stays open for the next press.
    harness.key(Qt::Key_B);
    // Qt tries shortcuts before it delivers the key press itself, so holding back the press alone
    // would still let the window's shortcut fire.
    harness.key(Qt::Key_L, Qt::ControlModifier);  // taken by no row, but a shortcut of the window
    EXPECT_EQ(root->property("typed").toString(), "a");
    EXPECT_EQ(root->property("shortcutHits").toInt(), 1);
    EXPECT_FALSE(model("return")->recording());
    EXPECT_EQ(model("return")->comboEncoded(), "4|l");
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited.at(0).at(0).toString(), "4|l");
    EXPECT_TRUE(in("return", "recorderReset")->isVisible());

    // The press that ended the recording was the last one withheld, so C is typed after the a.
    harness.key(Qt::Key_C);
    EXPECT_EQ(root->property("typed").toString(), "ac");

    // Plain Escape cancels and stores nothing.
    harness.click(harness.geometry(in("return", "recorderButton")).center());
    harness.key(Qt::Key_Escape);
    EXPECT_FALSE(model("return")->recording());
    // The combination stored earlier has to survive the cancel; the row must not fall back to its
    // default.
    EXPECT_EQ(model("return")->comboEncoded(), "4|l");

    // The reset button stores the default again.
    harness.click(harness.geometry(in("return", "recorderReset")).center());
    EXPECT_EQ(model("return")->comboEncoded(), "16|\\");
    EXPECT_FALSE(in("return", "recorderReset")->isVisible());
}

TEST_F(HotkeyRecorderView, StartingOneRowStopsTheOtherAndALeavingRowGivesTheKeysBack) {
    ASSERT_TRUE(harness.loadFile(keyFixtures + "HotkeyRecorderFixture.qml"))
        << harness.errors().toStdString();
    QObject* root = harness.rootObject();
    harness.click(harness.geometry(in("return", "recorderButton")).center());
    ASSERT_TRUE(model("return")->recording());
    // The Return row gets no stop of its own: starting the Jump row has to end its recording and
    // bring its caps back.
    harness.click(harness.geometry(in("jump", "recorderButton")).center());
    EXPECT_TRUE(model("jump")->recording());
    EXPECT_FALSE(model("return")->recording());
    EXPECT_TRUE(in("return", "recorderKeyCaps")->isVisible());
    EXPECT_FALSE(in("return", "recordingField")->isVisible());

    // The Jump row leaves the pane while recording.
    root->setProperty("showsJump", false);
    // The row is gone at this point. If its recording outlived it, the D below would be swallowed
    // and typed would stay empty.
    EXPECT_EQ(root->property("jumpRow").value<QObject*>(), nullptr);
    harness.key(Qt::Key_D);
    EXPECT_EQ(root->property("typed").toString(), "d");

    // A hidden row stops recording too.
    harness.click(harness.geometry(in("return", "recorderButton")).center());
    ASSERT_TRUE(model("return")->recording());
    // Hiding keeps the item alive, so here the recording has to end through the change of
    // visibility and not through destruction.
    harness.item("return")->setVisible(false);
    EXPECT_FALSE(model("return")->recording());
    harness.key(Qt::Key_E);
    EXPECT_EQ(root->property("typed").toString(), "de");
}

TEST_F(HotkeyRecorderView, HoverFillsTheFieldAndATakenDefaultDisablesReset) {
    // 1|k differs from the default, so a reset is offered, but the default 16|j is also in the
    // taken list, so the button is disabled.
    ASSERT_TRUE(harness.loadComponent(
        "HotkeyRecorderView",
        {{"comboEncoded", "1|k"}, {"defaultCombo", "16|j"}, {"takenCombos", QStringList{"16|j"}}}));
    QQuickItem* background = harness.item("recorderFieldBackground");
    harness.hover(harness.geometry("recorderButton").center());
    EXPECT_EQ(background->property("color").value<QColor>(), recorderColour(BrandEntry::recorderFill));
    // A point at the top of the window's last column, away from the button, so that the hover
    // ends.
    harness.hover(QPointF(harness.window()->width() - 1, 1));
    EXPECT_EQ(background->property("color").value<QColor>().alpha(), 0);

    QQuickItem* reset = harness.item("recorderReset");
    EXPECT_TRUE(reset->isVisible());
    EXPECT_FALSE(reset->isEnabled());
    EXPECT_EQ(reset->property("helpText").toString(), "Already in use");
    // A click on the disabled button must leave 1|k in place.
    harness.click(harness.geometry(reset).center());
    EXPECT_EQ(harness.rootObject()->property("comboEncoded").toString(), "1|k");
    EXPECT_EQ(harness.item("recorderButton")->property("helpText").toString(),
              "Click to record a new shortcut");
}

TEST_F(HotkeyRecorderView, TheCaretBlinksUnlessMotionIsReduced) {
    ASSERT_TRUE(harness.loadComponent("BlinkingCaret"));
    QQuickItem* caret = harness.rootItem();
    EXPECT_EQ(caret->size(), QSizeF(2, 14));
    EXPECT_EQ(caret->property("radius").toDouble(), 1);
    EXPECT_TRUE(caret->property("blinking").toBool());
    // qWaitFor runs the event loop while it waits, so the animation goes on, and it returns as
    // soon as the condition holds. Falling below 0.5 and then rising above 0.9 shows both halves
    // of a blink.
    EXPECT_TRUE(QTest::qWaitFor([&] { return caret->opacity() < 0.5; }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return caret->opacity() > 0.9; }, 3000));

    appearance.setReduceMotion(true);
    // The blink has to stop and the opacity return to 1 at once, without waiting for a frame and
    // wherever in the blink the caret was.
    EXPECT_FALSE(caret->property("blinking").toBool());
    EXPECT_DOUBLE_EQ(caret->opacity(), 1.0);
    // Two more frames give an animation that is still running the chance to move the opacity.
    ASSERT_TRUE(harness.waitForFrame());
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_DOUBLE_EQ(caret->opacity(), 1.0);
}

}  // namespace
}  // namespace ferrovel
