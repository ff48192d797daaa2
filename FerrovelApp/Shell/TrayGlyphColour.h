#pragma once
#include <QColor>

#include <cstdint>
#include <optional>

namespace ferrovel::TrayGlyphColour {

// The status item's glyph colour for the desktop's colour scheme (the settings portal's value: 1
// prefers dark, 2 prefers light): dark on a light desktop, else light, since a tray is dark unless
// the desktop says it is light.
QColor forColorScheme(std::optional<uint32_t> scheme);

// The same, where the desktop states no preference (no portal, or "no preference"): the one of the two
// glyph colours that stands out more against the panel the tray is drawn on, when that is known.
QColor forDesktop(std::optional<uint32_t> scheme, std::optional<QColor> panel);

}  // namespace ferrovel::TrayGlyphColour
