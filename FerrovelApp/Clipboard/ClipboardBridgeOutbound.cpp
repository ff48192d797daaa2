#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"
#include "FerrovelCore/Wire/ClipboardBundleClassifier.h"
#include "FerrovelCore/Clipboard/ClipboardUTI.h"
#include "FerrovelCore/Wire/RichClipboardRouting.h"

namespace ferrovel {

void ClipboardBridge::pollTick() {
    if (!clipboardShareEnabled_()) {
        currentOffer_.reset();
        return;
    }
    if (secureInputActive_ && secureInputActive_())
        return;
    // A peer's copy that has arrived is written before the clipboard is read: read first, what is on
    // the clipboard now would go to the peer as this Mac's copy and then be overwritten here by the
    // peer's, leaving the two Macs on different copies.
    inboundClipboardCoalescer_->deliverNow();
    const int64_t maxBytes = clipboardMaxBytes_();
    if (maxBytes != lastMaxBytes_) {
        // The current content counts as new under the new cap. What this Mac wrote from a peer stays
        // suppressed: the cap is shared across the mesh, and every Mac sending its peer's copy back at
        // once would leave each with whichever copy landed last.
        const int64_t suppressedUntil = sync_.suppressedUntil;
        sync_ = ClipboardSync(maxBytes);
        sync_.suppressedUntil = suppressedUntil;
        lastMaxBytes_ = maxBytes;
    }
    const ClipboardDirection direction = clipboardDirection_();
    auto manager = sessionManager_.lock();
    const bool eligible = manager && manager->hasAnyOutboundClipboardEligiblePeer(direction);
    const int64_t changeCount = adapter_->changeCount();
    const bool concealed = adapter_->isConcealed();
    if (changeCount == sync_.lastSeen) {
        clipboardUnchangedSinceLastTick_ = true;
        return;
    }
    sync_.lastSeen = changeCount;
    if (sync_.suppressedUntil >= changeCount) {
        clipboardUnchangedSinceLastTick_ = true;
        return;
    }
    clipboardUnchangedSinceLastTick_ = false;
    if (concealed)
        return;
    std::optional<PasteboardContentKind> kind;
    if (eligible)
        if (auto* detecting = dynamic_cast<PasteboardRichKindDetecting*>(adapter_.get()))
            kind = detecting->contentKind();
    if (kind != PasteboardContentKind::files) {
        if (auto* adapter = dynamic_cast<PasteboardAdapter*>(adapter_.get()))
            if (auto bundle = adapter->readRichBundle()) {
                currentOffer_.reset();
                if (broadcastBundleOverride)
                    broadcastBundleOverride(*bundle, direction);
                else
                    startRichBundleSend(*bundle, direction, changeCount);
                return;
            }
        if (auto text = adapter_->readPlainText()) {
            currentOffer_.reset();
            if (static_cast<int64_t>(text->size()) > maxBytes)
                return;
            if (broadcastOverride)
                broadcastOverride(*text, direction);
            else if (manager)
                manager->broadcastClipboard(ClipboardUTI::plainText, Bytes(text->begin(), text->end()), false,
                                            direction);
            return;
        }
        if (!eligible || kind != PasteboardContentKind::image)
            return;
    }
    // Copied files or an image: read on a later main-queue turn, if the copy is still current then.
    if (richReadTask_)
        richReadTask_->canceled = true;
    auto task = std::make_shared<Task>();
    richReadTask_ = task;
    onMain([changeCount, task](ClipboardBridge& self) { self.readRichContent(changeCount, task); });
}

void ClipboardBridge::startRichBundleSend(const ClipboardRepresentationBundle& bundle,
                                          ClipboardDirection direction, int64_t changeCount) {
    if (classificationTask_)
        classificationTask_->canceled = true;
    const uint64_t sequence = ++clipboardSequence_;
    const int64_t maxBytes = clipboardMaxBytes_();
    auto task = std::make_shared<Task>();
    classificationTask_ = task;
    std::weak_ptr<ClipboardBridge> weak = weak_from_this();
    workQueue_->async([weak, bundle, maxBytes, changeCount, sequence, direction] {
        // Off the main queue the bridge is only reached through its main-queue hop.
        auto filtered = ClipboardBundleClassifier::filter(bundle, maxBytes);
        if (!filtered)
            return;
        auto route = ClipboardBundleClassifier::routeDecision(*filtered, RichClipboardRouting::maxTLSFrame);
        std::optional<ClipboardCompressedBundle> compressed;
        if (route.kind == ClipboardBundleRoute::Kind::needsBulk)
            compressed =
                ClipboardBundleClassifier::compressForV2(*filtered, RichClipboardRouting::maxTLSFrame);
        hopToMain(weak, [filtered = std::move(*filtered), route = std::move(route),
                         compressed = std::move(compressed), changeCount, sequence,
                         direction](ClipboardBridge& self) {
            // Content copied while this one was prepared gets its own send.
            if (self.adapter_->changeCount() != changeCount)
                return;
            if (auto manager = self.sessionManager_.lock())
                manager->broadcastClipboardBundle(sequence, filtered, route, direction, compressed);
        });
    });
}

}  // namespace ferrovel
