#include "FerrovelCore/Input/ScrollPacer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "FerrovelCore/Geometry/WireNumbers.h"

namespace ferrovel {

double ScrollPacer::budget(double queuedPixels) const {
    return std::min(std::max(config.passthroughFloor, queuedPixels * config.rate), config.maxPerFrame);
}

size_t ScrollPacer::releaseCount(std::span<const double> sizes) const {
    if (sizes.size() <= 1) return sizes.size();
    double queued = 0;
    for (double size : sizes) queued += size;
    const double allowed = budget(queued);
    double running = sizes[0];
    for (size_t i = 1; i < sizes.size(); ++i) {
        running += sizes[i];
        if (running > allowed) return i;
    }
    return sizes.size();
}

int64_t scrollWheelDelta(double value) {
    return clampInt64(value);
}

}  // namespace ferrovel
