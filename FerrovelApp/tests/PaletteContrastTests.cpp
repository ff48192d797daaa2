// The look's contrast: the design module's text colours on their grounds, and every text of the
// panes and panel cards as they render, in light and dark, at 4.5:1 (3:1 for large text).
#include <gtest/gtest.h>
#include <QFile>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QJsonDocument>
#include <QQuickItem>

#include <algorithm>
#include <string>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/Contrast.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/tests/DrawnContrast.h"
#include "FerrovelApp/tests/SettingsPaneView.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

QColor paletteContrastEntry(BrandEntry entry, bool dark, const QColor& ground) {
    const BrandColor c = BrandPalette::resolve(entry, dark);
    const double a = c.alpha;
    return QColor::fromRgbF(static_cast<float>(c.red / 255.0 * a + ground.redF() * (1 - a)),
                            static_cast<float>(c.green / 255.0 * a + ground.greenF() * (1 - a)),
                            static_cast<float>(c.blue / 255.0 * a + ground.blueF() * (1 - a)));
}

TEST(PaletteContrast, TheDesignModulesPairsReadInLightAndDark) {
    Appearance appearance(nullptr);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        appearance.setMode(dark ? Appearance::Mode::dark : Appearance::Mode::light);
        const QColor card = paletteContrastEntry(BrandEntry::card, dark, Qt::black);
        const QColor field = paletteContrastEntry(BrandEntry::field, dark, Qt::black);
        // A notice card: the card under a tint of amber.
        const QColor amberCard =
            viewtest::over(paletteContrastEntry(BrandEntry::amber, dark, card), 0.12, card);
        for (const BrandEntry text :
             {BrandEntry::ink, BrandEntry::ink2, BrandEntry::ink3, BrandEntry::primary, BrandEntry::secondary,
              BrandEntry::brandInk, BrandEntry::greenInk, BrandEntry::amberInk, BrandEntry::systemRed,
              BrandEntry::systemOrange}) {
            for (const QColor& ground : {card, field, amberCard}) {
                SCOPED_TRACE(std::string(BrandPalette::name(text)) + " on " + ground.name().toStdString());
                EXPECT_GE(Contrast::ratio(paletteContrastEntry(text, dark, ground), ground), 4.5);
            }
        }
        // The fills rows are drawn on: a hovered row on the card and on the field, a row inside a
        // filled card (two row fills), and a notice's amber tint over a row.
        const auto fill = [&](BrandEntry entry, const QColor& ground) { return paletteContrastEntry(entry, dark, ground); };
        const QColor rowInCard = fill(BrandEntry::rowFill, fill(BrandEntry::rowFill, card));
        const QColor amberOverRow =
            viewtest::over(fill(BrandEntry::amber, card), 0.12, fill(BrandEntry::rowFill, card));
        for (const BrandEntry text : {BrandEntry::ink, BrandEntry::ink2, BrandEntry::ink3, BrandEntry::primary,
                                      BrandEntry::secondary, BrandEntry::brandInk, BrandEntry::greenInk,
                                      BrandEntry::amberInk}) {
            for (const QColor& ground : {fill(BrandEntry::rowFillHover, card), fill(BrandEntry::rowFillHover, field),
                                         rowInCard, fill(BrandEntry::rowFill, field), amberOverRow}) {
                SCOPED_TRACE(std::string(BrandPalette::name(text)) + " on " + ground.name().toStdString());
                EXPECT_GE(Contrast::ratio(fill(text, ground), ground), 4.5);
            }
        }
        // A pill's text on its green tint, and an avatar's initials on either end of its gradient.
        const QColor greenPill = viewtest::over(fill(BrandEntry::green, card), 0.12, card);
        EXPECT_GE(Contrast::ratio(fill(BrandEntry::greenInk, greenPill), greenPill), 4.5) << "a pill";
        for (const BrandEntry end : {BrandEntry::g1, BrandEntry::g2}) {
            const QColor gradient = fill(end, card);
            EXPECT_GE(Contrast::ratio(fill(BrandEntry::markTileCentre, gradient), gradient), 4.5)
                << "initials on " << BrandPalette::name(end);
        }
        // Symbols, dots and the switch's outline: 3:1.
        for (const BrandEntry mark :
             {BrandEntry::amber, BrandEntry::green, BrandEntry::systemGreen, BrandEntry::ink3})
            for (const QColor& ground : {card, field}) {
                SCOPED_TRACE(std::string(BrandPalette::name(mark)) + " on " + ground.name().toStdString());
                EXPECT_GE(Contrast::ratio(paletteContrastEntry(mark, dark, ground), ground), 3.0);
            }
        const QColor selInk = paletteContrastEntry(BrandEntry::selInk, dark, card);
        EXPECT_GE(Contrast::ratio(selInk, paletteContrastEntry(BrandEntry::sel, dark, card)), 4.5)
            << "a selected row";
        // The accent under white text (a selected segment, a primary button), and as a link.
        for (const QColor accent :
             {QColor(0x30, 0x8C, 0xC6), QColor(0x0A, 0x84, 0xFF), QColor(0xFF, 0xD6, 0x0A)}) {
            SCOPED_TRACE(accent.name().toStdString());
            appearance.setAccent(accent);
            EXPECT_GE(Contrast::ratio(Qt::white, appearance.accent()), 4.5);
            for (const QColor& ground : {card, field})
                EXPECT_GE(Contrast::ratio(appearance.accentInk(), ground), 4.5);
        }
        appearance.resetAccent();
    }
}

class PaletteContrastPanes : public ::testing::Test, protected viewtest::SettingsPaneView {
protected:
    PaletteContrastPanes() {
        SettingsDefaults::registerInto(defaults);
        harness.useDefaults(defaults);
        SettingsReset::install(harness.engine(), [](const std::string&) {});
        GeneralPaneModel::install(harness.engine(), {});
        // The desktop's own highlight, as Qt's default palette gives it.
        appearance.resetAccent();
    }
    platform::InMemoryDefaultsStore defaults;
};

TEST_F(PaletteContrastPanes, EveryTextOfEveryPaneReadsInLightAndDark) {
    for (const char* pane : {"general", "macs", "network", "wakeSleep", "lockLogin", "sharing",
                             "controlEdges", "selectToCopy", "privacy", "about"}) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(pane) + (dark ? " dark" : " light"));
            appearance.setMode(dark ? Appearance::Mode::dark : Appearance::Mode::light);
            openPane(("sidebarRow_" + std::string(pane)).c_str(), QSize(820, 1100));
            const std::vector<viewtest::DrawnText> drawn = viewtest::drawnTexts(harness);
            EXPECT_GT(drawn.size(), 5u) << "the pane drew its texts";
            EXPECT_EQ(viewtest::unreadable(drawn), "");
        }
    }
}

TEST_F(PaletteContrastPanes, EveryTextOfThePanelsCardsAndBannersReadsInLightAndDark) {
    for (const char* fixture :
         {"PanelCards.qml", "PanelBanners.qml", "PairingCards.qml", "MenuBarPanelFixture.qml",
          "OnboardingWindowFixture.qml", "HotkeyRecorderFixture.qml"}) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(fixture) + (dark ? " dark" : " light"));
            appearance.setMode(dark ? Appearance::Mode::dark : Appearance::Mode::light);
            ASSERT_TRUE(harness.loadFile(QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/") +
                                         fixture))
                << harness.errors().toStdString();
            ASSERT_TRUE(harness.waitForFrame());
            const std::vector<viewtest::DrawnText> drawn = viewtest::drawnTexts(harness);
            EXPECT_FALSE(drawn.empty());
            EXPECT_EQ(viewtest::unreadable(drawn), "");
        }
    }
}

// The pairing section as onboarding and the Macs pane show it, with Macs nearby to pair and one not on
// this network.
TEST_F(PaletteContrastPanes, EveryTextOfThePairingSectionWithMacsNearbyReadsInLightAndDark) {
    QFile file(QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/PairingSection-plain.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QVariantMap properties = QJsonDocument::fromJson(file.readAll()).toVariant().toMap();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        appearance.setMode(dark ? Appearance::Mode::dark : Appearance::Mode::light);
        ASSERT_TRUE(harness.loadFile(
            QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/PairingSection.qml"), properties))
            << harness.errors().toStdString();
        ASSERT_TRUE(harness.waitForFrame());
        std::vector<viewtest::DrawnText> drawn = viewtest::drawnTexts(harness);
        EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const viewtest::DrawnText& text) {
            return text.text == QStringLiteral("Not paired");
        }));
        // An avatar's initials are part of its picture, drawn over the brand's gradient beside the
        // Mac's name: the ground most of their rectangle shows is the letters themselves.
        std::erase_if(drawn, [&](const viewtest::DrawnText& text) {
            for (const QQuickItem* item : viewtest::descendants(harness.rootItem()))
                if (item->objectName() == QStringLiteral("avatarInitials") &&
                    item->property("text").toString() == text.text)
                    return true;
            return false;
        });
        EXPECT_EQ(viewtest::unreadable(drawn), "");
    }
}

}  // namespace
}  // namespace ferrovel
