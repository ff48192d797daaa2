/*
 * Sends handoff records and gesture messages to single peers and keeps the gesture admission
 * tables of the links in step with them. A send finds the session under the life-cycle lock,
 * checks phase, capability and control channel under the session lock, then encodes and measures
 * the payload with that lock released. Admission and routing change the tables only after those
 * checks, so a message that cannot be encoded or does not fit is dropped before it leaves a mark
 * there. The frame goes out last, through a channel pointer taken from the session state. The peer
 * sets are built from a registry snapshot, one session lock at a time.
 */
#include "FerrovelNet/Manager/ManagerDragHandoff.h"

#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/DragLink/DragGesturePieces.h"
#include "FerrovelNet/Manager/ManagerControlRequests.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

using Kind = DragHandoffSendOutcome::Kind;

// Reads locked state, so it belongs inside a withLock callback.
bool isEstablished(const PeerSession::Core& state) {
    return state.phase == PeerSessionPhase::session;
}

}  // namespace

// Works out the updates before taking a lock, then applies them in order. A refusal does not end
// the loop: if the first of three updates is refused, the other two are still applied and the
// first refusal is what the caller gets.
std::optional<DragGestureAdmissionRefusal> routeGestureLinkUpdates(
    ManagerCore& core, const DragGestureMessage& message, const std::string& local,
    const DragGestureAdmissionRouting::Direction& direction, const PeerSession* excluding) {
    auto updates = DragGestureAdmissionRouting::updates(message, MachineID(local), direction);
    if (updates.empty())
        return std::nullopt;
    // sendDragGesture already holds this lock when it calls here, so the lock has to allow
    // re-entry on the same thread.
    std::lock_guard lifeCycle(core.lifeCycleLock);
    auto sessions = core.sessions.sessions();
    std::optional<DragGestureAdmissionRefusal> first;
    for (const auto& update : updates) {
        auto peer = update.peer();
        // An update without a peer must be a RollbackPending; std::get throws for any other
        // alternative, so a new kind of update without a peer needs its own branch here.
        if (!peer) {
            // A rollback meant for every link.
            const auto& hopID = std::get<DragGestureLinkUpdate::RollbackPending>(update.value).hopID;
            for (const auto& session : sessions) {
                if (session.get() == excluding)
                    continue;
                const auto& self = session->cfg().selfMachineID;
                session->withLock(
                    [&](PeerSession::Core& state) { state.gestureAdmission(self).rollbackPending(hopID); });
            }
            continue;
        }
        auto target = core.sessions.session(peer->raw);
        // A peer that has no session, or whose link is the excluded one, is skipped and does not
        // count as a refusal.
        if (!target || target.get() == excluding)
            continue;
        auto refusal = target->applyGestureLinkUpdate(update);
        if (refusal && !first)
            first = refusal;
    }
    return first;
}

// The answer holds only for the moment of the call, because the session lock is released on
// return; sendDragHandoff therefore makes the same checks again.
bool ManagerDragHandoff::canSendDragHandoff(const std::string& peer) {
    auto session = core().sessions.session(peer);
    return session && session->withLock([](PeerSession::Core& state) {
        return state.control && isEstablished(state) &&
               (state.peerCapabilities & CapabilityFlags::nativeDragHandoffV1) != 0;
    });
}

bool ManagerDragHandoff::canSendDragGesture(const std::string& peer) {
    return peerHasCapability(core(), CapabilityFlags::dragGesture, peer);
}

// Takes the life-cycle lock that sendDragHandoff expects and holds it over both the lookup and the
// send.
DragHandoffSendOutcome ManagerDragHandoff::sendDragHandoffResult(const DragHandoffRecord& record,
                                                                 const std::string& peer) {
    std::lock_guard lifeCycle(core().lifeCycleLock);
    auto session = core().sessions.session(peer);
    if (!session)
        return DragHandoffSendOutcome::of(Kind::noSession);
    return sendDragHandoff(record, *session);
}

// Takes the session lock twice, once for the gate and once for admission, with the encoding in
// between. Each early return carries its own outcome, so the caller can tell a missing session
// from an incapable peer, an oversized record or a refusal.
DragHandoffSendOutcome ManagerDragHandoff::sendDragHandoff(const DragHandoffRecord& record,
                                                           PeerSession& session) {
    const auto kind = traceLabel(record.kind());
    // Kind::sent means here only that nothing stands in the way yet. The order decides which
    // reason is reported: an established session lacking both the capability and the channel gives
    // peerNotCapable, while one that is not established gives noSession whatever its flags.
    auto gate = session.withLock([](PeerSession::Core& state) {
        if (!isEstablished(state))
            return Kind::noSession;
        if ((state.peerCapabilities & CapabilityFlags::nativeDragHandoffV1) == 0)
            return Kind::peerNotCapable;
        return state.control ? Kind::sent : Kind::noSession;
    });
    if (gate == Kind::noSession) {
        dragLog_.error("drop outbound drag handoff: {} kind={}", "no pin-verified session or control channel",
                       kind);
        return DragHandoffSendOutcome::of(gate);
    }
    if (gate == Kind::peerNotCapable) {
        dragLog_.error("drop outbound drag handoff: {} kind={}",
                       "peer never advertised the native drag capability", kind);
        return DragHandoffSendOutcome::of(gate);
    }
    Bytes payload;
    try {
        payload = record.encodePayload(DragHandoffWireFormat::legacy);
    } catch (const DecodeError&) {
        dragLog_.error("drop outbound drag handoff: record does not encode kind={}", kind);
        return DragHandoffSendOutcome::of(Kind::notEncodable);
    }
    // A payload of 4085 bytes still goes, since 4085 + 11 = 4096; one of 4086 is refused. Handoff
    // records are not split as gestures are.
    if (payload.size() > maximumControlPayload) {
        dragLog_.error(
            "drop outbound drag handoff: exceeds the control frame cap \u2014 use the bulk representation "
            "path "
            "kind={}",
            kind);
        return DragHandoffSendOutcome::oversizedForControlFrame(payload.size(), controlFrameLimit);
    }
    const auto& self = session.cfg().selfMachineID;
    // The gesture table judges only the provider-finished and representation kinds; the ledger then
    // takes requests and settles answers, both under this one hold of the lock.
    auto [admitted, control] = session.withLock([&](PeerSession::Core& state) {
        auto& table = state.gestureAdmission(self);
        // A verdict is a refusal, and the && then stops before the ledger, so a record the table
        // refuses is never entered there.
        bool passes =
            !table.recordVerdict(record, MachineID(state.peerID)) && state.dragAdmission.admit(record, true);
        // The channel is read again in the same hold as the admission, since it may have gone
        // after the gate; the send itself then runs without the session lock.
        return std::pair{passes, state.control};
    });
    if (!admitted) {
        dragLog_.error("drop outbound drag handoff: refused by the session guard kind={}", kind);
        return DragHandoffSendOutcome::of(Kind::refusedBySessionGuard);
    }
    // The tables keep their change; a channel that went or refused the frame sent nothing.
    if (!control || !control->send(ControlMessage(control::DragHandoff{record})))
        return DragHandoffSendOutcome::of(Kind::noSession);
    return DragHandoffSendOutcome::of(Kind::sent);
}

// Holds the life-cycle lock from lookup to last piece, so the routing and the send belong to one
// step as seen by the other operations that take this lock. The target link's own admission is
// asked first and the updates for the links are applied only once the payload is known to be
// sendable.
DragHandoffSendOutcome ManagerDragHandoff::sendDragGesture(const DragGestureMessage& message,
                                                           const std::string& peer) {
    auto& c = core();
    std::lock_guard lifeCycle(c.lifeCycleLock);
    auto session = c.sessions.session(peer);
    if (!session)
        return DragHandoffSendOutcome::of(Kind::noSession);
    const auto& self = session->cfg().selfMachineID;
    auto gate = session->withLock([&](PeerSession::Core& state) {
        if (!isEstablished(state) || !state.control)
            return Kind::noSession;
        if ((state.peerCapabilities & CapabilityFlags::dragGesture) == 0)
            return Kind::peerNotCapable;
        // As with the handoff table, a returned verdict means refusal and no value means the
        // message may go.
        return state.gestureAdmission(self).outboundVerdict(message) ? Kind::refusedBySessionGuard
                                                                     : Kind::sent;
    });
    const auto label = message.traceLabel();
    if (gate == Kind::refusedBySessionGuard)
        dragLog_.error("drop outbound drag gesture {}: refused by this link's gesture admission", label);
    // A missing session or capability ends here without a log line; only the admission refusal is
    // logged.
    if (gate != Kind::sent)
        return DragHandoffSendOutcome::of(gate);
    Bytes payload;
    try {
        // These bytes serve the size check and the splitting. A message that fits one frame is
        // sent from the message itself.
        payload = message.encodePayload();
    } catch (const DecodeError&) {
        dragLog_.error("drop outbound drag gesture {}: does not encode", label);
        return DragHandoffSendOutcome::of(Kind::notEncodable);
    }
    // A payload too long for one frame goes in pieces to a peer that joins them; older peers get
    // only what fits.
    std::vector<control::DragGesturePiece> pieces;
    if (payload.size() > maximumControlPayload) {
        if (session->withLock([](PeerSession::Core& state) {
                return (state.peerCapabilities & CapabilityFlags::dragGesturePieces) != 0;
            }))
            pieces = splitDragGesturePayload(payload, nextGesturePieceMessage_.fetch_add(1));
        // Empty covers both a peer that does not join pieces and a split that gave none. Past this
        // block, empty pieces mean that the message fits one frame.
        if (pieces.empty()) {
            dragLog_.error("drop outbound drag gesture {}: exceeds the control frame cap", label);
            return DragHandoffSendOutcome::oversizedForControlFrame(payload.size(), controlFrameLimit);
        }
    }
    // No link is excluded for an outbound message, so the target's own table is updated as well.
    // This runs before the send, and a refusal keeps the message from going out.
    if (auto refusal = ferrovel::routeGestureLinkUpdates(
            c, message, c.args.selfMachineID,
            DragGestureAdmissionRouting::Direction::outbound(MachineID(peer)), nullptr)) {
        dragLog_.error("drop outbound drag gesture {}: cross-link routing refused reason={}", label,
                       caseName(*refusal));
        return DragHandoffSendOutcome::of(Kind::refusedByPeerRouting);
    }
    auto control = session->withLock([](PeerSession::Core& state) { return state.control; });
    // The tables keep their change; a channel that went or refused the frame sent nothing.
    if (!control)
        return DragHandoffSendOutcome::of(Kind::noSession);
    if (pieces.empty())
        return DragHandoffSendOutcome::of(control->send(ControlMessage(control::DragGesture{message}))
                                              ? Kind::sent
                                              : Kind::noSession);
    // Pieces go in order and the first one the channel refuses ends the send: if the second of
    // three is refused, the first has already gone and the third is not tried.
    for (auto& piece : pieces)
        if (!control->send(ControlMessage(std::move(piece))))
            return DragHandoffSendOutcome::of(Kind::noSession);
    return DragHandoffSendOutcome::of(Kind::sent);
}

// Uses the peer ID in the session state, not the registry key; two sessions naming the same peer
// give one entry.
std::set<std::string> ManagerDragHandoff::gestureLinkedPeers() {
    std::set<std::string> linked;
    for (const auto& session : core().sessions.sessions()) {
        auto [peer, isLinked] = session->withLock([](PeerSession::Core& state) {
            return std::pair{state.peerID, isEstablished(state) && state.control != nullptr};
        });
        if (isLinked)
            linked.insert(peer);
    }
    return linked;
}

std::set<std::string> ManagerDragHandoff::gestureCapablePeers() {
    std::set<std::string> capable;
    for (const auto& peer : gestureLinkedPeers())
        if (peerHasCapability(core(), CapabilityFlags::dragGesture, peer))
            capable.insert(peer);
    return capable;
}

// Linked peers whose capability flags are not 0. The phase is tested again because the session
// lock was released after gestureLinkedPeers looked, and the session may have changed or left the
// registry since.
std::set<std::string> ManagerDragHandoff::gestureNegotiatedPeers() {
    std::set<std::string> negotiated;
    for (const auto& peer : gestureLinkedPeers()) {
        auto session = core().sessions.session(peer);
        if (session && session->withLock([](PeerSession::Core& state) {
                return isEstablished(state) && state.peerCapabilities != 0;
            }))
            negotiated.insert(peer);
    }
    return negotiated;
}

// Holding the life-cycle lock keeps registerSession and retireSession from changing the set of
// sessions halfway through the sweep.
void ManagerDragHandoff::forgetDragGesture(const DragSessionID& gestureID) {
    auto& c = core();
    std::lock_guard lifeCycle(c.lifeCycleLock);
    for (const auto& session : c.sessions.sessions()) {
        const auto& self = session->cfg().selfMachineID;
        session->withLock([&](PeerSession::Core& state) { state.gestureAdmission(self).drop(gestureID); });
    }
}

// One callback of the three is enough to count as owned.
bool ManagerDragHandoff::dragCallbacksOwned() {
    auto& callbacks = core().callbacks;
    return callbacks.onDragHandoff.get() || callbacks.onDragPeerLost.get() || callbacks.onDragGesture.get();
}

// The three slots are replaced one after another, not as a single step.
void ManagerDragHandoff::setDragCallbacks(RecordCallback onHandoff, PeerLostCallback onPeerLost,
                                          GestureCallback onGesture) {
    auto& callbacks = core().callbacks;
    callbacks.onDragHandoff.set(std::move(onHandoff));
    callbacks.onDragPeerLost.set(std::move(onPeerLost));
    callbacks.onDragGesture.set(std::move(onGesture));
}

}  // namespace ferrovel
