/*
 * Pins the brand colours and the proportions of the mark to fixed numbers, so that a change to
 * either shows up as a failing test. The palette tests go from an entry and an appearance to a
 * colour, and from an entry to its name and back, then weigh inks against symbol colours by their
 * contrast with the card. The geometry tests use no palette: they build a mark from its size alone
 * and check the lengths and points derived from it.
 */
#include <gtest/gtest.h>

#include <QColor>

#include <map>
#include <string>
#include <utility>

#include "FerrovelApp/Design/Brand.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/Contrast.h"
#include "FerrovelApp/Design/MarkGeometry.h"

namespace ferrovel {
namespace {

// Each cast keeps the low eight bits of the shifted value: 0xF0722F >> 8 is 0xF072, which leaves
// 0x72 for green. Anything above the lowest 24 bits is dropped, so opacity comes only through the
// second argument.
BrandColor brandHex(uint32_t value, double alpha = 1.0) {
    return {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value),
            alpha};
}

TEST(BrandPalette, EveryEntryResolvesToItsLightAndDarkValue) {
    struct Case {
        BrandEntry entry;
        BrandColor light;
        BrandColor dark;
    };
    // Both appearances are spelled out even where they agree, as for cream and the notch entries,
    // which keep one colour in light and dark.
    const Case cases[] = {
        {BrandEntry::ink, brandHex(0x1A1712), brandHex(0xF4F0E9)},
        {BrandEntry::ink2, brandHex(0x4F4941), brandHex(0xC2BCB4)},
        {BrandEntry::ink3, brandHex(0x58514B), brandHex(0xB9B4AD)},
        {BrandEntry::line, brandHex(0xEAE3D6), brandHex(0x2C2833)},
        {BrandEntry::line2, brandHex(0xF2ECE1), brandHex(0x241F2B)},
        {BrandEntry::card, brandHex(0xFFFFFF), brandHex(0x191720)},
        {BrandEntry::field, brandHex(0xF4EFE6), brandHex(0x221E2A)},
        {BrandEntry::brand, brandHex(0xF0722F), brandHex(0xF5843C)},
        {BrandEntry::brandInk, brandHex(0x883C14), brandHex(0xF8A055)},
        {BrandEntry::g1, brandHex(0xF6892F), brandHex(0xF89A3E)},
        {BrandEntry::g2, brandHex(0xEF5350), brandHex(0xF15C61)},
        {BrandEntry::sel, brandHex(0xB55F29), brandHex(0xB65A24)},
        {BrandEntry::green, brandHex(0x237D3B), brandHex(0x37C060)},
        {BrandEntry::greenInk, brandHex(0x175F2C), brandHex(0x59CB7B)},
        {BrandEntry::amber, brandHex(0xC67709), brandHex(0xF0980A)},
        {BrandEntry::amberInk, brandHex(0x774607), brandHex(0xF2A52A)},
        {BrandEntry::screenPlate, brandHex(0xC9CED6), brandHex(0x3A3D44)},
        {BrandEntry::screenPlateBorder, brandHex(0xADB3BC), brandHex(0x52565E)},
        {BrandEntry::cream, brandHex(0xF6DDB2), brandHex(0xF6DDB2)},
        {BrandEntry::recorderFill, brandHex(0xE7E0D3), brandHex(0x100E15)},
        {BrandEntry::primary, brandHex(0x000000, 0.85), brandHex(0xFFFFFF, 0.85)},
        {BrandEntry::secondary, brandHex(0x000000, 0.6), brandHex(0xFFFFFF, 0.6)},
        {BrandEntry::rowFill, brandHex(0x000000, 0.09), brandHex(0xFFFFFF, 0.09)},
        {BrandEntry::rowFillHover, brandHex(0x000000, 0.16), brandHex(0xFFFFFF, 0.16)},
        {BrandEntry::systemRed, brandHex(0xDB0C00), brandHex(0xFF544A)},
        {BrandEntry::systemOrange, brandHex(0x774600), brandHex(0xFF9F0A)},
        {BrandEntry::systemGreen, brandHex(0x299E47), brandHex(0x30D158)},
        {BrandEntry::markTileCentre, brandHex(0x211A24), brandHex(0x211A24)},
        {BrandEntry::markTileEdge, brandHex(0x0E0D12), brandHex(0x0E0D12)},
        {BrandEntry::notchBody, brandHex(0x000000), brandHex(0x000000)},
        {BrandEntry::notchInk, brandHex(0xFFFFFF), brandHex(0xFFFFFF)},
        {BrandEntry::notchGreen, brandHex(0x30D158), brandHex(0x30D158)},
        {BrandEntry::notchYellow, brandHex(0xFFD60A), brandHex(0xFFD60A)},
        {BrandEntry::notchRed, brandHex(0xFF453A), brandHex(0xFF453A)},
        {BrandEntry::notchGray, brandHex(0x98989D), brandHex(0x98989D)},
        {BrandEntry::notchOrange, brandHex(0xFF9F0A), brandHex(0xFF9F0A)},
        {BrandEntry::selInk, brandHex(0xFFFFFF), brandHex(0xFFFFFF)},
    };
    // An entry added to allBrandEntries without a row here stops the test before the loop.
    ASSERT_EQ(std::size(cases), std::size(allBrandEntries));
    for (const Case& c : cases) {
        const std::string name(BrandPalette::name(c.entry));
        SCOPED_TRACE(name);
        EXPECT_EQ(BrandPalette::resolve(c.entry, false), c.light);
        EXPECT_EQ(BrandPalette::resolve(c.entry, true), c.dark);
        // Name and lookup must undo each other, so two entries sharing one name could not both
        // pass.
        EXPECT_EQ(BrandPalette::entryNamed(name), c.entry);
    }
    // With a capital the name matches no entry, and a miss comes back as an empty optional rather
    // than a default colour.
    EXPECT_EQ(BrandPalette::entryNamed("Ink"), std::nullopt);
}

// A text ink is its symbol colour taken further from the card, in either appearance: text must read
// at 4.5:1 where a symbol needs 3:1.
TEST(BrandPalette, InkEntriesReadFurtherFromTheCardThanTheirColours) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QColor card = toQColor(BrandPalette::resolve(BrandEntry::card, dark));
        // The ink moves in opposite directions in the two appearances: green ink 0x175F2C is
        // darker than green 0x237D3B on the light card, while 0x59CB7B is lighter than 0x37C060 on
        // the dark one. The contrast ratio grows either way, so one comparison serves both.
        for (const auto& [ink, colour] : {std::pair{BrandEntry::greenInk, BrandEntry::green},
                                          std::pair{BrandEntry::amberInk, BrandEntry::amber},
                                          std::pair{BrandEntry::brandInk, BrandEntry::brand}})
            EXPECT_GT(Contrast::ratio(toQColor(BrandPalette::resolve(ink, dark)), card),
                      Contrast::ratio(toQColor(BrandPalette::resolve(colour, dark)), card))
                << BrandPalette::name(ink);
    }
    // The gradient runs from g1 to g2 of the same appearance, so these values must change together
    // with those two rows in the table above.
    const BrandGradient light = BrandPalette::gradient(false);
    EXPECT_EQ(light.start, brandHex(0xF6892F));
    EXPECT_EQ(light.end, brandHex(0xEF5350));
    EXPECT_EQ(BrandPalette::gradient(true).start, brandHex(0xF89A3E));
}

TEST(MarkGeometry, MarkOf64OnItsTile) {
    // Lengths scale with the side: the tile radius is 0.28 * 64 = 17.92 and the glyph frame 0.7 *
    // 64 = 44.8, centred by (64 - 44.8) / 2 = 9.6.
    const FerrovelMarkGeometry mark(64);
    EXPECT_DOUBLE_EQ(mark.tileRadius, 17.92);
    EXPECT_DOUBLE_EQ(mark.glyphFrame.width, 44.8);
    EXPECT_DOUBLE_EQ(mark.glyphFrame.height, 44.8);
    EXPECT_DOUBLE_EQ(mark.glyphFrame.x, 9.6);
    EXPECT_DOUBLE_EQ(mark.glyphFrame.y, 9.6);
    // From here the base is the glyph frame, not the tile: the stroke is 0.16 * 44.8 and the inset
    // 0.09 * 44.8 = 4.032. The ring's x equals the inset, so it counts from the glyph frame and
    // needs another 9.6 to become a position on the tile.
    EXPECT_DOUBLE_EQ(mark.glyph.stroke, 7.168);
    EXPECT_DOUBLE_EQ(mark.glyph.inset, 4.032);
    EXPECT_DOUBLE_EQ(mark.glyph.ring.x, 4.032);
    // An inset of 0.09 on both sides leaves 0.82 of the glyph frame for the ring.
    EXPECT_DOUBLE_EQ(mark.glyph.ring.width, 44.8 * 0.82);
    // The gradient is centred off the middle, at 0.7 and 0.3 of the side, and its radius is the
    // whole side.
    EXPECT_DOUBLE_EQ(mark.tileGradientCentre.x, 44.8);
    EXPECT_DOUBLE_EQ(mark.tileGradientCentre.y, 19.2);
    EXPECT_DOUBLE_EQ(mark.tileGradientRadius, 64);
}

TEST(MarkGeometry, WideFrameUsesTheShorterSideAndLeavesTheTriangleOffCentre) {
    // The triangle's points are fractions of d counted from the frame's left and top: 0.44 * 60 =
    // 26.4 and 0.72 * 60 = 43.2. The spare 40 points of width do not shift them, so they stand
    // where a 60 by 60 frame would put them.
    const CMarkGeometry glyph(100, 60);
    EXPECT_DOUBLE_EQ(glyph.d, 60);
    EXPECT_DOUBLE_EQ(glyph.triangle[0].x, 26.4);
    EXPECT_DOUBLE_EQ(glyph.triangle[2].x, 26.4);
    EXPECT_DOUBLE_EQ(glyph.triangle[1].x, 43.2);
    EXPECT_DOUBLE_EQ(glyph.triangle[0].y, 20.4);
    EXPECT_DOUBLE_EQ(glyph.triangle[1].y, 30);
    EXPECT_DOUBLE_EQ(glyph.triangle[2].y, 39.6);
    // The ring is centred on the frame: 49.2 across, 25.4 in from the left and 5.4 from the top.
    EXPECT_DOUBLE_EQ(glyph.ring.width, 49.2);
    // Each offset is half of what the ring leaves free: (100 - 49.2) / 2 = 25.4 across and (60 -
    // 49.2) / 2 = 5.4 down. In a square frame both would equal the inset, 0.09 of d.
    EXPECT_DOUBLE_EQ(glyph.ring.x, 25.4);
    EXPECT_DOUBLE_EQ(glyph.ring.y, 5.4);
}

}  // namespace
}  // namespace ferrovel
