#include "FerrovelApp/Design/BrandPalette.h"

namespace ferrovel {
namespace {

constexpr BrandColor rgb(uint32_t value, double alpha = 1.0) {
    return BrandColor{static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value), alpha};
}

struct EntryValues {
    std::string_view name;
    BrandColor light;
    BrandColor dark;
};

// The framework's label styles are black (light) or white (dark) at an opacity.
constexpr EntryValues label(std::string_view name, double alpha) {
    return {name, rgb(0x000000, alpha), rgb(0xFFFFFF, alpha)};
}

constexpr EntryValues fixed(std::string_view name, uint32_t value) {
    return {name, rgb(value), rgb(value)};
}

// Indexed by BrandEntry. Text colours read at 4.5:1 or more on the card and field colours of their
// appearance and on the fills drawn over them (a hovered row, a row inside a filled card, a notice's
// amber tint over a row), white text at 4.5:1 on the selection, and the amber, green and system
// green of symbols and dots at 3:1.
constexpr EntryValues table[] = {
    {"ink", rgb(0x1A1712), rgb(0xF4F0E9)},
    {"ink2", rgb(0x4F4941), rgb(0xC2BCB4)},
    {"ink3", rgb(0x58514B), rgb(0xB9B4AD)},
    {"line", rgb(0xEAE3D6), rgb(0x2C2833)},
    {"line2", rgb(0xF2ECE1), rgb(0x241F2B)},
    {"card", rgb(0xFFFFFF), rgb(0x191720)},
    {"field", rgb(0xF4EFE6), rgb(0x221E2A)},
    {"brand", rgb(0xF0722F), rgb(0xF5843C)},
    {"brandInk", rgb(0x883C14), rgb(0xF8A055)},
    {"g1", rgb(0xF6892F), rgb(0xF89A3E)},
    {"g2", rgb(0xEF5350), rgb(0xF15C61)},
    {"sel", rgb(0xB55F29), rgb(0xB65A24)},
    {"green", rgb(0x237D3B), rgb(0x37C060)},
    {"greenInk", rgb(0x175F2C), rgb(0x59CB7B)},
    {"amber", rgb(0xC67709), rgb(0xF0980A)},
    {"amberInk", rgb(0x774607), rgb(0xF2A52A)},
    {"screenPlate", rgb(0xC9CED6), rgb(0x3A3D44)},
    {"screenPlateBorder", rgb(0xADB3BC), rgb(0x52565E)},
    fixed("cream", 0xF6DDB2),
    label("rowFill", 0.09),
    label("rowFillHover", 0.16),
    {"recorderFill", rgb(0xE7E0D3), rgb(0x100E15)},
    label("primary", 0.85),
    label("secondary", 0.6),
    {"systemRed", rgb(0xDB0C00), rgb(0xFF544A)},
    {"systemOrange", rgb(0x774600), rgb(0xFF9F0A)},
    {"systemGreen", rgb(0x299E47), rgb(0x30D158)},
    fixed("markTileCentre", 0x211A24),
    fixed("markTileEdge", 0x0E0D12),
    // The notch drop panel: a black body with white ink and the dark system colours, under either
    // appearance.
    fixed("notchBody", 0x000000),
    fixed("notchInk", 0xFFFFFF),
    fixed("notchGreen", 0x30D158),
    fixed("notchYellow", 0xFFD60A),
    fixed("notchRed", 0xFF453A),
    fixed("notchGray", 0x98989D),
    fixed("notchOrange", 0xFF9F0A),
    // Text and symbols on the selection, in either appearance.
    fixed("selInk", 0xFFFFFF),
};
static_assert(std::size(table) == std::size(allBrandEntries));

}  // namespace

BrandColor BrandPalette::resolve(BrandEntry entry, bool dark) {
    const EntryValues& values = table[static_cast<size_t>(entry)];
    return dark ? values.dark : values.light;
}

BrandGradient BrandPalette::gradient(bool dark) {
    return {resolve(BrandEntry::g1, dark), resolve(BrandEntry::g2, dark)};
}

std::string_view BrandPalette::name(BrandEntry entry) {
    return table[static_cast<size_t>(entry)].name;
}

std::optional<BrandEntry> BrandPalette::entryNamed(std::string_view name) {
    for (BrandEntry entry : allBrandEntries) {
        if (table[static_cast<size_t>(entry)].name == name)
            return entry;
    }
    return std::nullopt;
}

}  // namespace ferrovel
