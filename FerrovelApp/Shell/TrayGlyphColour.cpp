#include "FerrovelApp/Shell/TrayGlyphColour.h"

#include <cmath>

namespace ferrovel::TrayGlyphColour {

namespace {

constexpr uint32_t preferDark = 1;
constexpr uint32_t preferLight = 2;
const QColor darkGlyph(0x1A, 0x1A, 0x1A);
const QColor lightGlyph(0xF2, 0xF2, 0xF2);

// The WCAG relative luminance of an sRGB colour.
double luminance(const QColor& colour) {
    const auto linear = [](double channel) {
        return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

QColor forColorScheme(std::optional<uint32_t> scheme) {
    return forDesktop(scheme, std::nullopt);
}

QColor forDesktop(std::optional<uint32_t> scheme, std::optional<QColor> panel) {
    if (scheme == preferLight)
        return darkGlyph;
    if (scheme == preferDark || !panel || !panel->isValid())
        return lightGlyph;
    return contrast(darkGlyph, *panel) > contrast(lightGlyph, *panel) ? darkGlyph : lightGlyph;
}

}  // namespace ferrovel::TrayGlyphColour
