/*
 * Deals with files that have arrived on disk. Once all files of the installed offer have landed,
 * commitLandedPulls swaps the lazy items for file URLs, or, if the pasteboard has changed since,
 * has the larger files moved to a rescue folder. The move works through open directory
 * descriptors, reserves a free name first and falls back to copying between volumes. The last part
 * finishes a notch receive batch: it notifies, reveals the top-level items and sends the receipt.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/LazyFileItem.h"

namespace ferrovel {

namespace {

// An open directory, closed when it goes.
class HeldFolder {
public:
    // A path that can't be opened as a directory leaves fd() negative, which callers must test
    // before use. The FileCalls object has to outlive this one, as the destructor closes through
    // it.
    HeldFolder(platform::FileCalls& files, const std::filesystem::path& path)
        : files_(files), fd_(files.openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)) {}
    ~HeldFolder() {
        if (fd_ >= 0)
            files_.close(fd_);
    }
    // A copy would close the same descriptor twice.
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    int fd() const { return fd_; }

private:
    platform::FileCalls& files_;
    int fd_;
};

// Attempt 0 is the plain name. After that the number goes before the last extension: "report.pdf"
// becomes "report (2).pdf" for n = 2, and "a.tar.gz" becomes "a.tar (2).gz". A name such as
// ".profile" counts as having no extension, so the number goes at its end.
std::string candidateName(const std::filesystem::path& name, int n) {
    if (n == 0)
        return name.string();
    const std::string number = " (" + std::to_string(n) + ")";
    if (name.has_extension() && !name.stem().empty())
        return name.stem().string() + number + name.extension().string();
    return name.string() + number;
}

// Copies the source (never following a link) onto a new file; true when every byte arrived.
bool copyInto(platform::FileCalls& files, int fromFolder, const char* from, int toFolder, const char* to) {
    const int in = files.openAt(fromFolder, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (in < 0)
        return false;
    // O_EXCL makes this fail if the name exists, so the caller has to remove its placeholder
    // first.
    const int out = files.openAt(toFolder, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        files.close(in);
        return false;
    }
    bool complete = platform::copyFileContents(files, in, out) == 0;
    files.close(in);
    // A write error may surface only at close, so a failed close counts as an incomplete copy.
    if (files.close(out) != 0)
        complete = false;
    // Leaves no partial file behind under the final name.
    if (!complete)
        files.unlinkAt(toFolder, to, 0);
    return complete;
}

}  // namespace

void ClipboardBridge::commitLandedPulls() {
    if (installedFileCount_ < 1)
        return;
    std::vector<std::filesystem::path> urls;
    // Walking by index keeps the URLs in the order of the offer, whatever order the files landed
    // in.
    for (int64_t i = 0; i < installedFileCount_; ++i)
        if (auto found = landedPullURLs_.find(i); found != landedPullURLs_.end())
            urls.push_back(found->second);
    // With three files and only 0 and 2 landed, two URLs are found and nothing happens yet.
    if (static_cast<int64_t>(urls.size()) < installedFileCount_)
        return;
    if (pasteboard_->changeCount() != installedChangeCount_) {
        // Something else was copied meanwhile: keep what took long to come.
        rescueLandedPulls();
        return;
    }
    std::vector<platform::PasteboardItem> items;
    for (const auto& url : urls) {
        const std::string line = fileURLString(url) + "\r\n";
        items.push_back(
            {{{platform::PasteboardType::fileURL, platform::PasteboardBytes(line.begin(), line.end())}},
             {},
             nullptr});
    }
    pasteboard_->replaceContents(items);
    // Our own write moves the change count, so it is read again; with the old value the next call
    // would take this write for someone else's copy.
    installedChangeCount_ = pasteboard_->changeCount();
    sync_.noteLocalWrite(installedChangeCount_);
}

// Keeps files whose declared size is above prefetchLimitBytes; a file exactly at the limit is not
// rescued. The declared size from the offer decides, not the size on disk.
void ClipboardBridge::rescueLandedPulls() {
    std::vector<std::filesystem::path> taken;
    for (int64_t i = 0; i < installedFileCount_; ++i) {
        auto declared = landedPullDeclaredBytes_.find(i);
        auto url = landedPullURLs_.find(i);
        if (declared != landedPullDeclaredBytes_.end() && declared->second > prefetchLimitBytes &&
            url != landedPullURLs_.end())
            taken.push_back(url->second);
    }
    if (taken.empty())
        return;
    auto folder = rescueFolder_();
    if (!folder)
        return;
    // The result may be shorter than the list passed in, and the notifications and callback cover
    // just the files that were moved.
    auto moved = moveIntoFolder(*services_.files, taken, *folder);
    if (moved.empty())
        return;
    if (notifier_)
        for (const auto& url : moved)
            notifier_->notifyReceived(url.filename().string(), 1);
    if (onPullRescued_)
        onPullRescued_(moved);
}

std::vector<std::filesystem::path> ClipboardBridge::moveIntoFolder(
    platform::FileCalls& files, const std::vector<std::filesystem::path>& urls,
    const std::filesystem::path& folder) {
    std::error_code error;
    // The error_code form reports failure without throwing, and a folder that already exists is
    // not an error.
    std::filesystem::create_directories(folder, error);
    if (error)
        return {};
    // Holding the folder open makes every move land in the same directory, even if its path is
    // renamed or replaced meanwhile.
    HeldFolder held(files, folder);
    if (held.fd() < 0)
        return {};
    std::vector<std::filesystem::path> moved;
    // A file that can't be moved is left out and the others still get their turn.
    for (const auto& url : urls)
        if (auto destination = moveUniquely(files, url, held.fd(), folder))
            moved.push_back(std::move(*destination));
    return moved;
}

// Claims a name with an empty placeholder, then renames the source over it. Returns the new path,
// or nullopt when no name could be claimed or the move failed.
std::optional<std::filesystem::path> ClipboardBridge::moveUniquely(platform::FileCalls& files,
                                                                   const std::filesystem::path& url,
                                                                   int folderFd,
                                                                   const std::filesystem::path& folder) {
    const std::filesystem::path name = url.filename();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    std::optional<std::string> reserved;
    for (int n = 0; n < uniqueNameAttempts && !reserved; ++n) {
        const std::string candidate = candidateName(name, n);
        // O_EXCL tests and claims the name in one step, so two movers can't both take it. If
        // "a.txt" exists, EEXIST leads on to "a (1).txt"; any other error ends the search, as
        // another name would not help.
        const int fd = files.openAt(folderFd, candidate.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            files.close(fd);
            reserved = candidate;
        } else if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    if (!reserved)
        return std::nullopt;
    HeldFolder source(files, url.parent_path());
    if (source.fd() < 0) {
        // The placeholder is taken away again, or an empty file would stay in the folder.
        files.unlinkAt(folderFd, reserved->c_str(), 0);
        return std::nullopt;
    }
    // Both names are looked up in the held folders, so a name swapped for a link meanwhile is moved
    // as the link itself, never followed.
    if (files.renameAt(source.fd(), name.c_str(), folderFd, reserved->c_str()) == 0)
        return folder / *reserved;
    // Saved before unlinkAt, which may overwrite errno.
    const int renameError = errno;
    // Needed on both paths: a failed move must not leave the empty file, and copyInto creates its
    // target with O_EXCL.
    files.unlinkAt(folderFd, reserved->c_str(), 0);
    // EXDEV means the folders are on different file systems, where rename can't work; only then is
    // a copy tried.
    if (renameError != EXDEV)
        return std::nullopt;
    if (!copyInto(files, source.fd(), name.c_str(), folderFd, reserved->c_str()))
        return std::nullopt;
    // The source goes only after the copy is complete, so a failed copy loses nothing.
    files.unlinkAt(source.fd(), name.c_str(), 0);
    return folder / *reserved;
}

void ClipboardBridge::completeNotchReceiveBatch(const PeerOperationKey& key,
                                                const std::vector<std::filesystem::path>& urls,
                                                const std::string& receiptPeer) {
    // Notifications go out for each received file, but the reveal uses these top-level items, so a
    // folder of many files is shown once.
    const auto items = topLevelItems(urls, notchReceiveRoot_());
    if (notifier_)
        for (const auto& url : urls)
            notifier_->notifyReceived(url.filename().string(), 1);
    if (revealNotchDropReceivesInFinder_() && !items.empty() && revealURLs_)
        revealURLs_(items);
    if (onNotchBulkBatchCompleted)
        onNotchBulkBatchCompleted(key, urls);
    // When set, the override takes the place of the session manager and no receipt goes over the
    // session.
    if (notchReceiptOverride) {
        notchReceiptOverride(receiptPeer, key.operationID, WireNotchDropReceipt::delivered);
        return;
    }
    if (auto manager = sessionManager_.lock())
        manager->sendNotchDropReceipt(key.operationID, WireNotchDropReceipt::delivered, receiptPeer);
}

// Maps each path to the entry directly under root that contains it, keeping first-seen order
// without duplicates. With root "/in", the paths "/in/a/x", "/in/a/y" and "/in/b" give "/in/a" and
// "/in/b".
std::vector<std::filesystem::path> ClipboardBridge::topLevelItems(
    const std::vector<std::filesystem::path>& urls, const std::filesystem::path& root) {
    const auto base = root.lexically_normal();
    std::vector<std::filesystem::path> baseParts;
    for (const auto& part : base)
        if (!part.empty())
            baseParts.push_back(part);
    std::vector<std::filesystem::path> items;
    std::set<std::string> seen;
    for (const auto& url : urls) {
        std::vector<std::filesystem::path> parts;
        for (const auto& part : url.lexically_normal())
            if (!part.empty())
                parts.push_back(part);
        // The length test comes first because std::equal and the index below rely on it. It also
        // drops root itself, and comparing whole parts keeps "/inbox/x" from matching "/in".
        if (parts.size() <= baseParts.size() ||
            !std::equal(baseParts.begin(), baseParts.end(), parts.begin()))
            continue;
        auto item = base / parts[baseParts.size()];
        if (seen.insert(item.string()).second)
            items.push_back(std::move(item));
    }
    return items;
}

}  // namespace ferrovel
