/*
 * Links bulk transfers to the callbacks held in the shared core. Questions fetch their provider on
 * each call and return its answer directly, each with its own rule for when none is installed.
 * Events are passed on through notify with their values unchanged, and no transfer state is kept
 * here.
 */
#include "FerrovelNet/Manager/ManagerBulk.h"

#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "FerrovelNet/Manager/ManagerCore.h"

namespace ferrovel {

std::shared_ptr<DragBulkReceiveRegistry> ManagerBulk::dragBulkRegistry() {
    return core().dragBulkRegistry;
}

void ManagerBulk::failDragBulkReceives(const std::string& peerMachineID) {
    core().dragBulkRegistry->cancelAll(MachineID(peerMachineID));
}

std::filesystem::path ManagerBulk::bulkReceiveRoot() {
    // Held in a local so that the test and the call use the same provider, even if the callback is
    // replaced in between.
    auto provider = core().callbacks.receiveBulkRoot.get();
    return provider ? provider() : core().defaultBulkReceiveRoot;
}

std::optional<std::filesystem::path> ManagerBulk::clipboardPullRoot() {
    // Unlike bulkReceiveRoot there is no default directory: without a provider the caller gets
    // none and must handle it.
    auto provider = core().callbacks.clipboardPullRoot.get();
    if (!provider)
        return std::nullopt;
    return provider();
}

bool ManagerBulk::shouldAcceptBulk(BulkOrigin origin, uint64_t totalBytes, bool isPull) {
    auto provider = core().callbacks.shouldAcceptBulkProvider.get();
    // With no provider every transfer is accepted, whatever its size or origin; the short circuit
    // also keeps an empty provider from being called.
    return !provider || provider(origin, totalBytes, isPull);
}

void ManagerBulk::bulkReceived(const std::string& peerID, const std::filesystem::path& url,
                               const std::string& uti, BulkOrigin origin, uint64_t pullOfferID,
                               uint32_t pullFileIndex, uint64_t batchID, uint32_t batchCount,
                               uint32_t batchIndex) {
    // The pull fields come before the batch fields here, while bulkFailed puts the batch ID first.
    // The integers convert to one another silently, so a swapped pair would still compile.
    core().notify(core().callbacks.onBulkReceived, peerID, url, uti, origin, pullOfferID, pullFileIndex, batchID, batchCount, batchIndex);
}

void ManagerBulk::bulkReceiveProgress(const std::string& peerID, uint64_t transferID, uint64_t batchID,
                                      uint64_t received, uint64_t total, uint64_t pullOfferID,
                                      uint32_t pullFileIndex) {
    // Five 64-bit values stand in a row, from transferID to pullOfferID, so their order must match
    // the callback's.
    core().notify(core().callbacks.onBulkReceiveProgress, peerID, transferID, batchID, received, total, pullOfferID, pullFileIndex);
}

void ManagerBulk::bulkFailed(const std::string& peerID, uint64_t transferID, const std::string& reason,
                             uint64_t batchID, BulkOrigin origin, uint64_t pullOfferID,
                             uint32_t pullFileIndex) {
    core().notify(core().callbacks.onBulkFailed, peerID, transferID, reason, batchID, origin, pullOfferID, pullFileIndex);
}

void ManagerBulk::bulkSendProgress(const std::string& peerID, uint64_t transferID, uint64_t batchID,
                                   uint64_t sent, uint64_t total) {
    core().notify(core().callbacks.onBulkSendProgress, peerID, transferID, batchID, sent, total);
}

void ManagerBulk::bulkSendTerminal(const PeerOperationKey& key, const BulkSendTerminal& terminal) {
    // The peer and the transfer are identified by the one key, not by separate IDs as in the
    // progress event.
    core().notify(core().callbacks.onBulkSendTerminal, key, terminal);
}

void ManagerBulk::driveChannelReady(const std::string& peerMachineID) {
    // Readiness is not remembered here.
    core().notify(core().callbacks.onDriveChannelReady, peerMachineID);
}

void ManagerBulk::driveChannelLost(const std::string& peerMachineID) {
    core().notify(core().callbacks.onDriveChannelLost, peerMachineID);
}

}  // namespace ferrovel
