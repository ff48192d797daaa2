#include "FerrovelNet/Manager/ManagerDialing.h"

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Manager/ManagerStatus.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

std::shared_ptr<PeerSession> ManagerDialing::makeOutbound(const std::string& peerMachineID,
                                                          const platform::NetworkEndpoint& control) {
    return PeerSession::make(peerMachineID, PeerSession::Origin::outbound(control), DeviceRole::host, nullptr,
                             sessionOwner());
}

void ManagerDialing::connect(const std::string& peerMachineID, const platform::NetworkEndpoint& control,
                             const std::optional<platform::NetworkEndpoint>& direct) {
    auto& c = core();
    c.sleepAnnouncedAt.set(std::nullopt);
    auto session = makeOutbound(peerMachineID, control);
    if (direct)
        session->withLock([&](PeerSession::Core& state) { state.directEndpoint = *direct; });
    std::lock_guard lifeCycle(c.lifeCycleLock);
    if (auto old = c.sessions.remove(peerMachineID))
        old->stop(false, true);
    registerSession(peerMachineID, session);
}

void ManagerDialing::reconnectRediscovered(const std::string& peerMachineID,
                                           const platform::NetworkEndpoint& control,
                                           const std::optional<platform::NetworkEndpoint>& direct) {
    auto& c = core();
    std::lock_guard lifeCycle(c.lifeCycleLock);
    int64_t attempt = 0;
    bool directAlreadyTried = false;
    if (auto old = c.sessions.remove(peerMachineID)) {
        std::tie(attempt, directAlreadyTried) = old->withLock([&](PeerSession::Core& state) {
            bool tried = state.triedDirectEndpoint && state.directEndpoint && direct &&
                         *state.directEndpoint == *direct;
            return std::pair{state.reconnectAttempt, tried};
        });
        dialLog_.notice("peer REDISCOVERED \u2014 redialing (backoff attempt preserved={})", attempt);
        old->stop(false, true);
    }
    auto session = makeOutbound(peerMachineID, control);
    session->withLock([&](PeerSession::Core& state) {
        state.reconnectAttempt = attempt;
        if (direct)
            state.directEndpoint = *direct;
        state.triedDirectEndpoint = directAlreadyTried;
    });
    registerSession(peerMachineID, session);
}

bool ManagerDialing::reestablish(const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return false;
    session->onChannelLost(PeerSession::ChannelKind::control);
    return true;
}

bool ManagerDialing::controlDialInFlight(const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return false;
    uint64_t nowNanos = session->cfg().now();
    auto started = session->withLock([](PeerSession::Core& state) { return state.controlDialStartedNanos; });
    return started && nowNanos >= *started && nowNanos - *started < controlDialWindowNanos;
}

bool ManagerDialing::pairingUnderWay(const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    return session && session->withLock(
                          [](PeerSession::Core& state) { return state.phase == PeerSessionPhase::pairing; });
}

bool ManagerDialing::isSessionUnresponsive(const std::string& peerMachineID, uint64_t olderThanNanos) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return false;
    uint64_t nowNanos = session->cfg().now();
    auto heard = session->withLock([](PeerSession::Core& state) -> std::optional<uint64_t> {
        if (state.phase != PeerSessionPhase::session || !state.control || !state.sessionControlEstablished())
            return std::nullopt;
        return state.lastInboundNanos;
    });
    return heard && nowNanos >= *heard && nowNanos - *heard >= olderThanNanos;
}

std::optional<double> ManagerDialing::localSleepAnnouncementAgeSeconds() {
    auto& c = core();
    auto announced = c.sleepAnnouncedAt.get();
    if (!announced)
        return std::nullopt;
    uint64_t nowNanos = c.continuousNow();
    if (nowNanos < *announced)
        return 0.0;
    uint64_t age = nowNanos - *announced;
    if (sleepAnnouncementStillInForce(age))
        return static_cast<double>(age) / 1e9;
    // Only the stamp read here is cleared: an announcement made meanwhile stays in force.
    bool cleared = c.sleepAnnouncedAt.with([&](std::optional<uint64_t>& stamp) {
        if (stamp != announced)
            return false;
        stamp.reset();
        return true;
    });
    if (!cleared)
        return std::nullopt;
    uint64_t seconds = age / 1'000'000'000ull;
    DebugTrace::log("net", [&] {
        return "sleep announcement EXPIRED \u2014 announced " + std::to_string(seconds) + "s ago (bound " +
               std::to_string(sleepAnnouncementValidityNanos / 1'000'000'000ull) +
               "s); dialing is re-armed. A dark wake never posts didWake, so this is the only clear a "
               "dark-woken Mac gets.";
    });
    dialLog_.notice("sleep announcement expired after {}s \u2014 re-arming dialing", seconds);
    return std::nullopt;
}

bool ManagerDialing::isLocalSleepAnnounced() {
    return localSleepAnnouncementAgeSeconds().has_value();
}

void ManagerDialing::noteSystemResumed() {
    core().sleepAnnouncedAt.set(std::nullopt);
}

void stampInboundDial(ManagerCore& core, const std::string& peerMachineID) {
    uint64_t nowNanos = core.args.queues->clock()->uptimeNanos();
    core.inboundDialNanos.with([&](auto& stamps) { stamps[peerMachineID] = nowNanos; });
}

void ManagerDialing::noteInboundDial(const std::string& peerMachineID) {
    stampInboundDial(core(), peerMachineID);
}

bool ManagerDialing::peerHasRecentlyDialedUs(const std::string& peerMachineID) {
    uint64_t nowNanos = core().args.queues->clock()->uptimeNanos();
    auto stamp = core().inboundDialNanos.with([&](auto& stamps) -> std::optional<uint64_t> {
        auto found = stamps.find(peerMachineID);
        return found == stamps.end() ? std::nullopt : std::optional(found->second);
    });
    return stamp && *stamp <= nowNanos && nowNanos - *stamp < inboundDialMemoryNanos;
}

namespace {

DialAnswerState dialAnswerOf(ManagerCore& core, const std::string& peerMachineID) {
    return core.dialAnswer.with([&](auto& answers) {
        auto found = answers.find(peerMachineID);
        return found == answers.end() ? DialAnswerState{} : found->second;
    });
}

}  // namespace

bool ManagerDialing::peerIsNotAnsweringOurDials(const std::string& peerMachineID) {
    return OneWayPinDetector::peerIsNotAnsweringUs(
        dialAnswerOf(core(), peerMachineID).consecutiveSilentCycles);
}

bool ManagerDialing::autoDialSuppressedByOneWayPin(const std::string& peerMachineID) {
    auto answer = dialAnswerOf(core(), peerMachineID);
    if (!answer.lastDialNanos)
        return false;
    uint64_t nowNanos = core().now();
    double since =
        nowNanos >= *answer.lastDialNanos ? static_cast<double>(nowNanos - *answer.lastDialNanos) / 1e9 : 0.0;
    return OneWayPinDetector::peerIsNotAnsweringUs(answer.consecutiveSilentCycles) &&
           since < OneWayPinDetector::suspectRetrySeconds;
}

OneWayPinDetector::Outcome ManagerDialing::troubleOutcome(const std::string& peerMachineID) {
    return OneWayPinDetector::outcome(dialAnswerOf(core(), peerMachineID).consecutiveSilentCycles);
}

// Every dial a session starts counts as a redial of its peer and opens a new dial cycle.
void ManagerDialing::noteDialStarted(const std::string& peerMachineID) {
    auto& c = core();
    noteRedial(c, peerMachineID);
    uint64_t nowNanos = c.now();
    c.dialAnswer.with([&](auto& answers) {
        auto& answer = answers[peerMachineID];
        answer.lastDialNanos = nowNanos;
        answer.reachedControlReady = false;
        answer.receivedControlFrame = false;
    });
}

void ManagerDialing::noteControlReady(const std::string& peerMachineID) {
    core().dialAnswer.with([&](auto& answers) { answers[peerMachineID].reachedControlReady = true; });
}

void ManagerDialing::noteControlFrameReceived(const std::string& peerMachineID) {
    core().dialAnswer.with([&](auto& answers) {
        auto& answer = answers[peerMachineID];
        answer.receivedControlFrame = true;
        answer.consecutiveSilentCycles = 0;
    });
}

bool ManagerDialing::foldDialAnswer(const std::string& peerMachineID) {
    auto [before, after] = core().dialAnswer.with([&](auto& answers) {
        auto& answer = answers[peerMachineID];
        int previous = answer.consecutiveSilentCycles;
        answer.consecutiveSilentCycles = OneWayPinDetector::fold(
            previous, OneWayPinDetector::DialCycle{answer.reachedControlReady, answer.receivedControlFrame});
        answer.reachedControlReady = false;
        answer.receivedControlFrame = false;
        return std::pair{previous, answer.consecutiveSilentCycles};
    });
    bool silent = OneWayPinDetector::peerIsNotAnsweringUs(after);
    if (silent && !OneWayPinDetector::peerIsNotAnsweringUs(before)) {
        DebugTrace::log("net", [&, count = after] {
            return "ONE-WAY PIN suspected peer=" + peerMachineID + " \u2014 " + std::to_string(count) +
                   " consecutive dials reached channel-ready kind=control and received ZERO control frames "
                   "back; that Mac almost certainly does not have this one paired (it will be classifying "
                   "our pinned connection as a fresh pairing). Backing off to one probe every " +
                   std::to_string(static_cast<int>(OneWayPinDetector::suspectRetrySeconds)) +
                   "s; the fix is to unpair and pair again by hand.";
        });
        dialLog_.error(
            "one-way pin suspected for {} \u2014 the peer answers nothing on a control channel it "
            "accepted",
            peerMachineID);
    }
    return silent;
}

}  // namespace ferrovel
