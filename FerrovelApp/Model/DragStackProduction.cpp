#include "FerrovelApp/Model/DragStackProduction.h"

#include <stdexcept>
#include <unistd.h>

#include "FerrovelApp/CrossedDrop/DragSourceOriginLedger.h"
#include "FerrovelApp/CrossedDrop/IncomingDropMountPublisher.h"
#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressCenter.h"
#include "FerrovelApp/DragDetection/DragActivityMonitor.h"
#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragGestureOwner/DragInputAuthority.h"
#include "FerrovelApp/DragPayloadHost/DragPayloadHost.h"
#include "FerrovelApp/DragPayloadVault/DragPayloadVault.h"
#include "FerrovelApp/DragPayloadVault/DragStagingFileSystem.h"
#include "FerrovelApp/Model/DragProductionAdapters.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/RemoteDragProxy/DragDeferredValueWaiting.h"
#include "FerrovelApp/RemoteDragProxy/DragProxyCollaborators.h"
#include "FerrovelApp/RemoteDragProxy/GhostDragPanel.h"
#include "FerrovelApp/RemoteDragProxy/ValueFilePromiseDelegate.h"
#include "FerrovelApp/SeamCaptureAdapter/SeamCaptureAdapter.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventory.h"
#include "FerrovelApp/SeamCaptureRuntime/DropMountPointReader.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragCaptureInterlock.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragDisplay.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragGate.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureAwait.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureCursorLocator.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureInputPoster.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureView.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/DragLink/PeerDragHandoffTransport.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "platform/AppKit/DirectSave.h"
#include "platform/AppKit/WindowList.h"
#include "platform/Foundation/HostName.h"

namespace ferrovel {

namespace {

// The capture panel on X11 is a thin column at the seam, tall enough for any drag's path across it.
constexpr double capturePanelWidth = 4;
constexpr double capturePanelHeight = 800;

}  // namespace

DragStack::Build productionDragStackBuilder(ProductionDragStackParts parts) {
    if (!parts.queues || !parts.clock || !parts.events || !parts.dragSelection || !parts.defaults || !parts.files ||
        !parts.processRunner || !parts.progressCenter || !parts.desktop.temporaryRoot || !parts.dragObjects.complete())
        throw std::invalid_argument("the drag stack is missing a part");
    return [parts = std::move(parts)](const DragStackWiring& wiring) -> DragStackComponents {
        const std::shared_ptr<PeerSessionManager> manager = parts.manager.lock();
        const std::shared_ptr<RemoteControlSink> sink = parts.sink.lock();
        if (!manager || !sink)
            throw std::invalid_argument("no session manager or remote-control sink");
        DragStackComponents out;

        // One probe, one clock and one ID source for every part.
        const auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
        const auto clock = std::make_shared<SystemMonotonicDragClock>(probe, parts.clock);
        const auto ids = std::make_shared<SystemDragIDGenerator>(probe);
        out.ids = ids;
        const auto scheduler = std::make_shared<DispatchDragDeadlineScheduler>(*parts.queues);
        out.scheduler = scheduler;
        const auto ledger = DragSourceOriginLedger::make(DragFilesystemIdentityProbes::standard(parts.files));

        // The vault over its staging area.
        const auto staging = std::make_shared<SystemDragStagingFileSystem>(probe, parts.files, parts.processRunner,
                                                                           parts.clock, parts.desktop.temporaryRoot);
        const auto vault = SystemDragPayloadVault::make(probe, staging, clock, ledger, *parts.queues);
        out.keepAlive.push_back(vault);
        const auto diagnostics = std::make_shared<SystemNativeDragGateDiagnosticReporter>(
            [](const NativeDragGateDiagnosticEvent& event) {
                DebugTrace::log(nativeDragGateCategory, gateDiagnosticLine(event));
            });

        // The seam capture.
        const std::shared_ptr<const DropMountPointReading> mountPoint =
            std::make_shared<IncomingDropMountPointReader>(parts.incomingDrops);
        const auto windowServer = std::make_shared<SystemNativeDragWindowServer>();
        const auto inputPoster = std::make_shared<SystemSeamCaptureInputPoster>(probe, parts.events);
        const auto hitTester = std::make_shared<SystemDragProxyHitTester>(probe, windowServer);
        AppKitSeamCaptureAdapter::Parts capture;
        capture.hostAccess = probe;
        capture.cursorLocator = std::make_shared<SystemSeamCaptureCursorLocator>(probe, parts.events);
        capture.inputPoster = inputPoster;
        capture.hitTestHostAccess = probe;
        capture.vault = vault;
        capture.diagnostics = diagnostics;
        capture.dragPasteboard = std::make_shared<SystemSeamCaptureDragPasteboard>(parts.dragSelection);
        capture.promiseDump = parts.dragObjects.promiseDump;
        capture.ghostStamp = std::make_shared<LocalGhostPasteboardStampReader>(parts.dragObjects.ghostStamp);
        capture.directFiles = {parts.files, mountPoint, {parts.queues, parts.clock, [] { qtMainLoopTurn(); }}};
        capture.panels = std::make_shared<SystemSeamCapturePanelMaker>();
        capture.interlock = parts.dragObjects.captureInterlock;
        capture.windowServer = windowServer;
        capture.panelWidth = capturePanelWidth;
        capture.panelHeight = capturePanelHeight;
        const auto adapter = AppKitSeamCaptureAdapter::make(std::move(capture));

        // The ghost drag and its staging, on the Mac a drag crosses to.
        const NativeDragDisplay displays(parts.events);
        GhostDragProxy::Parts ghost;
        ghost.iconRenderer = std::make_shared<SystemDragProxyIconRenderer>(probe);
        ghost.inputPoster = inputPoster;
        ghost.pressPoster = std::make_shared<SystemDragProxyPressPoster>(probe, parts.events);
        ghost.hitTester = hitTester;
        ghost.landingSite = std::make_shared<SystemDragProxyLandingDescriber>(&platform::onScreenWindows, displays,
                                                                              static_cast<int64_t>(::getpid()));
        ghost.panels = std::make_shared<SystemGhostDragPanelMaker>();
        ghost.stamp = parts.dragObjects.ghostStamp;
        ghost.dragPasteboard = parts.dragSelection;
        ghost.queues = parts.queues;
        ghost.mainDisplayHeight = [displays] { return mainDisplayHeight(displays); };
        ghost.waiter = std::make_shared<RunLoopDragDeferredValueWaiter>(RunLoopDragDeferredValueWaiter::live(parts.clock));
        ghost.files = parts.files;
        ghost.processRunner = parts.processRunner;
        ghost.valuePromiseQueue = ValueFilePromiseDelegate::makeSharedQueue();
        ghost.directSave = std::make_shared<platform::XcbDirectSaveSource>();
        ghost.hostName = platform::networkHostName().value_or("");
        ghost.onFileNotDelivered = fileNotDeliveredNotice(parts.progressCenter);
        ghost.onFileAnsweredLate = fileAnsweredLateNotice(parts.progressCenter);

        ProductionRemoteDragProxyFactory::Parts factoryParts;
        factoryParts.hostAccess = probe;
        factoryParts.ids = ids;
        factoryParts.bulkRegistry = manager->dragBulkRegistry();
        factoryParts.scheduler = scheduler;
        factoryParts.sourceOrigins = ledger;
        factoryParts.onProxyDragActiveChanged = wiring.relayGhostDragActivity;
        factoryParts.makeGhost = ghostDragProxyMaker(std::move(ghost));
        factoryParts.progressCenter = parts.progressCenter;
        if (parts.incomingDrops)
            factoryParts.drive = IncomingDropMountPublisher::make(parts.incomingDrops);
        factoryParts.defaults = parts.defaults;
        factoryParts.idleReclaims = parts.idleReclaims;
        factoryParts.stagingHome = parts.desktop.crossedDropStaging;
        factoryParts.queues = parts.queues;
        factoryParts.files = parts.files;
        factoryParts.processRunner = parts.processRunner;
        const auto factory = ProductionRemoteDragProxyFactory::make(std::move(factoryParts));
        out.keepAlive.push_back(factory);

        // The transports and the host.
        const auto transport = PeerDragHandoffTransport::make(manager, probe);
        out.transport = transport;
        out.attachTransport = [transport] { transport->attach(); };
        out.detachTransport = [transport] { transport->detach(); };
        const auto bulk = PeerDragBulkTransport::make(
            {manager, vault,
             std::make_shared<SystemDragStagingFileSystem>(probe, parts.files, parts.processRunner, parts.clock,
                                                           parts.desktop.temporaryRoot),
             probe, parts.queues->mainQueue()});
        const auto progress =
            std::make_shared<TransferCenterDragProgressReporter>(parts.queues->mainQueue(), parts.transferCenter);
        const auto host = DragPayloadHost::make({parts.localMachineID, clock, ids, adapter, factory, vault, transport,
                                                 bulk, scheduler, progress, parts.progressCenter, parts.queues});
        out.payload = host;
        const std::weak_ptr<DragPayloadHost> weakHost = host;
        out.setOnLocalGhostHostingChanged = [weakHost](std::function<void(bool)> callback) {
            if (const auto live = weakHost.lock())
                live->setOnLocalGhostHostingChanged(std::move(callback));
        };

        // Control of the other Mac.
        const auto claimer = std::make_shared<PeerSessionDragPeerControl>(PeerSessionDragPeerControl::overManager(
            std::weak_ptr<ManagerControlRequests>(std::static_pointer_cast<ManagerControlRequests>(manager))));
        const auto applier = std::make_shared<RemoteControlSinkDragEffectApplier>(sink, claimer);
        const auto authority = std::make_shared<RemoteControlDragInputAuthority>(applier, probe, claimer);
        out.input = authority;
        out.control = authority;

        out.seams = std::make_shared<EdgeDriverSeamCommitter>(parts.edgeDriver);
        out.feedback = NotchDragGestureFeedbackPresenter::make(wiring.feedback);

        SystemDragActivityMonitor::Parts monitor;
        monitor.events = parts.events;
        monitor.dragPasteboard = parts.dragSelection;
        monitor.stamp = parts.dragObjects.ghostStamp;
        monitor.captureInterlock = parts.dragObjects.captureInterlock;
        monitor.queues = parts.queues;
        monitor.clock = parts.clock;
        monitor.isUnitTestHost = parts.isUnitTestHost;
        out.monitor = SystemDragActivityMonitor::make(std::move(monitor));
        return out;
    };
}

}  // namespace ferrovel
