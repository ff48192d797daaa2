/*
 * Computes the sizes and positions of the glyph and of the whole mark from a frame size, as fixed
 * fractions of it. FerrovelMarkGeometry builds a CMarkGeometry for its inner frame, and that
 * glyph's coordinates start at the inner frame's corner, not at the mark's.
 */
#include "FerrovelApp/Design/MarkGeometry.h"

#include <algorithm>

namespace ferrovel {

CMarkGeometry::CMarkGeometry(double width, double height) : d(std::min(width, height)) {
    inset = 0.09 * d;
    stroke = 0.16 * d;
    const double diameter = d - 2 * inset;
    ring = MarkRect{(width - diameter) / 2, (height - diameter) / 2, diameter, diameter};
    triangle[0] = MarkPoint{0.44 * d, 0.34 * d};
    triangle[1] = MarkPoint{0.72 * d, 0.50 * d};
    triangle[2] = MarkPoint{0.44 * d, 0.66 * d};
}

// The margins of 0.15 on both sides and the frame of 0.7 add up to 1, which centres the glyph;
// change them together, along with the size passed to glyph. A size of 100 gives a frame at (15,
// 15) that is 70 wide, and a glyph with d 70.
FerrovelMarkGeometry::FerrovelMarkGeometry(double size)
    : size(size),
      tileRadius(0.28 * size),
      glyphFrame{0.15 * size, 0.15 * size, 0.7 * size, 0.7 * size},
      glyph(0.7 * size, 0.7 * size),
      tileGradientCentre{0.7 * size, 0.3 * size},
      tileGradientRadius(size) {}

}  // namespace ferrovel
