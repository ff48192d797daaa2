#include "FerrovelApp/Shell/TrayGlyphColour.h"

#include "FerrovelApp/Design/Contrast.h"

namespace ferrovel::TrayGlyphColour {

namespace {

constexpr uint32_t preferDark = 1;
constexpr uint32_t preferLight = 2;
const QColor darkGlyph(0x1A, 0x1A, 0x1A);
const QColor lightGlyph(0xF2, 0xF2, 0xF2);

}  // namespace

QColor forColorScheme(std::optional<uint32_t> scheme) {
    return forDesktop(scheme, std::nullopt);
}

QColor forDesktop(std::optional<uint32_t> scheme, std::optional<QColor> panel) {
    if (scheme == preferLight)
        return darkGlyph;
    if (scheme == preferDark || !panel || !panel->isValid())
        return lightGlyph;
    return Contrast::ratio(darkGlyph, *panel) > Contrast::ratio(lightGlyph, *panel) ? darkGlyph : lightGlyph;
}

}  // namespace ferrovel::TrayGlyphColour
