#include "FerrovelApp/Clipboard/ClipboardBridgeManager.h"

#include "FerrovelNet/Manager/PeerSessionManager.h"

namespace ferrovel {

namespace {

class SessionManagerClipboardLink final : public ClipboardBridgeManager {
public:
    explicit SessionManagerClipboardLink(std::shared_ptr<PeerSessionManager> manager)
        : manager_(std::move(manager)) {}

    ManagerCallbacks& callbacks() override { return manager_->callbacks(); }
    void broadcastClipboard(const std::string& uti, const Bytes& data, bool concealed,
                            ClipboardDirection direction) override {
        manager_->broadcastClipboard(uti, data, concealed, direction);
    }
    void broadcastClipboardBundle(uint64_t sequence, const ClipboardRepresentationBundle& bundle,
                                  const ClipboardBundleRoute& route, ClipboardDirection direction,
                                  const std::optional<ClipboardCompressedBundle>& compressed) override {
        manager_->broadcastClipboardBundle(sequence, bundle, route, direction, compressed);
    }
    void broadcastClipboardOffer(uint64_t offerID, const std::vector<WireClipboardFileMeta>& files,
                                 ClipboardDirection direction) override {
        manager_->broadcastClipboardOffer(offerID, files, direction);
    }
    void broadcastFiles(const std::vector<std::filesystem::path>& urls, BulkOrigin origin,
                        ClipboardDirection direction) override {
        manager_->broadcastFiles(urls, origin, direction);
    }
    void sendOfferedFile(const std::filesystem::path& url, uint64_t offerID, uint32_t fileIndex,
                         uint64_t offset, const std::string& peerMachineID) override {
        manager_->sendOfferedFile(url, offerID, fileIndex, offset, peerMachineID);
    }
    bool requestOfferedFile(uint64_t offerID, uint32_t fileIndex, uint64_t offset,
                            const std::string& peerMachineID) override {
        return manager_->requestOfferedFile(offerID, fileIndex, offset, peerMachineID);
    }
    void clearPendingClipboardPull(uint64_t offerID, uint32_t fileIndex,
                                   const std::string& peerMachineID) override {
        manager_->clearPendingClipboardPull(offerID, fileIndex, peerMachineID);
    }
    void cancelBulk(uint64_t batchID, const std::string& peerMachineID) override {
        manager_->cancelBulk(batchID, peerMachineID);
    }
    void sendNotchDropReceipt(uint64_t operationID, WireNotchDropReceipt status,
                              const std::string& peerMachineID) override {
        manager_->sendNotchDropReceipt(operationID, status, peerMachineID);
    }
    bool hasAnyOutboundClipboardEligiblePeer(ClipboardDirection direction) override {
        return manager_->hasAnyOutboundClipboardEligiblePeer(direction);
    }
    std::optional<DeviceRole> role(const std::string& peerMachineID) override {
        return manager_->role(peerMachineID);
    }
    bool peerAdvertisesRichClipboard(const std::string& peerMachineID) override {
        return manager_->peerAdvertisesRichClipboard(peerMachineID);
    }

private:
    std::shared_ptr<PeerSessionManager> manager_;
};

}  // namespace

std::shared_ptr<ClipboardBridgeManager> makeClipboardBridgeManager(
    std::shared_ptr<PeerSessionManager> manager) {
    if (!manager)
        return nullptr;
    return std::make_shared<SessionManagerClipboardLink>(std::move(manager));
}

}  // namespace ferrovel
