#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "FerrovelCore/Wire/InputFrames.h"

namespace ferrovel {

// Merges the two copies of the reliable-input stream (TLS and datagram) into one stream applied in
// sequence order exactly once. Holds at most four frames that arrived ahead of a gap.
struct ReliableAdmissionGate {
    static constexpr size_t maxBuffered = 4;

    std::optional<uint64_t> nextExpected;
    // The first frame admitted since the gate was made or reset: one numbered below it was never
    // applied here, so refusing it loses input, unlike refusing a copy of a frame applied already.
    std::optional<uint64_t> baseline;
    std::map<uint64_t, ReliableInputFrame> buffered;
    // Frames refused that were never applied: below the baseline, or ahead of a gap past the bound.
    uint64_t droppedBelowBaseline = 0;
    uint64_t droppedOverflow = 0;
    bool operator==(const ReliableAdmissionGate&) const = default;

    size_t bufferedCount() const { return buffered.size(); }
    // The frames to apply now, in order (possibly none).
    std::vector<ReliableInputFrame> admit(uint64_t seq, ReliableInputFrame frame);
    // For a frame that must not wait for a gap: applies every held frame below it, the frame, then
    // whatever follows it consecutively. Callers use it only when nothing is expected yet or seq is
    // not below nextExpected.
    std::vector<ReliableInputFrame> forceAdvanceAdmitting(uint64_t seq, ReliableInputFrame frame);
    // Sets the expectation (nothing: the next frame is the new baseline) and drops every held frame.
    void reset(std::optional<uint64_t> expected);

private:
    void drainConsecutive(uint64_t from, std::vector<ReliableInputFrame>& out);
};

}  // namespace ferrovel
