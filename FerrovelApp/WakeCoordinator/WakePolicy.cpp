/*
 * Decides when peers should be woken and answers each event with effects for the caller to carry
 * out; it sends nothing and sets no timer itself. An event first updates the session history, then
 * arms, changes or drops per-peer budgets, each holding the attempts left and the time of the
 * next. Budgets that are due become wake effects, and a closing tick effect asks for one timer up
 * to the earliest next attempt, whose tick event takes the same path again. Resume deadlines, the
 * last local activity and unresponsive episodes decide whether a lost or silent session may arm a
 * budget.
 */
#include "FerrovelApp/WakeCoordinator/WakePolicy.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

using Kind = WakePolicyEvent::Kind;

uint64_t addNanos(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// How long ago `then` was; 0 when it is not in the past.
uint64_t elapsedSince(uint64_t then, uint64_t now) {
    return now > then ? now - then : 0;
}

// A budget that does not wait for the network is due at `now`, so the handle call that arms it
// also fires its first attempt.
WakePolicy::Budget fullBudget(uint64_t now, bool waitingForPath) {
    WakePolicy::Budget budget;
    budget.armedAtNanos = now;
    budget.remaining = WakePolicy::fullBudgetAttempts;
    budget.nextAttemptAtNanos = waitingForPath ? addNanos(now, WakePolicy::networkWaitNanos) : now;
    budget.awaitingPath = waitingForPath;
    return budget;
}

// Starts at schedule slot 1, so the first wake effect is due scheduleNanos[1] after arming and not
// with the event that armed it.
WakePolicy::Budget followUpBudget(uint64_t now, bool forced) {
    WakePolicy::Budget budget;
    budget.armedAtNanos = now;
    budget.remaining = WakePolicy::followUpAttempts;
    budget.nextAttemptAtNanos = addNanos(now, WakePolicy::scheduleNanos[1]);
    budget.scheduleSlot = 1;
    budget.forced = forced;
    return budget;
}

void traceRefusal(const std::string& peerID, const char* reason) {
    DebugTrace::log("wake",
                    [&] { return "policy peer=" + peerID + " session lost but armed nothing — " + reason; });
}

}  // namespace

// The pointer leads into this effect and is valid only while it lives unchanged; null for the tick
// effects.
const std::string* WakePolicyEffect::wakePeerID() const {
    const auto* wake = std::get_if<Wake>(&value);
    return wake ? &wake->peerID : nullptr;
}

std::string WakePolicyEffect::description() const {
    if (const auto* wake = std::get_if<Wake>(&value))
        return "wake(" + wake->peerID + ")";
    if (const auto* tick = std::get_if<ScheduleTick>(&value))
        return "scheduleTick(" + std::to_string(tick->afterNanos) + ")";
    return "cancelTick";
}

WakePolicy::WakePolicy(std::function<bool()> enabled, std::function<std::vector<WakePolicyPeer>()> peers,
                       std::function<uint64_t()> now)
    : enabled_(std::move(enabled)), peers_(std::move(peers)), now_(std::move(now)) {
    if (!enabled_ || !peers_ || !now_)
        throw std::invalid_argument("WakePolicy needs enabled, peers and now");
}

// The first set holds the newly unresponsive peers, the second the recovered ones: going from {a,
// b} to {b, c} gives {c} and {a}.
std::pair<std::set<std::string>, std::set<std::string>> WakePolicy::unresponsivePeerChanges(
    const std::set<std::string>& previous, const std::set<std::string>& current) {
    std::pair<std::set<std::string>, std::set<std::string>> changes;
    std::set_difference(current.begin(), current.end(), previous.begin(), previous.end(),
                        std::inserter(changes.first, changes.first.end()));
    std::set_difference(previous.begin(), previous.end(), current.begin(), current.end(),
                        std::inserter(changes.second, changes.second.end()));
    return changes;
}

std::optional<WakePolicy::Budget> WakePolicy::budget(const std::string& peerID) const {
    const auto found = budgets_.find(peerID);
    if (found == budgets_.end())
        return std::nullopt;
    return found->second;
}

std::vector<WakePolicyEffect> WakePolicy::handle(const WakePolicyEvent& event) {
    // Must run before the switch is looked at: if a session dropped unrecorded while waking was
    // off, a later report without a session would pass for a fresh drop.
    const bool dropEdge = trackSession(event);
    if (!enabled_()) {
        const bool hadBudgets = !budgets_.empty();
        budgets_.clear();
        resumeSessionWatchDeadlines_.clear();
        unresponsiveEpisodes_.clear();
        if (hadBudgets)
            return {WakePolicyEffect::cancelTick()};
        return {};
    }
    apply(event, dropEdge);
    // Firing comes before the tick, because it moves the next attempt times and removes spent
    // budgets that the tick must not count.
    std::vector<WakePolicyEffect> effects = fireDueBudgets();
    effects.push_back(tickEffect());
    return effects;
}

// Runs for every event, also while automatic waking is off; answers whether the event is a drop edge
// (a session this Mac did not tear down itself went from up to down).
bool WakePolicy::trackSession(const WakePolicyEvent& event) {
    switch (event.kind) {
        case Kind::peerSessionChanged: {
            // An unknown peer counts as down, so its first report is never a drop edge.
            bool previous = false;
            if (const auto found = lastKnownSession_.find(event.peerID); found != lastKnownSession_.end())
                previous = found->second;
            lastKnownSession_[event.peerID] = event.hasSession;
            // The next session report of either kind erases the marker, so one teardown does not
            // excuse later drops.
            const bool tornDownHere = selfInitiatedTeardowns_.erase(event.peerID) > 0;
            return !tornDownHere && previous && !event.hasSession;
        }
        case Kind::peerSessionForgotten:
            lastKnownSession_.erase(event.peerID);
            selfInitiatedTeardowns_.erase(event.peerID);
            return false;
        case Kind::selfInitiatedTeardown:
            selfInitiatedTeardowns_.insert(event.peerID);
            return false;
        case Kind::peerAnnouncedQuit:
            // Marked like a teardown from here, so the drop that follows the announcement does not
            // wake the Mac.
            selfInitiatedTeardowns_.insert(event.peerID);
            budgets_.erase(event.peerID);
            return false;
        default:
            return false;
    }
}

void WakePolicy::apply(const WakePolicyEvent& event, bool dropEdge) {
    const uint64_t now = now_();
    const std::string& peerID = event.peerID;
    switch (event.kind) {
        case Kind::peerSessionChanged:
            if (!event.hasSession) {
                sessionLost(peerID, dropEdge, now);
                return;
            }
            // An unresponsive peer keeps its budget although the session is up, so its remaining
            // attempts are not lost.
            if (const std::optional<WakePolicyPeer> known = peer(peerID); known && known->isWakeUnresponsive)
                return;
            budgets_.erase(peerID);
            unresponsiveEpisodes_.erase(peerID);
            return;
        case Kind::peerBecameUnresponsive:
            becameUnresponsive(peerID, now);
            return;
        case Kind::peerBecameResponsive:
        case Kind::peerSessionForgotten:
            budgets_.erase(peerID);
            resumeSessionWatchDeadlines_.erase(peerID);
            unresponsiveEpisodes_.erase(peerID);
            return;
        case Kind::selfInitiatedTeardown:
        case Kind::peerAnnouncedQuit:
            return;
        case Kind::manualWake:
            if (const std::optional<WakePolicyPeer> known = peer(peerID); known && known->isEligible())
                budgets_[peerID] = followUpBudget(now, false);
            return;
        // Skips the eligibility test and marks the budget forced, which keeps fireDueBudgets from
        // dropping it for an unknown or ineligible peer. A schedule already armed is left as it
        // is.
        case Kind::edgeCrossWakeIntent:
            if (!budgets_.contains(peerID))
                budgets_[peerID] = followUpBudget(now, true);
            return;
        case Kind::burstReachedNoInterface:
            if (const auto found = budgets_.find(peerID); found != budgets_.end()) {
                Budget& budget = found->second;
                // Gives back the attempt once per budget and never past the full count. If the
                // last attempt has already removed the budget, there is nothing to refund.
                if (budget.remaining < fullBudgetAttempts && !budget.refundSpent) {
                    budget.remaining += 1;
                    budget.refundSpent = true;
                }
            }
            return;
        case Kind::systemResumed:
            armResumeWatch(now);
            armAllEligible(now, true);
            return;
        case Kind::networkPathSatisfied:
            networkPathSatisfied(now);
            return;
        case Kind::appLaunched:
            armAllEligible(now, true);
            return;
        case Kind::localActivity: {
            // Read before it is overwritten: only activity after a pause of at least
            // recentActivityNanos arms the peers, and the very first has no pause to measure.
            const std::optional<uint64_t> previous = lastActivityNanos_;
            lastActivityNanos_ = now;
            if (previous && elapsedSince(*previous, now) >= recentActivityNanos)
                armAllEligible(now, false);
            return;
        }
        // Nothing to apply: handle goes on to fire the due budgets in any case.
        case Kind::settingsChanged:
        case Kind::tick:
            return;
    }
}

void WakePolicy::sessionLost(const std::string& peerID, bool dropEdge, uint64_t now) {
    if (!dropEdge) {
        traceRefusal(peerID, "not a drop edge (churn, or a teardown we started)");
        return;
    }
    // Tested before the resume intent is consumed, so a drop refused here leaves the intent in
    // place.
    if (unresponsiveEpisodes_.contains(peerID)) {
        traceRefusal(peerID, "an unresponsive episode already spent this drop");
        return;
    }
    // The operand order matters: the intent is spent even if recent activity alone would do.
    // Swapped, it would remain and could excuse a second drop.
    if (!consumeResumeIntent(peerID, now) && !hadRecentActivity(now)) {
        traceRefusal(peerID, "no resume intent and nobody has touched this Mac recently");
        return;
    }
    if (budgets_.contains(peerID)) {
        traceRefusal(peerID, "a wake schedule is already armed");
        return;
    }
    if (const std::optional<WakePolicyPeer> known = peer(peerID); known && known->isEligible())
        budgets_[peerID] = fullBudget(now, false);
}

void WakePolicy::becameUnresponsive(const std::string& peerID, uint64_t now) {
    const bool resumeIntent = consumeResumeIntent(peerID, now);
    if (budgets_.contains(peerID)) {
        // Remembered so that the session drop which may follow does not arm a second schedule for
        // the same episode.
        unresponsiveEpisodes_.insert(peerID);
        return;
    }
    if (!resumeIntent && !hadRecentActivity(now))
        return;
    if (const std::optional<WakePolicyPeer> known = peer(peerID); known && known->isEligible()) {
        budgets_[peerID] = fullBudget(now, false);
        unresponsiveEpisodes_.insert(peerID);
    }
}

void WakePolicy::networkPathSatisfied(uint64_t now) {
    for (const WakePolicyPeer& candidate : peers_()) {
        if (!candidate.isEligible())
            continue;
        const auto found = budgets_.find(candidate.peerID);
        if (found == budgets_.end()) {
            budgets_[candidate.peerID] = fullBudget(now, false);
            continue;
        }
        Budget& budget = found->second;
        if (budget.awaitingPath) {
            // If the wait is already over, the budget is due anyway and fireDueBudgets takes it up
            // in the same handle call.
            if (now < budget.nextAttemptAtNanos) {
                budget.armedAtNanos = now;
                budget.nextAttemptAtNanos = now;
                budget.awaitingPath = false;
            }
        } else if (elapsedSince(budget.armedAtNanos, now) >= rearmAgeNanos) {
            // Replaces the whole budget, attempts and schedule included; one younger than
            // rearmAgeNanos keeps its count.
            budget = fullBudget(now, false);
        }
    }
}

void WakePolicy::armResumeWatch(uint64_t now) {
    resumeSessionWatchDeadlines_.clear();
    const uint64_t deadline = addNanos(now, resumeWatchNanos);
    for (const WakePolicyPeer& candidate : peers_()) {
        if (candidate.hasSession && candidate.hasUsableEndpoint && !candidate.isStale)
            resumeSessionWatchDeadlines_[candidate.peerID] = deadline;
    }
}

void WakePolicy::armAllEligible(uint64_t now, bool waitingForPath) {
    for (const WakePolicyPeer& candidate : peers_()) {
        // Overwrites a budget in progress too, so its schedule starts over with the full count.
        if (candidate.isEligible())
            budgets_[candidate.peerID] = fullBudget(now, waitingForPath);
    }
}

// Each resume grants each peer at most one drop or unresponsive report.
bool WakePolicy::consumeResumeIntent(const std::string& peerID, uint64_t now) {
    const auto found = resumeSessionWatchDeadlines_.find(peerID);
    if (found == resumeSessionWatchDeadlines_.end())
        return false;
    // Read before the erase invalidates the iterator. A report exactly at the deadline still
    // counts, and an expired entry is removed as well.
    const bool valid = found->second >= now;
    resumeSessionWatchDeadlines_.erase(found);
    return valid;
}

bool WakePolicy::hadRecentActivity(uint64_t now) const {
    // The counterpart of the `>=` test for local activity: a pause of exactly recentActivityNanos
    // is no longer recent. With no activity recorded the answer is no.
    return lastActivityNanos_ && elapsedSince(*lastActivityNanos_, now) < recentActivityNanos;
}

std::optional<WakePolicyPeer> WakePolicy::peer(const std::string& peerID) const {
    for (const WakePolicyPeer& candidate : peers_()) {
        if (candidate.peerID == peerID)
            return candidate;
    }
    return std::nullopt;
}

std::vector<WakePolicyEffect> WakePolicy::fireDueBudgets() {
    std::vector<WakePolicyEffect> effects;
    if (budgets_.empty())
        return effects;
    const uint64_t now = now_();
    std::map<std::string, WakePolicyPeer> index;
    for (WakePolicyPeer& candidate : peers_())
        index.try_emplace(candidate.peerID, std::move(candidate));

    for (auto it = budgets_.begin(); it != budgets_.end();) {
        Budget& budget = it->second;
        const auto known = index.find(it->first);
        // Tested on every pass, due or not, so a budget ends once its peer is no longer listed or
        // eligible.
        if (!budget.forced && (known == index.end() || !known->second.isEligible())) {
            it = budgets_.erase(it);
            continue;
        }
        if (budget.nextAttemptAtNanos > now) {
            ++it;
            continue;
        }
        // Delays count from arming and not from the previous attempt, so a late tick does not push
        // the schedule back. A budget that waited for the network starts counting at this first
        // attempt.
        const uint64_t base = budget.awaitingPath ? now : budget.armedAtNanos;
        budget.awaitingPath = false;
        effects.push_back(WakePolicyEffect::wake(it->first));
        budget.remaining -= 1;
        if (budget.remaining <= 0) {
            it = budgets_.erase(it);
            continue;
        }
        const int nextSlot = budget.scheduleSlot + 1;
        // From slot 0 the next time is base + scheduleNanos[1], from slot 2 base +
        // scheduleNanos[3]. From slot 3 on it is now + beyondScheduleNanos, and the slot stays at
        // 3, which keeps the index in range.
        budget.nextAttemptAtNanos =
            nextSlot <= 3 ? addNanos(base, scheduleNanos[nextSlot]) : addNanos(now, beyondScheduleNanos);
        budget.scheduleSlot = std::min(nextSlot, 3);
        budget.armedAtNanos = base;
        ++it;
    }
    return effects;
}

WakePolicyEffect WakePolicy::tickEffect() const {
    if (budgets_.empty())
        return WakePolicyEffect::cancelTick();
    uint64_t earliest = std::numeric_limits<uint64_t>::max();
    for (const auto& [peerID, budget] : budgets_)
        earliest = std::min(earliest, budget.nextAttemptAtNanos);
    const uint64_t now = now_();
    // With budgets due at 12 s and 20 s and the clock at 10 s, the tick is asked for in 2 s. A
    // time already past, as after a tick so late that two slots came due, gives 0 instead of
    // wrapping.
    return WakePolicyEffect::scheduleTick(earliest > now ? earliest - now : 0);
}

}  // namespace ferrovel
