#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Drag/DragOperation.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// Fixed bounds and deadlines of a drag gesture.
namespace DragGestureLimits {
inline constexpr int maximumParticipants = 16;
// Largest gesture message the decoder accepts (260 KiB: a full manifest plus the message around it).
inline constexpr int maximumPayloadBytes = 266240;
inline constexpr uint64_t prepareAckNanos = 2'000'000'000ull;
inline constexpr uint64_t launchReadyNanos = 3'000'000'000ull;
inline constexpr uint64_t captureNanos = 92'250'000'000ull;
inline constexpr uint64_t keepaliveIntervalNanos = 10'000'000'000ull;
inline constexpr uint64_t participantLivenessNanos = 30'000'000'000ull;
// Longest machine identifier a gesture record or message carries, in UTF-8 bytes.
inline constexpr int maximumMachineIDBytes = 128;
}  // namespace DragGestureLimits

// Why a gesture record is invalid.
class DragGestureError : public std::exception {
public:
    enum class Kind : uint8_t {
        emptyParticipants,
        tooManyParticipants,
        controllerNotParticipant,
        sourceNotParticipant,
        hostNotParticipant,
        generationZeroHostIsNotSource,
        badMachineID,
    };

    explicit DragGestureError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The case name.
    const char* what() const noexcept override;
    bool operator==(const DragGestureError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// True when the identifier is 1 to 128 UTF-8 bytes of A-Z, a-z, 0-9, "-", "." and "_".
bool isValidDragMachineID(const MachineID& id);

// What every participant knows about a gesture. Participants are kept unique and in ascending order.
struct DragGestureRecord {
    DragSessionID gestureID;
    MachineID controller;
    MachineID originalSource;
    MachineID host;
    uint64_t generation = 0;
    std::vector<MachineID> participants;

    DragGestureRecord() = default;
    // A gesture that has not hopped yet: hosted on its source, generation 0, controller and source as
    // participants. Does not validate.
    DragGestureRecord(DragSessionID gestureID, MachineID controller, MachineID originalSource);
    // Stores the fields with the participants normalized, then validates; throws DragGestureError.
    DragGestureRecord(DragSessionID gestureID, MachineID controller, MachineID originalSource, MachineID host,
                      uint64_t generation, std::vector<MachineID> participants);

    bool operator==(const DragGestureRecord&) const = default;

    // Throws the first DragGestureError the record breaks.
    void validate() const;
    bool isParticipant(const MachineID& id) const;
    // The record after a hop to the destination; throws DragGestureError. This record is unchanged.
    DragGestureRecord hopped(const MachineID& destination) const;

    // Duplicates removed, ascending string order.
    static std::vector<MachineID> normalizedParticipants(std::vector<MachineID> participants);
};

// Why a hop was refused or abandoned; raw values 1 to 19.
enum class DragHopRefusal : uint8_t {
    unsupportedPeer = 1,
    noLinkToSource,
    busy,
    notController,
    unknownGesture,
    staleGeneration,
    malformed,
    launchFailed,
    captureFailed,
    timeout,
    peerLost,
    released,
    cancelled,
    participantsFull,
    pointerDidNotCross,
    localPermissionDenied,
    boundaryHeldByAnotherDrag,
    transferFailed,
    peerNotReady,
};

std::optional<DragHopRefusal> DragHopRefusalFromRaw(uint8_t raw);
// Every refusal, in declaration order.
extern const std::array<DragHopRefusal, 19> allDragHopRefusals;
// The sentence shown to the user; "%@" stands for the name of the Mac concerned.
std::string userSentence(DragHopRefusal refusal);
std::string caseName(DragHopRefusal refusal);
// Shown in place of localPermissionDenied's sentence when the Mac lacking the permission is a peer.
inline constexpr const char* remotePermissionDeniedSentence = "%@ isn't allowed to use the local network.";

// How a gesture ended.
struct DragGestureOutcome {
    struct Dropped {
        DragOperation operation = DragOperation::none;
        std::optional<Point> cursor;
        bool operator==(const Dropped&) const = default;
    };
    struct Cancelled {
        DragCancelReason reason = DragCancelReason::user;
        bool operator==(const Cancelled&) const = default;
    };
    std::variant<Dropped, Cancelled> value;

    DragGestureOutcome() : value(Dropped{DragOperation::none, std::nullopt}) {}
    DragGestureOutcome(Dropped dropped) : value(std::move(dropped)) {}
    DragGestureOutcome(Cancelled cancelled) : value(cancelled) {}
    bool operator==(const DragGestureOutcome&) const = default;
};

}  // namespace ferrovel
