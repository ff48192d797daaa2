/*
 * Passes clipboard events from a peer's session on to the owner. Each event override hands its
 * callback box and its arguments to the core's notify and keeps no state of its own, so an event
 * arriving while its box is empty is dropped. The one question, the clipboard direction, goes the
 * other way: the owner's provider is called and its answer returned to the session.
 */
#include "FerrovelNet/Manager/ManagerClipboard.h"

#include "FerrovelNet/Manager/ManagerCore.h"

namespace ferrovel {

void ManagerClipboard::clipboardUpdate(const std::string& peerMachineID, const std::string& uti,
                                       const Bytes& data, bool concealed) {
    core().notify(core().callbacks.onClipboardUpdate, peerMachineID, uti, data, concealed);
}

void ManagerClipboard::clipboardOffer(const std::string& peerMachineID, uint64_t offerID,
                                      const std::vector<WireClipboardFileMeta>& files) {
    core().notify(core().callbacks.onClipboardOffer, peerMachineID, offerID, files);
}

// A peer asks for one file of an offer, starting at a byte offset. Nothing is checked here against
// an earlier offer, so the owner's callback receives the index and offset as they came.
void ManagerClipboard::clipboardRequest(const std::string& peerMachineID, uint64_t offerID,
                                        uint32_t fileIndex, uint64_t offset) {
    core().notify(core().callbacks.onClipboardRequest, peerMachineID, offerID, fileIndex, offset);
}

void ManagerClipboard::clipboardBundle(const std::string& peerMachineID, uint64_t sequence,
                                       const std::vector<WireClipboardTextRep>& representations) {
    core().notify(core().callbacks.onClipboardBundle, peerMachineID, sequence, representations);
}

void ManagerClipboard::clipboardBundleOffer(const std::string& peerMachineID, uint64_t sequence,
                                            uint64_t bundleID,
                                            const std::vector<WireClipboardBundleMeta>& metas) {
    core().notify(core().callbacks.onClipboardBundleOffer, peerMachineID, sequence, bundleID, metas);
}

void ManagerClipboard::clipboardBundleV2(const std::string& peerMachineID, uint64_t sequence,
                                         const std::vector<WireClipboardTextRepV2>& representations) {
    core().notify(core().callbacks.onClipboardBundleV2, peerMachineID, sequence, representations);
}

void ManagerClipboard::clipboardBundleOfferV2(const std::string& peerMachineID, uint64_t sequence,
                                              uint64_t bundleID,
                                              const std::vector<WireClipboardBundleMetaV2>& metas) {
    core().notify(core().callbacks.onClipboardBundleOfferV2, peerMachineID, sequence, bundleID, metas);
}

// Answers with no value, rather than some default direction, when the owner has set no provider;
// the caller decides what that means.
std::optional<ClipboardDirection> ManagerClipboard::clipboardDirection() {
    // The provider is copied out once, then tested and called through that copy, so replacing it
    // meanwhile cannot empty it between the test and the call.
    auto provider = core().callbacks.clipboardDirectionProvider.get();
    if (!provider)
        return std::nullopt;
    return provider();
}

void ManagerClipboard::bulkCanceled(const std::string& peerMachineID, uint64_t batchID) {
    core().notify(core().callbacks.onBulkCanceled, peerMachineID, batchID);
}

}  // namespace ferrovel
