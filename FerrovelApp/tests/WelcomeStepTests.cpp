#include <gtest/gtest.h>
#include <QFont>
#include <QQuickItem>
#include <QTest>

#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Onboarding/SeamGeometry.h"

namespace ferrovel {
namespace {

QColor paletteColor(BrandEntry e) {
    const BrandColor c = BrandPalette::resolve(e, false);
    return QColor(c.red, c.green, c.blue);
}

int colourDistance(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

double points(const QFont& font) {
    return font.pointSizeF() * 96.0 / 72.0;
}

TEST(SeamGeometry, PlateTextLinesStopEightAboveTheBottom) {
    struct Case {
        double height;
        std::vector<double> lines;
    };
    const Case cases[] = {
        {30, {}}, {31, {22}}, {40.5, {22, 32}}, {122, {22, 32, 42, 52, 62, 72, 82, 92, 102, 112}}, {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        EXPECT_EQ(SeamGeometry::plateTextLines(c.height), c.lines);
    }
}

TEST(SeamGeometry, TheCursorScalesWithTheShorterSide) {
    struct Case {
        double width, height, s;
    };
    const Case cases[] = {{22, 22, 22.0 / 24}, {48, 24, 1}, {24, 96, 1}, {0, 10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        const auto polygon = SeamGeometry::cursorPolygon(c.width, c.height);
        const SeamGeometry::Point expected[] = {
            {5 * c.s, 3 * c.s}, {19 * c.s, 11 * c.s}, {13 * c.s, 12.6 * c.s}, {10 * c.s, 19 * c.s}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_DOUBLE_EQ(polygon[i].x, expected[i].x);
            EXPECT_DOUBLE_EQ(polygon[i].y, expected[i].y);
        }
    }
}

TEST(SeamGeometry, FlowDashesStartAtMinusThePhaseOnePeriodApart) {
    struct Case {
        double width, phase;
        std::vector<double> dashes;
    };
    const Case cases[] = {
        {45, 0, {0, 15, 30}},
        {46, 0, {0, 15, 30, 45}},
        {45, 15, {-15, 0, 15, 30}},
        {30, 7.5, {-7.5, 7.5, 22.5}},
        {-15, 15, {}},  // the width not above -phase
        {-16, 15, {}},
        {0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " at phase " << c.phase);
        EXPECT_EQ(SeamGeometry::flowDashes(c.width, c.phase), c.dashes);
    }
    EXPECT_EQ(SeamGeometry::flowDashes(200, 0).size(), 14u);
}

TEST(SeamGeometry, HeroPoses) {
    EXPECT_EQ(SeamGeometry::heroPose(false), (SeamGeometry::HeroPose{{-58, -6}, 0.85}));
    EXPECT_EQ(SeamGeometry::heroPose(true), (SeamGeometry::HeroPose{{52, 4}, 1.0}));
}

class WelcomeStep : public ::testing::Test {
protected:
    WelcomeStep() { appearance.setMode(Appearance::Mode::light); }
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(WelcomeStep, TextStylesUpperCaseWrapAndDimWhileHeld) {
    ASSERT_TRUE(harness.loadComponent("OnboardingEyebrow", {{"text", "welcome back"}}))
        << harness.errors().toStdString();
    EXPECT_EQ(harness.visibleTexts(), QStringList{"WELCOME BACK"});
    QQuickItem* eyebrow = harness.item("onboardingEyebrowText");
    const QFont eyebrowFont = eyebrow->property("font").value<QFont>();
    EXPECT_DOUBLE_EQ(points(eyebrowFont), 11);
    EXPECT_EQ(eyebrowFont.weight(), QFont::Bold);
    EXPECT_NEAR(eyebrowFont.letterSpacing(), 1.6, 1.0 / 64);  // kept in 64ths of a pixel
    EXPECT_EQ(eyebrow->property("color").value<QColor>(), paletteColor(BrandEntry::brandInk));

    ASSERT_TRUE(harness.loadComponent("OnboardingTitle", {{"text", "A title"}}));
    const QFont titleFont = harness.item("onboardingTitleText")->property("font").value<QFont>();
    EXPECT_DOUBLE_EQ(points(titleFont), 23);
    EXPECT_EQ(titleFont.weight(), QFont::Bold);
    EXPECT_NEAR(titleFont.letterSpacing(), -0.4, 1.0 / 64);

    // A long subtitle in a 300-point column takes the height of all its lines.
    const QString longText =
        "Ferrovel shares a single keyboard and mouse across the Macs on your network, so one desk "
        "holds them all. Move your pointer to any screen edge and it crosses to the next Mac at once, "
        "with the clipboard and dragged files following along.";
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.App\n"
                        "Column { width: 300\n"
                        "  OnboardingSubtitle { objectName: \"subtitle\"; width: 300; text: \"" +
                        longText.toUtf8() + "\" }\n}"));
    QQuickItem* subtitle = harness.item("subtitle");
    QQuickItem* label = harness.item("onboardingSubtitleText");
    const int lines = label->property("lineCount").toInt();
    EXPECT_GE(lines, 4);
    EXPECT_FALSE(label->property("truncated").toBool());
    EXPECT_DOUBLE_EQ(subtitle->height(), label->height());
    EXPECT_GE(label->height(), lines * (label->property("lineHeight").toDouble()) - 0.5);
    EXPECT_DOUBLE_EQ(points(label->property("font").value<QFont>()), 13.5);
    EXPECT_EQ(label->property("color").value<QColor>(), paletteColor(BrandEntry::ink2));

    ASSERT_TRUE(harness.loadQml(
        "import QtQuick\nimport Ferrovel.App\n"
        "Item { width: 120; height: 40\n"
        "  property int clicks: 0\n"
        "  OnboardingGhostButton { objectName: \"ghost\"; text: \"Skip\"; onClicked: parent.clicks++ }\n}"));
    QQuickItem* ghost = harness.item("ghost");
    const QFont ghostFont = harness.item("ghostButtonLabel")->property("font").value<QFont>();
    EXPECT_DOUBLE_EQ(points(ghostFont), 12.5);
    EXPECT_EQ(ghostFont.weight(), QFont::Medium);
    EXPECT_EQ(harness.geometry("ghostButtonLabel").topLeft(), QPointF(6, 5));
    const QPointF centre = harness.geometry(ghost).center();
    harness.press(centre);
    EXPECT_DOUBLE_EQ(ghost->opacity(), 0.6);
    harness.release(centre);
    EXPECT_DOUBLE_EQ(ghost->opacity(), 1.0);
    EXPECT_EQ(harness.rootObject()->property("clicks").toInt(), 1);
}

TEST_F(WelcomeStep, WithReducedMotionThePictureRests) {
    appearance.setReduceMotion(true);
    ASSERT_TRUE(harness.loadComponent("SeamHero")) << harness.errors().toStdString();
    QQuickItem* hero = harness.rootItem();
    EXPECT_EQ(hero->size(), QSizeF(300, 150));
    QQuickItem* cursor = harness.item("seamCursor");
    QQuickItem* flow = harness.item("seamFlow");
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(harness.geometry(cursor).center() - QPointF(150, 75), QPointF(-58, -6));
        EXPECT_DOUBLE_EQ(harness.item("seamBeam")->opacity(), 0.85);
        EXPECT_DOUBLE_EQ(flow->property("phase").toDouble(), 0);
        EXPECT_FALSE(hero->property("glideAnimation").value<QObject*>()->property("running").toBool());
        EXPECT_FALSE(flow->property("flowAnimation").value<QObject*>()->property("running").toBool());
        ASSERT_TRUE(harness.waitForFrame());
    }
    EXPECT_FALSE(hero->property("animate").toBool());

    // Motion allowed again: the picture starts.
    appearance.setReduceMotion(false);
    EXPECT_TRUE(hero->property("animate").toBool());
    EXPECT_TRUE(hero->property("glideAnimation").value<QObject*>()->property("running").toBool());
}

TEST_F(WelcomeStep, ShownWithMotionThePointerGlidesAndTheDashesFlow) {
    ASSERT_TRUE(harness.loadComponent("SeamHero")) << harness.errors().toStdString();
    QQuickItem* hero = harness.rootItem();
    EXPECT_TRUE(hero->property("animate").toBool());
    QObject* glide = hero->property("glideAnimation").value<QObject*>();
    EXPECT_TRUE(glide->property("running").toBool());
    EXPECT_EQ(glide->property("loops").toInt(), -1);  // for ever

    auto* out = glide->findChild<QObject*>("seamGlideOut");
    ASSERT_NE(out, nullptr);
    std::map<QString, double> targets;
    for (QObject* leg : out->children()) {
        EXPECT_EQ(leg->property("duration").toInt(), 3400);
        targets[leg->property("property").toString()] = leg->property("to").toDouble();
    }
    EXPECT_EQ(targets,
              (std::map<QString, double>{{"cursorOffsetX", 52}, {"cursorOffsetY", 4}, {"beamOpacity", 1.0}}));

    QQuickItem* flow = harness.item("seamFlow");
    QObject* slide = flow->property("flowAnimation").value<QObject*>();
    EXPECT_TRUE(slide->property("running").toBool());
    EXPECT_DOUBLE_EQ(slide->property("to").toDouble(), 15);
    EXPECT_EQ(slide->property("duration").toInt(), 1100);
    EXPECT_EQ(slide->property("loops").toInt(), -1);

    // Time passes: the pointer heads right and the dashes move.
    QQuickItem* cursor = harness.item("seamCursor");
    const double startX = harness.geometry(cursor).center().x();
    EXPECT_TRUE(QTest::qWaitFor([&] { return harness.geometry(cursor).center().x() > startX + 2; }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return flow->property("phase").toDouble() > 1; }, 3000));

    // Off screen, nothing runs.
    hero->setVisible(false);
    EXPECT_FALSE(glide->property("running").toBool());
    EXPECT_FALSE(slide->property("running").toBool());
}

TEST_F(WelcomeStep, ChipDetailsKeepTwoLines) {
    ASSERT_TRUE(harness.loadQml(
        "import QtQuick\nimport Ferrovel.App\n"
        "Row { width: 300; spacing: 8\n"
        "  CapabilityChip { objectName: \"long\"; width: 140; icon: \"keyboard\"; title: \"Share\";"
        " detail: \"One set of input for every machine on the desk, the study and the studio upstairs\" }\n"
        "  CapabilityChip { objectName: \"short\"; width: 140; icon: \"keyboard\"; title: \"Cross\";"
        " detail: \"Edge.\" }\n}"));
    auto detail = [&](const char* chip) {
        return harness.item(chip)->findChild<QQuickItem*>("capabilityDetail");
    };
    EXPECT_EQ(detail("long")->property("lineCount").toInt(), 2);
    EXPECT_TRUE(detail("long")->property("truncated").toBool());
    EXPECT_EQ(detail("short")->property("lineCount").toInt(), 1);
    EXPECT_DOUBLE_EQ(detail("short")->height(), detail("long")->height());
    EXPECT_DOUBLE_EQ(harness.item("short")->implicitHeight(), harness.item("long")->implicitHeight());
    const QFont font = detail("long")->property("font").value<QFont>();
    EXPECT_DOUBLE_EQ(points(font), 10.5);
    // Margins 10 by 9 around the heading.
    const QRectF chip = harness.geometry("long");
    const QRectF icon = harness.geometry(harness.item("long")->findChild<QQuickItem*>("capabilityIcon"));
    EXPECT_DOUBLE_EQ(icon.left() - chip.left(), 10);
    EXPECT_GE(icon.top() - chip.top(), 9);
}

TEST_F(WelcomeStep, TheStepShowsItsTextsInOrderAndDrawsTheCursorAndTags) {
    appearance.setReduceMotion(true);
    ASSERT_TRUE(harness.loadComponent("WelcomeStepView", {}, QSize(472, 520)))
        << harness.errors().toStdString();
    EXPECT_EQ(
        harness.visibleTexts(),
        QStringList({"WELCOME", "One keyboard.\nEvery computer.",
                     "Ferrovel shares a single keyboard and mouse across the computers on your network. "
                     "Move your pointer to a screen edge — it crosses to the next computer.",
                     "This computer", "Studio", "Share", "One set of input, every machine.", "Cross",
                     "Edge to edge, no clicks.", "Secure", "Paired, pinned, encrypted."}));
    const QRectF frame = harness.geometry("welcomeHeroFrame");
    EXPECT_EQ(frame.width(), 472);
    EXPECT_GE(frame.height(), 168);
    EXPECT_DOUBLE_EQ(frame.top() - harness.geometry("welcomeSubtitle").bottom(), 10 + 18);
    EXPECT_DOUBLE_EQ(harness.geometry("welcomeChips").top() - frame.bottom(), 18 + 10);
    const QRectF hero = harness.geometry("welcomeHero");
    EXPECT_EQ(hero.size(), QSizeF(300, 150));
    EXPECT_EQ(hero.center(), frame.center());

    const QImage image = harness.grab();
    // Inside the arrow (the middle of its first three corners), cream.
    const QRectF cursor = harness.geometry("seamCursor");
    const double s = 22.0 / 24;
    const QPointF inside = cursor.topLeft() + QPointF((5 + 19 + 13) * s / 3, (3 + 11 + 12.6) * s / 3);
    EXPECT_LT(colourDistance(image.pixelColor(inside.toPoint()), paletteColor(BrandEntry::cream)), 24);

    // The tags' text is drawn: some pixel of each tag is nearer ink3 than the plate behind it.
    for (const char* plate : {"seamPlateLeft", "seamPlateRight"}) {
        SCOPED_TRACE(plate);
        const QRectF tag = harness.geometry(harness.item(plate)->findChild<QQuickItem*>("seamPlateTag"));
        int best = 1000;
        for (int y = int(tag.top()); y < int(tag.bottom()); ++y) {
            for (int x = int(tag.left()); x < int(tag.right()); ++x)
                best = std::min(best, colourDistance(image.pixelColor(x, y), paletteColor(BrandEntry::ink3)));
        }
        EXPECT_LT(best, 60);
    }
}

}  // namespace
}  // namespace ferrovel
