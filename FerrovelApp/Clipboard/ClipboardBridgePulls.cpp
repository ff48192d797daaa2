#include <charconv>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/ClipboardPullStore.h"
#include "FerrovelNet/Bulk/BulkReceiver.h"

namespace ferrovel {

namespace {

// A decimal number of the type, digits only, the whole piece.
template <typename N>
std::optional<N> decimal(std::string_view piece) {
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    N value{};
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::string ClipboardBridge::pullRowID(uint64_t offerID, int64_t fileIndex) {
    return std::to_string(offerID) + "-" + std::to_string(fileIndex);
}

std::optional<PullKey2> ClipboardBridge::parsePullRowID(const std::string& rowID) {
    // Split once at the first dash that ends a piece; empty pieces do not count, so "-5" and "5-" are
    // one piece each, and "1--2" leaves "-2" after the "1".
    const std::string_view text(rowID);
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-')
            continue;
        if (i > start)
            pieces.push_back(text.substr(start, i - start));
        start = i + 1;
        if (pieces.size() == 1)
            break;
    }
    if (start < text.size())
        pieces.push_back(text.substr(start));
    if (pieces.size() != 2)
        return std::nullopt;
    auto offerID = decimal<uint64_t>(pieces[0]);
    auto fileIndex = decimal<uint32_t>(pieces[1]);
    if (!offerID || !fileIndex)
        return std::nullopt;
    return PullKey2{*offerID, static_cast<int64_t>(*fileIndex)};
}

ClipboardBridge::PullLinks ClipboardBridge::pullLinks() {
    return PullLinks{weak_from_this(), sessionManager_, pullTimeoutState_, lazyPullRegistry_, mainQueue_};
}

void ClipboardBridge::installTransferHandlers() {
    std::weak_ptr<ClipboardBridge> weak = weak_from_this();
    if (auto manager = sessionManager_.lock()) {
        ManagerCallbacks& callbacks = manager->callbacks();
        callbacks.onClipboardOffer.set([weak](const std::string& peer, uint64_t offerID,
                                              const std::vector<WireClipboardFileMeta>& metas) {
            hopToMain(weak, [peer, offerID, metas](ClipboardBridge& self) {
                self.receiveClipboardOffer(peer, offerID, metas);
            });
        });
        callbacks.onClipboardRequest.set(
            [weak](const std::string& peer, uint64_t offerID, uint32_t fileIndex, uint64_t offset) {
                hopToMain(weak, [peer, offerID, fileIndex, offset](ClipboardBridge& self) {
                    self.serveClipboardRequest(peer, offerID, fileIndex, offset);
                });
            });
        callbacks.onNotchDropPayload.set([weak](const std::string& peer, uint64_t operationID,
                                                WireNotchDropKind kind, const Bytes& payload) {
            hopToMain(weak, [peer, operationID, kind, payload](ClipboardBridge& self) {
                self.receiveNotchDropPayload(peer, operationID, kind, payload);
            });
        });
        callbacks.onPeerSessionRetired.set([weak](const std::string& peer) {
            hopToMain(weak, [peer](ClipboardBridge& self) { self.peerSessionRetired(peer); });
        });
        callbacks.onPeerChannelReset.set([weak](const std::string& peer) {
            hopToMain(weak, [peer](ClipboardBridge& self) { self.peerChannelReset(peer); });
        });
        // The registry and the coalescer are thread-safe: the bridge itself is not touched here.
        callbacks.onBulkReceived.set([weak, registry = lazyPullRegistry_, coalescer = bulkReceiveCoalescer_](
                                         const std::string& peer, const std::filesystem::path& url,
                                         const std::string& uti, BulkOrigin origin, uint64_t pullOfferID,
                                         uint32_t pullFileIndex, uint64_t batchID, uint32_t batchCount,
                                         uint32_t batchIndex) {
            BulkReceivePayload payload{peer,          url,     uti,        origin,    pullOfferID,
                                       pullFileIndex, batchID, batchCount, batchIndex};
            if (pullOfferID != 0)
                registry->resolve({pullOfferID, pullFileIndex}, url);
            if (!weak.expired())
                coalescer->submit(std::move(payload));
        });
    }
    if (pullTransferProgress_)
        pullTransferProgress_->setCanceller([weak](const std::string& rowID) {
            if (auto self = weak.lock())
                self->cancelPull(rowID);
        });
    lazyPullRegistry_->setOnEarlyPaste([weak](const PullKey2& key) {
        hopToMain(weak, [key](ClipboardBridge& self) { self.pasteCameBeforeFile(key); });
    });
}

void ClipboardBridge::pasteCameBeforeFile(const PullKey2& key) {
    // Only a file of the offer on the pasteboard whose pull has not ended is on its way.
    if (key.offerID != installedOfferID_ || !notifier_ || lazyPullRegistry_->cachedResult(key))
        return;
    auto name = pullFileNames_.find(key);
    if (name == pullFileNames_.end())
        return;
    notifier_->notifyStillArriving(name->second);
}

void ClipboardBridge::requestPull(uint64_t offerID, int64_t fileIndex, uint64_t offset,
                                  const std::string& peer) {
    requestPull(pullLinks(), offerID, fileIndex, offset, peer);
}

void ClipboardBridge::requestPull(const PullLinks& links, uint64_t offerID, int64_t fileIndex,
                                  uint64_t offset, const std::string& peer) {
    const PullKey2 key{offerID, fileIndex};
    if (!links.bridge.expired())
        armPullTimeout(links, peer, key);
    links.mainQueue->async([weak = links.bridge, offerID, fileIndex] {
        if (auto self = weak.lock())
            self->beginPullRows(offerID, fileIndex);
    });
    if (auto manager = links.manager.lock()) {
        // True also when the same pull is already pending with that peer: the rows restart.
        if (manager->requestOfferedFile(offerID, static_cast<uint32_t>(fileIndex), offset, peer))
            return;
    }
    // No request went out: nothing will land, so nothing may wait for it.
    if (!links.bridge.expired())
        if (auto timeouts = links.timeouts.lock())
            timeouts->cancel(key);
    if (!links.bridge.expired())
        links.registry->resolve(key, std::nullopt);
    links.mainQueue->async([weak = links.bridge, peer, offerID, fileIndex] {
        if (auto self = weak.lock())
            self->retirePull(peer, offerID, fileIndex);
    });
}

void ClipboardBridge::armPullTimeout(const PullLinks& links, const std::string& peer, const PullKey2& key) {
    auto timeouts = links.timeouts.lock();
    if (!timeouts)
        return;
    // The action holds the state only weakly (the state keeps the timer that keeps the action).
    timeouts->arm(key, pullTimeoutSeconds,
                  [links, peer, key] { pullTimedOut(links, peer, key.offerID, key.fileIndex); });
}

void ClipboardBridge::pullTimedOut(const PullLinks& links, const std::string& peer, uint64_t offerID,
                                   int64_t fileIndex) {
    // On the timer's thread: a paste waiting for the file gives up now, not a main-queue turn later.
    if (!links.bridge.expired())
        links.registry->resolve({offerID, fileIndex}, std::nullopt);
    links.mainQueue->async([weak = links.bridge, peer, offerID, fileIndex] {
        if (auto self = weak.lock())
            self->retirePull(peer, offerID, fileIndex);
    });
}

void ClipboardBridge::beginPullRows(uint64_t offerID, int64_t fileIndex) {
    const PullKey2 key{offerID, fileIndex};
    const std::string rowID = pullRowID(offerID, fileIndex);
    auto name = pullFileNames_.find(key);
    auto bytes = pullFileBytes_.find(key);
    const std::string title = name == pullFileNames_.end() ? std::string("file") : name->second;
    const uint64_t total = bytes == pullFileBytes_.end() ? 0 : bytes->second;
    if (pullTransferProgress_)
        pullTransferProgress_->start(rowID, title, total);
    pullNotchFeed_.begin(rowID, title, total);
}

void ClipboardBridge::reclaimPullPartial(const PullKey2& key) {
    if (!services_.pullStoreRoot || !services_.files || key.fileIndex < 0)
        return;
    ClipboardPullStore::reclaimPartialNamed(
        BulkReceiver::pullPartialName(key.offerID, static_cast<uint32_t>(key.fileIndex)), *services_.files,
        *services_.pullStoreRoot);
}

void ClipboardBridge::dropPull(const std::string& peer, const PullKey2& key) {
    const std::string rowID = pullRowID(key.offerID, key.fileIndex);
    if (pullTransferProgress_)
        pullTransferProgress_->finish(rowID);
    pullNotchFeed_.finish(rowID, DropTransferState::failed);
    if (auto manager = sessionManager_.lock())
        manager->clearPendingClipboardPull(key.offerID, static_cast<uint32_t>(key.fileIndex), peer);
    pullCancelInfo_.erase(key);
    pullFileNames_.erase(key);
    pullFileBytes_.erase(key);
    pullTimeoutState_->cancel(key);
    // Ended without its file: what it wrote so far goes now, not at the next start.
    reclaimPullPartial(key);
    // The installed offer keeps its source until it is replaced or settled: its other files may
    // still be pulled, and a later replacement must clear them at the peer they came from.
    if (installedOfferID_ != key.offerID)
        inboundOfferSource_.erase(key.offerID);
}

void ClipboardBridge::retirePull(const std::string& peer, uint64_t offerID, int64_t fileIndex) {
    if (offerID == 0)
        return;
    dropPull(peer, {offerID, fileIndex});
}

void ClipboardBridge::abandonPulls(uint64_t offerID, int64_t fileCount, const std::string& peer) {
    for (int64_t i = 0; i < fileCount; ++i) {
        const PullKey2 key{offerID, i};
        lazyPullRegistry_->resolve(key, std::nullopt);
        // A later paste of the old offer must not pick up a file it had landed.
        lazyPullRegistry_->clearResult(key);
        pullTimeoutState_->cancel(key);
        if (offerID != 0)
            dropPull(peer, key);
    }
}

void ClipboardBridge::cancelAllPulls() {
    if (!pullTransferProgress_)
        return;
    std::vector<std::string> rowIDs;
    for (const auto& row : pullTransferProgress_->active())
        rowIDs.push_back(row.id);
    for (const auto& rowID : rowIDs)
        pullTransferProgress_->cancel(rowID);
}

void ClipboardBridge::cancelPull(const std::string& rowID) {
    auto key = parsePullRowID(rowID);
    if (!key)
        return;
    if (auto info = pullCancelInfo_.find(*key); info != pullCancelInfo_.end()) {
        const auto [batchID, peer] = info->second;
        if (auto manager = sessionManager_.lock()) {
            manager->cancelBulk(batchID, peer);
            manager->clearPendingClipboardPull(key->offerID, static_cast<uint32_t>(key->fileIndex), peer);
        }
    }
    lazyPullRegistry_->resolve(*key, std::nullopt);
    pullNotchFeed_.finish(rowID, DropTransferState::failed);
    pullCancelInfo_.erase(*key);
    pullFileNames_.erase(*key);
    pullFileBytes_.erase(*key);
    pullTimeoutState_->cancel(*key);
    reclaimPullPartial(*key);
}

void ClipboardBridge::recordPullProgress(uint64_t offerID, int64_t fileIndex, uint64_t batchID,
                                         const std::string& peer, uint64_t bytes) {
    const PullKey2 key{offerID, fileIndex};
    const std::string rowID = pullRowID(offerID, fileIndex);
    pullCancelInfo_.insert_or_assign(key, std::pair{batchID, peer});
    if (pullTransferProgress_)
        pullTransferProgress_->update(rowID, bytes);
    pullNotchFeed_.updateProgress(rowID, bytes);
    armPullTimeout(pullLinks(), peer, key);
}

}  // namespace ferrovel
