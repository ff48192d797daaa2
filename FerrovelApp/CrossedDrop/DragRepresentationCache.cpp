/*
 * Keeps values by key together with a running byte total per session, both guarded by one mutex.
 * store works out the new total and checks it before changing either map, so a refused value
 * leaves no trace, and value hands out what is held at that moment.
 */
#include "FerrovelApp/CrossedDrop/DragRepresentationCache.h"

#include <utility>

namespace ferrovel {

DragRepresentationCacheError::DragRepresentationCacheError(Kind kind, DragSessionID session,
                                                           int64_t byteCount, int64_t limit)
    : kind_(kind), sessionID_(session), byteCount_(byteCount), limit_(limit) {
    // Only the session case puts the session into the text; the other has none to name and carries
    // a default one.
    if (kind == Kind::representationTooLarge) {
        text_ = "representationTooLarge(" + std::to_string(byteCount) + ", " + std::to_string(limit) + ")";
    } else {
        text_ = "sessionValuesTooLarge(" + dragSessionHex(session) + ", " + std::to_string(byteCount) + ", " +
                std::to_string(limit) + ")";
    }
}

DragRepresentationCacheError DragRepresentationCacheError::representationTooLarge(int64_t byteCount,
                                                                                  int64_t limit) {
    return DragRepresentationCacheError(Kind::representationTooLarge, {}, byteCount, limit);
}

DragRepresentationCacheError DragRepresentationCacheError::sessionValuesTooLarge(DragSessionID session,
                                                                                 int64_t newTotal,
                                                                                 int64_t limit) {
    return DragRepresentationCacheError(Kind::sessionValuesTooLarge, session, newTotal, limit);
}

std::optional<HeldBytes> DragRepresentationCache::value(const DragRepresentationKey& key) const {
    std::lock_guard lock(mutex_);
    // An empty cache answers without hashing the key.
    if (state_.values.empty())
        return std::nullopt;
    auto found = state_.values.find(key);
    if (found == state_.values.end())
        return std::nullopt;
    return found->second;
}

void DragRepresentationCache::store(HeldBytes bytes, const DragRepresentationKey& key) {
    // A buffer in memory is far below 2^63 bytes, so its size fits the signed count.
    const auto size = static_cast<int64_t>(bytes.size());
    // Needs no shared state, so it is settled before the lock is taken. A value of exactly the
    // limit passes.
    if (size > maximumValueBytes)
        throw DragRepresentationCacheError::representationTooLarge(size, maximumValueBytes);

    std::lock_guard lock(mutex_);
    auto existing = state_.values.find(key);
    // The size of a value about to be replaced is taken off the total. With 33,000,000 bytes held,
    // a new value of 1,000,000 would make 34,000,000 and is refused; replacing one of 600,000 with
    // it makes 33,400,000, which fits.
    const int64_t oldSize =
        existing == state_.values.end() ? 0 : static_cast<int64_t>(existing->second.size());
    auto total = state_.sessionByteCounts.find(key.sessionID);
    const int64_t sessionTotal = total == state_.sessionByteCounts.end() ? 0 : total->second;
    // Each term is at most the session limit, so the sum cannot overflow.
    const int64_t newTotal = sessionTotal + size - oldSize;
    if (newTotal > maximumSessionBytes)
        throw DragRepresentationCacheError::sessionValuesTooLarge(key.sessionID, newTotal,
                                                                  maximumSessionBytes);
    if (existing == state_.values.end())
        state_.values.emplace(key, std::move(bytes));
    else
        existing->second = std::move(bytes);
    // Must change together with the map above and under the same lock, since the next store trusts
    // this total instead of adding up the values.
    state_.sessionByteCounts[key.sessionID] = newTotal;
}

}  // namespace ferrovel
