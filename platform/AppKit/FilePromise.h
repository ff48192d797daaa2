#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::platform {

// The pasteboard types that mark an item as a promise of files the source writes on request.
namespace FilePromiseType {
inline constexpr const char* promisedFileURL = "com.apple.pasteboard.promised-file-url";
inline constexpr const char* promisedFileName = "com.apple.pasteboard.promised-file-name";
inline constexpr const char* promisedFileContentType = "com.apple.pasteboard.promised-file-content-type";
// The types that make an item readable as a file promise.
inline const std::vector<std::string>& readableTypes() {
    static const std::vector<std::string> types{promisedFileURL, promisedFileName, promisedFileContentType};
    return types;
}
}  // namespace FilePromiseType

// A failure a promise source reports for one promised file: its error domain and code, and the
// description of the error beneath it, if any.
class FilePromiseError : public std::exception {
public:
    FilePromiseError(std::string domain, int64_t code, std::optional<std::string> underlying = std::nullopt);
    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    const std::optional<std::string>& underlying() const { return underlying_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string domain_;
    int64_t code_;
    std::optional<std::string> underlying_;
    std::string text_;
};

// The operation queue of one receive: the promise source's writes run on a serial queue, and a write
// may stay open while the source produces its file. A barrier runs once every write begun or added
// before it has ended. Any thread; nothing runs under its lock.
class FilePromiseOperationQueue : public std::enable_shared_from_this<FilePromiseOperationQueue> {
public:
    static std::shared_ptr<FilePromiseOperationQueue> make(std::shared_ptr<DispatchQueue> serial);
    explicit FilePromiseOperationQueue(std::shared_ptr<DispatchQueue> serial) : serial_(std::move(serial)) {}

    const std::shared_ptr<DispatchQueue>& serial() const { return serial_; }
    // Adds one operation that runs when its turn comes on the serial queue.
    void addOperation(DispatchTask task);
    // Opens a write whose work comes later, through finishOperation; barriers added from now on
    // wait for it. Returns its id.
    uint64_t beginOperation();
    // Ends an open write: its task runs on the serial queue, and only then do barriers waiting for
    // it run. Ignored for an id that is not open (finished already, or cancelled).
    void finishOperation(uint64_t id, DispatchTask task);
    // Runs the task on the serial queue once every operation added or begun before it has ended.
    void addBarrier(DispatchTask task);
    // Cancels every operation not yet started and every open write: none of their tasks runs, and
    // barriers stop waiting for them. Barriers themselves still run.
    void cancelAllOperations();

private:
    struct Barrier {
        std::set<uint64_t> waitingFor;
        DispatchTask task;
    };
    void post(DispatchTask task, uint64_t generation);
    // Removes the id from every barrier; the barriers that no longer wait are returned.
    std::vector<DispatchTask> releaseLocked(uint64_t id);

    const std::shared_ptr<DispatchQueue> serial_;
    std::mutex lock_;
    uint64_t generation_ = 0;
    uint64_t nextID_ = 1;
    std::set<uint64_t> open_;
    std::vector<Barrier> barriers_;
};

// One file promise of a pasteboard: the names and types of the files it promises, and the request
// that makes its source write them.
class PlatformFilePromise {
public:
    // Called once per promised file, on the operation queue: the written file's path, or the error
    // that kept it from being written (the path then names where it was to go).
    using Reader = std::function<void(const std::string& path, std::exception_ptr error)>;

    virtual ~PlatformFilePromise() = default;
    virtual std::vector<std::string> fileNames() const = 0;
    virtual std::vector<std::string> fileTypes() const = 0;
    // Asks the source to write its files into the destination folder, each write an operation of the
    // queue that ends with one reader call. May throw anything the platform raises.
    virtual void receive(const std::string& destination,
                         const std::shared_ptr<FilePromiseOperationQueue>& queue, Reader reader) = 0;
};

// A promise source in memory, for tests: each promised file is written with its bytes into the
// destination (or reported as failed) as its own operation, at once or, when held, when the test
// releases it. No live source exists on this platform: its drag and drop protocol carries no promise
// of named files. Any thread.
class InMemoryFilePromise final : public PlatformFilePromise {
public:
    struct File {
        std::string name;
        std::string contents;
        // Set: the write fails with this error instead.
        std::optional<FilePromiseError> failure;
        // The write waits for releaseHeld().
        bool held = false;

        File(std::string name, std::string contents, std::optional<FilePromiseError> failure = std::nullopt,
             bool held = false)
            : name(std::move(name)), contents(std::move(contents)), failure(std::move(failure)), held(held) {}
    };

    InMemoryFilePromise(std::vector<File> files, std::vector<std::string> fileTypes = {})
        : files_(std::move(files)), fileTypes_(std::move(fileTypes)) {}

    std::vector<std::string> fileNames() const override;
    std::vector<std::string> fileTypes() const override { return fileTypes_; }
    void receive(const std::string& destination, const std::shared_ptr<FilePromiseOperationQueue>& queue,
                 Reader reader) override;

    // Runs inside receive, before anything is written (a test's hook into the platform call).
    void setDuringReceive(std::function<void()> hook);
    // Makes receive raise this value (anything: an error of ours or a foreign object) after the hook.
    void setRaise(std::function<void()> raise);
    // Writes the held files now; false when none was waiting.
    bool releaseHeld();
    int receiveCount() const;

private:
    struct Pending {
        std::shared_ptr<FilePromiseOperationQueue> queue;
        uint64_t id;
        DispatchTask task;
    };
    static DispatchTask writer(const File& file, const std::string& destination, Reader reader);

    const std::vector<File> files_;
    const std::vector<std::string> fileTypes_;
    mutable std::mutex lock_;
    std::function<void()> duringReceive_;
    std::function<void()> raise_;
    std::vector<Pending> held_;
    int receiveCount_ = 0;
};

}  // namespace ferrovel::platform
