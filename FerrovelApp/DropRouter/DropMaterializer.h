#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DropRouter/DropPasteboardReading.h"
#include "FerrovelApp/DropRouter/DropRoute.h"
#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// What a prepared notch drop sends: local files by bulk transfer, or a few bytes inline in one control
// message.
struct PreparedDropPayload {
    enum class Kind : uint8_t { bulk, control };
    Kind kind = Kind::bulk;
    std::vector<std::string> urls;                            // bulk: the files' paths, in order
    WireNotchDropKind controlKind = WireNotchDropKind::text;  // control
    Bytes data;                                               // control: UTF-8

    bool operator==(const PreparedDropPayload&) const = default;

    static PreparedDropPayload bulk(std::vector<std::string> urls) {
        return {Kind::bulk, std::move(urls), WireNotchDropKind::text, {}};
    }
    static PreparedDropPayload control(WireNotchDropKind kind, Bytes data) {
        return {Kind::control, {}, kind, std::move(data)};
    }
};

// A notch drop ready to send, with what it staged. The sender calls cleanUp() once it no longer needs
// the files.
struct PreparedDrop {
    PreparedDropPayload payload;
    // The preparation's own folder inside the staging root, when it wrote or received files.
    std::optional<std::string> stagingDirectory;
    // Dropped files whose access preparation opened; this platform opens none, so it stays empty.
    std::vector<std::string> securityScopedURLs;
    // Removes the staging folder.
    std::shared_ptr<platform::FileCalls> files;

    // Removes the staging folder and everything in it; a failure is ignored. Main queue.
    void cleanUp() const;
};

// How a preparation ended: the drop, or the error.
struct DropPreparationResult {
    std::optional<PreparedDrop> drop;
    std::exception_ptr error;
    bool ok() const { return error == nullptr; }
};

// The notch panel's way to the drop materializer.
class DropMaterializing {
public:
    using Completion = std::function<void(DropPreparationResult)>;
    virtual ~DropMaterializing() = default;
    // Turns a route and the drop's reader into a drop to send; the completion runs once, on the main
    // queue, before this returns when nothing had to be staged or received. Called on the main queue.
    virtual void prepare(const DropRoute& route, std::shared_ptr<DropPasteboardReading> reader,
                         Completion completion) = 0;
    // The folder the preparations stage their files in.
    virtual const std::filesystem::path& stagingRoot() const = 0;
};

// Prepares notch drops: dropped files go as they are, promised files are received, and image bytes and
// links or text too long for one control message are written, each preparation into a folder of its
// own (a fresh UUID) inside the staging root. Folders are made and files written on a queue of its
// own, never on the main queue; the reader is read, and the completion runs, on the main queue. Holds
// no state besides the root: preparations are independent and may overlap.
class DropMaterializer final : public DropMaterializing,
                               public std::enable_shared_from_this<DropMaterializer> {
public:
    // Why a preparation failed; a promise receiver's own error is passed on as it is.
    class Error : public std::exception {
    public:
        enum class Case : uint8_t {
            missingData,  // the pasteboard did not give what the route needs, or a fallback found nothing
            writeFailed,  // a staged file could not be written
            promiseFailed,  // a promised file was not delivered
        };
        explicit Error(Case which) : case_(which) {}
        Case which() const { return case_; }
        const char* what() const noexcept override;
        bool operator==(const Error& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    static constexpr const char* queueLabel = "app.ferrovel.notch-drop.staging";
    // The staging root's name inside the user's private temporary folder.
    static constexpr const char* stagingFolderName = "Ferrovel-NotchDrop";

    // The root the application stages in: the private temporary folder's "Ferrovel-NotchDrop".
    // Throws platform::PrivateFolderError when that folder is not private to this user.
    static std::filesystem::path applicationStagingRoot();

    static std::shared_ptr<DropMaterializer> make(std::filesystem::path stagingRoot,
                                                  std::shared_ptr<platform::DispatchQueueFactory> queues,
                                                  std::shared_ptr<platform::FileCalls> files);

    void prepare(const DropRoute& route, std::shared_ptr<DropPasteboardReading> reader,
                 Completion completion) override;
    const std::filesystem::path& stagingRoot() const override { return stagingRoot_; }

    // Where a folder or file step ends: the path, or the error.
    struct Staged {
        std::string path;
        std::exception_ptr error;
    };
    using StagedCompletion = std::function<void(Staged)>;
    // Makes the root (with its parents, mode 0700) and a new folder named by a fresh UUID in it, off
    // the main queue; the completion runs on the main queue with the folder or the file-system error.
    void makeStagingDirectory(StagedCompletion completion);
    // Makes a staging folder and writes the bytes atomically as name in it, off the main queue; the
    // completion has the file, or writeFailed (the folder removed), or the folder's own error.
    void stageFile(Bytes bytes, std::string name, StagedCompletion completion);

    DropMaterializer(std::filesystem::path stagingRoot,
                     std::shared_ptr<platform::DispatchQueueFactory> queues,
                     std::shared_ptr<platform::FileCalls> files);

private:
    void prepareFiles(std::shared_ptr<DropPasteboardReading> reader, Completion completion);
    void preparePromises(std::shared_ptr<DropPasteboardReading> reader, Completion completion);
    void prepareImage(const std::string& type, std::shared_ptr<DropPasteboardReading> reader,
                      Completion completion);
    void prepareInline(WireNotchDropKind kind, const DropRoute& route, const char* fileName,
                       Completion completion);
    void fallBack(std::shared_ptr<DropPasteboardReading> reader, Completion completion);
    // Receives from each receiver in turn into the folder, appending to urls.
    void receiveAll(std::vector<std::shared_ptr<FilePromiseReceiving>> receivers, size_t next,
                    std::string folder, std::vector<std::string> urls,
                    std::function<void(std::vector<std::string>, std::exception_ptr)> then);
    void removeQuietly(const std::string& folder) const;
    PreparedDrop drop(PreparedDropPayload payload, std::optional<std::string> folder) const;

    const std::filesystem::path stagingRoot_;
    const std::shared_ptr<platform::DispatchQueue> main_;
    const std::shared_ptr<platform::DispatchQueue> staging_;
    const std::shared_ptr<platform::FileCalls> files_;
};

// The traces the notch panel writes around a preparation.
std::string tracePrepareRoute(const DropRoute& route);
std::string tracePreparedBulk(const std::vector<std::string>& urls,
                              const std::optional<std::string>& stagingDirectory);
std::string tracePreparedControl(WireNotchDropKind kind, size_t bytes);
std::string tracePrepareFailed(const DropRoute& route, const std::exception_ptr& error);

}  // namespace ferrovel
