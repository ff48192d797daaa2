/*
 * Sends drag traffic out through the session manager and routes what arrives back to the handlers
 * set here. A send or a peer query first passes networkAllowed(); on denial it answers
 * hostAccessDenied, false or an empty set without reaching the manager. Incoming traffic takes the
 * path opened by attach(): the manager runs a closure, which locks a weak reference, copies the
 * matching handler and calls it. The handlers and the attached flag share one mutex, which is not
 * held while the manager or a handler runs.
 */
#include "FerrovelNet/DragLink/PeerDragHandoffTransport.h"

namespace ferrovel {

namespace {

std::set<MachineID> machineIDs(const std::set<std::string>& peers) {
    std::set<MachineID> ids;
    for (const auto& peer : peers)
        ids.insert(MachineID(peer));
    return ids;
}

}  // namespace

std::shared_ptr<PeerDragHandoffTransport> PeerDragHandoffTransport::make(
    std::shared_ptr<DragHandoffLinks> manager, std::shared_ptr<DragHostAccessProbe> hostAccess) {
    // The constructor is private, so std::make_shared cannot reach it and the object is built with
    // new. It has to be owned by a shared_ptr from the start, because attach() relies on
    // weak_from_this().
    return std::shared_ptr<PeerDragHandoffTransport>(
        new PeerDragHandoffTransport(std::move(manager), std::move(hostAccess)));
}

PeerDragHandoffTransport::PeerDragHandoffTransport(std::shared_ptr<DragHandoffLinks> manager,
                                                   std::shared_ptr<DragHostAccessProbe> hostAccess)
    : manager_(std::move(manager)), hostAccess_(std::move(hostAccess)) {}

PeerDragHandoffTransport::RecordHandler PeerDragHandoffTransport::onRecord() const {
    return handler(&Handlers::onRecord);
}
void PeerDragHandoffTransport::setOnRecord(RecordHandler handler) {
    // A handler may be swapped while traffic arrives: a delivery that already took its copy
    // finishes with the old one, and the next delivery sees the new one.
    std::lock_guard lock(mutex_);
    handlers_.onRecord = std::move(handler);
}
PeerDragHandoffTransport::PeerLostHandler PeerDragHandoffTransport::onPeerLost() const {
    return handler(&Handlers::onPeerLost);
}
void PeerDragHandoffTransport::setOnPeerLost(PeerLostHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.onPeerLost = std::move(handler);
}
PeerDragHandoffTransport::GestureHandler PeerDragHandoffTransport::onGesture() const {
    return handler(&Handlers::onGesture);
}
void PeerDragHandoffTransport::setOnGesture(GestureHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.onGesture = std::move(handler);
}

bool PeerDragHandoffTransport::isAttached() const {
    std::lock_guard lock(mutex_);
    return handlers_.attached;
}

bool PeerDragHandoffTransport::attach() {
    if (isAttached()) {
        log_.error("drag handoff transport attach refused: already attached");
        return false;
    }
    // setDragCallbacks() replaces all three callbacks together, so an owner holding even one of
    // them would lose it. Refusing here leaves that owner's callbacks as they are.
    if (manager_->dragCallbacksOwned()) {
        log_.error(
            "drag handoff transport attach refused: the manager's drag callbacks are already owned \u2014 "
            "detach the previous transport first");
        return false;
    }
    // The manager holds the closures; they hold the transport weakly and call copies of its handlers.
    std::weak_ptr<PeerDragHandoffTransport> weak = weak_from_this();
    // A strong capture would form a cycle, since the transport owns the manager through manager_
    // and the manager keeps these closures.
    manager_->setDragCallbacks(
        [weak](const std::string& peer, const DragHandoffRecord& record) {
            // lock() keeps the transport alive for the length of the call, or gives null once it
            // is gone. An unset handler is an empty std::function and tests false, so in both
            // cases the record is dropped.
            if (auto self = weak.lock())
                if (auto call = self->onRecord())
                    call(MachineID(peer), record);
        },
        [weak](const std::string& peer) {
            if (auto self = weak.lock())
                if (auto call = self->onPeerLost())
                    call(MachineID(peer));
        },
        [weak](const std::string& peer, const DragGestureMessage& message) {
            if (auto self = weak.lock())
                if (auto call = self->onGesture())
                    call(MachineID(peer), message);
        });
    std::lock_guard lock(mutex_);
    handlers_.attached = true;
    return true;
}

void PeerDragHandoffTransport::detach() {
    bool wasAttached = false;
    {
        std::lock_guard lock(mutex_);
        // Reading and clearing the flag in one locked step lets only one of two concurrent detach
        // calls go on to clear the callbacks. A transport that is not attached never reaches the
        // manager, so it cannot wipe another owner's callbacks.
        wasAttached = std::exchange(handlers_.attached, false);
    }
    if (wasAttached)
        manager_->setDragCallbacks(nullptr, nullptr, nullptr);
}

bool PeerDragHandoffTransport::networkAllowed() {
    try {
        // A refusal arrives as a thrown Denied and becomes a plain false. The answer is not
        // cached, so a change in access takes effect at the next call.
        hostAccess_->authorize(DragHostAccessProbe::Boundary::network);
        return true;
    } catch (const DragHostAccessProbe::Denied&) {
        log_.error("drag handoff transport inert: network host access denied");
        return false;
    }
}

bool PeerDragHandoffTransport::canHandoff(const MachineID& peer) {
    return networkAllowed() && manager_->canSendDragHandoff(peer.raw);
}

bool PeerDragHandoffTransport::send(const DragHandoffRecord& record, const MachineID& peer) {
    // Folds every outcome except sent into false; a caller that needs the reason uses
    // sendResult().
    return sendResult(record, peer).didSend();
}

DragHandoffSendOutcome PeerDragHandoffTransport::sendResult(const DragHandoffRecord& record,
                                                            const MachineID& peer) {
    if (!networkAllowed())
        return DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::hostAccessDenied);
    return manager_->sendDragHandoffResult(record, peer.raw);
}

bool PeerDragHandoffTransport::canSendGesture(const MachineID& peer) {
    return networkAllowed() && manager_->canSendDragGesture(peer.raw);
}

DragHandoffSendOutcome PeerDragHandoffTransport::sendGesture(const DragGestureMessage& message,
                                                             const MachineID& peer) {
    if (!networkAllowed())
        return DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::hostAccessDenied);
    return manager_->sendDragGesture(message, peer.raw);
}

std::set<MachineID> PeerDragHandoffTransport::linkedPeers() {
    // An empty set can mean denied access or simply no such peers; only the error line logged by
    // networkAllowed() tells the two apart.
    return networkAllowed() ? machineIDs(manager_->gestureLinkedPeers()) : std::set<MachineID>{};
}

std::set<MachineID> PeerDragHandoffTransport::capablePeers() {
    return networkAllowed() ? machineIDs(manager_->gestureCapablePeers()) : std::set<MachineID>{};
}

std::set<MachineID> PeerDragHandoffTransport::negotiatedPeers() {
    return networkAllowed() ? machineIDs(manager_->gestureNegotiatedPeers()) : std::set<MachineID>{};
}

void PeerDragHandoffTransport::forgetGesture(const DragSessionID& gestureID) {
    manager_->forgetDragGesture(gestureID);
}

}  // namespace ferrovel
