#pragma once
// The open store handles the serving side may hold at once: each is a descriptor kept until its peer
// closes it, so one peer, across every share it reaches, and all peers together are held to a number
// that leaves the rest of the process (session sockets, the NFS server, the keychain, X11) the
// descriptors it needs. Shared by every share adapter of every peer; safe from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ferrovel {

class DriveHandleBudget {
public:
    // One peer's open handles across all shares.
    static constexpr int64_t defaultPerPeer = 256;

    DriveHandleBudget(int64_t perPeer, int64_t total);
    DriveHandleBudget(const DriveHandleBudget&) = delete;
    DriveHandleBudget& operator=(const DriveHandleBudget&) = delete;

    // The serving side's share of a soft descriptor limit: a quarter, and at least one handle.
    static int64_t servingShare(uint64_t softDescriptorLimit);

    // Counts one more handle for the peer; false, counting nothing, past the peer's cap or the total.
    bool take(const std::string& peer);
    // What one peer may hold: its own number, but never more than half the total, so one peer
    // cannot take every handle the serving side has and leave the others none.
    int64_t peerCap() const;
    // Gives back count handles of the peer.
    void give(const std::string& peer, int64_t count = 1);

    int64_t heldBy(const std::string& peer) const;
    int64_t held() const;
    int64_t perPeer() const { return perPeer_; }
    int64_t total() const { return total_; }

private:
    const int64_t perPeer_;
    const int64_t total_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, int64_t> byPeer_;
    int64_t held_ = 0;
};

}  // namespace ferrovel
