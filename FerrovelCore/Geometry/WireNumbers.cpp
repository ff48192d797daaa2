#include "FerrovelCore/Geometry/WireNumbers.h"

#include <cmath>
#include <limits>

namespace ferrovel {

int32_t clampInt32(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);  // halves away from zero
    if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(rounded);
}

int64_t clampInt64(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);  // halves away from zero
    // 2^63 is exact as a double; every double below it converts without overflow.
    if (rounded >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (rounded <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(rounded);
}

uint16_t scaleHundredths(double scale) {
    const double scaled = scale * 100.0;
    if (std::isnan(scaled))
        return 0;
    const double rounded = std::round(scaled);  // halves away from zero
    if (rounded <= 0)
        return 0;
    if (rounded >= 65535.0)
        return 65535;
    return static_cast<uint16_t>(rounded);
}

}  // namespace ferrovel
