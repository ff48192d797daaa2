/*
 * Groups paths by the gap between neighbouring additions, so with a 2 s window, additions at 0,
 * 1.5 and 3 s stay together.
 */
#include "FerrovelApp/Clipboard/ClipboardFileAccumulator.h"

namespace ferrovel {

const std::vector<std::string>& ClipboardFileAccumulator::add(std::string path, uint64_t nowNanos) {
    if (lastAddNanos && nowNanos >= *lastAddNanos && nowNanos - *lastAddNanos >= windowNanos)
        paths.clear();
    paths.push_back(std::move(path));
    lastAddNanos = nowNanos;
    return paths;
}

}  // namespace ferrovel
