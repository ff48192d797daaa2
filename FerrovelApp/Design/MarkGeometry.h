#pragma once

namespace ferrovel {

struct MarkPoint {
    double x = 0;
    double y = 0;
    bool operator==(const MarkPoint&) const = default;
};

struct MarkRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const MarkRect&) const = default;
};

// The ring-and-triangle glyph laid out in a frame; origin at the frame's top-left, y downwards.
struct CMarkGeometry {
    // The shorter side of the frame; every length below is a fraction of it.
    double d = 0;
    // The square the ring's centre line is inscribed in, centred on the frame.
    MarkRect ring;
    double stroke = 0;
    // How far the ring's square sits inside the glyph's square on every side.
    double inset = 0;
    // The ring is drawn from gapEndDegrees round to 360, clockwise from its rightmost point,
    // leaving the gap from 0 to gapEndDegrees open.
    double gapEndDegrees = 72;
    // The right-pointing triangle: upper-left, tip, lower-left. Offsets from the frame's corner,
    // so the triangle is centred only in a square frame.
    MarkPoint triangle[3];

    CMarkGeometry(double width, double height);
};

// The application mark: an optional dark rounded tile with the glyph centred on it.
struct FerrovelMarkGeometry {
    double size = 0;
    double tileRadius = 0;
    // The glyph's square frame, centred in the mark's square.
    MarkRect glyphFrame;
    CMarkGeometry glyph;
    // The tile's radial gradient: centred at this point, reaching the edge colour at this radius.
    MarkPoint tileGradientCentre;
    double tileGradientRadius = 0;

    explicit FerrovelMarkGeometry(double size);
};

}  // namespace ferrovel
