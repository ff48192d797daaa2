/*
 * Declares how a manager answers the questions and events its sessions raise through BulkRole. Two
 * kinds of override sit together: some return a value the session needs (a registry, a folder, a
 * yes or no), the others take reports of progress, failure or completion and return nothing.
 */
#pragma once
// The manager's side of the bulk and drive channels: where received files go, whether a transfer may
// come in, and what became of transfers both ways.
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/BulkRole.h"

namespace ferrovel {

// The virtual bases let a class that combines several such parts hold one shared ManagerPart,
// while protected inheritance keeps that base out of the public interface.
class ManagerBulk : public virtual BulkRole, protected virtual ManagerPart {
public:
    std::shared_ptr<DragBulkReceiveRegistry> dragBulkRegistry() override;
    void failDragBulkReceives(const std::string& peerMachineID) override;
    std::filesystem::path bulkReceiveRoot() override;
    // Unlike the receive root, this one may be absent, so a caller has to handle an empty
    // optional.
    std::optional<std::filesystem::path> clipboardPullRoot() override;
    // Takes the announced size and origin, the same three values as the owner's
    // shouldAcceptBulkProvider.
    bool shouldAcceptBulk(BulkOrigin origin, uint64_t totalBytes, bool isPull) override;
    void bulkReceived(const std::string& peerID, const std::filesystem::path& url, const std::string& uti,
                      BulkOrigin origin, uint64_t pullOfferID, uint32_t pullFileIndex, uint64_t batchID,
                      uint32_t batchCount, uint32_t batchIndex) override;
    void bulkReceiveProgress(const std::string& peerID, uint64_t transferID, uint64_t batchID,
                             uint64_t received, uint64_t total, uint64_t pullOfferID,
                             uint32_t pullFileIndex) override;
    void bulkFailed(const std::string& peerID, uint64_t transferID, const std::string& reason,
                    uint64_t batchID, BulkOrigin origin, uint64_t pullOfferID,
                    uint32_t pullFileIndex) override;
    void bulkSendProgress(const std::string& peerID, uint64_t transferID, uint64_t batchID, uint64_t sent,
                          uint64_t total) override;
    void bulkSendTerminal(const PeerOperationKey& key, const BulkSendTerminal& terminal) override;
    void driveChannelReady(const std::string& peerMachineID) override;
    void driveChannelLost(const std::string& peerMachineID) override;
};

}  // namespace ferrovel
