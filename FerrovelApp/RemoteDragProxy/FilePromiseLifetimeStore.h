#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Drag/DragSessionID.h"
#include "platform/Dispatch/OperationQueue.h"

namespace ferrovel {

// Whether a file promise has begun writing; a promise that has stays alive across item building.
class FilePromiseIdleTracking {
public:
    virtual ~FilePromiseIdleTracking() = default;
    virtual bool hasStartedWriting() const = 0;
};

// Told once how a promise write ended: no error on success.
using FilePromiseWriteCompletion = std::function<void(std::exception_ptr error)>;

// Writes one promised file of the ghost drag when the receiving side names where it goes.
class FilePromiseDelegate : public FilePromiseIdleTracking {
public:
    // The name of the promised file, whatever the type.
    virtual std::string fileName(const std::string& type) const = 0;
    // Where writes run: the caller adds writePromise to this queue.
    virtual std::shared_ptr<platform::OperationQueue> operationQueue() const = 0;
    // Writes the file at `destination` and calls the completion once, possibly later and from another
    // thread.
    virtual void writePromise(const std::filesystem::path& destination,
                              FilePromiseWriteCompletion completion) = 0;
};

// Reports the end of one promise write exactly once: the trace, then the completion, then onFinish.
class FilePromiseCompletionBox {
public:
    static std::shared_ptr<FilePromiseCompletionBox> make(FilePromiseWriteCompletion completionHandler,
                                                          std::function<void()> onFinish);
    FilePromiseCompletionBox(FilePromiseWriteCompletion completionHandler, std::function<void()> onFinish)
        : completionHandler_(std::move(completionHandler)), onFinish_(std::move(onFinish)) {}

    // The first call reports; later calls do nothing. Any thread.
    void finish(std::exception_ptr error);
    bool didFinish() const;

private:
    const FilePromiseWriteCompletion completionHandler_;
    const std::function<void()> onFinish_;
    mutable std::mutex mutex_;
    bool didFinish_ = false;  // guarded by mutex_
};

// The promise of one file on the pasteboard: its type identifier and its delegate (held weakly, as the
// lifetime store keeps both).
class FilePromiseProvider {
public:
    FilePromiseProvider(std::string fileType, std::weak_ptr<FilePromiseDelegate> delegate)
        : fileType_(std::move(fileType)), delegate_(std::move(delegate)) {}
    virtual ~FilePromiseProvider() = default;

    const std::string& fileType() const { return fileType_; }
    std::shared_ptr<FilePromiseDelegate> delegate() const { return delegate_.lock(); }
    // The pasteboard types the promise is offered under.
    virtual std::vector<std::string> writableTypes() const;
    // The value offered for a type that is not the promise itself; none by default.
    virtual std::optional<std::string> pasteboardPropertyList(const std::string& type) const;

private:
    const std::string fileType_;
    const std::weak_ptr<FilePromiseDelegate> delegate_;
};

// The promise of a file representation, which can also offer a plain file URL: the published drive
// node, or the staged file, once the item building advertised one.
class StagedFileURLPromiseProvider final : public FilePromiseProvider {
public:
    // The pasteboard type of a plain file URL.
    static constexpr const char* fileURLType = "public.file-url";

    using FilePromiseProvider::FilePromiseProvider;

    void setAdvertisedURL(std::optional<std::filesystem::path> url);
    std::optional<std::filesystem::path> advertisedURL() const;
    // The promise's types, and the file URL type while a URL is advertised.
    std::vector<std::string> writableTypes() const override;
    // For the file URL type, the advertised URL as a "file://" URL (none without one).
    std::optional<std::string> pasteboardPropertyList(const std::string& type) const override;

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> advertisedURL_;  // guarded by mutex_
};

// Keeps the ghost drag's file promises (provider and delegate) alive while the receiving side may still
// call them. Any thread; entries taken out are let go of by the caller, after the lock.
class FilePromiseLifetimeStore {
public:
    struct Entry {
        std::shared_ptr<FilePromiseProvider> provider;
        std::shared_ptr<FilePromiseDelegate> delegate;
        DragSessionID sessionID;
        uint64_t generation = 0;
    };

    static std::shared_ptr<FilePromiseLifetimeStore> make() {
        return std::make_shared<FilePromiseLifetimeStore>();
    }

    // Holds the entry under its delegate's identity.
    void insert(Entry entry);
    // Drops the delegate's entry (its write finished).
    void remove(const FilePromiseIdleTracking* delegate);
    // Takes out every entry of the session and generation (the drag ended without a drop).
    std::vector<Entry> removeEntries(const DragSessionID& sessionID, uint64_t generation);
    // Takes out every entry whose delegate has not begun writing (new items are being built).
    std::vector<Entry> removeIdleEntries();
    size_t count() const;
    bool contains(const FilePromiseIdleTracking* delegate) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<const FilePromiseIdleTracking*, Entry> entries_;  // guarded by mutex_
};

}  // namespace ferrovel
