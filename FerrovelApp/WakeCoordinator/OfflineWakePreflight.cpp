/*
 * Turns pointer moves at a display edge into a wake attempt through three phases: Idle, Starting
 * and Waking. pointerMoved records a dwell under the lock and hops to armDwell; the timer leads to
 * dwellElapsed, which enters Starting, and beginWake then asks for the attempt and enters Waking.
 * An arrival, a timeout, a reset, a forgotten peer, a panic or a move off the seam brings it back
 * to Idle. The lock is released between these steps, so a later step checks the candidate, epoch
 * or token again before it acts.
 */
#include "FerrovelApp/WakeCoordinator/OfflineWakePreflight.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace ferrovel {

// The parts are checked once here so that later code can call them without a test; onAction alone
// may be empty. The result must be owned by a shared_ptr, because weak_from_this would otherwise
// give an empty pointer and no timer or hop could reach the object.
std::shared_ptr<OfflineWakePreflight> OfflineWakePreflight::make(Parts parts) {
    if (!parts.timers || !parts.hop || !parts.startWake || !parts.cancelWake || !parts.isPeerWakeEligible ||
        !parts.armCross) {
        throw std::invalid_argument(
            "OfflineWakePreflight needs timers, hop, startWake, cancelWake, isPeerWakeEligible and armCross");
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<OfflineWakePreflight>(new OfflineWakePreflight(std::move(parts)));
}

OfflineWakePreflight::OfflineWakePreflight(Parts parts) : parts_(std::move(parts)) {}

OfflineWakePreflight::~OfflineWakePreflight() {
    cancelTimer(timeoutTimer_);
    cancelTimer(dwellTimer_);
}

// The distance is absolute, so a pointer stopped a little short of the line still counts: with
// edgeLine 1440, x 1439 is 1 away and on the seam, while x 1437 is 3 away and off it.
bool OfflineWakePreflight::isOnSeam(Point p, const OfflineWakeCandidate& candidate) {
    const OfflineWakeSeam& seam = candidate.seam;
    switch (seam.edge) {
        case OfflineWakeEdge::left:
        case OfflineWakeEdge::right:
            return std::abs(p.x - candidate.edgeLine) <= edgeProximity && seam.crossAxisMin <= p.y &&
                   p.y <= seam.crossAxisMax;
        case OfflineWakeEdge::top:
        case OfflineWakeEdge::bottom:
            return std::abs(p.y - candidate.edgeLine) <= edgeProximity && seam.crossAxisMin <= p.x &&
                   p.x <= seam.crossAxisMax;
    }
    return false;
}

// Only the component across the edge counts, and y grows downward, so a push over the top is
// negative. At the left edge a push of (-0.5, 8) passes and (-0.4, 8) does not.
bool OfflineWakePreflight::pushesAcross(OfflineWakeEdge edge, Point push) {
    switch (edge) {
        case OfflineWakeEdge::left:
            return push.x <= -pushThreshold;
        case OfflineWakeEdge::right:
            return push.x >= pushThreshold;
        case OfflineWakeEdge::top:
            return push.y <= -pushThreshold;
        case OfflineWakeEdge::bottom:
            return push.y >= pushThreshold;
    }
    return false;
}

void OfflineWakePreflight::cancelTimer(std::shared_ptr<WakeTimerCancellable>& timer) {
    // Moved out first: the timer may be the one whose closure is running.
    const std::shared_ptr<WakeTimerCancellable> taken = std::move(timer);
    timer = nullptr;
    if (taken)
        taken->cancel();
}

void OfflineWakePreflight::report(const OfflineWakeAction& action) const {
    if (parts_.onAction)
        parts_.onAction(action);
}

// The locked pointer keeps the preflight alive until the step returns; if it is already gone, the
// step is dropped. The state may change before the step runs.
void OfflineWakePreflight::hopToMain(std::function<void(OfflineWakePreflight&)> step) {
    parts_.hop([weak = weak_from_this(), step = std::move(step)] {
        if (const auto self = weak.lock())
            step(*self);
    });
}

// ---- main queue ----

void OfflineWakePreflight::setCandidates(std::vector<OfflineWakeCandidate> candidates) {
    bool dwellEnded = false;
    {
        std::lock_guard guard(lock_);
        state_.candidates = std::move(candidates);
        // The whole candidate is compared, so a seam whose span or edge line changed also ends the
        // dwell. Starting and Waking hold their own copy and are not affected by the new list.
        const auto& dwell = state_.dwellCandidate;
        if (dwell && std::find(state_.candidates.begin(), state_.candidates.end(), *dwell) ==
                         state_.candidates.end()) {
            state_.dwellCandidate.reset();
            dwellEnded = true;
        }
    }
    if (dwellEnded)
        hopToMain([](OfflineWakePreflight& self) { self.cancelDwellTimerIfIdle(); });
}

void OfflineWakePreflight::armDwell(const OfflineWakeCandidate& candidate) {
    cancelTimer(dwellTimer_);
    bool current = false;
    {
        std::lock_guard guard(lock_);
        // The tap thread may have ended or replaced the dwell since it queued this call, and a
        // timer must not be set for a dwell that is over.
        current = state_.dwellCandidate == candidate;
    }
    if (!current)
        return;
    // A new dwell gets the full time: a push broken off after 0.2 s and then resumed waits another
    // 0.25 s.
    dwellTimer_ = parts_.timers->schedule(dwellSeconds, [weak = weak_from_this(), candidate] {
        if (const auto self = weak.lock())
            self->dwellElapsed(candidate);
    });
}

void OfflineWakePreflight::dwellElapsed(const OfflineWakeCandidate& candidate) {
    cancelTimer(dwellTimer_);
    std::optional<uint64_t> begin;
    {
        std::lock_guard guard(lock_);
        if (!std::holds_alternative<Idle>(state_.phase) || state_.dwellCandidate != candidate)
            return;
        // A pointer held against the edge may send no further moves, so the last known location
        // decides here, without asking for another push.
        if (state_.lastAbsolute && isOnSeam(*state_.lastAbsolute, candidate)) {
            // The counter is raised before use, so the first epoch is 1. reset does not rewind it,
            // which keeps a late closure of epoch 1 from matching epoch 2.
            const uint64_t epoch = ++state_.epochCounter;
            state_.phase = Starting{epoch, candidate, false};
            begin = epoch;
        }
        // The dwell is used up whether or not a wake begins, so the next push arms a new one.
        state_.dwellCandidate.reset();
    }
    if (begin)
        beginWake(*begin);
}

// Takes the lock before and after startWake but not during it, so the phase can change while the
// request is made. The second check decides whether the result is kept or given up.
void OfflineWakePreflight::beginWake(uint64_t epoch) {
    OfflineWakeCandidate candidate;
    {
        std::lock_guard guard(lock_);
        auto* starting = std::get_if<Starting>(&state_.phase);
        if (!starting || starting->epoch != epoch)
            return;
        // The tap thread can set this between dwellElapsed's unlock and this lock. Nothing has
        // been requested yet, so nothing is cancelled or reported.
        if (starting->retreated) {
            state_.phase = Idle{};
            return;
        }
        candidate = starting->candidate;
    }
    const std::string peerID = candidate.peerID;
    std::optional<OfflineWakeStart> start;
    if (parts_.isPeerWakeEligible(peerID))
        start = parts_.startWake(peerID);
    if (!start) {
        std::lock_guard guard(lock_);
        const auto* starting = std::get_if<Starting>(&state_.phase);
        if (starting && starting->epoch == epoch)
            state_.phase = Idle{};
        return;
    }
    bool giveUp = false;
    {
        std::lock_guard guard(lock_);
        const auto* starting = std::get_if<Starting>(&state_.phase);
        // The attempt is kept only if this same request is still current and the pointer stayed;
        // token and ownership are stored for a later cancel.
        if (starting && starting->epoch == epoch && !starting->retreated) {
            state_.phase = Waking{epoch, std::move(candidate), start->token, start->ownsAttempt};
        } else {
            // The pointer left while the start was asked for, or the preflight was reset meanwhile.
            if (starting && starting->epoch == epoch)
                state_.phase = Idle{};
            giveUp = true;
        }
    }
    report(OfflineWakeAction::startWake(peerID, epoch));
    if (giveUp) {
        // An attempt that was merely joined was started elsewhere and has to keep running.
        if (start->ownsAttempt)
            parts_.cancelWake(start->token);
        report(OfflineWakeAction::cancel(peerID, epoch));
        return;
    }
    // If the tap thread ends Waking before this timer is set, its queued performCancel runs after
    // this method and cancels the timer.
    cancelTimer(timeoutTimer_);
    timeoutTimer_ = parts_.timers->schedule(wakeTimeoutSeconds, [weak = weak_from_this(), epoch] {
        if (const auto self = weak.lock())
            self->wakeTimedOut(epoch);
    });
}

void OfflineWakePreflight::peerCameOnline(const WakeAttemptToken& token,
                                          const std::vector<OfflineWakeCandidate>& liveCandidates) {
    uint64_t epoch = 0;
    std::string peerID;
    std::optional<OfflineWakeCandidate> live;
    Point pointer;
    {
        std::lock_guard guard(lock_);
        auto* waking = std::get_if<Waking>(&state_.phase);
        if (!waking || waking->token != token)
            return;
        // Moved out before the phase is assigned, because assigning Idle destroys the Waking that
        // the pointer refers to.
        const Waking was = std::move(*waking);
        state_.phase = Idle{};
        state_.dwellCandidate.reset();
        epoch = was.epoch;
        peerID = was.candidate.peerID;
        const OfflineWakeSeam& seam = was.candidate.seam;
        // The live span may differ from the remembered one but must overlap it by more than a
        // point of contact: 0 to 900 matches 600 to 1500, not 900 to 1500.
        const auto match = std::find_if(liveCandidates.begin(), liveCandidates.end(), [&](const auto& c) {
            return c.peerID == was.candidate.peerID && c.seam.localDisplayID == seam.localDisplayID &&
                   c.seam.edge == seam.edge &&
                   std::min(c.seam.crossAxisMax, seam.crossAxisMax) >
                       std::max(c.seam.crossAxisMin, seam.crossAxisMin);
        });
        if (match != liveCandidates.end() && state_.lastAbsolute && isOnSeam(*state_.lastAbsolute, *match)) {
            live = *match;
            pointer = *state_.lastAbsolute;
        }
    }
    cancelTimer(timeoutTimer_);
    if (live) {
        report(OfflineWakeAction::armOnlineCross(peerID, epoch));
        parts_.armCross(live->peerID, pointer, live->seam.edge);
    } else {
        // Only reported: the peer is reachable, so cancelWake is not called.
        report(OfflineWakeAction::cancel(peerID, epoch));
    }
}

void OfflineWakePreflight::wakeTimedOut(uint64_t epoch) {
    std::optional<CancelPayload> payload;
    {
        std::lock_guard guard(lock_);
        const auto* waking = std::get_if<Waking>(&state_.phase);
        // A timeout left over from an earlier epoch must not end a newer attempt.
        if (!waking || waking->epoch != epoch)
            return;
        payload = waking->payload();
        state_.phase = Idle{};
        state_.dwellCandidate.reset();
    }
    performCancel(*payload);
}

// Starting has no token to cancel yet. If this runs during startWake, beginWake finds its epoch
// gone and gives up the attempt itself.
void OfflineWakePreflight::reset() {
    std::optional<CancelPayload> payload;
    {
        std::lock_guard guard(lock_);
        state_.dwellCandidate.reset();
        if (const auto* waking = std::get_if<Waking>(&state_.phase))
            payload = waking->payload();
        state_.phase = Idle{};
    }
    cancelDwellTimerIfIdle();
    if (payload)
        performCancel(*payload);
}

void OfflineWakePreflight::forget(const std::string& peerID) {
    std::optional<CancelPayload> payload;
    {
        std::lock_guard guard(lock_);
        std::erase_if(state_.candidates, [&](const OfflineWakeCandidate& c) { return c.peerID == peerID; });
        if (state_.dwellCandidate && state_.dwellCandidate->peerID == peerID)
            state_.dwellCandidate.reset();
        // As in reset, a start in progress is only set to Idle and beginWake cleans up; a running
        // attempt needs its payload copied before the phase is replaced.
        if (const auto* starting = std::get_if<Starting>(&state_.phase);
            starting && starting->candidate.peerID == peerID) {
            state_.phase = Idle{};
        } else if (const auto* waking = std::get_if<Waking>(&state_.phase);
                   waking && waking->candidate.peerID == peerID) {
            payload = waking->payload();
            state_.phase = Idle{};
        }
    }
    cancelDwellTimerIfIdle();
    if (payload)
        performCancel(*payload);
}

// Callers have already left Waking under the lock, so this only carries out the effects and must
// run on the main queue.
void OfflineWakePreflight::performCancel(const CancelPayload& payload) {
    cancelTimer(timeoutTimer_);
    if (payload.ownsAttempt)
        parts_.cancelWake(payload.token);
    report(OfflineWakeAction::cancel(payload.peerID, payload.epoch));
}

// Looks at the state again because a new dwell may have begun since the hop was queued, and its
// timer has to survive.
void OfflineWakePreflight::cancelDwellTimerIfIdle() {
    bool noDwell = false;
    {
        std::lock_guard guard(lock_);
        noDwell = !state_.dwellCandidate;
    }
    if (noDwell)
        cancelTimer(dwellTimer_);
}

// ---- event-tap thread ----

void OfflineWakePreflight::pointerMoved(Point to, double dx, double dy) {
    enum class Followup : uint8_t { none, armDwell, cancel, cancelDwell };
    Followup followup = Followup::none;
    std::optional<OfflineWakeCandidate> armed;
    std::optional<CancelPayload> payload;
    {
        std::lock_guard guard(lock_);
        // The first move has nothing to be compared with, so it only records the location.
        const std::optional<Point> prev = state_.lastAbsolute;
        state_.lastAbsolute = to;
        if (!prev)
            return;
        if (auto* starting = std::get_if<Starting>(&state_.phase)) {
            // Once set, the flag stays, even if the pointer comes back; beginWake acts on it, as
            // no token exists here.
            if (!starting->retreated && !isOnSeam(to, starting->candidate))
                starting->retreated = true;
            return;
        }
        if (const auto* waking = std::get_if<Waking>(&state_.phase)) {
            // Staying on the seam is enough to keep the attempt; no further push is needed.
            if (isOnSeam(to, waking->candidate))
                return;
            payload = waking->payload();
            state_.phase = Idle{};
            state_.dwellCandidate.reset();
            followup = Followup::cancel;
        } else {
            // What of the device's motion the screen edge swallowed.
            const Point push{dx - (to.x - prev->x), dy - (to.y - prev->y)};
            // For example, with the pointer held at x 0 and dx -3, push.x is -3 - 0 = -3, enough
            // for a left seam. A free move of -3 gives 0.
            const OfflineWakeCandidate* pushed = nullptr;
            for (const OfflineWakeCandidate& candidate : state_.candidates) {
                if (isOnSeam(to, candidate) && pushesAcross(candidate.seam.edge, push)) {
                    pushed = &candidate;
                    break;
                }
            }
            if (pushed) {
                // Further pushes on the same candidate leave the timer running instead of
                // restarting it.
                if (state_.dwellCandidate == *pushed)
                    return;
                // Copied, since `pushed` points into the candidate list and is valid only under
                // the lock.
                state_.dwellCandidate = *pushed;
                armed = *pushed;
                followup = Followup::armDwell;
            } else {
                if (!state_.dwellCandidate)
                    return;
                // A move without a push ends the dwell, even when it stays on the seam.
                state_.dwellCandidate.reset();
                followup = Followup::cancelDwell;
            }
        }
    }
    switch (followup) {
        case Followup::armDwell:
            hopToMain(
                [candidate = std::move(*armed)](OfflineWakePreflight& self) { self.armDwell(candidate); });
            break;
        case Followup::cancel:
            hopToMain([p = std::move(*payload)](OfflineWakePreflight& self) { self.performCancel(p); });
            break;
        case Followup::cancelDwell:
            hopToMain([](OfflineWakePreflight& self) { self.cancelDwellTimerIfIdle(); });
            break;
        case Followup::none:
            break;
    }
}

void OfflineWakePreflight::panic() {
    bool hadDwell = false;
    std::optional<CancelPayload> payload;
    {
        std::lock_guard guard(lock_);
        hadDwell = state_.dwellCandidate.has_value();
        state_.dwellCandidate.reset();
        if (auto* starting = std::get_if<Starting>(&state_.phase)) {
            // The phase stays Starting, which keeps pointerMoved from arming another dwell until
            // beginWake has ended this one.
            starting->retreated = true;
        } else if (const auto* waking = std::get_if<Waking>(&state_.phase)) {
            payload = waking->payload();
            state_.phase = Idle{};
        }
    }
    if (hadDwell)
        hopToMain([](OfflineWakePreflight& self) { self.cancelDwellTimerIfIdle(); });
    if (payload)
        hopToMain([p = std::move(*payload)](OfflineWakePreflight& self) { self.performCancel(p); });
}

}  // namespace ferrovel
