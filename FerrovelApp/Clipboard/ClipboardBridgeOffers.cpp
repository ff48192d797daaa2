#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <span>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/ClipboardFileSizing.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelNet/Bulk/BulkSender.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

uint64_t drawOfferID() {
    // An ID is all a pull shows of an offer: unguessable, and never 0, which means "no offer".
    uint64_t id = 0;
    while (id == 0)
        platform::secureRandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&id), sizeof id));
    return id;
}

}  // namespace

std::shared_ptr<platform::PrivateFolder> ClipboardBridge::liveSendStagingFolder() {
    try {
        return std::make_shared<platform::PrivateFolder>(
            platform::PrivateFolder::temporaryRoot().subfolder(sendStagingFolderName));
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::string ClipboardBridge::stagingFileExtension(const std::string& uti) {
    static const std::map<std::string, std::string> extensions = {
        {"public.png", ".png"},   {"public.tiff", ".tiff"},       {"public.jpeg", ".jpg"},
        {"public.heic", ".heic"}, {"com.compuserve.gif", ".gif"},
    };
    auto found = extensions.find(uti);
    return found == extensions.end() ? std::string() : found->second;
}

void ClipboardBridge::sweepStaleStagingFiles(platform::FileCalls& files, int folderFd, int64_t nowSeconds) {
    auto names = files.listDirectory(folderFd);
    if (!names)
        return;
    const int64_t cutoff = nowSeconds - staleStagingSeconds;
    for (const auto& name : *names) {
        struct stat info {};
        const bool dated = files.fstatAt(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (dated && info.st_mtim.tv_sec >= cutoff)
            continue;
        // Undated entries count as infinitely old.
        if (files.unlinkAt(folderFd, name.c_str(), 0) != 0 && dated && S_ISDIR(info.st_mode))
            files.unlinkAt(folderFd, name.c_str(), AT_REMOVEDIR);
    }
}

std::vector<WireClipboardFileMeta> ClipboardBridge::fileMetas(const std::vector<std::filesystem::path>& urls,
                                                              const std::vector<uint64_t>& sizes) {
    std::vector<WireClipboardFileMeta> metas;
    for (size_t i = 0; i < std::min(urls.size(), sizes.size()); ++i)
        metas.push_back({urls[i].filename().string(), BulkSender::uniformTypeIdentifier(urls[i]), sizes[i]});
    return metas;
}

void ClipboardBridge::readRichContent(int64_t changeCount, std::shared_ptr<Task> task) {
    if (task->canceled || adapter_->changeCount() != changeCount)
        return;
    auto outcome = sync_.pollRich(*adapter_);
    if (outcome.kind() == ClipboardOutcome::Kind::none)
        return;
    // The read itself is done on the main queue (the pasteboard belongs to it); the outcome is acted
    // on one turn later, when the pasteboard must still hold the same copy.
    onMain([outcome = std::move(outcome), changeCount, task](ClipboardBridge& self) {
        if (task->canceled || self.adapter_->changeCount() != changeCount)
            return;
        if (outcome.kind() == ClipboardOutcome::Kind::sendRich)
            self.carryOutRichOutcome(std::get<ClipboardOutcome::SendRich>(outcome.value));
        else if (outcome.kind() == ClipboardOutcome::Kind::dropOversizeRich)
            self.currentOffer_.reset();
    });
}

void ClipboardBridge::carryOutRichOutcome(const ClipboardOutcome::SendRich& rich) {
    std::weak_ptr<ClipboardBridge> weak = weak_from_this();
    if (rich.kind == ClipboardOutcome::RichKind::files) {
        std::vector<std::filesystem::path> urls(rich.paths.begin(), rich.paths.end());
        currentOffer_.reset();
        workQueue_->async(
            [weak, urls = std::move(urls), files = services_.files] { offerCopiedFiles(weak, files, urls); });
        return;
    }
    if (!rich.image)
        return;
    const int64_t changeCount = adapter_->changeCount();
    workQueue_->async(
        [weak, image = *rich.image, changeCount, files = services_.files, folder = sendStagingFolder(),
         now = nowSeconds()] { stageAndSendImage(weak, files, folder, image, changeCount, now); });
}

void ClipboardBridge::offerCopiedFiles(const std::weak_ptr<ClipboardBridge>& weak,
                                       const std::shared_ptr<platform::FileCalls>& files,
                                       const std::vector<std::filesystem::path>& urls) {
    // Any item that cannot be measured suppresses the whole offer.
    auto measured = ClipboardFileSizing::measureCopiedFiles(*files, urls);
    if (!measured || measured->byteCounts.size() != urls.size())
        return;
    auto metas = fileMetas(urls, measured->byteCounts);
    hopToMain(weak, [urls, metas = std::move(metas)](ClipboardBridge& self) {
        if (!metas.empty())
            self.broadcastOffer(urls, metas);
    });
}

void ClipboardBridge::broadcastOffer(const std::vector<std::filesystem::path>& urls,
                                     const std::vector<WireClipboardFileMeta>& metas) {
    const uint64_t offerID = drawOfferID();
    currentOffer_ = std::pair{offerID, urls};
    if (broadcastOfferOverride) {
        broadcastOfferOverride(offerID, metas);
        return;
    }
    if (auto manager = sessionManager_.lock())
        manager->broadcastClipboardOffer(offerID, metas, clipboardDirection_());
}

void ClipboardBridge::serveOfferedFile(const std::filesystem::path& url, uint64_t offerID, uint32_t fileIndex,
                                       uint64_t offset, const std::string& peer) {
    std::weak_ptr<ClipboardBridge> weak = weak_from_this();
    workQueue_->async([weak, files = services_.files, url, offerID, fileIndex, offset, peer] {
        auto measured = ClipboardFileSizing::measureCopiedFiles(*files, {url});
        const bool measurable = measured && !measured->byteCounts.empty();
        hopToMain(weak, [=](ClipboardBridge& self) {
            // The offer may have been replaced while the file was measured.
            if (!self.clipboardShareEnabled_() || !self.currentOffer_ ||
                self.currentOffer_->first != offerID || fileIndex >= self.currentOffer_->second.size() ||
                self.currentOffer_->second[fileIndex] != url)
                return;
            if (!measurable)
                return;
            if (self.serveFileOverride) {
                self.serveFileOverride(url, offerID, fileIndex, peer);
                return;
            }
            if (auto manager = self.sessionManager_.lock())
                manager->sendOfferedFile(url, offerID, fileIndex, offset, peer);
        });
    });
}

void ClipboardBridge::stageAndSendImage(const std::weak_ptr<ClipboardBridge>& weak,
                                        const std::shared_ptr<platform::FileCalls>& files,
                                        const std::shared_ptr<platform::PrivateFolder>& folder,
                                        const ClipboardImagePayload& image, int64_t changeCount,
                                        int64_t nowSeconds) {
    auto prepared = PasteboardAdapter::preparedImage(image);
    if (!prepared || !folder)
        return;
    // The staging is only worth it while the copy is still the current one; the count is read on
    // the main queue, and the file written back here.
    hopToMain(weak, [files, folder, prepared = std::move(*prepared), changeCount,
                     nowSeconds](ClipboardBridge& self) {
        if (self.adapter_->changeCount() != changeCount)
            return;
        std::weak_ptr<ClipboardBridge> weak = self.weak_from_this();
        self.workQueue_->async([weak, files, folder, prepared, changeCount, nowSeconds] {
            sweepStaleStagingFiles(*files, folder->descriptor(), nowSeconds);
            const std::string name = UUID::random().uuidString() + stagingFileExtension(prepared.first);
            int fd = files->openAt(folder->descriptor(), name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
                return;
            const auto& data = prepared.second;
            size_t written = 0;
            while (written < data.size()) {
                ssize_t n = files->write(fd, data.data() + written, data.size() - written);
                if (n <= 0)
                    break;
                written += static_cast<size_t>(n);
            }
            files->close(fd);
            if (written != data.size()) {
                files->unlinkAt(folder->descriptor(), name.c_str(), 0);
                return;
            }
            hopToMain(weak, [url = folder->path() / name, changeCount](ClipboardBridge& self) {
                self.sendStagedImageIfUnchanged(url, changeCount);
            });
        });
    });
}

void ClipboardBridge::sendStagedImageIfUnchanged(const std::filesystem::path& url, int64_t changeCount) {
    if (adapter_->changeCount() != changeCount) {
        std::error_code ignored;
        std::filesystem::remove(url, ignored);
        return;
    }
    sendClipboardFiles({url});
}

void ClipboardBridge::sendClipboardFiles(const std::vector<std::filesystem::path>& urls) {
    if (sendFilesOverride) {
        sendFilesOverride(urls, BulkOrigin::clipboard);
        return;
    }
    if (auto manager = sessionManager_.lock())
        manager->broadcastFiles(urls, BulkOrigin::clipboard, clipboardDirection_());
}

std::shared_ptr<platform::PrivateFolder> ClipboardBridge::sendStagingFolder() {
    if (!sendStagingFolder_ && services_.sendStagingFolder)
        sendStagingFolder_ = services_.sendStagingFolder();
    return sendStagingFolder_;
}

int64_t ClipboardBridge::nowSeconds() const {
    return static_cast<int64_t>(services_.queues->clock()->wallClockMs() / 1000);
}

}  // namespace ferrovel
