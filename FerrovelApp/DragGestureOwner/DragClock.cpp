/*
 * Reads the uptime and numbers drag sessions, hops and provider requests. Session and hop IDs both
 * come from nextSessionWords, which asks the probe before drawing randomness; request IDs use a
 * counter of their own under the same lock.
 */
#include "FerrovelApp/DragGestureOwner/DragClock.h"

#include <array>

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

SystemMonotonicDragClock::SystemMonotonicDragClock(std::shared_ptr<DragHostAccessProbe> hostAccess,
                                                   std::shared_ptr<platform::Clock> clock)
    : hostAccess_(std::move(hostAccess)), clock_(std::move(clock)) {}

uint64_t SystemMonotonicDragClock::nowNanos() {
    try {
        hostAccess_->authorize(DragHostAccessProbe::Boundary::clock);
    } catch (const DragHostAccessProbe::Denied&) {
        return 0;
    }
    return clock_->uptimeNanos();
}

SystemDragIDGenerator::SystemDragIDGenerator(std::shared_ptr<DragHostAccessProbe> hostAccess)
    : hostAccess_(std::move(hostAccess)) {}

std::pair<uint64_t, uint64_t> SystemDragIDGenerator::nextSessionWords() {
    std::lock_guard guard(lock_);
    try {
        hostAccess_->authorize(DragHostAccessProbe::Boundary::entropy);
    } catch (const DragHostAccessProbe::Denied&) {
        return {0, state_.nextSession};
    }
    // Drawn on the first permitted call rather than at construction, then kept.
    if (state_.sessionNonce == 0) {
        std::array<uint8_t, 8> bytes{};
        platform::secureRandomFill(bytes);
        uint64_t drawn = 0;
        // The first byte ends up highest: bytes 1 to 8 give 0x0102030405060708, of which the mask
        // below keeps 0x05060708.
        for (const uint8_t byte : bytes)
            drawn = (drawn << 8) | byte;
        // A draw of 0 stays 0 and is drawn again next time.
        state_.sessionNonce = drawn & 0xFFFF'FFFFull;
    }
    // A session ID followed by a hop ID gets low words 1 and 2.
    const uint64_t low = state_.nextSession++;
    // The nonce fits in 32 bits, so it cannot disturb the marker above it.
    return {marker | state_.sessionNonce, low};
}

DragSessionID SystemDragIDGenerator::nextSessionID() {
    const auto [high, low] = nextSessionWords();
    return DragSessionID{high, low};
}

DragHopID SystemDragIDGenerator::nextHopID() {
    const auto [high, low] = nextSessionWords();
    return DragHopID{high, low};
}

DragProviderRequestID SystemDragIDGenerator::nextRequestID() {
    // The probe is not asked here, since a request ID needs no randomness.
    std::lock_guard guard(lock_);
    return DragProviderRequestID{state_.nextRequest++};
}

}  // namespace ferrovel
