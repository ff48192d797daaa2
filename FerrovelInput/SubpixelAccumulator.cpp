#include "FerrovelInput/SubpixelAccumulator.h"

#include <cmath>
#include <limits>

namespace ferrovel {

int64_t SubpixelAccumulator::step(double delta) {
    if (!std::isfinite(delta)) return 0;
    const double x = delta + remainder;
    const double rounded = std::round(x);
    const double whole = std::fabs(x - rounded) < 1e-14 ? rounded : std::trunc(x);
    // Beyond the 64-bit range the steps saturate and the remainder restarts.
    if (whole >= 9223372036854775808.0) {
        remainder = 0;
        return std::numeric_limits<int64_t>::max();
    }
    if (whole <= -9223372036854775808.0) {
        remainder = 0;
        return std::numeric_limits<int64_t>::min();
    }
    remainder = x - whole;
    return static_cast<int64_t>(whole);
}

}  // namespace ferrovel
