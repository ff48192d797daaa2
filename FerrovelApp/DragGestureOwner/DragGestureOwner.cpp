// Construction, the callbacks that feed the owner, and the questions others ask it.
#include "FerrovelApp/DragGestureOwner/DragGestureOwner.h"

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

// Turns outside events into DragGestureInput values for submit, and answers questions from the
// reducer's table of gestures. make builds the owner and then installs the callbacks; payload
// callbacks call the owner directly, while transport callbacks first post to the main queue. Some
// traffic takes no reducer turn: drag activity goes to the seam committer, handoff records go to
// the payload host, and a payload failure becomes feedback. The free functions at the end
// translate send outcomes and cancel reasons into hop refusals and trace text.
std::shared_ptr<DragGestureOwner> DragGestureOwner::make(Components components) {
    // The constructor is private, which std::make_shared could not reach, hence the plain new.
    std::shared_ptr<DragGestureOwner> owner(new DragGestureOwner(std::move(components)));
    // Must follow the construction of the shared_ptr: weak_from_this yields an empty pointer until
    // one owns the object, and every callback would then find no owner.
    owner->installCallbacks();
    return owner;
}

// reducer_ reads the member localMachineID_, not c.localMachineID, which has been moved from by
// then. This relies on localMachineID_ being declared before reducer_ in the class, since members
// are initialised in declaration order.
DragGestureOwner::DragGestureOwner(Components c)
    : localMachineID_(std::move(c.localMachineID)),
      ids_(std::move(c.ids)),
      transport_(std::move(c.transport)),
      payload_(std::move(c.payload)),
      seams_(std::move(c.seams)),
      input_(std::move(c.input)),
      control_(std::move(c.control)),
      scheduler_(std::move(c.scheduler)),
      tapGate_(std::move(c.tapGate)),
      feedback_(std::move(c.feedback)),
      peerName_(std::move(c.peerName)),
      mainQueue_(std::move(c.mainQueue)),
      reducer_(localMachineID_) {}

void DragGestureOwner::installCallbacks() {
    // The owner holds the payload host and the transport, and they hold these callbacks. A strong
    // pointer here would close a cycle and keep the owner alive forever.
    const std::weak_ptr<DragGestureOwner> weak = weak_from_this();
    using In = DragGestureInput;
    // The payload host reports on the main queue.
    payload_->setOnProbed([weak](const DragSessionID& g, const DragManifest& manifest) {
        if (const auto owner = weak.lock())
            owner->submit(In::Probed{g, manifest}, false);
    });
    // The reason is dropped: the ProbeFailed input carries only the gesture. The same holds for
    // CaptureFailed and GhostLaunchFailed below.
    payload_->setOnProbeFailed([weak](const DragSessionID& g, DragCancelReason) {
        if (const auto owner = weak.lock())
            owner->submit(In::ProbeFailed{g}, false);
    });
    payload_->setOnCaptured([weak](const DragSessionID& g, const DragManifest& manifest) {
        if (const auto owner = weak.lock())
            owner->submit(In::Captured{g, manifest}, false);
    });
    payload_->setOnCaptureFailed([weak](const DragSessionID& g, DragCancelReason) {
        if (const auto owner = weak.lock())
            owner->submit(In::CaptureFailed{g}, false);
    });
    payload_->setOnGhostReady([weak](const DragSessionID& g, uint64_t generation) {
        if (const auto owner = weak.lock())
            owner->submit(In::GhostReady{g, generation}, false);
    });
    payload_->setOnGhostLaunchFailed([weak](const DragSessionID& g, uint64_t generation, DragCancelReason) {
        if (const auto owner = weak.lock())
            owner->submit(In::GhostLaunchFailed{g, generation}, false);
    });
    payload_->setOnGhostEnded([weak](const DragSessionID& g, uint64_t generation, DragOperation operation,
                                     std::optional<Point> cursor) {
        if (const auto owner = weak.lock())
            owner->submit(In::GhostEnded{g, generation, operation, cursor}, false);
    });
    payload_->setOnDrainFinished([weak](const DragSessionID& g) {
        if (const auto owner = weak.lock())
            owner->submit(In::DrainFinished{g}, false);
    });
    // Unlike the callbacks above, this one submits no input. It only shows feedback, so the
    // reducer's state stays as it was, and the generation is not looked at.
    payload_->setOnPayloadFailed([weak](const DragSessionID& g, uint64_t, DragCancelReason reason) {
        if (const auto owner = weak.lock())
            owner->payloadFailed(g, reason);
    });

    // The transport delivers on the thread the traffic came in on: each is moved onto the main queue.
    const std::weak_ptr<platform::DispatchQueue> weakMain = mainQueue_;
    transport_->setOnGesture([weak, weakMain](const MachineID& peer, const DragGestureMessage& message) {
        const auto main = weakMain.lock();
        if (!main)
            return;
        // Peer and message are captured by value because the block runs after the callback has
        // returned, when the references may no longer be valid.
        main->async([weak, peer, message] {
            if (const auto owner = weak.lock()) {
                owner->receive(peer, message);
            } else {
                DebugTrace::log(traceCategory, [&] {
                    return "recv(" + message.traceLabel() + ") from " + peer.raw + " dropped: no drag owner";
                });
            }
        });
    });
    transport_->setOnRecord([weak, weakMain](const MachineID& peer, const DragHandoffRecord& record) {
        const auto main = weakMain.lock();
        if (!main)
            return;
        // Records bypass the reducer and the input queue, so one is handed to the payload host as
        // soon as its block runs on the main queue.
        main->async([weak, peer, record] {
            if (const auto owner = weak.lock())
                owner->payload_->handle(record, peer);
        });
    });
    transport_->setOnPeerLost([weak, weakMain](const MachineID& peer) {
        const auto main = weakMain.lock();
        if (!main)
            return;
        main->async([weak, peer] {
            if (const auto owner = weak.lock())
                owner->peerLost(peer);
        });
    });
}

DragGestureFacts DragGestureOwner::facts() const {
    // A snapshot taken when the input is built. An input that waits behind others is still handled
    // with the peers as they were at that moment.
    return DragGestureFacts(transport_->linkedPeers(), transport_->capablePeers(),
                            transport_->negotiatedPeers());
}

void DragGestureOwner::receive(const MachineID& peer, const DragGestureMessage& message) {
    // Activity reports update what the seam committer knows about the peer and end here; they
    // never become a reducer input.
    if (const auto* activity = std::get_if<DragGestureMessage::DragActivity>(&message.value)) {
        seams_->notePeerTransferableDrag(peer, activity->activityGeneration, activity->live);
        return;
    }
    submit(DragGestureInput::Message{message, peer, facts()}, false);
}

void DragGestureOwner::peerLost(const MachineID& peer) {
    // With no turn running, submit returns only once the queue is empty. The effects of
    // PeerDeparting are therefore carried out before the payload host hears of the loss, and
    // LinkLost is handled after it. Reordering these three calls changes what each step finds.
    submit(DragGestureInput::PeerDeparting{peer}, false);
    payload_->peerLost(peer);
    submit(DragGestureInput::LinkLost{peer}, false);
}

void DragGestureOwner::offerSeam(const EdgeCrossingEngine::DragSeamCandidate& candidate) {
    // Both IDs are drawn before the reducer has seen the candidate, so each offer takes a new pair
    // whatever the reducer then decides.
    const DragSessionID gestureID = ids_->nextSessionID();
    const DragHopID hopID = ids_->nextHopID();
    submit(DragGestureInput::Seam{candidate.token, candidate.from, candidate.to, candidate.entry,
                                  candidate.activityGeneration, gestureID, hopID, facts()},
           false);
}

std::optional<std::string> DragGestureOwner::remoteControllerName(const DragSessionID& gestureID) const {
    std::optional<MachineID> controller;
    // The reducer's table comes first. knownControllers_ covers a gesture the reducer dropped in
    // the current turn, whose effects may still ask for the name; submit prunes it after those
    // effects.
    if (const auto it = reducer_.nodes().find(gestureID); it != reducer_.nodes().end()) {
        controller = it->second.record.controller;
    } else if (const auto known = knownControllers_.find(gestureID); known != knownControllers_.end()) {
        controller = known->second;
    }
    // An unknown gesture and one driven from this Mac both give no name. Without a peerName_
    // function the raw machine ID stands in for the display name.
    if (!controller || *controller == localMachineID_)
        return std::nullopt;
    return peerName_ ? peerName_(*controller) : controller->raw;
}

std::optional<MachineID> DragGestureOwner::pendingHopDestination(const MachineID& controlledBy) const {
    // Returns the first match in the table's ascending ID order, so with two matching gestures the
    // lower ID decides. Terminal gestures are skipped even if they still have a pending hop.
    for (const auto& [id, node] : reducer_.nodes()) {
        if (node.record.controller == controlledBy && node.record.host == localMachineID_ && !node.terminal &&
            node.pendingHop) {
            return node.pendingHop->destination;
        }
    }
    return std::nullopt;
}

void DragGestureOwner::payloadFailed(const DragSessionID& gestureID, DragCancelReason reason) {
    // The feedback needs the original source from the gesture's record, so a failure for a gesture
    // no longer in the table shows nothing.
    const auto it = reducer_.nodes().find(gestureID);
    if (it == reducer_.nodes().end())
        return;
    present(
        DragGestureFeedback::HopRefused{it->second.record.originalSource, dragHopRefusal(reason), gestureID});
}

void DragGestureOwner::present(const DragGestureFeedback& feedback) {
    feedback_->present(feedback, peerName_);
}

std::optional<DragHopRefusal> dragHopRefusal(const DragHandoffSendOutcome& outcome) {
    using K = DragHandoffSendOutcome::Kind;
    switch (outcome.kind) {
        case K::oversizedForControlFrame:
        case K::notEncodable:
        case K::refusedBySessionGuard:
            return DragHopRefusal::malformed;
        case K::peerNotCapable:
            return DragHopRefusal::unsupportedPeer;
        case K::refusedByPeerRouting:
            return DragHopRefusal::busy;
        case K::hostAccessDenied:
            return DragHopRefusal::localPermissionDenied;
        // Neither needs a refusal: sent is no failure, and sendRefused turns noSession into
        // LinkLost before it asks here.
        case K::sent:
        case K::noSession:
            return std::nullopt;
    }
    // Reached only by a value outside the listed cases. With no default label, a compiler that
    // checks switches over enums can point out a newly added kind.
    return std::nullopt;
}

DragHopRefusal dragHopRefusal(DragCancelReason reason) {
    switch (reason) {
        case DragCancelReason::user:
            return DragHopRefusal::cancelled;
        case DragCancelReason::timeout:
            return DragHopRefusal::timeout;
        // Losing the peer and losing control are shown as the same refusal, so the two cannot be
        // told apart from the result.
        case DragCancelReason::peerLost:
        case DragCancelReason::controlLost:
            return DragHopRefusal::peerLost;
        case DragCancelReason::sourceCaptureFailed:
            return DragHopRefusal::captureFailed;
        case DragCancelReason::proxyFailed:
            return DragHopRefusal::launchFailed;
        case DragCancelReason::providerFailed:
            return DragHopRefusal::transferFailed;
        case DragCancelReason::unsupported:
            return DragHopRefusal::unsupportedPeer;
    }
    // This overload has to return some refusal, so a value outside the listed cases counts as a
    // failed transfer.
    return DragHopRefusal::transferFailed;
}

std::string describe(const DragHandoffSendOutcome& outcome) {
    using K = DragHandoffSendOutcome::Kind;
    switch (outcome.kind) {
        case K::oversizedForControlFrame:
            // With 70000 encoded bytes and a limit of 65536 this gives
            // "oversizedForControlFrame(encodedRecordBytes: 70000, limit: 65536)".
            return "oversizedForControlFrame(encodedRecordBytes: " +
                   std::to_string(outcome.encodedRecordBytes) + ", limit: " + std::to_string(outcome.limit) +
                   ")";
        case K::sent:
            return "sent";
        case K::noSession:
            return "noSession";
        case K::peerNotCapable:
            return "peerNotCapable";
        case K::notEncodable:
            return "notEncodable";
        case K::refusedBySessionGuard:
            return "refusedBySessionGuard";
        case K::refusedByPeerRouting:
            return "refusedByPeerRouting";
        case K::hostAccessDenied:
            return "hostAccessDenied";
    }
    return "unknown";
}

}  // namespace ferrovel
