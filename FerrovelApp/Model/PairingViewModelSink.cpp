// The app model's remote control sink: the one object through which input crosses between Macs. It is
// made before the session manager, which hands it what a driving Mac sends; the model republishes
// who drives this Mac and the pointer lock a peer holds from what the sink reports.
#include "FerrovelApp/DragGestureOwner/DragGestureTapGate.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

std::shared_ptr<RemoteControlSink> PairingViewModel::makeRemoteSink(
    const platform::Environment& environment) {
    dragTapGate_ = std::make_shared<DragGestureTapGate>();
    RemoteControlSink::Parts parts;
    parts.queues = environment.queues;
    parts.events = environment.events;
    parts.power = environment.power;
    parts.defaults = defaults_;
    parts.selfMachineID = machineID_;
    parts.dragTapGate = dragTapGate_;
    // The process's one count of seam captures, which the drag activity monitor reads too.
    parts.captureInterlock = options_.dragObjects.captureInterlock;
    // Capture starts inside make; a failure there is read from the sink right after.
    std::shared_ptr<RemoteControlSink> sink = RemoteControlSink::make(std::move(parts));
    if (sink->isInputInert())
        inputCaptureBecameInert();
    return sink;
}

void PairingViewModel::inputCaptureBecameInert() {
    inputCaptureInert_ = true;
    setInputMonitoringGranted(false);
}

void PairingViewModel::installSinkCallbacks(RemoteControlSink& sink) {
    // The driver, the switcher, the glow, the arrival cue, the activity, lock and sleep callbacks come
    // with the pointer-sharing, system-state and power wiring.
    sink.setOnGrantorStateChanged(
        mainActorTask<>([](PairingViewModel& model) { model.refreshBeingDrivenBy(); }));
    sink.setOnPointerLockHeld(mainActorTask<bool, std::string, bool>(
        [](PairingViewModel& model, bool held, const std::string& by, bool isController) {
            model.applyRemotePointerLock(held, by, isController);
        }));
}

void PairingViewModel::refreshBeingDrivenBy() {
    const std::optional<std::string> controller = sinkBeingControlled();
    setBeingDrivenBy(controller && reachability_ ? reachability_->pairedPeerName(*controller) : std::nullopt);
    setBeingDrivenByMachineID(controller);
    // A holder of the pointer lock that no longer drives this Mac holds nothing.
    if (remotePointerLock_.holderPeerID && remotePointerLock_.holderPeerID != controller)
        remotePointerLock_.holderPeerID.reset();
    syncPointerHeldByPeer();
    // The dimmer gives its steps back when control begins or ends, once the mesh sleep runtime is part
    // of the model.
}

}  // namespace ferrovel
