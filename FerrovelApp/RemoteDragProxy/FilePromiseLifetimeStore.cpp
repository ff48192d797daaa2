#include "FerrovelApp/RemoteDragProxy/FilePromiseLifetimeStore.h"

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "platform/AppKit/FilePromise.h"

namespace ferrovel {

std::shared_ptr<FilePromiseCompletionBox> FilePromiseCompletionBox::make(
    FilePromiseWriteCompletion completionHandler, std::function<void()> onFinish) {
    return std::make_shared<FilePromiseCompletionBox>(std::move(completionHandler), std::move(onFinish));
}

void FilePromiseCompletionBox::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (didFinish_)
            return;
        didFinish_ = true;
    }
    DebugTrace::log("drag-proxy", [&]() -> std::string {
        if (!error)
            return "promise write completed";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
            return std::string("promise write FAILED \u2014 ") + thrown.what();
        } catch (...) {
            return "promise write FAILED \u2014 unknown error";
        }
    });
    if (completionHandler_)
        completionHandler_(error);
    if (onFinish_)
        onFinish_();
}

bool FilePromiseCompletionBox::didFinish() const {
    std::lock_guard lock(mutex_);
    return didFinish_;
}

std::vector<std::string> FilePromiseProvider::writableTypes() const {
    std::vector<std::string> types = platform::FilePromiseType::readableTypes();
    types.push_back(fileType_);
    return types;
}

std::optional<std::string> FilePromiseProvider::pasteboardPropertyList(const std::string&) const {
    return std::nullopt;
}

void StagedFileURLPromiseProvider::setAdvertisedURL(std::optional<std::filesystem::path> url) {
    std::lock_guard lock(mutex_);
    advertisedURL_ = std::move(url);
}

std::optional<std::filesystem::path> StagedFileURLPromiseProvider::advertisedURL() const {
    std::lock_guard lock(mutex_);
    return advertisedURL_;
}

std::vector<std::string> StagedFileURLPromiseProvider::writableTypes() const {
    std::vector<std::string> types = FilePromiseProvider::writableTypes();
    if (advertisedURL())
        types.emplace_back(fileURLType);
    return types;
}

std::optional<std::string> StagedFileURLPromiseProvider::pasteboardPropertyList(
    const std::string& type) const {
    if (type != fileURLType)
        return FilePromiseProvider::pasteboardPropertyList(type);
    const auto url = advertisedURL();
    if (!url)
        return std::nullopt;
    return fileURLString(*url);
}

void FilePromiseLifetimeStore::insert(Entry entry) {
    if (!entry.delegate)
        return;
    Entry replaced;
    std::lock_guard lock(mutex_);
    auto& slot = entries_[entry.delegate.get()];
    replaced = std::move(slot);
    slot = std::move(entry);
}

void FilePromiseLifetimeStore::remove(const FilePromiseIdleTracking* delegate) {
    Entry removed;
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(delegate); it != entries_.end()) {
        removed = std::move(it->second);
        entries_.erase(it);
    }
}

std::vector<FilePromiseLifetimeStore::Entry> FilePromiseLifetimeStore::removeEntries(
    const DragSessionID& sessionID, uint64_t generation) {
    std::vector<Entry> out;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.sessionID == sessionID && it->second.generation == generation) {
            out.push_back(std::move(it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::vector<FilePromiseLifetimeStore::Entry> FilePromiseLifetimeStore::removeIdleEntries() {
    std::vector<Entry> out;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.delegate->hasStartedWriting()) {
            out.push_back(std::move(it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

size_t FilePromiseLifetimeStore::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool FilePromiseLifetimeStore::contains(const FilePromiseIdleTracking* delegate) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(delegate);
}

}  // namespace ferrovel
