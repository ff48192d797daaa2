// The notch drop zone inside the app model: one coordinator for the process's life, given the
// manager's sends, the paired Macs as the model knows them, the transfer list, and the crossed-drop
// progress center's and the clipboard pull feed's rows.
#include <filesystem>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressCenter.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Notch/NotchDropCoordinator.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"

namespace ferrovel {

// Builds the list afresh on each call, in the order of the published paired Macs. A Mac that is
// not input ready still gets an entry, with connected false, so the caller has to look at the
// flags and not at mere presence in the list.
std::vector<NotchPeerAvailability> PairingViewModel::notchPeerAvailability() const {
    std::vector<NotchPeerAvailability> list;
    for (const PinnedPeer& peer : published_.pairedPeers) {
        NotchPeerAvailability entry;
        entry.peer = NotchPeer{peer.machineID, displayName(peer.machineID), "laptopcomputer"};
        entry.connected = isInputReady(peer.machineID);
        // The last argument picks the path asked about: false for a control payload, true for a
        // bulk send. Without a manager both flags keep the defaults of the entry.
        if (sessionManager_) {
            entry.supportsControl = sessionManager_->canSendNotchDrop(peer.machineID, false);
            entry.supportsBulk = sessionManager_->canSendNotchDrop(peer.machineID, true);
        }
        list.push_back(std::move(entry));
    }
    return list;
}

// Works once: after notchDrop_ is set, further calls return at the top. When the desktop factory
// is absent or gives an incomplete desktop, nothing has been stored or hooked up yet, so a later
// call can try again.
void PairingViewModel::buildNotchDrop(const std::shared_ptr<PeerSessionManager>& manager) {
    if (notchDrop_ || !options_.makeNotchDropDesktop)
        return;
    const std::shared_ptr<NotchDropDesktop> desktop = options_.makeNotchDropDesktop(options_.dragObjects, incomingDrops_);
    if (!desktop || !desktop->monitor || !desktop->panel || !desktop->materializer)
        return;
    // The model owns the coordinator, and the coordinator keeps these closures. A strong pointer
    // to the model in them would form a cycle that keeps both alive, so each closure locks a weak
    // one and does without when the lock fails.
    const std::weak_ptr<PairingViewModel> weakModel = weak_from_this();
    const std::weak_ptr<PeerSessionManager> weakManager = manager;
    NotchDropCoordinator::Dependencies d;
    d.peerAvailability = [weakModel](bool) {
        const auto model = weakModel.lock();
        return model ? model->notchPeerAvailability() : std::vector<NotchPeerAvailability>{};
    };
    // An empty result means that no send was started, as when the manager is gone.
    d.sendBulk = [weakManager](const std::vector<std::string>& paths,
                               const std::string& machineID) -> std::optional<BulkSendHandle> {
        const auto manager = weakManager.lock();
        if (!manager)
            return std::nullopt;
        const std::vector<std::filesystem::path> urls(paths.begin(), paths.end());
        return manager->sendFiles(urls, BulkOrigin::notchDrop, machineID);
    };
    d.sendControl = [weakManager](WireNotchDropKind kind, const Bytes& data,
                                  const std::string& machineID) -> std::optional<PeerOperationKey> {
        const auto manager = weakManager.lock();
        return manager ? manager->sendNotchDropPayload(kind, data, machineID) : std::nullopt;
    };
    d.cancelBulk = [weakManager](const PeerOperationKey& key) {
        if (const auto manager = weakManager.lock())
            manager->cancelBulk(key.operationID, key.peerID);
    };
    // The row is filed under the key of the send's own handle.
    d.beginTransfer = [weakModel](const BulkSendHandle& handle, const std::string& name) {
        if (const auto model = weakModel.lock())
            model->transferCenter_->begin(handle.key, name, handle.fileCount, TransferRow::Direction::up,
                                          handle.bytesTotal);
    };
    d.schedule = [queue = mainQueue_](double seconds, std::function<void()> action) {
        // Seconds become whole nanoseconds, so 0.25 gives 250000000. A negative delay is raised to
        // zero first, because converting a negative double to an unsigned integer is undefined.
        queue->asyncAfter(static_cast<uint64_t>(std::max(0.0, seconds) * 1e9), std::move(action));
    };
    d.screenAtPoint = desktop->screenAtPoint;
    d.makePasteboardReader = desktop->makePasteboardReader;
    d.crossedDropScreen = desktop->crossedDropScreen;
    d.primaryScreenHeight = desktop->primaryScreenHeight;
    notchDrop_ = NotchDropCoordinator::make(
        {std::move(d), desktop->monitor, desktop->panel, desktop->materializer, crossedDropProgress_});
    // The clipboard bridge must exist by now for this wiring to happen, since a second call does
    // not get this far.
    if (clipboardBridge_) {
        const std::weak_ptr<NotchDropCoordinator> weak = notchDrop_;
        clipboardBridge_->pullNotchFeed().setOnRows([weak](const std::vector<CrossedDropProgress>& rows) {
            if (const auto coordinator = weak.lock())
                coordinator->showClipboardPullRows(rows);
        });
        notchDrop_->onCancelClipboardPulls = [weakModel] {
            if (const auto model = weakModel.lock(); model && model->clipboardBridge_)
                model->clipboardBridge_->cancelAllPulls();
        };
    }
    // The receipts of notch drops, on the main queue in the order they came.
    manager->callbacks().onNotchDropReceipt.set(mainActorTask<std::string, uint64_t, WireNotchDropReceipt>(
        [](PairingViewModel& model, const std::string& peer, uint64_t operation, WireNotchDropReceipt receipt) {
            // The operation number is paired with the peer that sent the receipt, so operation 7
            // from two Macs gives two different keys.
            if (model.notchDrop_)
                model.notchDrop_->receiptReceived(PeerOperationKey{peer, operation}, receipt);
        }));
    // Comes last, so that the cancel hook and the receipt handler are in place before the zone is
    // switched on.
    notchDrop_->setEnabled(FerrovelSettings::showNotchDropZone(*defaults_));
}

}  // namespace ferrovel
