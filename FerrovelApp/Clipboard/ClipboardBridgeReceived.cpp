/*
 * Sorts each file a bulk transfer has landed by what it belongs to. Parts of a rich bundle go to
 * the assembler, files of a pull offer are gathered until the whole offer is in, and the rest are
 * split by origin into drags, notch drops and clipboard files. The tests run in that order, so a
 * pull offer ID decides before the origin is looked at. Clipboard files end on the pasteboard, as
 * file URL items or, for images, as bytes read on the work queue and applied after a hop to the
 * main one.
 */
#include <fcntl.h>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/LazyFileItem.h"

namespace ferrovel {

namespace {

// The name the sending session gives every part of a rich bundle sent as files.
constexpr std::string_view bundlePartPrefix = ".clipboard-bundle-";

// The URL becomes one line ended by CR LF, so an item carries a single file and several files need
// several items.
platform::PasteboardItem fileURLItem(const std::filesystem::path& path) {
    const std::string line = fileURLString(path) + "\r\n";
    return {{{platform::PasteboardType::fileURL, platform::PasteboardBytes(line.begin(), line.end())}},
            {},
            nullptr};
}

}  // namespace

void ClipboardBridge::handleBulkReceivedBatch(const std::vector<BulkReceivePayload>& batch) {
    for (const auto& payload : batch)
        handleBulkReceived(payload);
}

void ClipboardBridge::handleBulkReceived(const BulkReceivePayload& payload) {
    const std::string name = payload.url.filename().string();
    // The name alone does not decide: a dragged file that happens to carry the prefix is still
    // handled as an ordinary file.
    if (payload.origin == BulkOrigin::clipboard && name.starts_with(bundlePartPrefix)) {
        bundleAssembler_->acceptPart(payload.peer, payload.batchID, payload.batchCount, payload.batchIndex,
                                     payload.uti, payload.url);
        return;
    }
    if (payload.pullOfferID != 0) {
        const PullKey2 key{payload.pullOfferID, payload.pullFileIndex};
        const std::string rowID = pullRowID(key.offerID, key.fileIndex);
        // Comes ahead of the return for replaced offers below, so a file landing for such an offer
        // is noted too.
        staging_.noteFilesMayLand();
        auto declared = pullFileBytes_.find(key);
        // Looked up before the entry is erased below; 0 stands for no size on record.
        const uint64_t declaredBytes = declared == pullFileBytes_.end() ? 0 : declared->second;
        if (pullTransferProgress_)
            pullTransferProgress_->finish(rowID);
        pullNotchFeed_.finish(rowID, DropTransferState::complete);
        // The per-file records go before the offer is checked, so a file of a replaced offer
        // leaves none behind.
        pullCancelInfo_.erase(key);
        pullFileNames_.erase(key);
        pullFileBytes_.erase(key);
        pullTimeoutState_->cancel(key);
        if (installedOfferID_ != payload.pullOfferID) {
            // A file of an offer replaced meanwhile: nothing waits for it here any more.
            inboundOfferSource_.erase(payload.pullOfferID);
            return;
        }
        // The offer keeps its source until its last file has landed: a newer offer replacing it
        // before then clears its remaining pulls at the Mac they came from.
        ++landedPullCount_;
        // Stored by file index, so the landing order is free: with three files installed, indices
        // 2, 0 and 1 raise the count to 1, 2 and 3, and the third one commits.
        landedPullURLs_[key.fileIndex] = payload.url;
        landedPullDeclaredBytes_[key.fileIndex] = declaredBytes;
        if (landedPullCount_ < installedFileCount_)
            return;
        // Must run before the lists and counters are cleared, which readies them for the next
        // offer.
        commitLandedPulls();
        inboundOfferSource_.erase(payload.pullOfferID);
        installedOfferID_.reset();
        installedFileCount_ = 0;
        landedPullCount_ = 0;
        landedPullURLs_.clear();
        landedPullDeclaredBytes_.clear();
        return;
    }
    switch (payload.origin) {
        case BulkOrigin::drag:
            if (notifier_)
                notifier_->notifyReceived(name, 1);
            return;
        case BulkOrigin::notchDrop:
            if (auto urls = notchBatchAccumulator_.record(payload.peer, payload.batchID, payload.batchCount,
                                                          payload.batchIndex, payload.url))
                completeNotchReceiveBatch({payload.peer, payload.batchID}, *urls, payload.peer);
            return;
        case BulkOrigin::nativeDragRepresentation:
            return;
        case BulkOrigin::clipboard:
            break;
    }
    // A file copied on the peer and sent with its clipboard.
    auto manager = sessionManager_.lock();
    // The settings are read as the file lands, so switching sharing off during a transfer keeps
    // the file off the pasteboard.
    if (!clipboardShareEnabled_() || !manager ||
        !admitsPeer(payload.peer, *manager, clipboardDirection_(), false))
        return;
    // Gives up the strong reference, so the session manager is not kept alive through the
    // pasteboard work.
    manager.reset();
    if (isClipboardImageType(payload.uti)) {
        applyClipboardImageFile(payload.url, payload.uti);
        return;
    }
    // Files of one copy arrive one transfer at a time; those within the window go on together.
    const auto& paths = fileAccumulator_.add(payload.url.string(), services_.queues->clock()->uptimeNanos());
    // Built anew on each arrival, because a write replaces the whole pasteboard: when a.txt and
    // b.txt land within one window, the first write holds a.txt and the second has to hold both.
    std::vector<platform::PasteboardItem> items;
    for (const auto& path : paths)
        items.push_back(fileURLItem(path));
    pasteboard_->replaceContents(items);
    noteOwnWrite();
    if (notifier_)
        notifier_->notifyReceived(name, 1);
}

// The last test is a prefix match on the type; a type that fails them all, such as
// public.plain-text, is put on the pasteboard as a file URL instead.
bool ClipboardBridge::isClipboardImageType(const std::string& uti) {
    return uti == "public.png" || uti == "public.jpeg" || uti == "public.tiff" || uti == "public.heic" ||
           uti == "com.compuserve.gif" || uti.starts_with("public.image");
}

// The work queue gets its own copies of the file calls, path and type, so reading never touches
// the bridge, which is held only weakly.
void ClipboardBridge::applyClipboardImageFile(const std::filesystem::path& url, const std::string& uti) {
    std::weak_ptr<ClipboardBridge> weak = weak_from_this();
    workQueue_->async([weak, files = services_.files, url, uti] {
        std::optional<platform::PasteboardBytes> bytes;
        // With O_NOFOLLOW the open fails when the path ends in a link, which is then reported as a
        // failed drop.
        const int fd = files->openAt(AT_FDCWD, url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0) {
            platform::PasteboardBytes read;
            uint8_t buffer[65536];
            ssize_t n = 0;
            while ((n = files->read(fd, buffer, sizeof buffer)) > 0)
                read.insert(read.end(), buffer, buffer + n);
            files->close(fd);
            // The loop ends with 0 at the end of the file and below 0 on an error; only a complete
            // read sets bytes, so a truncated image is not applied.
            if (n == 0)
                bytes = std::move(read);
        }
        hopToMain(weak, [files, url, uti, bytes = std::move(bytes)](ClipboardBridge& self) {
            const std::string name = url.filename().string();
            // On failure the pasteboard keeps its contents and the file stays on disk; it is
            // unlinked only after its bytes have been written.
            if (!bytes) {
                if (self.notifier_)
                    self.notifier_->notifyDropFailed(name, 1);
                return;
            }
            self.pasteboard_->replaceContents(platform::PasteboardItem{{{uti, *bytes}}, {}, nullptr});
            self.noteOwnWrite();
            (void)files->unlinkAt(AT_FDCWD, url.c_str(), 0);
            if (self.notifier_)
                self.notifier_->notifyReceived(name, 1);
        });
    });
}

}  // namespace ferrovel
