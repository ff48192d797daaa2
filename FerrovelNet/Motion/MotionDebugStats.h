#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel {

// At most 4096 timing samples in arrival order; appending to a full window drops its oldest sample
// first, in constant time. The window also counts how many of its samples are at or above one watched
// floor, so a percentile test against that floor needs no sort.
class SampleWindow {
public:
    static constexpr size_t capacity = 4096;

    explicit SampleWindow(uint64_t watchedFloor = 0) : watchedFloor_(watchedFloor) {}

    void append(uint64_t sample);
    // Empties the window; its storage is kept.
    void clear();

    size_t size() const { return samples_.size(); }
    bool empty() const { return samples_.empty(); }
    // The i-th sample in arrival order (0 is the oldest).
    uint64_t operator[](size_t i) const { return samples_[(head_ + i) % samples_.size()]; }
    // The samples in arrival order.
    std::vector<uint64_t> inArrivalOrder() const;
    // A copy sorted ascending.
    std::vector<uint64_t> sortedCopy() const;
    uint64_t watchedFloor() const { return watchedFloor_; }
    // How many samples are at or above the watched floor.
    size_t atOrAboveWatchedFloor() const { return watched_; }

    // Same floor and the same samples in the same order.
    bool operator==(const SampleWindow& other) const;

private:
    // Grows to the capacity, then turns into a ring whose oldest sample sits at head_.
    std::vector<uint64_t> samples_;
    size_t head_ = 0;
    uint64_t watchedFloor_ = 0;
    size_t watched_ = 0;
};

// Per-session counters and timing windows of the pointer-motion road. Counters are raised where the
// events happen; the windows describe the time since the last resetWindows().
struct MotionDebugStats {
    // A send that takes this long or longer to drain counts as congestion.
    static constexpr uint64_t congestedDrainNanos = 3'000'000;

    uint64_t sentTCP = 0;
    uint64_t sentUDP = 0;
    uint64_t sentUDP2 = 0;
    uint64_t udpFallback = 0;
    uint64_t sendGated = 0;
    uint64_t injected = 0;
    uint64_t injectedUDP = 0;
    uint64_t staleDropped = 0;
    std::optional<uint64_t> udpReadyDelayNanos;
    uint64_t tcpCongestionCount = 0;
    uint64_t motionRetrySuccess = 0;
    uint64_t fallbackActiveNanos = 0;
    uint64_t gaps = 0;
    uint64_t nonMotionSeq = 0;
    uint64_t sentReliableFastUDP = 0;
    uint64_t sentReliableFastUDP2 = 0;
    std::optional<uint64_t> recvLastLocalNanos;
    uint64_t recvGapMaxNanos = 0;
    SampleWindow latencyWindow;
    SampleWindow sendDrainWindow{congestedDrainNanos};
    SampleWindow redundantLagWindow;
    SampleWindow rttPrimaryWindow;
    SampleWindow rttSecondaryWindow;

    bool operator==(const MotionDebugStats&) const = default;

    // One motion receipt: widens the largest gap since the previous receipt (unsigned, wrapping) and
    // records the latency.
    void noteReceive(uint64_t atNanos, uint64_t latencyNanos);
    // A redundant copy: its lag behind the first arrival, only after an earlier receipt.
    void noteRedundantCopy(uint64_t atNanos);
    // One send drain; 3 ms or longer also counts as congestion.
    void noteSendDrain(uint64_t startNanos, uint64_t endNanos);
    // Empties the latency, drain and lag windows and the largest gap; round trips and counters stay.
    void resetWindows();
    // Whether the 99th percentile of the send drains is at least 3 ms; false with no samples.
    bool isSendDrainCongested() const;

    struct Percentiles {
        uint64_t p50 = 0;
        uint64_t p99 = 0;
        uint64_t max = 0;
        bool operator==(const Percentiles&) const = default;
    };
    // The index of a percentile in a sorted window of n samples (n at least 1).
    static size_t percentileIndex(size_t n, double fraction);
    // The sample at a percentile of a sorted, non-empty window.
    static uint64_t percentile(double fraction, const std::vector<uint64_t>& sorted);
    // Median, 99th percentile and largest sample; all 0 for an empty window.
    static Percentiles medianAndP99(const SampleWindow& window);

    // The periodic log line of the counters and windows.
    std::string summaryLine() const;
};

}  // namespace ferrovel
