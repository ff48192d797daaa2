#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "FerrovelNet/Power/WakePolicyEvent.h"

namespace ferrovel {

// One paired Mac as the app model sees it when the wake policy asks.
struct WakePolicyPeer {
    std::string peerID;
    bool hasSession = false;          // connected, input-ready or remote
    bool isWakeUnresponsive = false;  // a session exists but the Mac stopped answering
    bool hasUsableEndpoint = false;   // wake endpoints are stored and the list is not empty
    bool isStale = false;             // those endpoints were last confirmed 14 days ago or more
    bool operator==(const WakePolicyPeer&) const = default;

    // Worth waking: offline (or unresponsive) with fresh endpoints to send to.
    bool isEligible() const { return (!hasSession || isWakeUnresponsive) && hasUsableEndpoint && !isStale; }
};

// What the app model does for the wake policy after one event.
struct WakePolicyEffect {
    // Start an automatic wake attempt for the peer.
    struct Wake {
        std::string peerID;
        bool operator==(const Wake&) const = default;
    };
    // Replace any pending tick by one firing after this delay.
    struct ScheduleTick {
        uint64_t afterNanos = 0;
        bool operator==(const ScheduleTick&) const = default;
    };
    // Cancel the pending tick.
    struct CancelTick {
        bool operator==(const CancelTick&) const = default;
    };

    std::variant<Wake, ScheduleTick, CancelTick> value = CancelTick{};
    bool operator==(const WakePolicyEffect&) const = default;

    static WakePolicyEffect wake(std::string peerID) { return {Wake{std::move(peerID)}}; }
    static WakePolicyEffect scheduleTick(uint64_t afterNanos) { return {ScheduleTick{afterNanos}}; }
    static WakePolicyEffect cancelTick() { return {CancelTick{}}; }

    // The peer of a wake effect, else none.
    const std::string* wakePeerID() const;
    // "wake(m-desk)", "scheduleTick(45000000000)", "cancelTick".
    std::string description() const;
};

// Decides when the application sends automatic wake attempts to paired Macs, and how often it repeats
// them: a reducer fed one event at a time by the app model, answering with the wakes to start and the
// one tick to arm or cancel. Each Mac worth waking gets a budget of spaced attempts, armed when its
// session drops while this Mac is in use or just resumed, when it stops answering, when this Mac
// resumes, launches, gets its network back or is used again after a quiet spell, and as follow-ups
// of a wake the user (or the pointer at an edge) started.
//
// Main queue only. It calls out through its three callbacks and nothing else.
class WakePolicy {
public:
    // The attempts still owed to one peer.
    struct Budget {
        uint64_t armedAtNanos = 0;        // the base instant of the schedule
        int remaining = 0;                // attempts still to send
        uint64_t nextAttemptAtNanos = 0;  // when the next attempt is due
        bool awaitingPath = false;  // the next attempt waits for the network path (its time is a fallback)
        int scheduleSlot = 0;       // position in the schedule, 0 to 3
        bool refundSpent = false;   // the one extra attempt of this budget was granted
        bool forced = false;        // fires even when the peer is not eligible
        bool operator==(const Budget&) const = default;
    };

    static constexpr uint64_t secondNanos = 1'000'000'000ull;
    // Offsets of the attempts from the budget's base, by slot; later attempts come 240 s apart.
    static constexpr uint64_t scheduleNanos[4] = {0, 45 * secondNanos, 120 * secondNanos, 240 * secondNanos};
    static constexpr uint64_t beyondScheduleNanos = 240 * secondNanos;
    static constexpr int fullBudgetAttempts = 4;
    static constexpr int followUpAttempts = 3;
    // A drop counts while this Mac was used less than this long ago; a return after at least this
    // long of quiet arms every eligible peer.
    static constexpr uint64_t recentActivityNanos = 300 * secondNanos;
    // A drop this soon after a resume, of a session that was up at the resume, counts.
    static constexpr uint64_t resumeWatchNanos = 15 * secondNanos;
    // After a resume or the launch the first attempt waits this long for the network path.
    static constexpr uint64_t networkWaitNanos = 2 * secondNanos;
    // A path event re-arms a budget armed at least this long ago.
    static constexpr uint64_t rearmAgeNanos = 2 * secondNanos;

    // `enabled`: automatic waking is on; `peers`: one entry per paired Mac; `now`: uptime nanoseconds.
    WakePolicy(std::function<bool()> enabled, std::function<std::vector<WakePolicyPeer>()> peers,
               std::function<uint64_t()> now);

    // One event in, the effects to carry out (wakes first, then the tick) out.
    std::vector<WakePolicyEffect> handle(const WakePolicyEvent& event);

    // The newly unresponsive peers (current minus previous) and the peers no longer unresponsive
    // (previous minus current), each in ascending order.
    static std::pair<std::set<std::string>, std::set<std::string>> unresponsivePeerChanges(
        const std::set<std::string>& previous, const std::set<std::string>& current);

    // The budget armed for the peer, if any.
    std::optional<Budget> budget(const std::string& peerID) const;

private:
    bool trackSession(const WakePolicyEvent& event);
    void apply(const WakePolicyEvent& event, bool dropEdge);
    void sessionLost(const std::string& peerID, bool dropEdge, uint64_t now);
    void becameUnresponsive(const std::string& peerID, uint64_t now);
    void networkPathSatisfied(uint64_t now);
    void armResumeWatch(uint64_t now);
    void armAllEligible(uint64_t now, bool waitingForPath);
    bool consumeResumeIntent(const std::string& peerID, uint64_t now);
    bool hadRecentActivity(uint64_t now) const;
    std::optional<WakePolicyPeer> peer(const std::string& peerID) const;
    std::vector<WakePolicyEffect> fireDueBudgets();
    WakePolicyEffect tickEffect() const;

    std::function<bool()> enabled_;
    std::function<std::vector<WakePolicyPeer>()> peers_;
    std::function<uint64_t()> now_;
    std::map<std::string, Budget> budgets_;
    std::optional<uint64_t> lastActivityNanos_;
    std::map<std::string, bool> lastKnownSession_;
    std::set<std::string> selfInitiatedTeardowns_;
    std::map<std::string, uint64_t> resumeSessionWatchDeadlines_;
    std::set<std::string> unresponsiveEpisodes_;
};

}  // namespace ferrovel
