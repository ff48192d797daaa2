#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Drag/DragGestureMessage.h"
#include "FerrovelCore/Drag/DragGestureRecord.h"
#include "FerrovelCore/Drag/DragHandoffRecord.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

// Why a link refuses a drag gesture message or payload record. Refusals are values: the caller logs
// the case name and drops the message.
enum class DragGestureAdmissionRefusal : uint8_t {
    wrongLink,                       // the sender is not this link's peer
    poisonedGesture,                 // the gesture was terminated recently on this link
    unknownGesture,                  // the gesture is not in the table
    senderIsNotController,           // the sender (outbound: the peer) is not the gesture's controller
    recordNamesAnotherController,    // a record from the peer names someone else as controller
    recordChangesTheSource,          // a record changes the gesture's original source
    senderIsNotAParticipant,         // neither a participant nor the pending host
    localMachineIsNotTheController,  // the message needs this Mac to be the controller
    noPendingHop,                    // no gesture has the named hop pending
    gestureTableFull,                // a new gesture would exceed the table's bound
    notAGestureRecord,               // a handoff record of a kind the table does not judge
    generationNotHostedByPeer,       // a payload record for a generation the peer does not host
};

// The case name ("wrongLink", ...).
std::string caseName(DragGestureAdmissionRefusal refusal);

// One change to one link's gesture table, computed from one gesture message.
struct DragGestureLinkUpdate {
    struct Install {
        MachineID peer;
        DragGestureRecord record;
        MachineID pendingHost;
        uint64_t pendingGeneration = 0;
        DragHopID hopID;
        bool operator==(const Install&) const = default;
    };
    struct Commit {
        MachineID peer;
        DragGestureRecord record;
        bool operator==(const Commit&) const = default;
    };
    struct Terminate {
        MachineID peer;
        DragSessionID gestureID;
        bool operator==(const Terminate&) const = default;
    };
    // Without a peer, meant for every link.
    struct RollbackPending {
        std::optional<MachineID> peer;
        DragHopID hopID;
        bool operator==(const RollbackPending&) const = default;
    };
    enum class Kind : uint8_t { install, commit, terminate, rollbackPending };

    std::variant<Install, Commit, Terminate, RollbackPending> value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The link the update is for; absent only for a rollback meant for every link.
    std::optional<MachineID> peer() const;
    // Whether the update is meant for the link to `machine`.
    bool targets(const MachineID& machine) const;
    bool operator==(const DragGestureLinkUpdate&) const = default;
};

// Which drag gestures one link to a paired Mac may carry, and from whom. A plain value: its owner
// keeps it under its own lock.
struct DragGestureLinkAdmission {
    static constexpr size_t maximumGestures = 4;
    static constexpr size_t poisonDepth = 8;

    // One live gesture on the link.
    struct Entry {
        DragGestureRecord record;                   // the latest record accepted on this link
        std::optional<MachineID> pendingHost;       // host if the pending hop commits
        std::optional<uint64_t> pendingGeneration;  // generation that hop creates
        std::optional<DragHopID> pendingHopID;      // the hop in flight
        std::optional<DragHopID> installedByHopID;  // rolling this hop back removes the entry
        std::set<uint64_t> peerHostedGenerations;   // generations whose payload records the peer may send
        bool operator==(const Entry&) const = default;
    };

    MachineID localMachine;
    MachineID peer;
    std::map<DragSessionID, Entry> gestures;
    std::vector<DragSessionID> terminated;    // the poison list, oldest first
    std::map<DragSessionID, Entry> draining;  // last entries of poisoned gestures, for late payload records

    // A table whose two identities are empty, until the session knows them.
    DragGestureLinkAdmission() = default;
    DragGestureLinkAdmission(MachineID localMachine, MachineID peer);
    bool operator==(const DragGestureLinkAdmission&) const = default;

    // Whether a peer's advertised capability set includes drag gestures.
    static bool peerSpeaksGesture(uint64_t capabilities);

    // Installs or updates the gesture for a hop; a refusal changes nothing.
    std::optional<DragGestureAdmissionRefusal> installVerdict(const DragGestureRecord& record,
                                                              const MachineID& pendingHost,
                                                              uint64_t pendingGeneration,
                                                              std::optional<DragHopID> hopID);
    bool install(const DragGestureRecord& record, const MachineID& pendingHost, uint64_t pendingGeneration,
                 std::optional<DragHopID> hopID);
    // Takes the committed record and clears the pending hop; false (and no change) for an unknown
    // gesture or another controller.
    bool commit(const DragGestureRecord& record);
    // Undoes the gesture's pending hop: removes an entry that hop created, else clears the pending values.
    void rollbackPending(const DragSessionID& gestureID);
    // rollbackPending of the first gesture with that hop pending.
    void rollbackPending(const DragHopID& hopID);
    // Forgets a gesture without poisoning it.
    void drop(const DragSessionID& gestureID);
    // Ends a gesture: it joins the poison list, and its entry is kept for late payload records while
    // it stays there.
    void terminate(const DragSessionID& gestureID);
    // Applies one routed update, whatever its peer: an install answers its verdict, the others none.
    std::optional<DragGestureAdmissionRefusal> apply(const DragGestureLinkUpdate& update);

    bool isPoisoned(const DragSessionID& gestureID) const;

    // A message that arrived from `sender`.
    std::optional<DragGestureAdmissionRefusal> verdict(const DragGestureMessage& message,
                                                       const MachineID& sender) const;
    bool admits(const DragGestureMessage& message, const MachineID& sender) const {
        return !verdict(message, sender).has_value();
    }
    // A message this Mac is about to send to the peer.
    std::optional<DragGestureAdmissionRefusal> outboundVerdict(const DragGestureMessage& message) const;
    bool admitsOutbound(const DragGestureMessage& message) const {
        return !outboundVerdict(message).has_value();
    }
    // A payload record of a gesture and generation, carried by the link with `sender` as the peer.
    std::optional<DragGestureAdmissionRefusal> recordVerdict(const DragSessionID& sessionID,
                                                             uint64_t generation,
                                                             const MachineID& sender) const;
    bool admitsRecord(const DragSessionID& sessionID, uint64_t generation, const MachineID& sender) const {
        return !recordVerdict(sessionID, generation, sender).has_value();
    }
    // A handoff record: only the provider-finished and representation kinds are gesture payload.
    std::optional<DragGestureAdmissionRefusal> recordVerdict(const DragHandoffRecord& record,
                                                             const MachineID& sender) const;
    bool admitsRecord(const DragHandoffRecord& record, const MachineID& sender) const {
        return !recordVerdict(record, sender).has_value();
    }

private:
    const Entry* entry(const DragSessionID& gestureID) const;
    const Entry* pendingEntry(const MachineID& controller, const DragHopID& hopID) const;
    bool anyEntryControlledBy(const MachineID& controller) const;
};

// Turns one gesture message into the table changes that this link and the Mac's other links make.
namespace DragGestureAdmissionRouting {

struct Direction {
    enum class Kind : uint8_t { inbound, outbound };
    Kind kind = Kind::inbound;
    MachineID peer;  // the sender of an inbound message, the receiver of an outbound one

    static Direction inbound(MachineID from) { return {Kind::inbound, std::move(from)}; }
    static Direction outbound(MachineID to) { return {Kind::outbound, std::move(to)}; }
    bool operator==(const Direction&) const = default;
};

std::vector<DragGestureLinkUpdate> updates(const DragGestureMessage& message, const MachineID& local,
                                           const Direction& direction);

}  // namespace DragGestureAdmissionRouting

// The gesture and generation of a provider-finished or representation record; none for other kinds.
struct DragHandoffRecordGesture {
    DragSessionID sessionID;
    uint64_t generation = 0;
};
std::optional<DragHandoffRecordGesture> gestureOf(const DragHandoffRecord& record);
// The request a provider-finished or representation record names.
std::optional<DragProviderRequestID> requestIDOf(const DragHandoffRecord& record);

}  // namespace ferrovel
