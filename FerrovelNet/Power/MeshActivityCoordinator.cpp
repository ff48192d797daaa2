#include "FerrovelNet/Power/MeshActivityCoordinator.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "FerrovelCore/Codec/WireError.h"

namespace ferrovel {

namespace {

constexpr uint64_t millisecond = 1'000'000ULL;
constexpr uint64_t secondNanos = 1'000'000'000ULL;
constexpr uint64_t heartbeatLeewayNanos = 2 * secondNanos;

}  // namespace

std::shared_ptr<MeshActivityCoordinator> MeshActivityCoordinator::make(
    const std::shared_ptr<MeshActivityHost>& host, platform::DispatchQueueFactory& queues) {
    std::weak_ptr<MeshActivityHost> weakHost = host;
    // The coordinator keeps no strong reference to the manager. Should the manager go first, the clock
    // stays at its last reading rather than jumping.
    auto lastReading = std::make_shared<std::atomic<uint64_t>>(0);
    Clock clock = [weakHost, lastReading] {
        if (auto strong = weakHost.lock())
            lastReading->store(strong->now());
        return lastReading->load();
    };
    // A new queue for every heartbeat started; the factory outlives the coordinator, as the
    // composition root's does.
    TimerFactory timers = [&queues](uint64_t intervalNanos, std::function<void()> tick) {
        std::shared_ptr<platform::DispatchQueue> queue = queues.makeQueue("app.ferrovel.mesh.heartbeat");
        const uint64_t interval = std::min<uint64_t>(intervalNanos, std::numeric_limits<int64_t>::max());
        std::shared_ptr<platform::DispatchTimer> timer =
            queue->makeTimer(interval, interval, heartbeatLeewayNanos, std::move(tick));
        // The token keeps the heartbeat's queue for as long as its timer may run.
        return std::make_shared<MeshHeartbeatToken>([timer, queue] { timer->cancel(); });
    };
    Sender send = [weakHost](const MeshActivityFrame& frame, const MeshSendTarget& target) {
        auto strong = weakHost.lock();
        if (!strong)
            return;
        if (const std::string* peer = target.peerID()) {
            strong->sendMeshActivity(*peer, frame);
        } else {
            strong->broadcastMeshActivityFrame(frame);
        }
    };
    auto coordinator = make(std::move(clock), host->selfMachineID(), std::move(timers), std::move(send));
    host->setMeshCoordinator(coordinator);
    return coordinator;
}

std::shared_ptr<MeshActivityCoordinator> MeshActivityCoordinator::make(Clock clock, std::string selfID,
                                                                       TimerFactory timerFactory,
                                                                       Sender sendFrame) {
    return std::shared_ptr<MeshActivityCoordinator>(new MeshActivityCoordinator(
        std::move(clock), std::move(selfID), std::move(timerFactory), std::move(sendFrame)));
}

MeshActivityCoordinator::MeshActivityCoordinator(Clock clock, std::string selfID, TimerFactory timerFactory,
                                                 Sender sendFrame)
    : clock_(std::move(clock)), timerFactory_(std::move(timerFactory)), sendFrame_(std::move(sendFrame)) {
    state_.selfID = std::move(selfID);
    state_.lastActivityNanos = clock_();
}

MeshActivityCoordinator::~MeshActivityCoordinator() {
    std::shared_ptr<MeshHeartbeatToken> heartbeat;
    {
        std::lock_guard guard(lock_);
        heartbeat = std::move(state_.heartbeat);
        ++state_.heartbeatGeneration;
    }
    if (heartbeat && heartbeat->onCancel)
        heartbeat->onCancel();
}

void MeshActivityCoordinator::setOnDecision(DecisionHandler handler) {
    std::lock_guard guard(lock_);
    onDecision_ = std::move(handler);
}

void MeshActivityCoordinator::setOnParticipantsChanged(ParticipantsHandler handler) {
    std::lock_guard guard(lock_);
    onParticipantsChanged_ = std::move(handler);
}

// MARK: Operations

void MeshActivityCoordinator::setParticipating(bool participating) {
    const uint64_t now = clock_();
    Effects effects;
    {
        std::lock_guard guard(lock_);
        if (participating == state_.participating)
            return;
        state_.participating = participating;
        if (auto frame = nextOutgoingFrame(now))
            effects.sends.emplace_back(*frame, MeshSendTarget::broadcast());
        if (!participating) {
            effects.cancel = std::move(state_.heartbeat);
            state_.heartbeatStarting = false;
            ++state_.heartbeatGeneration;
        } else if (!state_.heartbeat && !state_.heartbeatStarting) {
            state_.heartbeatStarting = true;
            effects.startHeartbeat = ++state_.heartbeatGeneration;
        }
        republish(now, effects);
        redecide(now, effects, false);
    }
    run(std::move(effects));
}

// After a change of this Mac's own state: tell the mesh when taking part, then refresh the summary and
// the decision. Under the lock.
void MeshActivityCoordinator::announceLocalChange(uint64_t now, Effects& effects) {
    if (state_.participating) {
        if (auto frame = nextOutgoingFrame(now))
            effects.sends.emplace_back(*frame, MeshSendTarget::broadcast());
    }
    republish(now, effects);
    redecide(now, effects, false);
}

void MeshActivityCoordinator::setThreshold(uint32_t seconds) {
    if (!MeshActivityFrame::allowedThresholds().contains(seconds))
        return;
    const uint64_t now = clock_();
    Effects effects;
    {
        std::lock_guard guard(lock_);
        if (seconds == state_.thresholdSec)
            return;
        state_.thresholdSec = seconds;
        announceLocalChange(now, effects);
    }
    run(std::move(effects));
}

void MeshActivityCoordinator::setForceAwake(bool forceAwake) {
    const uint64_t now = clock_();
    Effects effects;
    {
        std::lock_guard guard(lock_);
        if (forceAwake == state_.forceAwake)
            return;
        state_.forceAwake = forceAwake;
        announceLocalChange(now, effects);
    }
    run(std::move(effects));
}

void MeshActivityCoordinator::recordLocalHumanActivity(uint64_t atNanos) {
    const uint64_t now = clock_();
    Effects effects;
    {
        std::lock_guard guard(lock_);
        if (atNanos <= state_.lastActivityNanos)
            return;
        state_.lastActivityNanos = atNanos;
        // At most one frame a second; the newer time goes out with the next frame anyway.
        if (atNanos - state_.lastActivityBroadcastNanos < secondNanos)
            return;
        state_.lastActivityBroadcastNanos = atNanos;
        announceLocalChange(now, effects);
    }
    run(std::move(effects));
}

void MeshActivityCoordinator::sessionConnected(const std::string& peerID, bool supportsMeshSleep) {
    const uint64_t now = clock_();
    Effects effects;
    {
        std::lock_guard guard(lock_);
        PeerRecord& record = state_.peers[peerID];
        record.supportsMeshSleep = supportsMeshSleep;
        record.connected = true;
        // A peer that restarted counts from 1 again.
        record.lastSequence.reset();
        // Even a Mac that does not take part tells a new peer so at once.
        if (supportsMeshSleep) {
            if (auto frame = nextOutgoingFrame(now))
                effects.sends.emplace_back(*frame, MeshSendTarget::peer(peerID));
        }
        republish(now, effects);
        redecide(now, effects, false);
    }
    run(std::move(effects));
}

void MeshActivityCoordinator::receive(const MeshActivityFrame& frame, const std::string& peerID,
                                      uint64_t atLocalNanos) {
    const uint64_t now = clock_();
    Effects effects;
    {
        std::lock_guard guard(lock_);
        auto found = state_.peers.find(peerID);
        if (found != state_.peers.end() && found->second.lastSequence &&
            *found->second.lastSequence >= frame.sequence) {
            return;
        }
        state_.peers[peerID] = PeerRecord{true, true, frame.sequence, frame, atLocalNanos};
        republish(now, effects);
        redecide(now, effects, false);
    }
    run(std::move(effects));
}

void MeshActivityCoordinator::sessionEnded(const std::string& peerID) {
    const uint64_t now = clock_();
    Effects effects;
    {
        std::lock_guard guard(lock_);
        auto found = state_.peers.find(peerID);
        if (found == state_.peers.end() || !found->second.connected)
            return;
        found->second.connected = false;
        found->second.lastSequence.reset();
        republish(now, effects);
        redecide(now, effects, false);
    }
    run(std::move(effects));
}

void MeshActivityCoordinator::heartbeatTick() {
    const uint64_t now = clock_();
    Effects effects;
    {
        std::lock_guard guard(lock_);
        if (!state_.participating)
            return;
        if (auto frame = nextOutgoingFrame(now))
            effects.sends.emplace_back(*frame, MeshSendTarget::broadcast());
        republish(now, effects);
        // Every heartbeat hands the consumer the current decision again.
        redecide(now, effects, true);
    }
    run(std::move(effects));
}

// MARK: Under the lock

uint32_t MeshActivityCoordinator::idleMs(uint64_t now) const {
    if (now < state_.lastActivityNanos)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>((now - state_.lastActivityNanos) / millisecond,
                                                    std::numeric_limits<uint32_t>::max()));
}

std::optional<MeshActivityFrame> MeshActivityCoordinator::nextOutgoingFrame(uint64_t now) {
    // The sequence number is used up even when no frame can be built.
    const uint64_t sequence = ++state_.outgoingSequence;
    try {
        return MeshActivityFrame::validate(sequence, state_.participating, idleMs(now), state_.forceAwake,
                                           state_.thresholdSec);
    } catch (const WireError&) {
        return std::nullopt;
    }
}

void MeshActivityCoordinator::republish(uint64_t now, Effects& effects) {
    std::vector<MeshParticipantSummary> summaries = participantSummaries(now);
    if (summaries == state_.lastPublishedSummaries)
        return;
    state_.lastPublishedSummaries = summaries;
    effects.participants = std::move(summaries);
}

void MeshActivityCoordinator::redecide(uint64_t now, Effects& effects, bool always) {
    std::optional<MeshSleepDecision> decision = currentDecision(now);
    if (!decision) {
        state_.lastDecision.reset();
        return;
    }
    if (!always && state_.lastDecision == decision)
        return;
    state_.lastDecision = decision;
    effects.decision = std::move(decision);
}

std::vector<MeshParticipantSummary> MeshActivityCoordinator::participantSummaries(uint64_t now) const {
    using S = MeshParticipantSummary::State;
    std::vector<MeshParticipantSummary> out;
    // The map is ordered by peer ID, which is the order of the list.
    for (const auto& [peerID, record] : state_.peers) {
        if (!record.connected) {
            out.push_back({peerID, S::offline});
            continue;
        }
        if (!record.supportsMeshSleep) {
            out.push_back({peerID, S::updateRequired});
            continue;
        }
        if (!record.lastFrame)
            continue;
        const MeshActivityFrame& frame = *record.lastFrame;
        if (!frame.participating) {
            out.push_back({peerID, S::disabled});
            continue;
        }
        const uint64_t reportedIdle = uint64_t{frame.idleForMs} * millisecond;
        const uint64_t threshold = uint64_t{frame.idleThresholdSec} * secondNanos;
        if (now < record.anchorNanos) {
            out.push_back({peerID, frame.forceAwake ? S::forcedAwake
                                                    : (reportedIdle >= threshold ? S::idle : S::active)});
            continue;
        }
        const uint64_t age = now - record.anchorNanos;
        if (age > MeshSleepConsensus::staleAfterNanos) {
            out.push_back({peerID, S::stale});
        } else if (frame.forceAwake) {
            out.push_back({peerID, S::forcedAwake});
        } else {
            // The age is at most 30 s here, so the sum cannot overflow.
            out.push_back({peerID, age + reportedIdle >= threshold ? S::idle : S::active});
        }
    }
    return out;
}

std::optional<MeshSleepDecision> MeshActivityCoordinator::currentDecision(uint64_t now) const {
    if (!state_.participating)
        return std::nullopt;
    std::optional<MeshParticipantSample> self;
    try {
        self = MeshParticipantSample::validating(state_.selfID, idleMs(now), now, state_.thresholdSec,
                                                 state_.forceAwake);
    } catch (const MeshSleepConsensusError&) {
        return std::nullopt;
    }
    std::vector<MeshParticipantSample> peers;
    for (const auto& [peerID, record] : state_.peers) {
        if (!record.supportsMeshSleep || !record.lastFrame || !record.lastFrame->participating)
            continue;
        try {
            peers.push_back(MeshParticipantSample::validating(
                peerID, record.lastFrame->idleForMs, record.anchorNanos, record.lastFrame->idleThresholdSec,
                record.lastFrame->forceAwake));
        } catch (const MeshSleepConsensusError&) {
            // A peer whose figures do not make a sample does not count.
        }
    }
    return MeshSleepConsensus::decide(*self, peers, now);
}

// MARK: After the lock

void MeshActivityCoordinator::run(Effects effects) {
    if (effects.cancel && effects.cancel->onCancel)
        effects.cancel->onCancel();
    if (effects.startHeartbeat) {
        std::weak_ptr<MeshActivityCoordinator> weakSelf = weak_from_this();
        std::shared_ptr<MeshHeartbeatToken> token = timerFactory_(heartbeatIntervalNanos, [weakSelf] {
            if (auto strong = weakSelf.lock())
                strong->heartbeatTick();
        });
        bool wanted = false;
        {
            std::lock_guard guard(lock_);
            if (state_.heartbeatStarting && state_.heartbeatGeneration == *effects.startHeartbeat) {
                state_.heartbeat = token;
                state_.heartbeatStarting = false;
                wanted = true;
            }
        }
        // Participation was switched off (or the coordinator is going) while the timer was made.
        if (!wanted && token && token->onCancel)
            token->onCancel();
    }
    DecisionHandler onDecision;
    ParticipantsHandler onParticipants;
    {
        std::lock_guard guard(lock_);
        onDecision = onDecision_;
        onParticipants = onParticipantsChanged_;
    }
    for (const auto& [frame, target] : effects.sends) {
        if (sendFrame_)
            sendFrame_(frame, target);
    }
    if (effects.participants && onParticipants)
        onParticipants(*effects.participants);
    if (effects.decision && onDecision)
        onDecision(*effects.decision);
}

}  // namespace ferrovel
