#pragma once
// Authentic reliable-input frames a link dropped on their way to the sink, counted by cause. Each
// cause is logged the first time a link drops for it, so no drop goes unseen and a flood of them
// does not flood the log. A copy of a frame already applied is no drop and is not counted here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>

namespace ferrovel {

enum class ReliableDropCause : uint8_t {
    // Arrived on an adopted reliable-input connection after the session it was adopted into ended.
    staleSession,
    // Arrived after the admission order was reset, numbered below the first frame admitted since.
    belowResetBaseline,
    // Arrived ahead of a gap the admission order could hold no more frames for.
    admissionOverflow,
    // Arrived ahead of the peer's claim and waited past the hold's window.
    preClaimExpired,
    // Arrived ahead of the peer's claim beyond the hold's count.
    preClaimOverflow,
    // Admitted beyond the bound of frames waiting for the sink.
    applyQueueOverflow,
    // Arrived while the peer did not control this Mac and no claim of its could be waited for.
    notControlled,
};

struct ReliableInputDrops {
    static constexpr size_t causeCount = static_cast<size_t>(ReliableDropCause::notControlled) + 1;

    std::array<uint64_t, causeCount> counts{};
    std::array<bool, causeCount> logged{};
    bool operator==(const ReliableInputDrops&) const = default;

    // Counts `n` drops; true when this is the link's first for `cause`, which the caller logs.
    bool note(ReliableDropCause cause, uint64_t n = 1) {
        if (n == 0)
            return false;
        auto index = static_cast<size_t>(cause);
        counts[index] += n;
        bool first = !logged[index];
        logged[index] = true;
        return first;
    }
    uint64_t count(ReliableDropCause cause) const { return counts[static_cast<size_t>(cause)]; }
    uint64_t total() const { return std::accumulate(counts.begin(), counts.end(), uint64_t{0}); }
    // A new link logs each cause afresh; the counts stay for the session's life.
    void startLink() { logged.fill(false); }

    static const char* describe(ReliableDropCause cause) {
        switch (cause) {
            case ReliableDropCause::staleSession:
                return "it came on a reliable input connection of a session that has ended";
            case ReliableDropCause::belowResetBaseline:
                return "it came after the input order was reset, numbered below the first frame taken since";
            case ReliableDropCause::admissionOverflow:
                return "too many later frames were waiting for a missing earlier one";
            case ReliableDropCause::preClaimExpired:
                return "it waited for the peer's claim longer than the hold allows";
            case ReliableDropCause::preClaimOverflow:
                return "more frames arrived ahead of the peer's claim than the hold keeps";
            case ReliableDropCause::applyQueueOverflow:
                return "more frames were waiting for the input sink than it keeps";
            case ReliableDropCause::notControlled:
                return "the peer did not control this Mac";
        }
        return "unknown";
    }
};

}  // namespace ferrovel
