/*
 * Keeps a record of each pairing attempt with a peer that is not yet pinned, and limits the
 * inbound ones by total count, source address and age. Starting an attempt stores a record under a
 * random ID and returns an object tied to that ID; finishing or expiring it removes the record.
 * One lock guards the records, and callers supply the current time.
 */
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"

#include "FerrovelCore/Support/FatalStop.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

std::shared_ptr<UnpinnedPairingRegistry> UnpinnedPairingRegistry::make(int maxConcurrentInbound,
                                                                       uint64_t lifetimeNanos) {
    if (maxConcurrentInbound <= 0 || lifetimeNanos == 0) {
        fatalStop("UnpinnedPairingRegistry needs a positive inbound limit and lifetime");
    }
    // Must be owned by a shared_ptr from the start, since addLocked calls shared_from_this.
    return std::shared_ptr<UnpinnedPairingRegistry>(
        new UnpinnedPairingRegistry(maxConcurrentInbound, lifetimeNanos));
}

bool UnpinnedPairingRegistry::expired(const Record& record, uint64_t nowNanos) const {
    // A start in the future (a clock that went back) never expires.
    return nowNanos >= record.startedAtNanos && nowNanos - record.startedAtNanos >= lifetimeNanos_;
}

// The caller must already hold lock_, so that the limit check and the insertion form one step.
std::shared_ptr<UnpinnedPairingAttempt> UnpinnedPairingRegistry::addLocked(Direction direction,
                                                                           uint64_t nowNanos,
                                                                           std::string sourceAddress) {
    AttemptID id;
    // Draws again if the ID is taken, so a new attempt never shares a record with a live one.
    do {
        platform::secureRandomFill(id);
    } while (records_.count(id));
    records_.emplace(id, Record{direction, nowNanos, std::move(sourceAddress)});
    return std::shared_ptr<UnpinnedPairingAttempt>(new UnpinnedPairingAttempt(id, shared_from_this()));
}

std::shared_ptr<UnpinnedPairingAttempt> UnpinnedPairingRegistry::beginInbound(uint64_t nowNanos) {
    return beginInbound(nowNanos, std::string());
}

std::shared_ptr<UnpinnedPairingAttempt> UnpinnedPairingRegistry::beginInbound(
    uint64_t nowNanos, const std::string& sourceAddress) {
    std::lock_guard guard(lock_);
    int inbound = 0;
    bool sourceBusy = false;
    // Walks all records without stopping early, because the pass also removes expired ones in both
    // directions. Expired attempts therefore no longer count against the limit or their source.
    for (auto it = records_.begin(); it != records_.end();) {
        if (expired(it->second, nowNanos)) {
            it = records_.erase(it);
            continue;
        }
        if (it->second.direction == Direction::inbound) {
            ++inbound;
            // An empty address means the source is unknown and never counts as busy; otherwise a
            // source may hold one live inbound attempt.
            sourceBusy |= !sourceAddress.empty() && it->second.sourceAddress == sourceAddress;
        }
        ++it;
    }
    if (inbound >= maxConcurrentInbound_ || sourceBusy)
        return nullptr;
    return addLocked(Direction::inbound, nowNanos, sourceAddress);
}

std::shared_ptr<UnpinnedPairingAttempt> UnpinnedPairingRegistry::beginOutbound(uint64_t nowNanos) {
    std::lock_guard guard(lock_);
    // Outbound attempts are neither limited nor counted toward the inbound limit.
    return addLocked(Direction::outbound, nowNanos);
}

size_t UnpinnedPairingRegistry::recordCount() const {
    std::lock_guard guard(lock_);
    return records_.size();
}

bool UnpinnedPairingRegistry::expireIfNeeded(const AttemptID& id, uint64_t nowNanos) {
    std::lock_guard guard(lock_);
    auto it = records_.find(id);
    // The check and the removal share one lock, so of several callers only one gets true for an
    // expired record.
    if (it == records_.end() || !expired(it->second, nowNanos))
        return false;
    records_.erase(it);
    return true;
}

void UnpinnedPairingRegistry::finish(const AttemptID& id) {
    std::lock_guard guard(lock_);
    // Erasing an absent ID does nothing, so finishing after an expiry is harmless.
    records_.erase(id);
}

}  // namespace ferrovel
