#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include <mutex>

namespace ferrovel {

// When this Mac last asked its peers to lock, shared by the lock-edge and the will-sleep senders so
// that one lock and the sleep right after it send one lock request, not two.
class LockBroadcastRecord {
public:
    // Lock requests closer together than this are one.
    static constexpr uint64_t spacingNanos = 10'000'000'000ULL;

    explicit LockBroadcastRecord(std::function<uint64_t()> nowNanos) : nowNanos_(std::move(nowNanos)) {}

    // Marks a lock request as sent now.
    void stamp();
    // Marks a lock request as sent now unless one went out less than the spacing ago (or the clock
    // reads earlier than that stamp); true when the caller may send.
    bool tryClaim();
    std::optional<uint64_t> lastSentAt() const;

private:
    const std::function<uint64_t()> nowNanos_;
    mutable std::mutex lock_;
    std::optional<uint64_t> lastSentAt_;
};

}  // namespace ferrovel
