#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrovel {

// One sRGB colour with its opacity, as a palette entry resolves under one appearance.
struct BrandColor {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    double alpha = 1.0;
    bool operator==(const BrandColor&) const = default;
};

// Every colour the application draws with. Most follow the appearance (one value for light, one for
// dark); cream, the mark's tile colours and the notch panel's, which is always dark, are fixed.
enum class BrandEntry : uint8_t {
    ink,
    ink2,
    ink3,
    line,
    line2,
    card,
    field,
    brand,
    brandInk,
    g1,
    g2,
    sel,
    green,
    greenInk,
    amber,
    amberInk,
    screenPlate,
    screenPlateBorder,
    cream,
    rowFill,
    rowFillHover,
    recorderFill,
    primary,
    secondary,
    systemRed,
    systemOrange,
    systemGreen,
    markTileCentre,
    markTileEdge,
    notchBody,
    notchInk,
    notchGreen,
    notchYellow,
    notchRed,
    notchGray,
    notchOrange,
    selInk,
};

inline constexpr BrandEntry allBrandEntries[] = {
    BrandEntry::ink,          BrandEntry::ink2,         BrandEntry::ink3,
    BrandEntry::line,         BrandEntry::line2,        BrandEntry::card,
    BrandEntry::field,        BrandEntry::brand,        BrandEntry::brandInk,
    BrandEntry::g1,           BrandEntry::g2,           BrandEntry::sel,
    BrandEntry::green,        BrandEntry::greenInk,     BrandEntry::amber,
    BrandEntry::amberInk,     BrandEntry::screenPlate,  BrandEntry::screenPlateBorder,
    BrandEntry::cream,        BrandEntry::rowFill,      BrandEntry::rowFillHover,
    BrandEntry::recorderFill, BrandEntry::primary,      BrandEntry::secondary,
    BrandEntry::systemRed,    BrandEntry::systemOrange, BrandEntry::systemGreen,
    BrandEntry::markTileCentre, BrandEntry::markTileEdge,
    BrandEntry::notchBody,    BrandEntry::notchInk,     BrandEntry::notchGreen,
    BrandEntry::notchYellow,  BrandEntry::notchRed,     BrandEntry::notchGray,
    BrandEntry::notchOrange,  BrandEntry::selInk,
};

// The brand gradient: from `start` at the top-leading corner to `end` at the bottom-trailing one.
struct BrandGradient {
    BrandColor start;
    BrandColor end;
    bool operator==(const BrandGradient&) const = default;
};

namespace BrandPalette {

// The entry's colour under the dark appearance when `dark`, else under the light one.
BrandColor resolve(BrandEntry entry, bool dark);
// g1 to g2.
BrandGradient gradient(bool dark);
// The entry's name as views spell it ("ink", "brandInk").
std::string_view name(BrandEntry entry);
std::optional<BrandEntry> entryNamed(std::string_view name);

}  // namespace BrandPalette

}  // namespace ferrovel
