#pragma once
// What a session asks of its manager for the bulk and drive channels: where received files go, whether
// a transfer may come in, and what became of transfers both ways.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelNet/Session/BulkSendOutcome.h"

namespace ferrovel {

class DragBulkReceiveRegistry;

class BulkRole {
public:
    virtual ~BulkRole() = default;

    // The drag payload registry shared by all sessions; inbound bulk records are offered to it first.
    virtual std::shared_ptr<DragBulkReceiveRegistry> dragBulkRegistry() = 0;
    // Fails every drag payload transfer registered for the peer ("session teardown"), telling each
    // waiting receiver once.
    virtual void failDragBulkReceives(const std::string& peerMachineID) = 0;
    // The folder for received bulk files: the receive-root function's answer when it is set, else
    // the default folder.
    virtual std::filesystem::path bulkReceiveRoot() = 0;
    // The folder for pulled clipboard files, when the manager has one.
    virtual std::optional<std::filesystem::path> clipboardPullRoot() = 0;
    // Whether an inbound transfer may be accepted (true when the manager sets no policy).
    virtual bool shouldAcceptBulk(BulkOrigin origin, uint64_t totalBytes, bool isPull) = 0;
    virtual void bulkReceived(const std::string& peerID, const std::filesystem::path& url,
                              const std::string& uti, BulkOrigin origin, uint64_t pullOfferID,
                              uint32_t pullFileIndex, uint64_t batchID, uint32_t batchCount,
                              uint32_t batchIndex) = 0;
    virtual void bulkReceiveProgress(const std::string& peerID, uint64_t transferID, uint64_t batchID,
                                     uint64_t received, uint64_t total, uint64_t pullOfferID,
                                     uint32_t pullFileIndex) = 0;
    virtual void bulkFailed(const std::string& peerID, uint64_t transferID, const std::string& reason,
                            uint64_t batchID, BulkOrigin origin, uint64_t pullOfferID,
                            uint32_t pullFileIndex) = 0;
    virtual void bulkSendProgress(const std::string& peerID, uint64_t transferID, uint64_t batchID,
                                  uint64_t sent, uint64_t total) = 0;
    virtual void bulkSendTerminal(const PeerOperationKey& key, const BulkSendTerminal& terminal) = 0;
    // The drive channel to the peer came up, or went.
    virtual void driveChannelReady(const std::string& peerMachineID) = 0;
    virtual void driveChannelLost(const std::string& peerMachineID) = 0;
};

}  // namespace ferrovel
