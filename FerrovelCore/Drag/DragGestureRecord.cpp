#include "FerrovelCore/Drag/DragGestureRecord.h"

#include <algorithm>

namespace ferrovel {

const char* DragGestureError::what() const noexcept {
    switch (kind_) {
        case Kind::emptyParticipants: return "emptyParticipants";
        case Kind::tooManyParticipants: return "tooManyParticipants";
        case Kind::controllerNotParticipant: return "controllerNotParticipant";
        case Kind::sourceNotParticipant: return "sourceNotParticipant";
        case Kind::hostNotParticipant: return "hostNotParticipant";
        case Kind::generationZeroHostIsNotSource: return "generationZeroHostIsNotSource";
        case Kind::badMachineID: return "badMachineID";
    }
    return "unknown";
}

bool isValidDragMachineID(const MachineID& id) {
    return !id.raw.empty() && id.raw.size() <= static_cast<size_t>(DragGestureLimits::maximumMachineIDBytes) &&
           !machineIDHasDisallowedCharacter(id.raw);
}

std::vector<MachineID> DragGestureRecord::normalizedParticipants(std::vector<MachineID> participants) {
    std::sort(participants.begin(), participants.end());
    participants.erase(std::unique(participants.begin(), participants.end()), participants.end());
    return participants;
}

DragGestureRecord::DragGestureRecord(DragSessionID gestureID_, MachineID controller_, MachineID originalSource_)
    : gestureID(gestureID_),
      controller(std::move(controller_)),
      originalSource(std::move(originalSource_)),
      host(originalSource),
      generation(0),
      participants(normalizedParticipants({controller, originalSource})) {}

DragGestureRecord::DragGestureRecord(DragSessionID gestureID_, MachineID controller_, MachineID originalSource_,
                                     MachineID host_, uint64_t generation_, std::vector<MachineID> participants_)
    : gestureID(gestureID_),
      controller(std::move(controller_)),
      originalSource(std::move(originalSource_)),
      host(std::move(host_)),
      generation(generation_),
      participants(normalizedParticipants(std::move(participants_))) {
    validate();
}

void DragGestureRecord::validate() const {
    using Kind = DragGestureError::Kind;
    if (participants.empty()) throw DragGestureError(Kind::emptyParticipants);
    if (participants.size() > static_cast<size_t>(DragGestureLimits::maximumParticipants)) {
        throw DragGestureError(Kind::tooManyParticipants);
    }
    for (const MachineID& participant : participants) {
        if (!isValidDragMachineID(participant)) throw DragGestureError(Kind::badMachineID);
    }
    for (const MachineID* role : {&controller, &originalSource, &host}) {
        if (!isValidDragMachineID(*role)) throw DragGestureError(Kind::badMachineID);
    }
    if (!isParticipant(controller)) throw DragGestureError(Kind::controllerNotParticipant);
    if (!isParticipant(originalSource)) throw DragGestureError(Kind::sourceNotParticipant);
    if (!isParticipant(host)) throw DragGestureError(Kind::hostNotParticipant);
    if (generation == 0 && host != originalSource) throw DragGestureError(Kind::generationZeroHostIsNotSource);
}

bool DragGestureRecord::isParticipant(const MachineID& id) const {
    return std::find(participants.begin(), participants.end(), id) != participants.end();
}

DragGestureRecord DragGestureRecord::hopped(const MachineID& destination) const {
    DragGestureRecord next = *this;
    if (!isParticipant(destination)) {
        if (participants.size() >= static_cast<size_t>(DragGestureLimits::maximumParticipants)) {
            throw DragGestureError(DragGestureError::Kind::tooManyParticipants);
        }
        next.participants.push_back(destination);
        next.participants = normalizedParticipants(std::move(next.participants));
    }
    next.host = destination;
    next.generation = generation + 1;  // unsigned: the largest value wraps to 0
    next.validate();
    return next;
}

const std::array<DragHopRefusal, 19> allDragHopRefusals = {
    DragHopRefusal::unsupportedPeer,   DragHopRefusal::noLinkToSource,
    DragHopRefusal::busy,              DragHopRefusal::notController,
    DragHopRefusal::unknownGesture,    DragHopRefusal::staleGeneration,
    DragHopRefusal::malformed,         DragHopRefusal::launchFailed,
    DragHopRefusal::captureFailed,     DragHopRefusal::timeout,
    DragHopRefusal::peerLost,          DragHopRefusal::released,
    DragHopRefusal::cancelled,         DragHopRefusal::participantsFull,
    DragHopRefusal::pointerDidNotCross, DragHopRefusal::localPermissionDenied,
    DragHopRefusal::boundaryHeldByAnotherDrag, DragHopRefusal::transferFailed,
    DragHopRefusal::peerNotReady,
};

std::optional<DragHopRefusal> DragHopRefusalFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 19) return std::nullopt;
    return static_cast<DragHopRefusal>(raw);
}

std::string userSentence(DragHopRefusal refusal) {
    switch (refusal) {
        case DragHopRefusal::unsupportedPeer: return "%@ is running an older Ferrovel and can't receive drags.";
        case DragHopRefusal::noLinkToSource: return "%@ isn't connected to the Mac this file is on.";
        case DragHopRefusal::busy: return "%@ is still finishing another drop.";
        case DragHopRefusal::notController: return "Another Mac's mouse owns this drag.";
        case DragHopRefusal::unknownGesture: return "That drag is no longer active.";
        case DragHopRefusal::staleGeneration: return "That drag has already moved on.";
        case DragHopRefusal::malformed: return "%@ sent an invalid drag request.";
        case DragHopRefusal::launchFailed: return "%@ couldn't start the drag.";
        case DragHopRefusal::captureFailed: return "Couldn't take the dragged items from Finder.";
        case DragHopRefusal::timeout: return "%@ didn't answer in time.";
        case DragHopRefusal::peerLost: return "Lost the connection to %@.";
        case DragHopRefusal::released: return "Released before %@ was ready \u2014 the file stayed put.";
        case DragHopRefusal::cancelled: return "The drag was cancelled.";
        case DragHopRefusal::participantsFull: return "Too many Macs have already handled this drag.";
        case DragHopRefusal::pointerDidNotCross: return "The pointer didn't reach %@ \u2014 the file stayed put.";
        case DragHopRefusal::localPermissionDenied: return "This Mac isn't allowed to use the local network.";
        case DragHopRefusal::boundaryHeldByAnotherDrag: return "Finish the drag in progress first.";
        case DragHopRefusal::transferFailed: return "The file didn't finish transferring.";
        case DragHopRefusal::peerNotReady: return "%@ just connected \u2014 try the drag again in a moment.";
    }
    return {};
}

std::string caseName(DragHopRefusal refusal) {
    switch (refusal) {
        case DragHopRefusal::unsupportedPeer: return "unsupportedPeer";
        case DragHopRefusal::noLinkToSource: return "noLinkToSource";
        case DragHopRefusal::busy: return "busy";
        case DragHopRefusal::notController: return "notController";
        case DragHopRefusal::unknownGesture: return "unknownGesture";
        case DragHopRefusal::staleGeneration: return "staleGeneration";
        case DragHopRefusal::malformed: return "malformed";
        case DragHopRefusal::launchFailed: return "launchFailed";
        case DragHopRefusal::captureFailed: return "captureFailed";
        case DragHopRefusal::timeout: return "timeout";
        case DragHopRefusal::peerLost: return "peerLost";
        case DragHopRefusal::released: return "released";
        case DragHopRefusal::cancelled: return "cancelled";
        case DragHopRefusal::participantsFull: return "participantsFull";
        case DragHopRefusal::pointerDidNotCross: return "pointerDidNotCross";
        case DragHopRefusal::localPermissionDenied: return "localPermissionDenied";
        case DragHopRefusal::boundaryHeldByAnotherDrag: return "boundaryHeldByAnotherDrag";
        case DragHopRefusal::transferFailed: return "transferFailed";
        case DragHopRefusal::peerNotReady: return "peerNotReady";
    }
    return "unknown";
}

}  // namespace ferrovel
