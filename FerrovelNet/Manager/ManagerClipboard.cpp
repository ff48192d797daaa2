#include "FerrovelNet/Manager/ManagerClipboard.h"

#include "FerrovelNet/Manager/ManagerCore.h"

namespace ferrovel {

void ManagerClipboard::clipboardUpdate(const std::string& peerMachineID, const std::string& uti,
                                       const Bytes& data, bool concealed) {
    if (auto callback = core().callbacks.onClipboardUpdate.get())
        callback(peerMachineID, uti, data, concealed);
}

void ManagerClipboard::clipboardOffer(const std::string& peerMachineID, uint64_t offerID,
                                      const std::vector<WireClipboardFileMeta>& files) {
    if (auto callback = core().callbacks.onClipboardOffer.get())
        callback(peerMachineID, offerID, files);
}

void ManagerClipboard::clipboardRequest(const std::string& peerMachineID, uint64_t offerID,
                                        uint32_t fileIndex, uint64_t offset) {
    if (auto callback = core().callbacks.onClipboardRequest.get())
        callback(peerMachineID, offerID, fileIndex, offset);
}

void ManagerClipboard::clipboardBundle(const std::string& peerMachineID, uint64_t sequence,
                                       const std::vector<WireClipboardTextRep>& representations) {
    if (auto callback = core().callbacks.onClipboardBundle.get())
        callback(peerMachineID, sequence, representations);
}

void ManagerClipboard::clipboardBundleOffer(const std::string& peerMachineID, uint64_t sequence,
                                            uint64_t bundleID,
                                            const std::vector<WireClipboardBundleMeta>& metas) {
    if (auto callback = core().callbacks.onClipboardBundleOffer.get())
        callback(peerMachineID, sequence, bundleID, metas);
}

void ManagerClipboard::clipboardBundleV2(const std::string& peerMachineID, uint64_t sequence,
                                         const std::vector<WireClipboardTextRepV2>& representations) {
    if (auto callback = core().callbacks.onClipboardBundleV2.get())
        callback(peerMachineID, sequence, representations);
}

void ManagerClipboard::clipboardBundleOfferV2(const std::string& peerMachineID, uint64_t sequence,
                                              uint64_t bundleID,
                                              const std::vector<WireClipboardBundleMetaV2>& metas) {
    if (auto callback = core().callbacks.onClipboardBundleOfferV2.get())
        callback(peerMachineID, sequence, bundleID, metas);
}

std::optional<ClipboardDirection> ManagerClipboard::clipboardDirection() {
    auto provider = core().callbacks.clipboardDirectionProvider.get();
    if (!provider)
        return std::nullopt;
    return provider();
}

void ManagerClipboard::bulkCanceled(const std::string& peerMachineID, uint64_t batchID) {
    if (auto callback = core().callbacks.onBulkCanceled.get())
        callback(peerMachineID, batchID);
}

}  // namespace ferrovel
