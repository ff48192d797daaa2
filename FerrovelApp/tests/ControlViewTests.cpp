/*
 * Loads small QML scenes into a harness and checks the controls in them through their properties,
 * their geometry and the pixels of a grabbed image. The fixture owns an appearance and a harness
 * built on it, so a test can change the mode or reduced motion and see the loaded scene answer.
 * Scenes name their controls with objectName, and a scene has to be loaded before anything in it
 * is looked up. Expected colours are resolved from the brand palette instead of being written out,
 * so a palette change moves both sides of a comparison together. Pointer tests hover, press or
 * click first and then read the state that results.
 */
#include <gtest/gtest.h>
#include <QDir>
#include <QFontInfo>
#include <QQuickItem>
#include <QTest>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/Surface.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/tests/ViewTestSupport.h"

namespace ferrovel {
namespace {

// Resolves the entry for light mode, so it suits a test only while the appearance is light. The
// given alpha multiplies the palette's own: 0.5 on an entry with alpha 0.8 gives 0.4.
QColor brandEntryColour(BrandEntry e, double alpha = 1.0) {
    const BrandColor c = BrandPalette::resolve(e, false);
    QColor color(c.red, c.green, c.blue);
    color.setAlphaF(static_cast<float>(alpha * c.alpha));
    return color;
}

// Compares channel by channel, inclusive of the tolerance, and leaves alpha out. By default 100
// matches 103 but not 104. A false result needs just one channel to be out, so EXPECT_FALSE with
// tolerance 40 asks for some channel to differ by more than 40.
bool near(QColor a, QColor b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

class ControlView : public ::testing::Test {
protected:
    // Members are built before this body runs, so the harness already has the appearance when
    // light mode is set. Light is what brandEntryColour resolves for.
    ControlView() { appearance.setMode(Appearance::Mode::light); }
    // Declared before the harness, which is constructed from it; swapping the two would hand over
    // an object not yet built.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(ControlView, PulsingDotShowsItsHaloOnlyWhileItCanBeSeen) {
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                        "Item { width: 40; height: 40\n"
                        "  StatusDot { objectName: \"dot\"; x: 16; y: 16; tone: StatusTone.Paused; size: 7;"
                        " pulsing: true }\n"
                        "}"));
    // The halo exists only while the pulse runs (a dropped one waits for deletion: ask the loader).
    auto halo = [&] { return harness.find("statusDotHaloLoader")->property("item").value<QObject*>(); };
    // The pulse depends on the host's visibility as well as on the dot's own pulsing flag. The
    // flag stays true throughout, so what changes below comes from the host or from reduced
    // motion.
    SurfaceAttached* host = Surface::of(harness.rootObject());
    host->setHostVisible(false);
    EXPECT_EQ(halo(), nullptr);
    const QImage hidden = harness.grab();
    // The dot covers 16 to 23 both ways, so pixel 19 is at its middle. Pixel 14 lies two units to
    // its left, where amber would mean a halo was still being drawn.
    EXPECT_TRUE(near(hidden.pixelColor(19, 19), brandEntryColour(BrandEntry::amber)));
    EXPECT_FALSE(near(hidden.pixelColor(14, 19), brandEntryColour(BrandEntry::amber), 40));

    host->setHostVisible(true);
    ASSERT_NE(halo(), nullptr);
    // Read straight after the host is shown, with nothing here that waits, so these are the values
    // the animation starts from: full size and opacity 0.55.
    EXPECT_DOUBLE_EQ(halo()->property("scale").toDouble(), 1.0);
    EXPECT_NEAR(halo()->property("opacity").toDouble(), 0.55, 1e-6);
    EXPECT_TRUE(halo()->property("animating").toBool());
    EXPECT_EQ(halo()->property("color").value<QColor>(), brandEntryColour(BrandEntry::amber));

    host->setHostVisible(false);
    EXPECT_EQ(halo(), nullptr);
    // Reduced motion is set while the host is hidden, so showing the host again must not bring a
    // halo. Clearing it must then bring one back without another change of visibility.
    appearance.setReduceMotion(true);
    host->setHostVisible(true);
    EXPECT_EQ(halo(), nullptr);
    appearance.setReduceMotion(false);
    ASSERT_NE(halo(), nullptr);
    // The halo that comes back starts its pulse from the beginning and does not resume at an
    // earlier scale.
    EXPECT_DOUBLE_EQ(halo()->property("scale").toDouble(), 1.0);
}

TEST_F(ControlView, AvatarPipSitsOverTheCornerRingedInCard) {
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                        "Item { width: 60; height: 30\n"
                        "  BrandAvatar { objectName: \"with\"; initials: \"<b>A</b>\"; size: 20;"
                        " statusPip: StatusTone.Online }\n"
                        "  BrandAvatar { objectName: \"without\"; x: 30; initials: \"MB\"; size: 20 }\n"
                        "}"));
    QQuickItem* with = harness.item("with");
    auto* pip = with->findChild<QQuickItem*>("avatarPip");
    ASSERT_NE(pip, nullptr);
    EXPECT_TRUE(pip->isVisible());
    // The pip runs from 13 to 21 on an avatar 20 wide, so it reaches one unit past the corner. Its
    // middle is 17, the pixel sampled below.
    EXPECT_EQ(harness.geometry(pip), QRectF(13, 13, 8, 8));
    auto* ring = pip->findChild<QQuickItem*>("avatarPipRing");
    // The border is a grouped property, an object of its own, so its width and colour are read in
    // a second step.
    EXPECT_EQ(ring->property("border").value<QObject*>()->property("width").toDouble(), 2);
    EXPECT_EQ(ring->property("border").value<QObject*>()->property("color").value<QColor>(),
              brandEntryColour(BrandEntry::card));
    const QImage image = harness.grab();
    EXPECT_TRUE(near(image.pixelColor(17, 17), brandEntryColour(BrandEntry::green)));     // the pip's centre
    // The ring is 2 wide, so the pixel at the pip's left edge belongs to it. The wider tolerance
    // leaves room for blending along the curve.
    EXPECT_TRUE(near(image.pixelColor(13, 17), brandEntryColour(BrandEntry::card), 30));  // its ring

    // An avatar without a status still has the pip item, only hidden, so the lookup must succeed
    // here too.
    EXPECT_FALSE(harness.item("without")->findChild<QQuickItem*>("avatarPip")->isVisible());
    // The initials are shown as plain text: markup in them appears letter for letter and is not
    // turned into bold.
    EXPECT_TRUE(harness.visibleTexts().contains("<b>A</b>"));
    auto* initials = with->findChild<QQuickItem*>("avatarInitials");
    // The font size is 0.42 of the avatar's, converted from pixels at 96 to the inch into points
    // at 72: 0.42 * 20 = 8.4 pixels, which is 6.3 points.
    EXPECT_DOUBLE_EQ(initials->property("font").value<QFont>().pointSizeF(), 0.42 * 20 * 72 / 96);
}

TEST_F(ControlView, RoundButtonsFollowTheirStates) {
    ASSERT_TRUE(harness.loadQml(
        "import QtQuick\nimport Ferrovel.Design\n"
        "Item { width: 120; height: 30\n"
        "  property int clicks: 0\n"
        "  PointerLockToggleButton { objectName: \"held\"; lockState: PointerLock.heldBy(\"Desk\","
        " \"L\"); onClicked: parent.clicks++ }\n"
        "  PointerLockToggleButton { objectName: \"unlock\"; x: 30; lockState: PointerLock.unlock(\"L\");"
        " onClicked: parent.clicks++ }\n"
        "  PauseToggleButton { objectName: \"pause\"; x: 60; paused: true; onClicked: parent.clicks++ }\n"
        "}"));
    QObject* root = harness.rootObject();
    // The parts have the same objectName in every round button, so the search starts from the
    // named button and not from the root.
    auto fillOf = [&](const char* name) {
        return harness.item(name)->findChild<QQuickItem*>("roundButtonFill");
    };
    auto symbolOf = [&](const char* name) {
        return harness.item(name)->findChild<QQuickItem*>("roundButtonSymbol");
    };

    // Held by another Mac: dimmed, the same fill when hovered, and clicks go nowhere.
    const QPointF held = harness.geometry("held").center();
    harness.hover(held);
    // The fill's property and the item that draws it are both checked, since the property alone
    // would not show that the opacity arrives there. The content dims separately, to 0.45.
    EXPECT_DOUBLE_EQ(harness.item("held")->property("fillOpacity").toDouble(), 0.55);
    EXPECT_DOUBLE_EQ(fillOf("held")->opacity(), 0.55);
    EXPECT_DOUBLE_EQ(harness.item("held")->property("contentItem").value<QQuickItem*>()->opacity(), 0.45);
    harness.click(held);
    EXPECT_EQ(root->property("clicks").toInt(), 0);
    EXPECT_EQ(harness.item("held")->property("helpText").toString(),
              "Held by Desk. Press L on Desk to unlock.");
    EXPECT_EQ(harness.item("held")->property("accessibleName").toString(), "Unlock Pointer (held by Desk)");

    // Only the circle takes clicks: a corner of the square does nothing.
    const QRectF unlock = harness.geometry("unlock");
    // In a 23 by 23 button, the size checked below for the pause button, the radius is 11.5 and
    // this point is about 14.8 from the centre: inside the square but outside the circle.
    harness.click(unlock.topLeft() + QPointF(1, 1));
    EXPECT_EQ(root->property("clicks").toInt(), 0);
    harness.click(unlock.center());
    EXPECT_EQ(root->property("clicks").toInt(), 1);
    harness.hover(unlock.center());
    EXPECT_DOUBLE_EQ(harness.item("unlock")->property("fillOpacity").toDouble(), 0.2);
    // The far corner of the 120 by 30 scene is clear of the buttons, so the fill falls from its
    // hover value of 0.2 back to 0.12.
    harness.hover(QPointF(119, 29));
    EXPECT_DOUBLE_EQ(harness.item("unlock")->property("fillOpacity").toDouble(), 0.12);

    // The lock's symbol is amber where the paused pause button's is amber ink.
    EXPECT_EQ(symbolOf("unlock")->property("name").toString(), "lock.fill");
    EXPECT_EQ(symbolOf("unlock")->property("color").value<QColor>(), brandEntryColour(BrandEntry::amber));
    EXPECT_EQ(symbolOf("pause")->property("name").toString(), "play.fill");
    EXPECT_EQ(symbolOf("pause")->property("color").value<QColor>(), brandEntryColour(BrandEntry::amberInk));
    EXPECT_EQ(harness.item("pause")->property("helpText").toString(), "Resume input sharing");
    harness.click("pause");
    // One click came from the middle of the unlock button and one from here; the held button and
    // the corner added none.
    EXPECT_EQ(root->property("clicks").toInt(), 2);
    EXPECT_TRUE(harness.item("pause")->property("paused").toBool());  // the caller changes it
    EXPECT_EQ(harness.geometry("pause").size(), QSizeF(23, 23));
}

TEST_F(ControlView, SecondaryButtonsAndChipsSizeToTheirText) {
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                        "Column {\n"
                        "  BrandSecondaryButton { objectName: \"small\"; small: true; text: \"Details\" }\n"
                        "  BrandSecondaryButton { objectName: \"regular\"; text: \"Details\" }\n"
                        "  MonoKeyChip { objectName: \"chip\"; text: \"482 913\" }\n"
                        "}"));
    // One button size: its font size in pixels and the padding on one side, vertical and
    // horizontal.
    struct Case {
        const char* name;
        double points;
        double vertical;
        double horizontal;
    };
    for (const Case& c : {Case{"small", 11.5, 3.5, 9}, Case{"regular", 12.5, 5, 11}}) {
        SCOPED_TRACE(c.name);
        QQuickItem* button = harness.item(c.name);
        auto* label = button->property("contentItem").value<QQuickItem*>();
        // Pixels to points as for the avatar: 11.5 becomes 8.625 and 12.5 becomes 9.375.
        EXPECT_DOUBLE_EQ(label->property("font").value<QFont>().pointSizeF(), c.points * 72 / 96);
        // The padding counts on both sides, so the small button is 18 wider and 7 taller than its
        // label, the regular one 22 wider and 10 taller. Measuring from the label keeps the test
        // independent of the font in use.
        EXPECT_DOUBLE_EQ(button->implicitWidth(), label->implicitWidth() + 2 * c.horizontal);
        EXPECT_DOUBLE_EQ(button->implicitHeight(), label->implicitHeight() + 2 * c.vertical);
        // Press and release are sent apart so the pressed look can be read in between. Both
        // opacities are read at once, so a fade between them would fail here.
        harness.press(harness.geometry(button).center());
        EXPECT_DOUBLE_EQ(button->opacity(), 0.65);
        harness.release(harness.geometry(button).center());
        EXPECT_DOUBLE_EQ(button->opacity(), 1.0);
    }
    QQuickItem* chip = harness.item("chip");
    auto* text = chip->findChild<QQuickItem*>("chipText");
    // 10 on the left and right, 4 above and below.
    EXPECT_DOUBLE_EQ(chip->implicitWidth(), text->implicitWidth() + 20);
    EXPECT_DOUBLE_EQ(chip->implicitHeight(), text->implicitHeight() + 8);
    // QFontInfo describes the font that was really matched, so this fails if a proportional one is
    // substituted for the fixed-pitch font asked for.
    EXPECT_TRUE(QFontInfo(text->property("font").value<QFont>()).fixedPitch());
}

TEST_F(ControlView, ChordTextDrawsTheGlobeAsASymbolBeforeTheRun) {
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                        "ChordText { chord: \"\xF0\x9F\x8C\x90\xE2\x8C\x98L\" }"));
    QList<QQuickItem*> shown;
    // Children come in the order they were made, which the indexes below rely on. The loader is
    // matched by class name, and what it loaded is collected, not the loader itself.
    for (QQuickItem* child : harness.rootItem()->childItems()) {
        if (child->inherits("QQuickLoader"))
            shown.append(child->property("item").value<QQuickItem*>());
    }
    // Fatal on a mismatch, because the next lines index both entries.
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0]->objectName(), "chordGlobe");
    EXPECT_EQ(shown[1]->objectName(), "chordRun");
    // The run is the chord without its first four bytes, the UTF-8 of the globe. The hex escape
    // before the L ends there because L is no hex digit; a letter from A to F would be read as
    // part of it.
    EXPECT_EQ(shown[1]->property("text").toString(), "\xE2\x8C\x98L");
    // The globe must end where the run begins; half a unit is allowed for fractional positions.
    EXPECT_LE(harness.geometry(shown[0]).right(), harness.geometry(shown[1]).left() + 0.5);
}

}  // namespace
}  // namespace ferrovel

namespace ferrovel {
namespace {

// A round button at the top of the panel's card (the header) shows its tooltip inside the card,
// below the button: the margin around the card takes no drawing (the window is masked to the card).
// One lower down shows it above, as before.
TEST_F(ControlView, ARoundButtonsToolTipStaysInsideTheCard) {
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                        "Item { width: 280; height: 160; Surface.cardInset: 20\n"
                        "  RoundIconButton { objectName: \"top\"; x: 120; y: 44; symbol: \"pause.fill\";"
                        " helpText: \"Resume input sharing\" }\n"
                        "  RoundIconButton { objectName: \"low\"; x: 120; y: 100; symbol: \"pause.fill\";"
                        " helpText: \"Pause input sharing\" }\n"
                        "}"))
        << harness.errors().toStdString();
    // The scene less its inset of 20 on each side: 280 - 40 = 240 wide and 160 - 40 = 120 tall, so
    // the card ends at 260 and 140.
    const QRectF card(20, 20, 240, 120);
    for (const char* name : {"top", "low"}) {
        SCOPED_TRACE(name);
        // Looked up as a QObject because a Qt Quick popup is not an item; its background is, and
        // gives the geometry.
        QObject* tip = harness.item(name)->findChild<QObject*>("roundButtonToolTip");
        ASSERT_NE(tip, nullptr);
        harness.hover(harness.geometry(name).center());
        // A popup counts as opened once its enter transition is over, so the rectangle below is
        // measured at rest.
        ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 5000));
        auto* background = tip->property("background").value<QQuickItem*>();
        ASSERT_NE(background, nullptr);
        // Mapped to the scene, because the background's own coordinates start at its corner and
        // could not be compared with the card.
        const QRectF shown = background->mapRectToScene(QRectF(0, 0, background->width(), background->height()));
        EXPECT_TRUE(card.contains(shown)) << "the tooltip leaves the card: " << shown.top() << " to "
                                          << shown.bottom();
        EXPECT_FALSE(shown.intersects(harness.geometry(name))) << "the tooltip covers its button";
        // A point in the margin left of the card, away from both buttons. Waiting until the
        // tooltip is no longer visible, which includes its exit transition, keeps it out of the
        // next pass.
        harness.hover(QPointF(2, 80));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tip->property("visible").toBool(); }, 5000));
    }
}

}  // namespace
}  // namespace ferrovel

namespace ferrovel {
namespace {

// A form's switch reads on its card in every state: the off track and knob, not only the on
// track, reach 3:1 against the card, in light and dark. The renders stay beside the test.
TEST_F(ControlView, AFormSwitchReadsOnItsCardOffOnAndDisabled) {
    // Switches the fixture's appearance itself, so the card colour is resolved here for the
    // current mode; brandEntryColour would give the light one.
    for (const bool dark : {false, true}) {
        appearance.setMode(dark ? Appearance::Mode::dark : Appearance::Mode::light);
        const QColor card = [&] {
            const BrandColor c = BrandPalette::resolve(BrandEntry::card, dark);
            return QColor(c.red, c.green, c.blue);
        }();
        struct Case {
            const char* what;
            bool checked, enabled;
        };
        // Three states in two modes make six renders. The scene is loaded anew for each, so no
        // state carries over from the one before.
        for (const Case& c : {Case{"off", false, true}, Case{"on", true, true}, Case{"disabled off", false, false}}) {
            SCOPED_TRACE(std::string(c.what) + (dark ? " dark" : " light"));
            ASSERT_TRUE(harness.loadQml(QString("import QtQuick\nimport Ferrovel.Design\n"
                                                "Rectangle { width: 90; height: 50; color: Brand.card\n"
                                                "  FormSwitch { objectName: \"toggle\"; x: 15; y: 10;"
                                                " checked: %1; enabled: %2 }\n"
                                                "}")
                                            .arg(c.checked ? "true" : "false", c.enabled ? "true" : "false")
                                            .toUtf8()))
                << harness.errors().toStdString();
            QQuickItem* toggle = harness.item("toggle");
            ASSERT_TRUE(harness.waitForFrame());
            const QImage image = harness.grab();
            // Named after the state and mode, for example form-switch-off-dark.png, so the six
            // renders do not overwrite each other.
            image.save(QDir::currentPath() +
                       QString("/form-switch-%1-%2.png").arg(c.what).arg(dark ? "dark" : "light"));
            // The switch's own pixels: a good part of them (the track, the knob's outline) stand
            // out from the card.
            const QRectF bounds = harness.geometry(toggle);
            // Image pixels per scene unit, the scene being 90 wide. An image 180 wide gives 2, and
            // the switch's left edge at 15 is then pixel 30.
            const double scale = image.width() / 90.0;
            int standing = 0, all = 0;
            // A disabled switch may be fainter, but must still stand out at 1.5:1.
            const double wanted = c.enabled ? 3.0 : 1.5;
            for (int y = int(bounds.top() * scale); y < int(bounds.bottom() * scale); ++y)
                for (int x = int(bounds.left() * scale); x < int(bounds.right() * scale); ++x) {
                    ++all;
                    standing += viewtest::contrastRatio(image.pixelColor(x, y), card) >= wanted ? 1 : 0;
                }
            // At least a tenth of the pixels must reach the ratio, since much of the rectangle may
            // be card or a fill close to it. Of 1000 pixels, 100 are enough.
            EXPECT_GE(standing, all / 10) << "the switch hardly shows on its card (" << standing << " of " << all
                                         << " pixels at " << wanted << ":1)";
        }
    }
}

}  // namespace
}  // namespace ferrovel
