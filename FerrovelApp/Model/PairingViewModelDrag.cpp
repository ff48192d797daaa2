// The app model's cross-Mac drag stack: the coordinator made with the edge-crossing driver, over
// closures that reach the model, the sink, the session manager and the driver weakly; the setting that
// installs and tears it down; and the ghost drag's items taken off the drag pasteboard at quit.
#include <stdexcept>

#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressCenter.h"
#include "FerrovelApp/Model/DragStack.h"
#include "FerrovelApp/Model/DragStackProduction.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/PairingViewModelPointerSharing.h"
#include "FerrovelApp/Notch/NotchDropCoordinator.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Transfers/TransferNotifier.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// Fills a DragStack::Parts with closures and hands it to DragStack::make. The stack builder is
// either the one supplied in the options or one assembled here from live desktop services. Each
// early return leaves dragStack_ unassigned, which is why the methods further down test it before
// use. The sink has to be owned by a shared_ptr already, because weak_from_this on an unowned
// object yields a pointer that never locks.
void PairingViewModel::buildDragStack(const platform::Environment& environment, RemoteControlSink& sink,
                                      const std::shared_ptr<PeerSessionManager>& manager) {
    const std::shared_ptr<const DragStackOptions> options = options_.dragStack;
    // A supplied builder is enough by itself; otherwise the desktop pieces must be present. This
    // check is what allows options->desktop to be dereferenced below when build is empty.
    if (!options || (!options->build && !options->desktop))
        return;
    // The model holds the stack in dragStack_, so a closure owning the model in return would form
    // a cycle and keep both alive. Each closure therefore locks at call time and falls back to an
    // empty answer or does nothing.
    const std::weak_ptr<PairingViewModel> weak = weak_from_this();
    const std::weak_ptr<RemoteControlSink> weakSink = sink.weak_from_this();
    const std::weak_ptr<PeerSessionManager> weakManager = manager;
    const std::weak_ptr<PointerSharing> weakPointer = pointer_;

    DragStack::Build build = options->build;
    if (!build) {
        ProductionDragStackParts live;
        live.localMachineID = MachineID(machineID_);
        live.queues = environment.queues;
        live.clock = environment.clock;
        live.events = environment.events;
        live.dragSelection = environment.dragSelection;
        live.defaults = defaults_;
        live.files = std::make_shared<platform::PosixFileCalls>();
        live.processRunner = environment.processes;
        live.dragObjects = options_.dragObjects;
        live.manager = manager;
        live.sink = weakSink;
        // The driver is read from its box on every call instead of being captured now, so a driver
        // put in the box later is still found.
        live.edgeDriver = [weakPointer]() -> std::shared_ptr<EdgeCrossingDriver> {
            const auto pointer = weakPointer.lock();
            return pointer ? pointer->edgeDriverBox.get() : nullptr;
        };
        live.transferCenter = transferCenter_;
        live.progressCenter = crossedDropProgress_;
        live.incomingDrops = incomingDrops_;
        live.idleReclaims = dropStagingSweep_;
        live.isUnitTestHost = options_.isUnitTestHost;
        live.desktop = *options->desktop;
        // Only std::invalid_argument is treated as "no drag stack": it is traced and the model
        // carries on without one. Any other exception leaves this method.
        try {
            build = productionDragStackBuilder(std::move(live));
        } catch (const std::invalid_argument& error) {
            DebugTrace::log(DragStack::traceCategory, std::string("no drag stack: ") + error.what());
            return;
        }
    }

    DragStack::Parts parts;
    parts.localMachineID = MachineID(machineID_);
    parts.mainQueue = mainQueue_;
    parts.tapGate = dragTapGate_;
    parts.build = std::move(build);
    parts.hasSink = [weakSink] { return !weakSink.expired(); };
    parts.activePeer = [weakSink]() -> std::optional<std::string> {
        // A vanished sink and a sink without an active peer both come out as nullopt; hasSink is
        // what tells them apart.
        const auto target = weakSink.lock();
        return target ? target->activePeer() : std::nullopt;
    };
    parts.setSinkDragCallbacks = [weakSink](std::function<void()> mouseUp,
                                            std::function<void(const std::string&)> controlLost) {
        if (const auto target = weakSink.lock()) {
            target->setOnDragPhysicalMouseUp(std::move(mouseUp));
            target->setOnGrantorControlLost(std::move(controlLost));
        }
    };
    parts.noteTransferableDrag = [weakPointer](uint64_t generation, DragActivityEvent event) {
        const auto pointer = weakPointer.lock();
        if (const auto driver = pointer ? pointer->edgeDriverBox.get() : nullptr)
            driver->noteTransferableDrag(generation, event);
    };
    parts.setNativeDragProxyLive = [weakManager](bool live, const std::string& peer) {
        if (const auto owner = weakManager.lock())
            owner->setNativeDragProxyLive(live, peer);
    };
    // Rounded as the pointer wiring rounds its return glow.
    parts.sendReturnGlow = [weakManager](const MachineID& host, bool active, OverlayEdge edge, Point seam) {
        const auto owner = weakManager.lock();
        if (!owner)
            return;
        // Switching the glow off sends zeros for edge and seam, so the values passed in matter
        // only when active is true.
        if (!active)
            owner->sendReturnGlow(host.raw, false, 0, 0, 0);
        else
            owner->sendReturnGlow(host.raw, true, static_cast<uint8_t>(edge), wireCoordinate(seam.x),
                                  wireCoordinate(seam.y));
    };
    // Once the model is gone, the raw machine ID stands in for the display name.
    parts.peerName = [weak](const MachineID& machine) {
        const auto model = weak.lock();
        return model ? model->displayName(machine.raw) : machine.raw;
    };
    parts.liveMeshPlacement = [weak]() -> std::optional<LayoutPlacement> {
        const auto model = weak.lock();
        return model ? model->composeLiveMeshPlacement() : std::nullopt;
    };
    parts.pointerLocation = [events = environment.events] {
        const platform::InputEventLocation location = events->cursorLocation();
        return Point{location.x, location.y};
    };
    parts.overlay = [weakPointer]() -> DragSeamGlowing* {
        const auto pointer = weakPointer.lock();
        return pointer ? pointer->overlayController.get() : nullptr;
    };
    parts.notch = [weak]() -> NotchCrossedDropNoticing* {
        const auto model = weak.lock();
        return model ? model->notchDrop_.get() : nullptr;
    };
    parts.notifyDragNotice = [notifier = options_.transferNotifier](const std::string& sentence,
                                                                    const std::string& key) {
        if (notifier)
            notifier->notifyDragNotice(sentence, key);
    };
    parts.setHostsLocalGhost = [weak](bool hosts) {
        const auto model = weak.lock();
        if (model && model->crossedDropProgress_)
            model->crossedDropProgress_->setHostsLocalGhost(hosts);
    };
    parts.schedule = [main = mainQueue_](double seconds, std::function<void()> work) {
        // Seconds become whole nanoseconds, so 0.25 gives 250000000. Zero, negative and NaN delays
        // all fail the comparison and become 0, since converting a negative double to an unsigned
        // integer is undefined.
        const double nanos = seconds > 0 ? seconds * 1e9 : 0;
        main->asyncAfter(static_cast<uint64_t>(nanos), std::move(work));
    };
    parts.ghostStamp = options_.dragObjects.ghostStamp;
    parts.dragPasteboard = environment.dragSelection;
    parts.unitTestHost = options_.isUnitTestHost;
    dragStack_ = DragStack::make(std::move(parts));
}

void PairingViewModel::installDragStack() {
    if (dragStack_)
        dragStack_->install();
}

// The stack was handed the same tap gate, so teardown is left to it when it exists. Without a
// stack the gate's bits are set to the closed state directly.
void PairingViewModel::teardownDragStack() {
    if (dragStack_)
        dragStack_->teardown();
    else if (dragTapGate_)
        dragTapGate_->setBits(DragGestureTapState::closed());
}

// Reads the setting from defaults at each call, so call it again after the setting changes. The
// second argument is true only while both the session manager and the remote sink exist.
void PairingViewModel::applyNativeDragHandoffSetting() {
    if (dragStack_)
        dragStack_->applySetting(FerrovelSettings::nativeDragHandoff(*defaults_), sessionManager_ && remoteSink_);
}

// Does nothing when no stack was built, so quitting needs no check of its own.
void PairingViewModel::retireLocalGhostDragPasteboard() {
    if (dragStack_)
        dragStack_->retireLocalGhostDragPasteboard();
}

}  // namespace ferrovel
