#pragma once
#include <QColor>

namespace ferrovel::Contrast {

// How far apart two opaque colours read: the WCAG contrast ratio of their relative luminances, 1
// for one colour, 21 for black on white. Body text wants 4.5, large text and controls 3.
double ratio(const QColor& a, const QColor& b);

// `colour` with its lightness moved (its hue and saturation kept) just far enough from `ground` to
// reach `wanted`: darker over a light ground, lighter over a dark one. A colour that already reaches
// it is returned as it is.
QColor readableOver(const QColor& colour, const QColor& ground, double wanted);

}  // namespace ferrovel::Contrast
