/*
 * Loads brand QML into a ViewHarness and checks what it shows: grabbed pixels for the mark,
 * symbols and panel shadow, and properties for colours, button metrics and inherited surface
 * values. Appearance decides between light and dark; the harness is built on it, so a mode change
 * reaches bindings that are already loaded. Expected brand colours come from BrandPalette, so the
 * tests check that a view uses the right entry, not what the entry's values are. Tests that set
 * the application palette change state shared by the whole process and put the original back at
 * their end.
 */
#include <gtest/gtest.h>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlProperty>
#include <QQuickItem>
#include <QScreen>

#include <cmath>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/MarkGeometry.h"
#include "FerrovelApp/Design/Surface.h"
#include "FerrovelApp/Design/Type.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "platform/AppKit/DesktopColorScheme.h"

namespace ferrovel {
namespace {

const QString designFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");

QColor qcolor(BrandEntry entry, bool dark) {
    const BrandColor c = BrandPalette::resolve(entry, dark);
    return QColor(c.red, c.green, c.blue);
}

::testing::AssertionResult near(QColor actual, QColor expected, int tolerance) {
    // The verdict rests on the worst channel, not a sum, and a pixel that is not fully opaque
    // fails whatever its colour.
    const int worst =
        std::max({std::abs(actual.red() - expected.red()), std::abs(actual.green() - expected.green()),
                  std::abs(actual.blue() - expected.blue())});
    if (worst <= tolerance && actual.alpha() == 255)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.name(QColor::HexArgb).toStdString() << " is not within "
                                         << tolerance << " of " << expected.name().toStdString();
}

QColor mix(QColor a, QColor b, double t) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

// gtest builds a new fixture for each test, so a mode or accent set in one does not carry over.
// harness is built from appearance, so the declaration order matters: appearance is made first and
// destroyed last.
class DesignView : public ::testing::Test {
protected:
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(DesignView, MarkOnItsTileDrawsCreamTriangleGradientRingAndTileInTheGap) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        appearance.setMode(dark ? Appearance::Mode::dark : Appearance::Mode::light);
        ASSERT_TRUE(harness.loadComponent("FerrovelMark", {{"size", 64}, {"tile", true}}))
            << harness.errors().toStdString();
        const QImage image = harness.grab();
        ASSERT_EQ(image.size(), QSize(64, 64));

        const FerrovelMarkGeometry mark(64);
        const CMarkGeometry& glyph = mark.glyph;
        const double ox = mark.glyphFrame.x;
        const double oy = mark.glyphFrame.y;
        // The mean of the three corners lies inside the triangle, away from its antialiased edges.
        // Glyph coordinates are relative to glyphFrame, hence the added ox and oy.
        const double cx = (glyph.triangle[0].x + glyph.triangle[1].x + glyph.triangle[2].x) / 3 + ox;
        const double cy = (glyph.triangle[0].y + glyph.triangle[1].y + glyph.triangle[2].y) / 3 + oy;
        EXPECT_TRUE(near(image.pixelColor(int(cx), int(cy)), qcolor(BrandEntry::cream, dark), 2));

        // On the ring's centre line at its leftmost point, the gradient (turned 36 degrees with the
        // ring) has come this far from g1 to g2.
        const double radius = glyph.ring.width / 2;
        // Serves as both x and y below, which holds while the ring sits equally far from the left
        // and top of the square mark.
        const double ringCentre = ox + glyph.ring.x + radius;
        const double angle = M_PI / 5;
        // In the ring's unturned frame, with radius 1 and y downwards, the leftmost point is (-cos
        // 36, sin 36), about (-0.809, 0.588). On a diagonal from (-1, -1) to (1, 1) a point lies
        // (x + y + 2) / 4 of the way, here about 0.445.
        const double t = (2 - std::cos(angle) + std::sin(angle)) / 4;
        const QColor ring = mix(qcolor(BrandEntry::g1, dark), qcolor(BrandEntry::g2, dark), t);
        EXPECT_TRUE(near(image.pixelColor(int(ringCentre - radius), int(ringCentre)), ring, 6));

        // In the middle of the gap, 36 degrees clockwise of the rightmost point, the tile shows.
        const QColor gap = image.pixelColor(int(ringCentre + radius * std::cos(angle)),
                                            int(ringCentre + radius * std::sin(angle)));
        EXPECT_TRUE(near(
            gap, mix(qcolor(BrandEntry::markTileCentre, dark), qcolor(BrandEntry::markTileEdge, dark), 0.37),
            6));
    }
}

TEST_F(DesignView, MarkWithoutTileKeepsItsSquareAndLeavesTheCornersEmpty) {
    appearance.setMode(Appearance::Mode::light);
    ASSERT_TRUE(harness.loadComponent("FerrovelMark", {{"size", 40}, {"tile", false}}));
    const QImage image = harness.grab();
    EXPECT_EQ(image.size(), QSize(40, 40));
    // The window's background shows around the glyph.
    EXPECT_TRUE(near(image.pixelColor(1, 1), qcolor(BrandEntry::line2, false), 0));
    EXPECT_TRUE(near(image.pixelColor(20, 38), qcolor(BrandEntry::line2, false), 0));
}

TEST_F(DesignView, PaletteBindingsFollowTheAppearance) {
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                        "Text { text: \"Ferrovel\"; color: Brand.ink; font: Type.font(13) }"));
    QObject* text = harness.rootObject();
    appearance.setMode(Appearance::Mode::light);
    EXPECT_EQ(text->property("color").value<QColor>(), qcolor(BrandEntry::ink, false));
    appearance.setMode(Appearance::Mode::dark);
    EXPECT_EQ(text->property("color").value<QColor>(), qcolor(BrandEntry::ink, true));

    // The system appearance is dark when the palette's window colour is.
    appearance.setMode(Appearance::Mode::system);
    const QPalette original = QGuiApplication::palette();
    QPalette darkPalette = original;
    darkPalette.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    QGuiApplication::setPalette(darkPalette);
    EXPECT_TRUE(appearance.dark());
    EXPECT_EQ(text->property("color").value<QColor>(), qcolor(BrandEntry::ink, true));
    QPalette lightPalette = original;
    lightPalette.setColor(QPalette::Window, QColor(0xEE, 0xEE, 0xEE));
    QGuiApplication::setPalette(lightPalette);
    EXPECT_FALSE(appearance.dark());
    EXPECT_EQ(text->property("color").value<QColor>(), qcolor(BrandEntry::ink, false));
    // The checks since the palette was replaced are EXPECTs, which carry on after a failure, so
    // this line is reached and later tests see the original palette.
    QGuiApplication::setPalette(original);
}

// Qt's palette stays light on a desktop without a theme plugin; following the system reads the
// desktop's own preference, as the tray does.
TEST(DesignViewDesktopScheme, FollowingTheSystemTakesTheDesktopsSchemeLiveOverThePalette) {
    platform::FixedDesktopColorScheme desktop;
    Appearance appearance(nullptr, desktop);
    ViewHarness harness(appearance);
    ASSERT_TRUE(harness.loadQml("import QtQuick\nimport Ferrovel.Design\nText { text: \"Ferrovel\"; color: Brand.ink }"));
    QObject* text = harness.rootObject();
    int darkChanges = 0;
    QObject::connect(&appearance, &Appearance::darkChanged, [&darkChanges] { ++darkChanges; });
    const QPalette original = QGuiApplication::palette();
    const auto paletteWith = [&original](QColor window) {
        QPalette palette = original;
        palette.setColor(QPalette::Window, window);
        return palette;
    };
    QGuiApplication::setPalette(paletteWith(QColor(0xEE, 0xEE, 0xEE)));
    appearance.setMode(Appearance::Mode::system);
    ASSERT_FALSE(appearance.dark());

    desktop.set(1u);  // prefer dark
    EXPECT_TRUE(appearance.dark());
    EXPECT_EQ(text->property("color").value<QColor>(), qcolor(BrandEntry::ink, true));
    desktop.set(2u);  // prefer light
    EXPECT_FALSE(appearance.dark());
    EXPECT_EQ(text->property("color").value<QColor>(), qcolor(BrandEntry::ink, false));
    // One change for each of the two set() calls; entering system mode over the light palette must
    // not have emitted any.
    EXPECT_EQ(darkChanges, 2);

    // A light preference holds over a dark palette; no preference, or no portal, leaves it to the palette.
    QGuiApplication::setPalette(paletteWith(QColor(0x20, 0x20, 0x20)));
    EXPECT_FALSE(appearance.dark());
    desktop.set(0u);
    EXPECT_TRUE(appearance.dark());
    desktop.set(std::nullopt);
    EXPECT_TRUE(appearance.dark());
    EXPECT_EQ(text->property("color").value<QColor>(), qcolor(BrandEntry::ink, true));

    // A forced appearance ignores the desktop.
    desktop.set(1u);
    // Each forced mode is set against the opposite desktop preference, so neither result could
    // come from following the desktop.
    appearance.setMode(Appearance::Mode::light);
    EXPECT_FALSE(appearance.dark());
    desktop.set(2u);
    appearance.setMode(Appearance::Mode::dark);
    EXPECT_TRUE(appearance.dark());
    QGuiApplication::setPalette(original);
}

TEST_F(DesignView, StoredAppearanceSettingSetsTheMode) {
    struct Case {
        const char* stored;
        Appearance::Mode mode;
    };
    const Case cases[] = {{"light", Appearance::Mode::light},
                          {"dark", Appearance::Mode::dark},
                          {"system", Appearance::Mode::system},
                          {"Dark", Appearance::Mode::system},
                          {"", Appearance::Mode::system}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Starts from a mode other than the expected one, dark for light and light for the rest,
        // so a setting that is ignored fails the check. The "Dark" case shows that names match by
        // exact case and that an unrecognized one gives system.
        appearance.setMode(c.mode == Appearance::Mode::light ? Appearance::Mode::dark
                                                             : Appearance::Mode::light);
        appearance.applySetting(QString::fromUtf8(c.stored));
        EXPECT_EQ(appearance.mode(), c.mode);
    }
}

TEST_F(DesignView, PrimaryButtonMetricsPressAndDisabledLook) {
    appearance.setAccent(QColor(0x0A, 0x84, 0xFF));
    ASSERT_TRUE(harness.loadQml(
        "import QtQuick\nimport Ferrovel.Design\n"
        "Item { width: 200; height: 60\n"
        "  BrandPrimaryButton { objectName: \"small\"; small: true; text: \"Pair\" }\n"
        "  BrandPrimaryButton { objectName: \"regular\"; y: 30; text: \"<b>Pair</b>\"; enabled: false }\n"
        "}"));
    struct Case {
        const char* name;
        double points;
        double vertical;
        double horizontal;
    };
    for (const Case& c : {Case{"small", 11.5, 3.5, 9}, Case{"regular", 13, 5, 12}}) {
        SCOPED_TRACE(c.name);
        QQuickItem* button = harness.item(c.name);
        ASSERT_NE(button, nullptr);
        auto* label = button->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(label, nullptr);
        const QFont font = label->property("font").value<QFont>();
        // Sizes are given in pixels at 96 per inch while the font holds points: 11.5 becomes 8.625
        // and 13 becomes 9.75.
        EXPECT_DOUBLE_EQ(font.pointSizeF(), c.points * 72 / 96);
        EXPECT_EQ(font.weight(), QFont::Medium);
        // Padding is checked as what the button adds around its label, so the result does not
        // depend on the font in use: the small one adds 18 across and 7 down.
        EXPECT_DOUBLE_EQ(button->implicitWidth(), label->implicitWidth() + 2 * c.horizontal);
        EXPECT_DOUBLE_EQ(button->implicitHeight(), label->implicitHeight() + 2 * c.vertical);
        EXPECT_EQ(label->property("color").value<QColor>(), QColor(Qt::white));
        auto* background = button->property("background").value<QQuickItem*>();
        EXPECT_EQ(background->property("color").value<QColor>(), appearance.accent());
        EXPECT_EQ(background->property("radius").toDouble(), 6);
    }
    // The label is plain text, markup included.
    EXPECT_TRUE(harness.visibleTexts().contains("<b>Pair</b>"));

    QQuickItem* small = harness.item("small");
    const QPointF centre = harness.geometry(small).center();
    harness.press(centre);
    // Read while the button is held. The disabled button below keeps full opacity, so 0.8 marks a
    // press and not the disabled look.
    EXPECT_DOUBLE_EQ(small->opacity(), 0.8);
    harness.release(centre);
    EXPECT_DOUBLE_EQ(small->opacity(), 1.0);
    EXPECT_DOUBLE_EQ(harness.item("regular")->opacity(), 1.0);
}

TEST_F(DesignView, SurfaceValuesReachDescendantsAcrossFilesAndFollowChanges) {
    ASSERT_TRUE(harness.loadFile(designFixtures + "SurfaceReader.qml"));
    // With no host above it the reader shows the defaults, which it must fall back to later when
    // it is moved out of its host.
    QObject* lone = harness.rootObject();
    EXPECT_TRUE(lone->property("seenHostVisible").toBool());
    EXPECT_EQ(lone->property("seenCardInset").toDouble(), 0);
    EXPECT_TRUE(lone->property("seenDisclosureAnimates").toBool());
    EXPECT_EQ(lone->property("seenPresentation").toInt(), Surface::Sheet);
    // An unset action may come through the property system as null, as an invalid variant or as a
    // wrapped undefined, so each form counts as unset.
    EXPECT_TRUE(lone->property("seenPreExpand").isNull() || !lone->property("seenPreExpand").isValid() ||
                lone->property("seenPreExpand").value<QJSValue>().isUndefined());

    ASSERT_TRUE(harness.loadFile(designFixtures + "SurfaceHost.qml")) << harness.errors().toStdString();
    QQuickItem* reader = harness.item("reader");
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(reader->property("seenHostVisible").toBool());
    EXPECT_EQ(reader->property("seenCardInset").toDouble(), 4);  // the nearer ancestor wins

    SurfaceAttached* host = Surface::of(harness.rootObject());
    host->setHostVisible(true);
    EXPECT_TRUE(reader->property("seenHostVisible").toBool());
    host->setHostVisible(false);
    host->setDisclosureAnimates(false);
    EXPECT_FALSE(reader->property("seenDisclosureAnimates").toBool());
    // middle lies between the host and the reader: an inset set on it reaches the reader, while
    // the host's own values still come through from further up.
    Surface::of(harness.item("middle"))->setCardInset(6);
    EXPECT_EQ(reader->property("seenCardInset").toDouble(), 6);

    // Moved under another host, it reads that one; moved out of every host, the defaults.
    QQuickItem* readerParent = reader->parentItem();
    // The reader's parent is moved rather than the reader, so a change higher up the parent chain
    // has to be noticed.
    readerParent->setParentItem(harness.item("elsewhere"));
    EXPECT_TRUE(reader->property("seenHostVisible").toBool());
    EXPECT_EQ(reader->property("seenCardInset").toDouble(), 12);
    readerParent->setParentItem(nullptr);
    EXPECT_TRUE(reader->property("seenHostVisible").toBool());
    EXPECT_EQ(reader->property("seenCardInset").toDouble(), 0);
    EXPECT_TRUE(reader->property("seenDisclosureAnimates").toBool());
    // Back under the root, the reader picks up the values last set on the host, both false.
    readerParent->setParentItem(harness.rootItem());
    EXPECT_FALSE(reader->property("seenHostVisible").toBool());
    EXPECT_FALSE(reader->property("seenDisclosureAnimates").toBool());
}

TEST_F(DesignView, FloatingPresentationCarriesItsDismissAction) {
    ASSERT_TRUE(harness.loadFile(designFixtures + "SurfaceHost.qml"));
    SurfaceAttached* host = Surface::of(harness.rootObject());
    // The function is made in the harness's own engine because a QJSValue cannot be used across
    // engines. Its 7 later proves that the reader got this very function.
    QJSValue dismiss = harness.engine().evaluate(QStringLiteral("(function() { return 7; })"));
    host->setConfirmationPresentation(Surface::Floating);
    host->setDismissHost(dismiss);
    SurfaceAttached* reader = Surface::of(harness.item("reader"));
    EXPECT_EQ(reader->confirmationPresentation(), Surface::Floating);
    EXPECT_EQ(reader->dismissHost().call().toInt(), 7);
    // A nearer ancestor choosing the sheet hides the host's dismiss action too.
    Surface::of(harness.item("middle"))->setConfirmationPresentation(Surface::Sheet);
    EXPECT_EQ(reader->confirmationPresentation(), Surface::Sheet);
    EXPECT_FALSE(reader->dismissHost().isCallable());
}

TEST_F(DesignView, SymbolDrawsKnownGlyphsAndNothingForAnUnknownName) {
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                        "Item { width: 48; height: 24\n"
                        "  Symbol { name: \"chevron.right\"; pointSize: 24; color: \"#ff0000\" }\n"
                        "  Symbol { x: 24; name: \"no.such.symbol\"; pointSize: 24; color: \"#ff0000\" }\n"
                        "}"));
    ASSERT_TRUE(harness.waitForFrame());
    const QImage image = harness.grab();
    // Counts strongly red pixels in a 24 by 24 cell, adding each true comparison as 1. Pale
    // backgrounds and faint antialiased edges fail the green limit.
    auto redPixels = [&](int fromX) {
        int count = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = fromX; x < fromX + 24; ++x)
                count += image.pixelColor(x, y).red() > 200 && image.pixelColor(x, y).green() < 80;
        return count;
    };
    EXPECT_GT(redPixels(0), 20);
    EXPECT_EQ(redPixels(24), 0);
}

// A floating card's shadow: outside the card, a blur of the radius falling off across each edge (near
// the middle of a long edge, a Gaussian's across a straight line, sigma half the radius), moved down
// by the offset, smooth where the edges meet the corners and the same on both sides; none under the
// card.
TEST_F(DesignView, PanelShadowFallsOffLikeABlurOutsideTheCardOnly) {
    ASSERT_TRUE(harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                                "Rectangle { width: 400; height: 300; color: \"white\"\n"
                                "  PanelShadow { anchors.fill: parent; cardRect: Qt.rect(100, 80, 200, 120)\n"
                                "    cornerRadius: 14; shadowOpacity: 0.35; radius: 24; offsetY: 10 }\n"
                                "}"));
    ASSERT_TRUE(harness.waitForFrame());
    const QImage image = harness.grab();
    // How dark the shadow makes white, from 0 to 1.
    const auto darkness = [&](int x, int y) { return 1.0 - image.pixelColor(x, y).redF(); };
    // What a blur across a straight edge gives `d` pixels beyond it.
    const auto across = [](double d) { return 0.35 * std::erfc(d / (12 * std::sqrt(2.0))) / 2; };

    EXPECT_EQ(image.pixelColor(200, 140), QColor(Qt::white)) << "under the card";
    EXPECT_EQ(image.pixelColor(120, 85), QColor(Qt::white)) << "under the card's corner";
    // The casting shape is the card 10 lower: its bottom edge at 210, its top at 90.
    for (const int d : {-6, 0, 6, 12, 24}) {
        SCOPED_TRACE(d);
        // With sigma 12, half the radius, across() gives 0.175 on the edge of the casting shape,
        // about 0.056 at 12 beyond it and 0.008 at 24. At -6 the sample is y 204, inside the shape
        // but still below the card's bottom edge at 200, so the shadow shows there and should
        // reach about 0.242.
        EXPECT_NEAR(darkness(200, 210 + d), across(d), 0.02) << "below";
        // The card's top at 80 lies above the shape's top at 90, so samples up to 10 beyond the
        // shape are hidden; 12 lands on y 78, just clear of the card.
        if (d > 10) {  // nearer, under the card
            EXPECT_NEAR(darkness(200, 90 - d), across(d), 0.02) << "above";
        }
        // There is no sideways offset, so shape and card share their left and right edges and the
        // shadow shows only outside them. y 150 is halfway down the shape, 90 to 210, where the
        // corners have the least effect.
        if (d > 0) {
            EXPECT_NEAR(darkness(100 - d, 150), across(d), 0.02) << "left";
            EXPECT_NEAR(darkness(300 + d, 150), across(d), 0.02) << "right";
        }
    }
    EXPECT_LT(darkness(200, 250), 0.01) << "gone two radii out";
    for (int y = 200; y < 250; y += 7)
        for (int x = 40; x < 200; ++x) {
            // The card spans 100 to 300 of 400 pixels, so column x mirrors to 399 - x, for example
            // 40 to 359.
            EXPECT_NEAR(darkness(x, y), darkness(399 - x, y), 0.01) << x << "," << y << " and its mirror";
            // A seam where a straight edge meets a corner would show as a jump between
            // neighbouring columns. Rows start at 200, the first below the card, which keeps the
            // hard edge of the cut-out out of the comparison.
            EXPECT_LE(std::abs(darkness(x, y) - darkness(x + 1, y)), 0.02) << "a step at " << x << "," << y;
        }
}

TEST_F(DesignView, FontsAreSizedInDeviceIndependentPixels) {
    // The 72 / 96 below converts pixels to points at 96 dots per inch, so with another screen
    // setting the test stops here instead of reporting wrong sizes.
    ASSERT_EQ(QGuiApplication::primaryScreen()->logicalDotsPerInch(), 96);
    Type type;
    const QFont font = type.font(13.5, QFont::DemiBold);
    EXPECT_DOUBLE_EQ(font.pointSizeF(), 13.5 * 72 / 96);
    EXPECT_EQ(font.weight(), QFont::DemiBold);
    EXPECT_EQ(font.pixelSize(), -1);  // a whole pixel size would have dropped the half
    // QFontInfo reports the font that was matched, not the one requested, so this needs a
    // fixed-pitch family on the machine.
    EXPECT_TRUE(QFontInfo(type.font(12, QFont::Normal, "monospaced")).fixedPitch());
    EXPECT_FALSE(QFontInfo(type.font(12)).fixedPitch());
}

}  // namespace
}  // namespace ferrovel
