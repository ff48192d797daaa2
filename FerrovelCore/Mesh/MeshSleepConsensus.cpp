#include "FerrovelCore/Mesh/MeshSleepConsensus.h"

#include <limits>

#include "FerrovelCore/Mesh/MeshActivityFrame.h"

namespace ferrovel {

namespace {

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t ageOf(const MeshParticipantSample& sample, uint64_t nowNanos) {
    return sample.receivedAtLocalNanos > nowNanos ? 0 : nowNanos - sample.receivedAtLocalNanos;
}

// Idle below the participant's own threshold; equal counts as idle.
bool isActive(const MeshParticipantSample& sample, uint64_t age) {
    const uint64_t idle = saturatingAdd(age, uint64_t{sample.reportedIdleForMs} * 1'000'000ULL);
    return idle < uint64_t{sample.thresholdSec} * 1'000'000'000ULL;
}

}  // namespace

MeshSleepConsensusError::MeshSleepConsensusError(Kind kind, uint32_t threshold)
    : kind_(kind),
      threshold_(threshold),
      message_(kind == Kind::invalidThreshold ? "invalidThreshold(" + std::to_string(threshold) + ")"
                                              : "emptyParticipantID") {}

const char* MeshSleepConsensusError::what() const noexcept {
    return message_.c_str();
}

MeshParticipantSample MeshParticipantSample::validating(std::string id, uint32_t reportedIdleForMs,
                                                        uint64_t receivedAtLocalNanos, uint32_t thresholdSec,
                                                        bool forceAwake) {
    if (id.empty())
        throw MeshSleepConsensusError::emptyParticipantID();
    if (!MeshActivityFrame::allowedThresholds().contains(thresholdSec)) {
        throw MeshSleepConsensusError::invalidThreshold(thresholdSec);
    }
    return MeshParticipantSample{std::move(id), reportedIdleForMs, receivedAtLocalNanos, thresholdSec,
                                 forceAwake};
}

std::string MeshSleepDecision::traceLabel() const {
    return kind() == Kind::holdAwake ? "holdAwake" : "allowSleep";
}

MeshSleepDecision MeshSleepConsensus::decide(const MeshParticipantSample& selfSample,
                                             const std::vector<MeshParticipantSample>& peerSamples,
                                             uint64_t nowNanos) {
    std::set<std::string> active;
    std::set<std::string> forced;
    if (selfSample.forceAwake)
        forced.insert(selfSample.id);
    if (isActive(selfSample, ageOf(selfSample, nowNanos)))
        active.insert(selfSample.id);
    for (const MeshParticipantSample& peer : peerSamples) {
        const uint64_t age = ageOf(peer, nowNanos);
        if (age <= staleAfterNanos && peer.forceAwake)
            forced.insert(peer.id);
        if (isActive(peer, age))
            active.insert(peer.id);
    }
    if (active.empty() && forced.empty())
        return MeshSleepDecision::allowSleep();
    return MeshSleepDecision::holdAwake(std::move(active), std::move(forced));
}

}  // namespace ferrovel
