#include "FerrovelApp/Shell/TrayGlyphColour.h"

namespace ferrovel::TrayGlyphColour {

QColor forColorScheme(std::optional<uint32_t> scheme) {
    constexpr uint32_t preferLight = 2;
    return scheme == preferLight ? QColor(0x1A, 0x1A, 0x1A) : QColor(0xF2, 0xF2, 0xF2);
}

}  // namespace ferrovel::TrayGlyphColour
