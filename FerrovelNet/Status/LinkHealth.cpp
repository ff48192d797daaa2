/*
 * Adds up a link's connected time and drops from its up and down reports, and formats them as one
 * trace line. Only changes of state count, so a repeated report leaves the totals alone.
 */
#include "FerrovelNet/Status/LinkHealth.h"

#include <fmt/format.h>

namespace ferrovel {

bool LinkHealth::note(bool established, uint64_t nowNanos, const std::string& reason) {
    if (established == isEstablished())
        return false;
    if (established) {
        establishedSinceNanos = nowNanos;
        return true;
    }
    // The link was up to get here, so the start is set: up at 5 s and down at 8 s adds 3 s.
    if (nowNanos >= *establishedSinceNanos)
        establishedNanos += nowNanos - *establishedSinceNanos;
    establishedSinceNanos.reset();
    drops += 1;
    lastDropReason = reason;
    return true;
}

uint64_t LinkHealth::totalEstablishedNanos(uint64_t asOfNanos) const {
    uint64_t total = establishedNanos;
    if (establishedSinceNanos && asOfNanos >= *establishedSinceNanos)
        total += asOfNanos - *establishedSinceNanos;
    return total;
}

std::string LinkHealth::trace(const std::string& peer, uint64_t asOfNanos) const {
    const double upSeconds = static_cast<double>(totalEstablishedNanos(asOfNanos)) / 1e9;
    return fmt::format("link peer={} established={} up={:.0f}s drops={} redials={} lastDrop={}", peer,
                       isEstablished() ? "yes" : "no", upSeconds, drops, redials,
                       lastDropReason.value_or("none"));
}

}  // namespace ferrovel
