/*
 * Keeps one running attempt per peer, keyed by machine ID, beside the peer's last published state
 * and the uptime at which its cooldown ends. A wake that passes the checks registers the attempt,
 * publishes `waking`, sends the burst and dials; a connection, the deadline or a cancellation
 * later removes it. Timer and burst callbacks hold a weak pointer and a token, and act only if
 * that token still matches the registered attempt. Ending an attempt and publishing a state are
 * separate steps, and the attempt goes first so that listeners see it as over.
 */
#include "FerrovelApp/WakeCoordinator/WakeCoordinator.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

namespace {

const platform::Logger& wakeLog() {
    static const platform::Logger log{"app.ferrovel.app", "wake"};
    return log;
}

// Compares before adding, since a wrapped sum would put the end of a cooldown in the past and lift
// it at once.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

const char* wakeReasonName(WakeReason reason) {
    switch (reason) {
        case WakeReason::manual:
            return "manual";
        case WakeReason::offlineSeam:
            return "offlineSeam";
        case WakeReason::edgeCross:
            return "edgeCross";
        case WakeReason::autoPolicy:
            return "autoPolicy";
    }
    return "unknown";
}

const char* wakeAttemptStateName(WakeAttemptState state) {
    switch (state) {
        case WakeAttemptState::idle:
            return "idle";
        case WakeAttemptState::waking:
            return "waking";
        case WakeAttemptState::online:
            return "online";
        case WakeAttemptState::staleAddress:
            return "staleAddress";
        case WakeAttemptState::unavailable:
            return "unavailable";
        case WakeAttemptState::timedOut:
            return "timedOut";
    }
    return "unknown";
}

WakeCoordinator::WakeCoordinator(Dependencies deps) : deps_(std::move(deps)) {}

std::shared_ptr<WakeCoordinator> WakeCoordinator::make(Dependencies deps) {
    if (!deps.featureEnabled || !deps.endpoints || !deps.sendPackets || !deps.now || !deps.timers)
        throw std::invalid_argument(
            "WakeCoordinator needs featureEnabled, endpoints, sendPackets, now and timers");
    // The constructor is private, out of reach of make_shared; shared ownership is required
    // because the callbacks rely on weak_from_this.
    return std::shared_ptr<WakeCoordinator>(new WakeCoordinator(std::move(deps)));
}

WakeCoordinator::~WakeCoordinator() {
    for (auto& [peerID, attempt] : attempts_)
        attempt.timeout->cancel();
}

WakeCoordinator::SendPackets WakeCoordinator::sendingThrough(
    std::shared_ptr<WakePacketSender> sender, std::shared_ptr<platform::DispatchQueue> mainQueue) {
    if (!sender || !mainQueue)
        throw std::invalid_argument("sendingThrough needs a sender and the main queue");
    return [sender = std::move(sender), mainQueue = std::move(mainQueue)](
               const std::vector<WireWakeEndpoint>& endpoints, BurstCompletion completion) {
        sender->send(endpoints,
                     [mainQueue, completion = std::move(completion)](const WakeBurstOutcome& outcome) {
                         // The completion is copied into the queued block, so it outlives the
                         // sender's callback; an empty one is tolerated.
                         mainQueue->async([completion, outcome] {
                             if (completion)
                                 completion(outcome);
                         });
                     });
    };
}

std::optional<WakeAttemptToken> WakeCoordinator::wake(const PinnedPeer& peer, WakeReason reason) {
    const std::string& peerID = peer.machineID;
    // Comes before the other checks, so a running attempt is joined even if wake-on-LAN has been
    // switched off since.
    if (const auto running = attempts_.find(peerID); running != attempts_.end())
        return running->second.token;
    if (!deps_.featureEnabled()) {
        setState(WakeAttemptState::unavailable, peerID);
        return std::nullopt;
    }
    // Leaves the published state alone, so a peer that timed out still reads `timedOut` during its
    // cooldown.
    if (const auto cooldown = cooldownUntilNanos_.find(peerID);
        cooldown != cooldownUntilNanos_.end() && deps_.now() < cooldown->second)
        return std::nullopt;
    const std::optional<StoredWakeEndpoints> record = deps_.endpoints(peer);
    if (!record || record->endpoints.empty()) {
        setState(WakeAttemptState::unavailable, peerID);
        return std::nullopt;
    }
    if (record->isStale) {
        setState(WakeAttemptState::staleAddress, peerID);
        return std::nullopt;
    }
    DebugTrace::log("wake", [&] {
        return "start peer=" + peerID + " reason=" + wakeReasonName(reason) +
               " endpoints=" + std::to_string(record->endpoints.size());
    });
    const WakeAttemptToken token{peerID, ++lastGeneration_};
    // Registered before the state is published and the burst sent: an `onChange` listener can
    // already ask isWaking, and a completion that came at once would find its token current.
    attempts_[peerID] = Attempt{token, scheduleDeadline(attemptDeadlineSeconds, token), false};
    setState(WakeAttemptState::waking, peerID);

    const std::weak_ptr<WakeCoordinator> weak = weak_from_this();
    deps_.sendPackets(record->endpoints, [weak, token](const WakeBurstOutcome& outcome) {
        if (const auto self = weak.lock())
            self->burstFinished(token, outcome);
    });
    // The attempt ends through the status, its deadline or a cancellation, never through the dial.
    if (deps_.dial)
        deps_.dial(peerID, [](bool) {});
    return token;
}

std::shared_ptr<WakeTimerCancellable> WakeCoordinator::scheduleDeadline(double seconds,
                                                                        const WakeAttemptToken& token) {
    const std::weak_ptr<WakeCoordinator> weak = weak_from_this();
    return deps_.timers->schedule(seconds, [weak, token] {
        if (const auto self = weak.lock())
            self->deadlinePassed(token);
    });
}

void WakeCoordinator::deadlinePassed(const WakeAttemptToken& token) {
    if (!isCurrent(token))
        return;
    DebugTrace::log(
        "wake", [&] { return "timeout peer=" + token.peerID + " gen=" + std::to_string(token.generation); });
    endAttempt(token.peerID);
    setState(WakeAttemptState::timedOut, token.peerID);
}

void WakeCoordinator::burstFinished(const WakeAttemptToken& token, const WakeBurstOutcome& outcome) {
    if (!isCurrent(token) || outcome.reachedWire())
        return;
    const std::string cause =
        outcome.firstError ? outcome.firstError->call + " errno " + std::to_string(outcome.firstError->code)
                           : "none";
    DebugTrace::log("wake", [&] {
        return "burst peer=" + token.peerID + " attempted=" + std::to_string(outcome.attempted) +
               " failed=" + std::to_string(outcome.failed) +
               " reachedWire=" + (outcome.reachedWire() ? "true" : "false") + " cause=" + cause;
    });
    wakeLog().error("wake burst reached no interface (attempted {}, failed {}, first failure {})",
                    outcome.attempted, outcome.failed, cause);
    if (onBurstReachedNoInterface) {
        // Runs a copy, so the handler may replace or clear the member while it is being called.
        const auto callback = onBurstReachedNoInterface;
        callback(token);
    }
}

WakeAttemptState WakeCoordinator::state(const std::string& peerID) const {
    const auto found = stateByPeer_.find(peerID);
    return found == stateByPeer_.end() ? WakeAttemptState::idle : found->second;
}

bool WakeCoordinator::isWaking(const std::string& peerID) const {
    return attempts_.contains(peerID);
}

bool WakeCoordinator::isCoolingDown(const std::string& peerID) const {
    if (attempts_.contains(peerID))
        return false;
    const auto cooldown = cooldownUntilNanos_.find(peerID);
    // After an attempt that ended at uptime 100 s the cooldown runs to 110 s: true at 109 s, false
    // at exactly 110 s, when wake lets a new attempt through.
    return cooldown != cooldownUntilNanos_.end() && deps_.now() < cooldown->second;
}

bool WakeCoordinator::isCurrent(const WakeAttemptToken& token) const {
    const auto found = attempts_.find(token.peerID);
    // Matching the peer is not enough: if attempt 4 timed out and attempt 5 runs for the same Mac,
    // a late callback of 4 must not touch 5.
    return found != attempts_.end() && found->second.token == token;
}

void WakeCoordinator::endAttempt(const std::string& peerID) {
    const auto found = attempts_.find(peerID);
    if (found == attempts_.end())
        return;
    // The timer is moved out first because the erase destroys the attempt. `peerID` is still read
    // after the erase, so it must not refer to the map's own key.
    const std::shared_ptr<WakeTimerCancellable> timeout = std::move(found->second.timeout);
    attempts_.erase(found);
    timeout->cancel();
    cooldownUntilNanos_[peerID] = saturatingAdd(deps_.now(), cooldownNanos);
}

void WakeCoordinator::setState(WakeAttemptState state, const std::string& peerID) {
    const auto found = stateByPeer_.find(peerID);
    // A missing entry is not the same as a stored `idle`: setting `idle` for an unknown peer still
    // stores it and notifies.
    if (found != stateByPeer_.end() && found->second == state)
        return;
    stateByPeer_[peerID] = state;
    if (onChange) {
        const auto callback = onChange;
        callback();
    }
}

void WakeCoordinator::peerStatusChanged(const std::string& peerID, PeerStatus status,
                                        bool isWakeUnresponsive) {
    if (isEstablished(status)) {
        // A session that is up but unresponsive does not count as awake, so a running attempt and
        // its deadline stay.
        if (isWakeUnresponsive)
            return;
        // Copied because endAttempt erases the attempt, while the notice about it goes out last,
        // when the peer already reads `online`.
        std::optional<WakeAttemptToken> token;
        if (const auto running = attempts_.find(peerID); running != attempts_.end())
            token = running->second.token;
        endAttempt(peerID);
        setState(WakeAttemptState::online, peerID);
        if (token && onAttemptInputReady) {
            const auto callback = onAttemptInputReady;
            callback(*token);
        }
        return;
    }
    // While an attempt runs, changes short of a connection leave `waking` in place; otherwise only
    // `online` is taken back, so `timedOut` or `staleAddress` stays visible.
    if (attempts_.contains(peerID))
        return;
    if (state(peerID) == WakeAttemptState::online)
        setState(WakeAttemptState::idle, peerID);
}

void WakeCoordinator::peerReappearedOnBonjour(const std::string& peerID) {
    const auto found = attempts_.find(peerID);
    if (found == attempts_.end() || found->second.grantedReappearanceGrace)
        return;
    Attempt& attempt = found->second;
    // The old timer has to go: the new one carries the same token, so isCurrent would accept the
    // old one too and end the attempt early. A Mac seen 20 s into the attempt gets until 65 s
    // instead of 30 s; the flag stops repeated advertising from extending it further.
    attempt.timeout->cancel();
    attempt.grantedReappearanceGrace = true;
    attempt.timeout = scheduleDeadline(reappearanceGraceSeconds, attempt.token);
    DebugTrace::log("wake", [&] {
        return "peer " + peerID + " reappeared on Bonjour while waking — the packet worked; " +
               "holding the attempt open " + std::to_string(static_cast<int>(reappearanceGraceSeconds)) +
               "s for the handshake";
    });
}

void WakeCoordinator::forget(const std::string& peerID) {
    // Does not go through endAttempt, which would write a new cooldown. The generation counter is
    // not reset, so late callbacks cannot match an attempt started after pairing again.
    if (const auto found = attempts_.find(peerID); found != attempts_.end()) {
        const std::shared_ptr<WakeTimerCancellable> timeout = std::move(found->second.timeout);
        attempts_.erase(found);
        timeout->cancel();
    }
    cooldownUntilNanos_.erase(peerID);
    if (stateByPeer_.erase(peerID) > 0 && onChange) {
        const auto callback = onChange;
        callback();
    }
}

void WakeCoordinator::cancelAll() {
    // The IDs are copied first because endAttempt erases from the map being walked.
    std::vector<std::string> running;
    for (const auto& [peerID, attempt] : attempts_)
        running.push_back(peerID);
    for (const std::string& peerID : running) {
        endAttempt(peerID);
        if (state(peerID) != WakeAttemptState::idle)
            setState(WakeAttemptState::idle, peerID);
    }
}

}  // namespace ferrovel
