#include "FerrovelNet/Motion/MotionDebugStats.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace ferrovel {

void SampleWindow::append(uint64_t sample) {
    if (samples_.size() < capacity) {
        samples_.push_back(sample);
    } else {
        if (samples_[head_] >= watchedFloor_)
            --watched_;
        samples_[head_] = sample;
        head_ = (head_ + 1) % capacity;
    }
    if (sample >= watchedFloor_)
        ++watched_;
}

void SampleWindow::clear() {
    samples_.clear();
    head_ = 0;
    watched_ = 0;
}

std::vector<uint64_t> SampleWindow::inArrivalOrder() const {
    std::vector<uint64_t> out;
    out.reserve(samples_.size());
    for (size_t i = 0; i < samples_.size(); ++i)
        out.push_back((*this)[i]);
    return out;
}

std::vector<uint64_t> SampleWindow::sortedCopy() const {
    std::vector<uint64_t> out = inArrivalOrder();
    std::sort(out.begin(), out.end());
    return out;
}

bool SampleWindow::operator==(const SampleWindow& other) const {
    if (watchedFloor_ != other.watchedFloor_ || size() != other.size())
        return false;
    for (size_t i = 0; i < size(); ++i) {
        if ((*this)[i] != other[i])
            return false;
    }
    return true;
}

void MotionDebugStats::noteReceive(uint64_t atNanos, uint64_t latencyNanos) {
    if (recvLastLocalNanos)
        recvGapMaxNanos = std::max(recvGapMaxNanos, atNanos - *recvLastLocalNanos);
    recvLastLocalNanos = atNanos;
    latencyWindow.append(latencyNanos);
}

void MotionDebugStats::noteRedundantCopy(uint64_t atNanos) {
    if (recvLastLocalNanos && *recvLastLocalNanos < atNanos)
        redundantLagWindow.append(atNanos - *recvLastLocalNanos);
}

void MotionDebugStats::noteSendDrain(uint64_t startNanos, uint64_t endNanos) {
    const uint64_t duration = endNanos - startNanos;
    sendDrainWindow.append(duration);
    if (duration >= congestedDrainNanos)
        ++tcpCongestionCount;
}

void MotionDebugStats::resetWindows() {
    latencyWindow.clear();
    sendDrainWindow.clear();
    redundantLagWindow.clear();
    recvGapMaxNanos = 0;
}

bool MotionDebugStats::isSendDrainCongested() const {
    const size_t n = sendDrainWindow.size();
    if (n == 0)
        return false;
    // The sample at index i of the sorted window is at or above the floor exactly when at least n - i
    // samples are, which the window counts as they come and go.
    const size_t index = percentileIndex(n, 0.99);
    return sendDrainWindow.atOrAboveWatchedFloor() >= n - index;
}

size_t MotionDebugStats::percentileIndex(size_t n, double fraction) {
    const auto scaled = static_cast<size_t>(std::floor(static_cast<double>(n) * fraction));
    return std::min(n - 1, scaled);
}

uint64_t MotionDebugStats::percentile(double fraction, const std::vector<uint64_t>& sorted) {
    return sorted[percentileIndex(sorted.size(), fraction)];
}

MotionDebugStats::Percentiles MotionDebugStats::medianAndP99(const SampleWindow& window) {
    if (window.empty())
        return {};
    const std::vector<uint64_t> sorted = window.sortedCopy();
    return {percentile(0.5, sorted), percentile(0.99, sorted), sorted.back()};
}

namespace {

double ms(uint64_t nanos) {
    return static_cast<double>(nanos) / 1'000'000.0;
}

}  // namespace

std::string MotionDebugStats::summaryLine() const {
    const Percentiles lat = medianAndP99(latencyWindow);
    const Percentiles lag = medianAndP99(redundantLagWindow);
    const Percentiles drain = medianAndP99(sendDrainWindow);
    const Percentiles rttP = medianAndP99(rttPrimaryWindow);
    const Percentiles rttS = medianAndP99(rttSecondaryWindow);
    const std::string readyDelay =
        udpReadyDelayNanos ? fmt::format("{:.2f}", ms(*udpReadyDelayNanos)) : "n/a";
    const std::string worstFps =
        recvGapMaxNanos == 0 ? "n/a"
                             : fmt::format("{:.1f}", 1'000'000'000.0 / static_cast<double>(recvGapMaxNanos));

    std::string line;
    fmt::format_to(std::back_inserter(line), "sentUDP={} sentUDP2={} sentTCP={} ", sentUDP, sentUDP2,
                   sentTCP);
    fmt::format_to(std::back_inserter(line), "rfUDP={} rfUDP2={} udpFallback={} ", sentReliableFastUDP,
                   sentReliableFastUDP2, udpFallback);
    fmt::format_to(std::back_inserter(line), "injectedUDP={} injected={} staleDrop={} sendGated={} ",
                   injectedUDP, injected, staleDropped, sendGated);
    fmt::format_to(std::back_inserter(line), "udpReadyDelay(ms)={} tcpCongest={} udpRetry={} ", readyDelay,
                   tcpCongestionCount, motionRetrySuccess);
    fmt::format_to(std::back_inserter(line), "seqSkips={} nonMotionSeq={} ", gaps, nonMotionSeq);
    fmt::format_to(std::back_inserter(line), "fbActive(ms)={:.2f} ", ms(fallbackActiveNanos));
    fmt::format_to(std::back_inserter(line), "worstFps={} lat(ms) p50={:.2f} p99={:.2f} max={:.2f} n={} ",
                   worstFps, ms(lat.p50), ms(lat.p99), ms(lat.max), latencyWindow.size());
    fmt::format_to(std::back_inserter(line), "pathLag(ms) p99={:.2f} max={:.2f} n={} ", ms(lag.p99),
                   ms(lag.max), redundantLagWindow.size());
    fmt::format_to(std::back_inserter(line), "sendDrain(ms) p50={:.2f} p99={:.2f} max={:.2f} n={} ",
                   ms(drain.p50), ms(drain.p99), ms(drain.max), sendDrainWindow.size());
    fmt::format_to(std::back_inserter(line), "rttP(ms) p50={:.2f} p99={:.2f} n={} ", ms(rttP.p50),
                   ms(rttP.p99), rttPrimaryWindow.size());
    fmt::format_to(std::back_inserter(line), "rttS(ms) p50={:.2f} p99={:.2f} n={}", ms(rttS.p50),
                   ms(rttS.p99), rttSecondaryWindow.size());
    return line;
}

}  // namespace ferrovel
