// What the session manager reports about transfers and about its peers, turned into the transfer list
// and the published state. Callbacks arrive on the manager's queues: the little that must happen at
// once (a received file's check, a failed pull's waiters) happens there; everything else runs in a
// main-queue block holding the model weakly, so rows and published values change only on the GUI
// thread, in the order the events came.
#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressCenter.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/DragStack.h"
#include "FerrovelApp/Notch/NotchDropCoordinator.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "platform/Foundation/FileViewer.h"

namespace ferrovel {

void PairingViewModel::buildTransferCenter(const platform::Environment& environment) {
    transferCenter_ = std::make_shared<TransferCenter>(mainQueue_, environment.clock);
    // The user's cancel marks the row even when no manager exists to cancel it on the wire.
    transferCenter_->setOnCancel([weak = weak_from_this()](const PeerOperationKey& key) {
        if (const auto model = weak.lock())
            model->cancelTransfer(key);
    });
    // The one crossed-drop progress center, which notifies through the transfer notifier; its work runs
    // on the main queue.
    crossedDropProgress_ = CrossedDropProgressCenter::make(
        [queue = mainQueue_](double seconds, std::function<void()> work) {
            if (seconds <= 0)
                queue->async(std::move(work));
            else
                queue->asyncAfter(static_cast<uint64_t>(seconds * 1e9), std::move(work));
        },
        [defaults = defaults_] { return FerrovelSettings::showNotchDropZone(*defaults); }, options_.transferNotifier);
}

void PairingViewModel::installTransferCallbacks(PeerSessionManager& manager) {
    ManagerCallbacks& callbacks = manager.callbacks();
    using Peer = std::string;
    callbacks.onBulkSendProgress.set(mainActorTask<Peer, uint64_t, uint64_t, uint64_t, uint64_t>(
        [](PairingViewModel& model, const Peer& peer, uint64_t transfer, uint64_t batch, uint64_t done,
           uint64_t total) { model.recordBulkSendProgress(peer, transfer, batch, done, total); }));
    callbacks.onBulkSendTerminal.set(mainActorTask<PeerOperationKey, BulkSendTerminal>(
        [](PairingViewModel& model, const PeerOperationKey& key, const BulkSendTerminal& terminal) {
            model.finishBulkSend(key, terminal);
        }));
    callbacks.onBulkReceiveProgress.set(
        mainActorTask<Peer, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t>(
            [](PairingViewModel& model, const Peer& peer, uint64_t transfer, uint64_t batch, uint64_t done,
               uint64_t total, uint64_t offer, uint32_t index) {
                model.recordBulkReceiveProgress(peer, transfer, batch, done, total, offer, index);
            }));
    // A failed pull wakes whatever paste waits for its file at once, without a file; the bridge then
    // retires the pull on the main queue. Any other failure ends its batch's row.
    std::shared_ptr<LazyPullRegistry> pulls =
        clipboardBridge_ ? clipboardBridge_->lazyPullRegistry() : nullptr;
    const auto failed = mainActorTask<Peer, Peer, uint64_t>(
        [](PairingViewModel& model, const Peer& peer, const Peer& reason, uint64_t batch) {
            model.bulkTransferFailed(peer, reason, batch);
        });
    const auto retirePull = mainActorTask<Peer, uint64_t, uint32_t>(
        [](PairingViewModel& model, const Peer& peer, uint64_t offer, uint32_t index) {
            if (model.clipboardBridge_)
                model.clipboardBridge_->retirePull(peer, offer, index);
        });
    callbacks.onBulkFailed.set([pulls, failed, retirePull](const Peer& peer, uint64_t, const Peer& reason,
                                                           uint64_t batch, BulkOrigin, uint64_t offer,
                                                           uint32_t index) {
        if (offer == 0) {
            failed(peer, reason, batch);
            return;
        }
        if (pulls)
            pulls->resolve(PullKey2{offer, index}, std::nullopt);
        retirePull(peer, offer, index);
    });
    callbacks.onBulkCanceled.set(
        mainActorTask<Peer, uint64_t>([](PairingViewModel& model, const Peer& peer, uint64_t batch) {
            model.bulkTransferCanceled(peer, batch);
        }));
    // The notch drop's receipts are installed with the notch drop coordinator (buildNotchDrop).
}

void PairingViewModel::chainBulkReceived(PeerSessionManager& manager) {
    ManagerCallbacks& callbacks = manager.callbacks();
    auto earlier = callbacks.onBulkReceived.get();
    const auto finish =
        mainActorTask<std::string, uint64_t>([](PairingViewModel& model, const std::string& peer,
                                                uint64_t batch) { model.finishReceivedBatch(peer, batch); });
    callbacks.onBulkReceived.set([earlier, finish](const std::string& peer, const std::filesystem::path& url,
                                                   const std::string& uti, BulkOrigin origin, uint64_t offer,
                                                   uint32_t index, uint64_t batch, uint32_t count,
                                                   uint32_t position) {
        if (earlier)
            earlier(peer, url, uti, origin, offer, index, batch, count, position);
        if (receivedFileFinishesBatch(origin, offer, count, position))
            finish(peer, batch);
    });
}

void PairingViewModel::installPeerEventCallbacks(PeerSessionManager& manager) {
    ManagerCallbacks& callbacks = manager.callbacks();
    callbacks.onPeerUnreachable.set(mainActorTask<std::string>(
        [](PairingViewModel& model, const std::string& peer) { model.markPeerUnreachable(peer); }));
    callbacks.onPeerInputSharingChanged.set(mainActorTask<std::string>(
        [](PairingViewModel& model, const std::string& peer) { model.peerInputSharingChanged(peer); }));
    const auto republish = mainActorTask<>([](PairingViewModel& model) { model.republishPeerState(); });
    callbacks.onPeerDisplayStateChange.set(
        [republish](const std::string&, PeerDisplayState) { republish(); });
    callbacks.onPeerNetworkContextChange.set(
        [republish](const std::string&, const NetworkLinkContext&) { republish(); });
    callbacks.onPeerUnpaired.set(mainActorTask<std::string>(
        [](PairingViewModel& model, const std::string& peer) { model.peerUnpairedUs(peer); }));
}

void PairingViewModel::ensureTransferRow(const PeerOperationKey& key, TransferRow::Direction direction) {
    transferCenter_->begin(key, displayName(key.peerID), 0, direction, 0);
}

void PairingViewModel::recordBulkSendProgress(const std::string& peer, uint64_t transferID, uint64_t batchID,
                                              uint64_t done, uint64_t total) {
    const PeerOperationKey key{peer, batchID};
    ensureTransferRow(key, TransferRow::Direction::up);
    transferCenter_->recordProgress(key, transferID, done, total);
    // A notch drop's child follows its batch's row.
    if (notchDrop_)
        for (const TransferRow& row : transferCenter_->rows())
            if (row.id == key)
                notchDrop_->bulkTransferProgressed(key, row.bytesDone, row.bytesTotal);
}

TransferRow::State PairingViewModel::transferState(const BulkSendTerminal& terminal) {
    switch (terminal.kind) {
        case BulkSendTerminal::Kind::sent:
            return TransferRow::State::done();
        case BulkSendTerminal::Kind::canceled:
            return TransferRow::State::canceled();
        case BulkSendTerminal::Kind::failed:
            break;
    }
    return TransferRow::State::failed(terminal.reason);
}

void PairingViewModel::finishBulkSend(const PeerOperationKey& key, const BulkSendTerminal& terminal) {
    transferCenter_->finish(key, transferState(terminal));
    if (notchDrop_)
        notchDrop_->bulkTransferEnded(key, terminal);
}

void PairingViewModel::recordBulkReceiveProgress(const std::string& peer, uint64_t transferID,
                                                 uint64_t batchID, uint64_t done, uint64_t total,
                                                 uint64_t pullOfferID, uint32_t pullFileIndex) {
    // A clipboard pull's progress belongs to the bridge's pull rows (and re-arms its timeout), never
    // to the transfer list.
    if (pullOfferID != 0) {
        if (clipboardBridge_)
            clipboardBridge_->recordPullProgress(pullOfferID, pullFileIndex, batchID, peer, done);
        return;
    }
    const PeerOperationKey key{peer, batchID};
    ensureTransferRow(key, TransferRow::Direction::down);
    transferCenter_->recordProgress(key, transferID, done, total);
}

bool PairingViewModel::receivedFileFinishesBatch(BulkOrigin origin, uint64_t pullOfferID, uint32_t batchCount,
                                                 uint32_t batchIndex) {
    return pullOfferID == 0 && origin != BulkOrigin::notchDrop && batchCount != 0 &&
           static_cast<uint64_t>(batchIndex) + 1 == batchCount;
}

void PairingViewModel::finishReceivedBatch(const std::string& peer, uint64_t batchID) {
    transferCenter_->finish({peer, batchID}, TransferRow::State::done());
}

void PairingViewModel::bulkTransferFailed(const std::string& peer, const std::string& reason,
                                          uint64_t batchID) {
    transferCenter_->finish({peer, batchID}, TransferRow::State::failed(reason));
    // A notch drop's batch is forgotten by the bridge's notch receive accumulator once notch drops exist.
}

void PairingViewModel::bulkTransferCanceled(const std::string& peer, uint64_t batchID) {
    transferCenter_->finish({peer, batchID}, TransferRow::State::canceled());
}

void PairingViewModel::cancelTransfer(const PeerOperationKey& key) {
    // A crossed drop's row: what this Mac sends for the drag is the payload host's.
    if (const auto gesture = TransferCenter::dragSession(key)) {
        if (dragStack_)
            dragStack_->cancelServing(*gesture);
    } else if (sessionManager_)
        sessionManager_->cancelBulk(key.operationID, key.peerID);
    transferCenter_->finish(key, TransferRow::State::canceled());
}

void PairingViewModel::markPeerUnreachable(const std::string& peer) {
    if (published_.unreachablePeers.count(peer))
        return;
    MachineIDSet unreachable = published_.unreachablePeers;
    unreachable.insert(peer);
    setUnreachablePeers(std::move(unreachable));
}

void PairingViewModel::republishPeerState() {
    Q_EMIT aboutToChange();
    ++revision_;
    Q_EMIT publishedStateChanged();
}

void PairingViewModel::peerInputSharingChanged(const std::string&) {
    applyPeersNotAcceptingControl();
    republishPeerState();
}

void PairingViewModel::peerUnpairedUs(const std::string& peer) {
    pinStore_->remove(peer);
    loginWindowPins_->remove(peer);
    if (sessionManager_)
        sessionManager_->pinSetDidShrink();
    if (published_.peerStatuses.count(peer)) {
        PeerStatusMap statuses = published_.peerStatuses;
        statuses.erase(peer);
        setPeerStatuses(std::move(statuses));
    }
    refreshPairedPeers();
    feedWakePolicy(WakePolicyEvent::forPeer(WakePolicyEvent::Kind::peerSessionForgotten, peer));
    reconcileMeshEdges();
    refreshOfflineWakeSeams();
    refreshBeingDrivenBy();
    // Again, so the list reflects whatever the steps above changed.
    refreshPairedPeers();
}

void PairingViewModel::revealReceivedFiles(const std::vector<std::filesystem::path>& files) const {
    if (files.empty() || !options_.fileViewer ||
        !FerrovelSettings::revealNotchDropReceivesInFinder(*defaults_))
        return;
    options_.fileViewer->reveal(files);
}

}  // namespace ferrovel
