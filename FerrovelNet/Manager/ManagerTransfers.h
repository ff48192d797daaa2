#pragma once
// The owner's requests that move files and small payloads: file batches to one peer or to all,
// clipboard file offers and the pulls that fetch them, cancels, native-drag representation streams,
// and the notch drop zone's inline payloads and receipts. A request that names a peer without a
// session does nothing and answers false or nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "FerrovelCore/Wire/PeerOperationKey.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"
#include "FerrovelNet/Bulk/BulkSendItem.h"
#include "FerrovelNet/Bulk/TransferSequencer.h"
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/BulkSendOutcome.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class PeerSession;

class ManagerTransfers : protected virtual ManagerPart {
public:
    using NativeDragProgress = std::function<void(uint64_t sent, uint64_t total)>;
    using NativeDragCompletion = std::function<void(std::optional<NativeDragBulkSendFailure> failure)>;

    // The started batch, or nothing when the peer cannot take it (logged) or the files yield nothing.
    std::optional<BulkSendHandle> sendFiles(const std::vector<std::filesystem::path>& urls, BulkOrigin origin,
                                            const std::string& peerMachineID);
    // To every session with a bulk link; clipboard batches only where the direction lets this Mac send.
    void broadcastFiles(const std::vector<std::filesystem::path>& urls, BulkOrigin origin,
                        ClipboardDirection direction);
    void broadcastClipboardOffer(uint64_t offerID, const std::vector<WireClipboardFileMeta>& files,
                                 ClipboardDirection direction);
    // Serves one offered file the peer asked for, from the offset on.
    void sendOfferedFile(const std::filesystem::path& url, uint64_t offerID, uint32_t fileIndex,
                         uint64_t offset, const std::string& peerMachineID);
    // Asks the peer for one file it offered; offset 0 resumes from what already arrived.
    bool requestOfferedFile(uint64_t offerID, uint32_t fileIndex, uint64_t offset,
                            const std::string& peerMachineID);
    void clearPendingClipboardPull(uint64_t offerID, uint32_t fileIndex, const std::string& peerMachineID);
    void cancelBulk(uint64_t batchID, const std::string& peerMachineID);
    // False only without a session; every other outcome goes to the completion.
    bool sendNativeDragRepresentation(const std::filesystem::path& url, uint64_t transferID,
                                      uint64_t declaredBytes, Bytes sha256, const std::string& peerMachineID,
                                      NativeDragProgress onProgress, NativeDragCompletion completion);
    void setNativeDragProxyLive(bool live, const std::string& peerMachineID);
    std::optional<uint64_t> allocateDragTransferID(const std::string& peerMachineID);
    bool canSendNotchDrop(const std::string& peerMachineID, bool requiresBulk);
    std::optional<PeerOperationKey> sendNotchDropPayload(WireNotchDropKind kind, const Bytes& data,
                                                         const std::string& peerMachineID);
    void sendNotchDropReceipt(uint64_t operationID, WireNotchDropReceipt status,
                              const std::string& peerMachineID);

private:
    // The common start of a file batch: the peer's readiness checked before the files are walked.
    std::optional<BulkSendHandle> startBatch(PeerSession& session,
                                             const std::vector<std::filesystem::path>& urls,
                                             BulkOrigin origin, std::optional<BulkPull> pull,
                                             uint64_t offset);
    std::optional<BulkSendHandle> startEnumerated(PeerSession& session, std::vector<BulkSendItem> items,
                                                  BulkOrigin origin, std::optional<BulkPull> pull,
                                                  uint64_t offset);

    platform::Logger transferLog_{"app.ferrovel", "session"};
};

}  // namespace ferrovel
