#include "FerrovelNet/Policy/ReconnectPolicy.h"

#include <algorithm>
#include <cmath>

namespace ferrovel {

uint64_t ReconnectPolicy::delay(int64_t attempt, double jitter) const {
    const int e = static_cast<int>(std::clamp<int64_t>(attempt, 0, 40));
    uint64_t d = max;
    if (base <= (UINT64_MAX >> e)) {
        const uint64_t product = base << e;
        if (product < max)
            d = product;
    }
    double j = std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 1.0);
    const double added = static_cast<double>(d) * 0.5 * j;
    return d + static_cast<uint64_t>(added);
}

}  // namespace ferrovel
