#pragma once
// The mesh idle-sleep verdict: from this Mac's own idle figures and the latest figures of its peers,
// hold the mesh awake or let it sleep. Plain values and one pure rule; no clock, no state, no locks.

#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace ferrovel {

// A participant sample that cannot be built.
class MeshSleepConsensusError : public std::exception {
public:
    enum class Kind : uint8_t { invalidThreshold, emptyParticipantID };

    static MeshSleepConsensusError invalidThreshold(uint32_t threshold) {
        return MeshSleepConsensusError(Kind::invalidThreshold, threshold);
    }
    static MeshSleepConsensusError emptyParticipantID() {
        return MeshSleepConsensusError(Kind::emptyParticipantID, 0);
    }

    Kind kind() const { return kind_; }
    // The refused threshold (invalidThreshold only).
    uint32_t threshold() const { return threshold_; }
    const char* what() const noexcept override;
    bool operator==(const MeshSleepConsensusError& other) const {
        return kind_ == other.kind_ && threshold_ == other.threshold_;
    }

private:
    MeshSleepConsensusError(Kind kind, uint32_t threshold);
    Kind kind_;
    uint32_t threshold_;
    std::string message_;
};

// One participant's figures as the decision rule sees them.
struct MeshParticipantSample {
    std::string id;                     // the participant's machine ID; never empty
    uint32_t reportedIdleForMs = 0;     // idle milliseconds as reported (or this Mac's own)
    uint64_t receivedAtLocalNanos = 0;  // local clock when the report arrived; now for this Mac
    uint32_t thresholdSec = 300;        // the participant's own threshold, one of the allowed ones
    bool forceAwake = false;            // the participant forces the mesh awake
    bool operator==(const MeshParticipantSample&) const = default;

    // The sample with the five values unchanged. Throws MeshSleepConsensusError: emptyParticipantID
    // first, then invalidThreshold for a threshold outside MeshActivityFrame::allowedThresholds().
    static MeshParticipantSample validating(std::string id, uint32_t reportedIdleForMs,
                                            uint64_t receivedAtLocalNanos, uint32_t thresholdSec,
                                            bool forceAwake);
};

// The verdict: hold the mesh awake (naming who is active and who forces it) or allow sleep.
struct MeshSleepDecision {
    struct HoldAwake {
        std::set<std::string> activeParticipantIDs;
        std::set<std::string> forcedParticipantIDs;
        bool operator==(const HoldAwake&) const = default;
    };
    struct AllowSleep {
        bool operator==(const AllowSleep&) const = default;
    };
    enum class Kind : uint8_t { holdAwake, allowSleep };

    std::variant<HoldAwake, AllowSleep> value = AllowSleep{};
    bool operator==(const MeshSleepDecision&) const = default;

    static MeshSleepDecision holdAwake(std::set<std::string> active, std::set<std::string> forced) {
        return {HoldAwake{std::move(active), std::move(forced)}};
    }
    static MeshSleepDecision allowSleep() { return {AllowSleep{}}; }

    Kind kind() const { return value.index() == 0 ? Kind::holdAwake : Kind::allowSleep; }
    // The hold-awake case, or null for allowSleep.
    const HoldAwake* asHoldAwake() const { return std::get_if<HoldAwake>(&value); }
    // "holdAwake" or "allowSleep".
    std::string traceLabel() const;
};

// The decision rule.
struct MeshSleepConsensus {
    // A peer's report older than this no longer counts as forcing the mesh awake (its idle still does).
    static constexpr uint64_t staleAfterNanos = 30'000'000'000ULL;

    // Each participant is measured against its own threshold: active while its extrapolated idle
    // (age of the report plus the reported idle, saturating) is below it. This Mac's own sample is
    // never stale; a receive time after now counts as age 0. Pure: all times from one local clock.
    static MeshSleepDecision decide(const MeshParticipantSample& selfSample,
                                    const std::vector<MeshParticipantSample>& peerSamples, uint64_t nowNanos);
};

}  // namespace ferrovel
