#include <gtest/gtest.h>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/ChromelessWindow.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Design/TextStyles.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/SettingsWindow/SettingsTab.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

const QString kitFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");

class SettingsKitView : public ::testing::Test {
protected:
    SettingsKitView() {
        appearance.setMode(Appearance::Mode::light);
        harness.useDefaults(defaults);
    }
    Appearance appearance{nullptr};
    platform::InMemoryDefaultsStore defaults;
    ViewHarness harness{appearance};
};

TEST(SettingsTab, SidebarOrderTitlesAndSymbols) {
    struct Case {
        SettingsTab tab;
        const char* title;
        const char* symbol;
    };
    const Case cases[] = {
        {SettingsTab::general, "General", "gearshape"},
        {SettingsTab::macs, "Computers", "macbook"},
        {SettingsTab::wakeSleep, "Wake & Suspend", "powersleep"},
        {SettingsTab::lockLogin, "Lock & Login", "lock.display"},
        {SettingsTab::network, "Network", "wifi"},
        {SettingsTab::controlEdges, "Control & Edges", "rectangle.righthalf.inset.filled.arrow.right"},
        {SettingsTab::sharing, "Sharing", "list.clipboard"},
        {SettingsTab::selectToCopy, "Copy on Select", "text.cursor"},
        {SettingsTab::privacy, "Privacy & Security", "lock.shield"},
        {SettingsTab::about, "About", "info.circle"},
    };
    ASSERT_EQ(std::size(cases), std::size(allSettingsTabs));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].title);
        EXPECT_EQ(allSettingsTabs[i], cases[i].tab);
        EXPECT_EQ(title(cases[i].tab), QString::fromUtf8(cases[i].title));
        EXPECT_EQ(symbol(cases[i].tab), cases[i].symbol);
    }
    EXPECT_EQ(SettingsWindowID::id, "settings");
    EXPECT_EQ(SettingsWindowID::title, "Settings");
}

TEST(TextStyles, SizesAndWeights) {
    struct Case {
        const char* name;
        double points;
        QFont::Weight weight;
    };
    const Case cases[] = {
        {"title", 22, QFont::Normal},       {"title2", 17, QFont::Normal},   {"title3", 15, QFont::Normal},
        {"headline", 13, QFont::DemiBold},  {"body", 13, QFont::Normal},     {"callout", 12, QFont::Normal},
        {"subheadline", 11, QFont::Normal}, {"footnote", 10, QFont::Normal}, {"caption", 10, QFont::Normal}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto style = TextStyles::named(c.name);
        ASSERT_TRUE(style.has_value());
        EXPECT_EQ(style->points, c.points);
        EXPECT_EQ(style->weight, c.weight);
    }
    EXPECT_FALSE(TextStyles::named("largeTitle").has_value());
}

TEST_F(SettingsKitView, ChromelessWindowAttachesOncePerWindowAndReportsCloseOnlyToAHandler) {
    DesignModule::registerTypes();
    for (const bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler ? "with handler" : "without handler");
        QQuickWindow first;
        QQuickWindow second;
        ChromelessWindow chrome;
        int attachments = 0;
        int closes = 0;
        QObject::connect(&chrome, &ChromelessWindow::attached, [&] { ++attachments; });
        if (withHandler)
            QObject::connect(&chrome, &ChromelessWindow::willClose, [&] { ++closes; });
        chrome.setParentItem(first.contentItem());
        chrome.setParentItem(nullptr);
        chrome.setParentItem(first.contentItem());
        EXPECT_EQ(attachments, 1);
        EXPECT_EQ(chrome.attachedWindow(), &first);
        EXPECT_TRUE(first.flags() & Qt::FramelessWindowHint);
        chrome.setParentItem(second.contentItem());
        EXPECT_EQ(attachments, 2);

        first.show();
        second.show();
        first.close();  // the window it left reaches nothing
        second.close();
        EXPECT_EQ(closes, withHandler ? 1 : 0);
    }
    QQuickWindow decorated;
    ChromelessWindow chrome;
    chrome.setShowsMinimizeZoom(true);
    chrome.setTallTitlebar(true);
    chrome.setParentItem(decorated.contentItem());
    EXPECT_FALSE(decorated.flags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(decorated.flags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(chrome.topInset(), 28);
}

TEST_F(SettingsKitView, GlassTintsWithTheCardUnderTheMaterial) {
    ASSERT_TRUE(harness.loadQml(
        "import QtQuick\nimport Ferrovel.Design\n"
        "NativePanelGlass { width: 100; height: 60; cornerRadius: 16; cardTintOpacity: 0.5 }"));
    QQuickItem* tint = harness.item("glassTint");
    ASSERT_NE(tint, nullptr);
    EXPECT_DOUBLE_EQ(tint->opacity(), 0.45);
    EXPECT_EQ(tint->property("radius").toDouble(), 16);
    EXPECT_EQ(harness.item("glassMaterial")->property("radius").toDouble(), 16);
}

TEST_F(SettingsKitView, DisclosureTogglesFromAnywhereOnItsHeader) {
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                        "Item { width: 300; height: 120\n"
                        "  ClickableDisclosure { objectName: \"disclosure\"; width: 300; label: \"Details\"\n"
                        "    Text { text: \"Hidden text\" }\n"
                        "  }\n"
                        "}"));
    QQuickItem* disclosure = harness.item("disclosure");
    EXPECT_EQ(harness.item("disclosureChevron")->property("name").toString(), "chevron.right");
    EXPECT_FALSE(harness.visibleTexts().contains("Hidden text"));
    const QRectF header = harness.geometry("disclosureHeader");
    EXPECT_DOUBLE_EQ(header.width(), 300);
    harness.click(QPointF(header.right() - 2, header.center().y()));
    EXPECT_TRUE(disclosure->property("expanded").toBool());
    EXPECT_EQ(harness.item("disclosureChevron")->property("name").toString(), "chevron.down");
    EXPECT_TRUE(harness.visibleTexts().contains("Hidden text"));
    ASSERT_TRUE(harness.waitForFrame());  // the column places its children when it is next drawn
    const QRectF content = harness.geometry("disclosureContent");
    EXPECT_DOUBLE_EQ(content.top(), header.bottom());
}

TEST_F(SettingsKitView, StepRowCentresALoneTitleAndWrapsALongOne) {
    ASSERT_TRUE(harness.loadQml(
        "import QtQuick\nimport Ferrovel.Design\n"
        "Column { width: 320\n"
        "  SettingsStepRow { objectName: \"short\"; width: 320; systemImage: \"lock.fill\"; title: "
        "\"Install\" }\n"
        "  SettingsStepRow { objectName: \"long\"; width: 320; systemImage: \"lock.fill\";\n"
        "    title: \"Allow this Mac to be controlled at the login window before anyone has logged in\"\n"
        "    BrandSecondaryButton { objectName: \"action\"; text: \"Install Helper\" } }\n"
        "}"));
    QQuickItem* shortRow = harness.item("short");
    auto* tile = shortRow->findChild<QQuickItem*>("stepTile");
    auto* title = shortRow->findChild<QQuickItem*>("stepTitle");
    EXPECT_EQ(harness.geometry(tile).size(), QSizeF(28, 28));
    EXPECT_NEAR(harness.geometry(title).center().y(), harness.geometry(tile).center().y(), 0.5);
    EXPECT_FALSE(shortRow->findChild<QQuickItem*>("stepSubtitle")->isVisible());

    QQuickItem* longRow = harness.item("long");
    auto* longTitle = longRow->findChild<QQuickItem*>("stepTitle");
    QQuickItem* action = harness.item("action");
    EXPECT_GT(longTitle->property("lineCount").toInt(), 1);
    EXPECT_DOUBLE_EQ(action->width(), action->implicitWidth());
    EXPECT_LE(harness.geometry(action).right(), 320.5);
    EXPECT_LE(harness.geometry(longTitle).right(), harness.geometry(action).left() - 11 + 0.5);
}

TEST_F(SettingsKitView, CaptionsWrapFromTheLeadingEdge) {
    const QByteArray source =
        "import QtQuick\nimport Ferrovel.Design\n"
        "Column { width: 300; LayoutMirroring.enabled: mirrored; LayoutMirroring.childrenInherit: true\n"
        "  property bool mirrored: false\n"
        "  SettingsRow { objectName: \"row\"; title: \"Edge peek\";\n"
        "    caption: \"Shows a glimpse of the next Mac's screen while the pointer rests against a shared "
        "edge.\" }\n"
        "}";
    for (const bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored ? "right to left" : "left to right");
        ASSERT_TRUE(harness.loadQml(source, {{"mirrored", mirrored}}));
        auto* caption = harness.item("row")->findChild<QQuickItem*>("rowCaption");
        ASSERT_NE(caption, nullptr);
        EXPECT_GT(caption->property("lineCount").toInt(), 1);
        EXPECT_DOUBLE_EQ(caption->width(), 300 - 28);
        EXPECT_GE(caption->height(), caption->property("contentHeight").toDouble());
        const int alignment = caption->property("effectiveHorizontalAlignment").toInt();
        EXPECT_EQ(alignment, mirrored ? Qt::AlignRight : Qt::AlignLeft);
        EXPECT_EQ(caption->property("font").value<QFont>().pointSizeF(), 10.0 * 72 / 96);
    }
}

TEST_F(SettingsKitView, FixtureFormStoresItsSwitch) {
    ASSERT_TRUE(harness.loadFile(kitFixtures + "SettingsFormFixture.qml")) << harness.errors().toStdString();
    QQuickItem* peek = harness.item("peekSwitch");
    ASSERT_NE(peek, nullptr);
    EXPECT_FALSE(peek->property("checked").toBool());
    harness.click(harness.geometry(peek).center());
    EXPECT_EQ(defaults.object("app.ferrovel.settings.edgePeek"), platform::DefaultsValue(true));
    defaults.remove("app.ferrovel.settings.edgePeek");  // a reset elsewhere reaches the switch
    EXPECT_FALSE(peek->property("checked").toBool());
    EXPECT_EQ(harness.grab().size(), QSize(480, 420));
}

}  // namespace
}  // namespace ferrovel
