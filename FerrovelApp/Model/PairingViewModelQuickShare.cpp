// Quick Share's place in the model: the controller and the drive's drop area made at launch, the
// controller started with the session manager, a retired session's drive offline step, and the
// drive's will-terminate step.
#include "FerrovelApp/Model/PairingViewModel.h"

#include <QPointer>

#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelDrive/Serving/DriveServingExecutor.h"
#include "FerrovelDrive/Volume/IncomingDropMount.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/Trash.h"

namespace ferrovel {

void PairingViewModel::buildQuickShare(const platform::Environment& environment) {
    // The one drop area: the drive serves it as "Incoming" and the crossed-drop side publishes into it.
    incomingDrops_ = IncomingDropMount::make(
        IncomingDropDriveStore::make(IncomingDropMount::sharedReadGraceNanos, environment.clock));
    QuickShareController::Dependencies quickShare;
    quickShare.defaults = defaults_;
    quickShare.queues = environment.queues;
    quickShare.clock = environment.clock;
    if (options_.makeQuickShareMountService)
        quickShare.mountService = options_.makeQuickShareMountService(incomingDrops_);
    quickShare.drops = incomingDrops_;
    quickShare.files = std::make_shared<platform::PosixFileCalls>();
    quickShare.trash =
        std::make_shared<platform::Trash>(platform::Trash::homeTrashFolder(), environment.clock);
    quickShare.workspace = options_.workspace;
    quickShare.fileViewer = options_.fileViewer;
    quickShare.selfMachineID = machineID_;
    quickShare.localizedHostName = options_.localizedHostName;
    // Asked on the main thread, where the model lives; gone with it.
    quickShare.peerDisplayName = [model = QPointer<PairingViewModel>(this)](const std::string& id) {
        return model ? model->displayName(id) : std::string();
    };
    quickShare.makeServingPool = [] { return std::make_shared<PooledDriveServingExecutor>(); };
    quickShare.handleBudget = options_.driveHandleBudget;
    quickShare_ = QuickShareController::make(std::move(quickShare));
}

QObject* PairingViewModel::quickShareObject() const {
    return quickShare_.get();
}

void PairingViewModel::startQuickShare() {
    quickShare_->start(QuickShareManagerLink::over(sessionManager_));
    chainDrivePeerOffline(*sessionManager_);
}

void PairingViewModel::chainDrivePeerOffline(PeerSessionManager& manager) {
    ManagerCallbacks& callbacks = manager.callbacks();
    // The clipboard bridge's own step (when there is a bridge) runs first, at once, where the
    // retirement is reported; the drive's follows on the main queue.
    auto earlier = callbacks.onPeerSessionRetired.get();
    callbacks.onPeerSessionRetired.set(
        [earlier,
         offline = mainActorTask<std::string>(&PairingViewModel::drivePeerOffline)](const std::string& peer) {
            if (earlier)
                earlier(peer);
            offline(peer);
        });
}

void PairingViewModel::drivePeerOffline(PairingViewModel& model, const std::string& peer) {
    if (!model.quickShare_)
        return;
    if (const auto& coordinator = model.quickShare_->coordinator())
        coordinator->peerOffline(peer);
    model.quickShare_->refreshViewModel();
}

void PairingViewModel::quickShareApplicationWillTerminate() {
    if (quickShare_)
        quickShare_->releaseMountForTermination();
}

}  // namespace ferrovel
