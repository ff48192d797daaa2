/*
 * Measures the contrast between two colours and shifts a colour's lightness until it stands out
 * enough from its ground. ratio() compares the luminances of both colours, and readableOver()
 * calls it again after each small step. Nothing is stored between calls.
 */
#include "FerrovelApp/Design/Contrast.h"

#include <algorithm>
#include <cmath>

namespace ferrovel::Contrast {
namespace {

// Undoes the sRGB transfer curve for each channel, then weights the results. The weights add up to
// 1, so black gives 0 and white gives 1.
double luminance(const QColor& colour) {
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

}  // namespace

// The order of the arguments does not matter, as the lighter colour goes on top. Black and white
// give 1.05 / 0.05 = 21.
double ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableOver(const QColor& colour, const QColor& ground, double wanted) {
    if (!colour.isValid() || ratio(colour, ground) >= wanted)
        return colour;
    // Near 0.18 both directions offer about the same room: black reaches 0.23 / 0.05 = 4.6 and
    // white 1.05 / 0.23 = 4.57. The chosen direction can therefore reach a wanted ratio of 4.5 on
    // any ground.
    const bool darken = luminance(ground) > 0.18;
    float hue = 0, saturation = 0, lightness = 0, alpha = 1;
    colour.toRgb().getHslF(&hue, &saturation, &lightness, &alpha);
    // Lightness steps of 1/400 reach the wanted ratio within a step's worth of colour.
    QColor moved = colour;
    // 400 steps of 0.0025 span the whole lightness range, so the loop ends at black or white at
    // the latest. A ratio beyond reach yields that end colour, still below what was wanted.
    for (int step = 0; step < 400 && ratio(moved, ground) < wanted; ++step) {
        lightness = std::clamp(lightness + (darken ? -0.0025F : 0.0025F), 0.0F, 1.0F);
        moved = QColor::fromHslF(hue, saturation, lightness, alpha).toRgb();
    }
    return moved;
}

}  // namespace ferrovel::Contrast
