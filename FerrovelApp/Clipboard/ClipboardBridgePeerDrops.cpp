#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/DragDetection/DropLinks.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

void ClipboardBridge::receiveNotchDropPayload(const std::string& peer, uint64_t operationID,
                                              WireNotchDropKind kind, const Bytes& payload) {
    auto answer = [&](WireNotchDropReceipt status) {
        if (notchReceiptOverride) {
            notchReceiptOverride(peer, operationID, status);
            return;
        }
        if (auto manager = sessionManager_.lock())
            manager->sendNotchDropReceipt(operationID, status, peer);
    };
    const std::string text(payload.begin(), payload.end());
    if (payload.size() > maximumNotchDropBytes || UnicodeText::repairingUTF8(text) != text) {
        answer(WireNotchDropReceipt::rejected);
        return;
    }
    std::vector<std::string> links;
    std::string copied = text;
    if (kind == WireNotchDropKind::links) {
        auto parsed = linkURLs(text);
        if (!parsed) {
            answer(WireNotchDropReceipt::rejected);
            return;
        }
        links = std::move(*parsed);
        copied.clear();
        for (const auto& link : links)
            copied += (copied.empty() ? "" : "\n") + link;
    }
    pasteboard_->replaceContents(platform::PasteboardItem{
        {{platform::PasteboardType::plainText, platform::PasteboardBytes(copied.begin(), copied.end())}},
        {},
        nullptr});
    noteOwnWrite();
    WireNotchDropReceipt status = WireNotchDropReceipt::copied;
    if (kind == WireNotchDropKind::links && openNotchDropLinks_() && !links.empty() && openURL_) {
        bool allOpened = true;
        for (const auto& link : links)
            allOpened = openURL_(link) && allOpened;
        status = allOpened ? WireNotchDropReceipt::opened : WireNotchDropReceipt::copied;
    }
    answer(status);
}

void ClipboardBridge::peerSessionRetired(const std::string& peer) {
    bundleAssembler_->forgetPeer(peer);
    notchBatchAccumulator_.discardAll(peer);
}

void ClipboardBridge::peerChannelReset(const std::string& peer) {
    bundleAssembler_->forgetPeer(peer);
}

}  // namespace ferrovel
