/*
 * Counts open handles per peer and in total under one mutex: take adds to both counts when both
 * have room, and give lowers both by the same amount. The total therefore stays the sum of the
 * per-peer counts. A peer whose count falls to zero loses its entry, so the map holds just the
 * peers with open handles.
 */
#include "FerrovelDrive/Serving/DriveHandleBudget.h"

#include <algorithm>
#include <limits>

namespace ferrovel {

DriveHandleBudget::DriveHandleBudget(int64_t perPeer, int64_t total)
    : perPeer_(std::max<int64_t>(perPeer, 0)), total_(std::max<int64_t>(total, 0)) {}

int64_t DriveHandleBudget::servingShare(uint64_t softDescriptorLimit) {
    const uint64_t quarter = softDescriptorLimit / 4;
    const auto cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return std::max<int64_t>(1, static_cast<int64_t>(std::min(quarter, cap)));
}

int64_t DriveHandleBudget::peerCap() const {
    // With perPeer 256 and total 100 a peer may hold 50; with total 1 the half is 0, and the floor
    // of one still lets a peer in.
    return std::min(perPeer_, std::max<int64_t>(1, total_ / 2));
}

bool DriveHandleBudget::take(const std::string& peer) {
    const int64_t cap = peerCap();
    std::lock_guard lock(mutex_);
    if (held_ >= total_)
        return false;
    int64_t& mine = byPeer_[peer];
    if (mine >= cap) {
        if (mine == 0)
            byPeer_.erase(peer);
        return false;
    }
    ++mine;
    ++held_;
    return true;
}

void DriveHandleBudget::give(const std::string& peer, int64_t count) {
    if (count <= 0)
        return;
    std::lock_guard lock(mutex_);
    const auto found = byPeer_.find(peer);
    if (found == byPeer_.end())
        return;
    const int64_t given = std::min(count, found->second);
    found->second -= given;
    held_ -= given;
    if (found->second == 0)
        byPeer_.erase(found);
}

int64_t DriveHandleBudget::heldBy(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    const auto found = byPeer_.find(peer);
    return found == byPeer_.end() ? 0 : found->second;
}

int64_t DriveHandleBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace ferrovel
