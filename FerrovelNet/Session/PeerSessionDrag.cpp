// Drag messages from the peer, checked against this link's admission state before they reach the
// application: which gestures the link knows, who controls each, which hops are pending and which
// representation requests are outstanding.
#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

DragGestureLinkAdmission& PeerSessionCore::gestureAdmission(const std::string& local) {
    if (dragGestures.localMachine.raw != local || dragGestures.peer.raw != peerID)
        dragGestures = DragGestureLinkAdmission(MachineID(local), MachineID(peerID));
    return dragGestures;
}

std::optional<DragGestureAdmissionRefusal> PeerSession::applyGestureLinkUpdate(
    const DragGestureLinkUpdate& update) {
    auto refusal = withLock([&](Core& core) { return core.gestureAdmission(cfg_.selfMachineID).apply(update); });
    if (refusal)
        log_.error("drag gesture admission update refused reason={}", caseName(*refusal));
    return refusal;
}

bool PeerSession::resetDragGestures() {
    return withLock([&](Core& core) {
        bool live = !core.dragGestures.gestures.empty();
        core.dragGestures = DragGestureLinkAdmission(MachineID(cfg_.selfMachineID), MachineID(core.peerID));
        return live;
    });
}

void PeerSession::handleDragHandoff(const control::DragHandoff& message) {
    const auto& record = message.record;
    auto [peerID, admitted] = withLock([&](Core& core) {
        auto& admission = core.gestureAdmission(cfg_.selfMachineID);
        bool passes = !admission.recordVerdict(record, MachineID(core.peerID)) &&
                      core.dragAdmission.admit(record, false);
        return std::pair{core.peerID, passes};
    });
    if (!admitted) {
        log_.error("drop inbound drag handoff rejected by admission kind={}", traceLabel(record.kind()));
        return;
    }
    if (auto manager = ownerRole<DragRole>())
        manager->dragHandoff(peerID, record);
}

void PeerSession::handleDragGesture(const control::DragGesture& message) {
    const auto& gesture = message.message;
    const MachineID self(cfg_.selfMachineID);
    auto [peerID, refusal, control] = withLock([&](Core& core) {
        const MachineID peer(core.peerID);
        auto& admission = core.gestureAdmission(cfg_.selfMachineID);
        auto refused = admission.verdict(gesture, peer);
        if (!refused) {
            using Kind = DragGestureLinkUpdate::Kind;
            for (const auto& update : DragGestureAdmissionRouting::updates(
                     gesture, self, DragGestureAdmissionRouting::Direction::inbound(peer))) {
                auto target = update.peer();
                if (target ? *target != peer : update.kind() != Kind::rollbackPending)
                    continue;
                // Only an install answers a verdict; its refusal ends the loop and refuses the message,
                // leaving the updates applied before it in place.
                refused = core.dragGestures.apply(update);
                if (refused)
                    break;
            }
        }
        return std::tuple{core.peerID, refused, core.control};
    });
    if (refusal) {
        log_.error("drop inbound drag gesture {} reason={}", gesture.traceLabel(), caseName(*refusal));
        bool hopRequest = std::holds_alternative<DragGestureMessage::PrepareHop>(gesture.value) ||
                          std::holds_alternative<DragGestureMessage::LaunchHop>(gesture.value);
        if (*refusal == DragGestureAdmissionRefusal::gestureTableFull && hopRequest && control)
            control->send(ControlMessage(control::DragGesture{
                DragGestureMessage(DragGestureMessage::HopRefused{*gesture.hopID(), DragHopRefusal::busy})}));
        return;
    }
    if (auto manager = ownerRole<DragRole>()) {
        manager->routeGestureLinkUpdates(gesture, cfg_.selfMachineID, peerID, *this);
        manager->dragGesture(peerID, gesture);
    }
}

void PeerSession::handleDragGesturePiece(const control::DragGesturePiece& piece) {
    auto outcome = withLock([&](Core& core) { return core.dragGesturePieces.add(piece); });
    if (!outcome.fault.empty()) {
        log_.error("drop inbound {}: {}", piece.traceLabel(), outcome.fault);
        return;
    }
    if (!outcome.payload)
        return;
    std::optional<DragGestureMessage> message;
    try {
        message = DragGestureMessage::decodePayload(*outcome.payload);
    } catch (const DecodeError& error) {
        log_.error("drop inbound drag gesture joined from {} pieces: {}", piece.count, error.what());
        return;
    }
    handleDragGesture(control::DragGesture{std::move(*message)});
}

}  // namespace ferrovel
