#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Mesh/MeshActivityFrame.h"
#include "FerrovelCore/Mesh/MeshSleepConsensus.h"
#include "FerrovelNet/Power/MeshActivityHost.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// Where one outgoing frame goes: one peer by machine ID, or every peer that can take it.
struct MeshSendTarget {
    struct Peer {
        std::string id;
        bool operator==(const Peer&) const = default;
    };
    struct Broadcast {
        bool operator==(const Broadcast&) const = default;
    };
    std::variant<Peer, Broadcast> value = Broadcast{};
    bool operator==(const MeshSendTarget&) const = default;

    static MeshSendTarget peer(std::string id) { return {Peer{std::move(id)}}; }
    static MeshSendTarget broadcast() { return {Broadcast{}}; }
    // The peer's ID, or null for broadcast.
    const std::string* peerID() const {
        const Peer* p = std::get_if<Peer>(&value);
        return p ? &p->id : nullptr;
    }
};

// A running heartbeat timer. Only onCancel stops it.
class MeshHeartbeatToken final {
public:
    explicit MeshHeartbeatToken(std::function<void()> cancel) : onCancel(std::move(cancel)) {}
    std::function<void()> onCancel;
};

// How one peer shows in the menu-bar list.
struct MeshParticipantSummary {
    enum class State : uint8_t { active, idle, forcedAwake, disabled, stale, offline, updateRequired };
    std::string peerID;
    State state = State::offline;
    bool operator==(const MeshParticipantSummary&) const = default;
};

// Runs mesh sleep sync on this Mac: keeps this Mac's own figures and every peer's latest frame, tells
// the peers about this Mac (every 5 s while taking part, at once on a change and when a peer
// connects), and hands the app the participant list and the sleep decision. One per process.
// Every operation reads the clock, changes the state under the lock, and after releasing it sends,
// then publishes the participants, then the decision, so callbacks may call back in.
class MeshActivityCoordinator : public std::enable_shared_from_this<MeshActivityCoordinator> {
public:
    using Clock = std::function<uint64_t()>;
    using TimerFactory = std::function<std::shared_ptr<MeshHeartbeatToken>(uint64_t intervalNanos,
                                                                           std::function<void()> tick)>;
    using Sender = std::function<void(const MeshActivityFrame&, const MeshSendTarget&)>;
    using DecisionHandler = std::function<void(const MeshSleepDecision&)>;
    using ParticipantsHandler = std::function<void(const std::vector<MeshParticipantSummary>&)>;

    static constexpr uint64_t heartbeatIntervalNanos = 5'000'000'000ULL;

    // Over the session manager: its clock and ID, a heartbeat on the queue
    // "app.ferrovel.mesh.heartbeat" from the factory, frames sent through the host (held weakly: a
    // frame for a gone host is dropped). Registers itself with the host.
    static std::shared_ptr<MeshActivityCoordinator> make(const std::shared_ptr<MeshActivityHost>& host,
                                                         platform::DispatchQueueFactory& queues);
    // With every collaborator given.
    static std::shared_ptr<MeshActivityCoordinator> make(Clock clock, std::string selfID,
                                                         TimerFactory timerFactory, Sender sendFrame);
    // Cancels a running heartbeat.
    ~MeshActivityCoordinator();
    MeshActivityCoordinator(const MeshActivityCoordinator&) = delete;
    MeshActivityCoordinator& operator=(const MeshActivityCoordinator&) = delete;

    // Called with every new decision (and again on every heartbeat).
    void setOnDecision(DecisionHandler handler);
    // Called when the participant list changes.
    void setOnParticipantsChanged(ParticipantsHandler handler);

    void setParticipating(bool participating);
    // Ignored unless one of MeshActivityFrame::allowedThresholds().
    void setThreshold(uint32_t seconds);
    void setForceAwake(bool forceAwake);
    // Local human input at `atNanos` (the coordinator's clock); sends at most one frame a second.
    void recordLocalHumanActivity(uint64_t atNanos);
    // A session's control channel became ready; `supportsMeshSleep` from the peer's capabilities.
    void sessionConnected(const std::string& peerID, bool supportsMeshSleep);
    // A frame from a peer, received at `atLocalNanos`. Older or repeated sequences are dropped.
    void receive(const MeshActivityFrame& frame, const std::string& peerID, uint64_t atLocalNanos);
    void sessionEnded(const std::string& peerID);
    // Runs every heartbeat interval while taking part.
    void heartbeatTick();

private:
    struct PeerRecord {
        bool supportsMeshSleep = false;
        bool connected = false;
        std::optional<uint64_t> lastSequence;
        std::optional<MeshActivityFrame> lastFrame;
        uint64_t anchorNanos = 0;
    };
    struct State {
        std::string selfID;
        bool participating = false;
        uint32_t thresholdSec = 300;
        bool forceAwake = false;
        uint64_t lastActivityNanos = 0;
        uint64_t lastActivityBroadcastNanos = 0;
        uint64_t outgoingSequence = 0;
        std::map<std::string, PeerRecord> peers;
        std::optional<MeshSleepDecision> lastDecision;
        std::vector<MeshParticipantSummary> lastPublishedSummaries;
        std::shared_ptr<MeshHeartbeatToken> heartbeat;
        // Bumped whenever a heartbeat start is asked for or undone, so that a start finished after
        // the lock was let go can tell whether it is still wanted.
        uint64_t heartbeatGeneration = 0;
        bool heartbeatStarting = false;
    };
    struct Effects {
        std::vector<std::pair<MeshActivityFrame, MeshSendTarget>> sends;
        std::optional<std::vector<MeshParticipantSummary>> participants;
        std::optional<MeshSleepDecision> decision;
        std::shared_ptr<MeshHeartbeatToken> cancel;
        std::optional<uint64_t> startHeartbeat;  // the generation the start belongs to
    };

    MeshActivityCoordinator(Clock clock, std::string selfID, TimerFactory timerFactory, Sender sendFrame);

    // Under the lock.
    uint32_t idleMs(uint64_t now) const;
    std::optional<MeshActivityFrame> nextOutgoingFrame(uint64_t now);
    void announceLocalChange(uint64_t now, Effects& effects);
    void republish(uint64_t now, Effects& effects);
    void redecide(uint64_t now, Effects& effects, bool always);
    std::vector<MeshParticipantSummary> participantSummaries(uint64_t now) const;
    std::optional<MeshSleepDecision> currentDecision(uint64_t now) const;

    // After the lock.
    void run(Effects effects);

    Clock clock_;
    TimerFactory timerFactory_;
    Sender sendFrame_;
    mutable std::mutex lock_;
    State state_;
    DecisionHandler onDecision_;
    ParticipantsHandler onParticipantsChanged_;
};

}  // namespace ferrovel
