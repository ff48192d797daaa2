#pragma once

namespace ferrovel {

// A point of a Mac's global display space or of the shared virtual plane: points, y growing downward.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;  // exact per component
};

}  // namespace ferrovel
