/*
 * Handles file offers in both directions: it installs a peer's offer as lazy pasteboard items, and
 * serves requests for files offered from here. Installing an offer replaces the state of the one
 * before it, then abandons that one's pulls. Small files are requested at once, while larger ones
 * wait for their provider to ask. The installed offer, file count and change count set here are
 * what commitLandedPulls later works from.
 */
#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/ClipboardPullStore.h"
#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"

namespace ferrovel {

void ClipboardBridge::receiveClipboardOffer(const std::string& peer, uint64_t offerID,
                                            const std::vector<WireClipboardFileMeta>& metas) {
    if (metas.empty() || !clipboardShareEnabled_())
        return;
    // The sum serves to detect overflow. Sizes of 2^64 - 1 and 1 can't be added in 64 bits, so
    // that offer is refused whole.
    uint64_t total = 0;
    for (const auto& meta : metas)
        if (__builtin_add_overflow(total, meta.byteCount, &total))
            return;
    auto manager = sessionManager_.lock();
    if (!manager || !admitsPeer(peer, *manager, clipboardDirection_(), false))
        return;
    // The strong reference was needed for the check alone; dropping it keeps this method from
    // prolonging the manager's life.
    manager.reset();
    if (installedOfferID_ == offerID)
        return;  // the same offer again: already on the pasteboard

    // The old offer's details are copied before the members are overwritten, because abandonPulls
    // needs them further down. If no source was recorded for it, the new peer stands in.
    std::optional<uint64_t> supersededID = installedOfferID_;
    const int64_t supersededCount = installedFileCount_;
    std::string supersededPeer = peer;
    if (supersededID)
        if (auto source = inboundOfferSource_.find(*supersededID); source != inboundOfferSource_.end())
            supersededPeer = source->second;

    installedOfferID_ = offerID;
    installedFileCount_ = static_cast<int64_t>(metas.size());
    // Landed files are keyed by index alone, so an entry left from the old offer would count as a
    // file of the new one.
    landedPullCount_ = 0;
    landedPullURLs_.clear();
    landedPullDeclaredBytes_.clear();
    inboundOfferSource_[offerID] = peer;

    // Captures the links and the peer by value, since the providers keep the sender after this
    // method has returned.
    LazyFileProvider::RequestSender requestSender = [links = pullLinks(), peer](uint64_t id, int64_t index) {
        requestPull(links, id, index, 0, peer);
    };

    int64_t changeCount = 0;
    auto* adapter = dynamic_cast<PasteboardAdapter*>(adapter_.get());
    // Items are written only if the adapter wraps the very pasteboard this bridge uses; otherwise
    // changeCount stays 0.
    if (adapter && &adapter->pasteboard() == pasteboard_.get()) {
        std::vector<platform::PasteboardItem> items;
        for (size_t i = 0; i < metas.size(); ++i) {
            // The key pairs the offer with the file's position in metas. The size test is the same
            // one that picks files for prefetching below, so the two must change together.
            auto provider = LazyFileProvider::make(
                {offerID, static_cast<int64_t>(i)}, lazyPullRegistry_, requestSender,
                LazyFileProvider::defaultLocalBackstopSeconds, metas[i].byteCount <= prefetchLimitBytes,
                LazyFileProvider::blockingWait(),
                [queues = services_.queues] { return queues->isMainThread(); });
            if (adapter->debugOnLazyProviderCreated)
                adapter->debugOnLazyProviderCreated(provider);
            items.push_back(makeLazyFileItem(std::move(provider)));
        }
        adapter->pasteboard().replaceContents(items);
        // Read after the write, so that commitLandedPulls can tell a later copy by a differing
        // count.
        changeCount = adapter->pasteboard().changeCount();
    }

    for (size_t i = 0; i < metas.size(); ++i) {
        const PullKey2 key{offerID, static_cast<int64_t>(i)};
        pullFileNames_[key] = metas[i].name;
        pullFileBytes_[key] = metas[i].byteCount;
    }
    installedChangeCount_ = changeCount;
    sync_.noteLocalWrite(changeCount);

    if (auto root = pullRoot())
        ClipboardPullStore::reclaimSuperseded(*services_.files, *root);
    staging_.noteFilesMayLand();

    // Comes after the new offer is in place, using the saved values because the members now
    // describe the new offer.
    if (supersededID && supersededCount > 0) {
        abandonPulls(*supersededID, supersededCount, supersededPeer);
        inboundOfferSource_.erase(*supersededID);
    }

    // Small files are pulled now, so that a paste finds them landed or on their way.
    std::vector<PullKey2> small;
    for (size_t i = 0; i < metas.size(); ++i)
        if (metas[i].byteCount <= prefetchLimitBytes)
            small.push_back({offerID, static_cast<int64_t>(i)});
    // Requests go out just for the keys the registry hands back, not for the whole list.
    for (const auto& key : lazyPullRegistry_->markRequested(small))
        requestSender(key.offerID, key.fileIndex);
}

void ClipboardBridge::serveClipboardRequest(const std::string& peer, uint64_t offerID, uint32_t fileIndex,
                                            uint64_t offset) {
    // Role and direction were checked when the offer was made; anything else ends at the requester's
    // timeout.
    if (!clipboardShareEnabled_() || !currentOffer_ || currentOffer_->first != offerID ||
        fileIndex >= currentOffer_->second.size())
        return;
    serveOfferedFile(currentOffer_->second[fileIndex], offerID, fileIndex, offset, peer);
}

}  // namespace ferrovel
