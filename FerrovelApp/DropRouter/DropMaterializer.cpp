/*
 * Carries a routed drop from the pasteboard reader to a sendable payload, in steps that hop
 * between the main queue and a staging queue. The route's kind picks the path; a path that needs a
 * folder creates it on the staging queue and comes back to the main queue before the next step or
 * the completion runs. The asynchronous steps hold a shared_ptr to the materializer and own the
 * data moved into them, so no member tracks a preparation in progress. A path that fails after its
 * folder exists removes that folder; on success the folder travels inside the PreparedDrop, whose
 * owner removes it with cleanUp.
 */
#include "FerrovelApp/DropRouter/DropMaterializer.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelCore/Support/UniformTypeTable.h"
#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace {

constexpr const char* traceCategory = "notch";

// Joins what, the path and the system's text for the error number, as in "cannot create the
// staging folder /r/U: Permission denied" for EACCES. The step and the number are also passed on
// separately.
platform::FileError fileError(const std::string& what, const std::filesystem::path& path, const char* step,
                              int error) {
    return platform::FileError(what + " " + path.string() + ": " + std::strerror(error), step, error);
}

// "/r/U" gives "U"; a path that ends in a slash gives an empty string.
std::string lastComponent(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// An exception_ptr cannot be inspected directly, so the error is thrown again and caught here to
// reach its text. Something thrown that is not a std::exception has no text to read and gives
// "unknown error".
std::string errorText(const std::exception_ptr& error) {
    if (!error)
        return "none";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

const char* DropMaterializer::Error::what() const noexcept {
    switch (case_) {
        case Case::missingData:
            return "the drop did not carry what its route needs";
        case Case::writeFailed:
            return "a staged file could not be written";
        case Case::promiseFailed:
            return "a promised file was not delivered";
    }
    // Reached only when case_ holds a value outside the enumerators, since each of them returns
    // above.
    return "drop preparation failed";
}

void PreparedDrop::cleanUp() const {
    // A drop that staged nothing has no folder and is left alone, so the dropped files themselves
    // are not touched. The members are not reset, so a second call tries the removal again.
    if (stagingDirectory && files)
        platform::removeEntryTree(*files, AT_FDCWD, stagingDirectory->c_str());
}

// Only works out the path; makeStagingDirectory creates the folder when a preparation first needs
// it.
std::filesystem::path DropMaterializer::applicationStagingRoot() {
    return platform::PrivateFolder::temporaryRoot().path() / stagingFolderName;
}

// The materializer must be owned by a shared_ptr, as it is here: the asynchronous steps call
// shared_from_this, which throws std::bad_weak_ptr on an object that no shared_ptr owns.
std::shared_ptr<DropMaterializer> DropMaterializer::make(
    std::filesystem::path stagingRoot, std::shared_ptr<platform::DispatchQueueFactory> queues,
    std::shared_ptr<platform::FileCalls> files) {
    return std::make_shared<DropMaterializer>(std::move(stagingRoot), std::move(queues), std::move(files));
}

// queues must not be null, because both queues are fetched from it during construction; the
// factory itself is not kept.
DropMaterializer::DropMaterializer(std::filesystem::path stagingRoot,
                                   std::shared_ptr<platform::DispatchQueueFactory> queues,
                                   std::shared_ptr<platform::FileCalls> files)
    : stagingRoot_(std::move(stagingRoot)),
      main_(queues->mainQueue()),
      staging_(queues->makeQueue(queueLabel)),
      files_(std::move(files)) {}

// Hands files_ along with the drop so that cleanUp can remove the folder even after the
// materializer is gone.
PreparedDrop DropMaterializer::drop(PreparedDropPayload payload, std::optional<std::string> folder) const {
    return PreparedDrop{std::move(payload), std::move(folder), {}, files_};
}

// The outcome is ignored so that a failed removal does not take the place of the error being
// reported. Called on the staging queue by stageFile and on the main queue by the promise paths.
void DropMaterializer::removeQuietly(const std::string& folder) const {
    platform::removeEntryTree(*files_, AT_FDCWD, folder.c_str());
}

void DropMaterializer::makeStagingDirectory(StagedCompletion completion) {
    // The task holds its own reference to the materializer, which therefore outlives the work even
    // if its owner lets go meanwhile.
    staging_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        Staged staged;
        try {
            // The result is an error number, with zero for success.
            if (const int error = platform::makeDirectories(*self->files_, self->stagingRoot_, 0700))
                throw fileError("cannot create the staging root", self->stagingRoot_, "mkdir", error);
            const auto folder = self->stagingRoot_ / UUID::random().uuidString();
            // A plain mkdir fails if the name already exists, so two preparations cannot end up
            // sharing a folder. With root /r and UUID U the folder is /r/U.
            if (self->files_->mkdirAt(AT_FDCWD, folder.c_str(), 0700) != 0)
                throw fileError("cannot create the staging folder", folder, "mkdir", errno);
            staged.path = folder.string();
        } catch (...) {
            // Keeps the exception inside the task and carries it to the main queue as a value;
            // nothing on the staging queue could handle it.
            staged.error = std::current_exception();
        }
        // Posted after success and failure alike, so the completion runs once in either case.
        self->main_->async([completion = std::move(completion), staged = std::move(staged)]() mutable {
            completion(std::move(staged));
        });
    });
}

// Goes staging queue, main queue, staging queue, main queue: the folder's completion arrives on
// the main queue, so the write has to be sent back to the staging queue.
void DropMaterializer::stageFile(Bytes bytes, std::string name, StagedCompletion completion) {
    makeStagingDirectory([self = shared_from_this(), bytes = std::move(bytes), name = std::move(name),
                          completion = std::move(completion)](Staged folder) mutable {
        // No folder was handed over, so there is nothing to remove and the folder's own error goes
        // on unchanged.
        if (folder.error)
            return completion(std::move(folder));
        self->staging_->async([self, bytes = std::move(bytes), name = std::move(name),
                               completion = std::move(completion),
                               folder = std::move(folder.path)]() mutable {
            Staged staged;
            // name must be a plain relative file name: joining an absolute one would discard the
            // folder.
            const auto file = std::filesystem::path(folder) / name;
            try {
                platform::writeFileAtomically(*self->files_, file, bytes, platform::AtomicWriteOptions{});
                staged.path = file.string();
            } catch (...) {
                // The folder was made for this one file, so it goes when the write fails. The
                // underlying error is replaced by writeFailed.
                self->removeQuietly(folder);
                staged.error = std::make_exception_ptr(Error(Error::Case::writeFailed));
            }
            self->main_->async([completion = std::move(completion), staged = std::move(staged)]() mutable {
                completion(std::move(staged));
            });
        });
    });
}

void DropMaterializer::prepare(const DropRoute& route, std::shared_ptr<DropPasteboardReading> reader,
                               Completion completion) {
    // route is read only before this call returns; later steps work on copies of its text or
    // type-derived name. fallBack depends on this, since it passes a route that is local to it.
    switch (route.kind) {
        case DropRoute::Kind::files:
            return prepareFiles(std::move(reader), std::move(completion));
        case DropRoute::Kind::promises:
            return preparePromises(std::move(reader), std::move(completion));
        case DropRoute::Kind::image:
            return prepareImage(route.typeIdentifier, std::move(reader), std::move(completion));
        case DropRoute::Kind::links:
            return prepareInline(WireNotchDropKind::links, route, "Links.txt", std::move(completion));
        case DropRoute::Kind::text:
            return prepareInline(WireNotchDropKind::text, route, "Text.txt", std::move(completion));
    }
}

void DropMaterializer::prepareFiles(std::shared_ptr<DropPasteboardReading> reader, Completion completion) {
    // Everything needed from the reader is taken here, before the first queue hop, and the later
    // steps do not keep the reader.
    auto urls = reader->fileURLs();
    auto receivers = reader->filePromiseReceivers();
    if (urls.empty() && receivers.empty())
        return completion({std::nullopt, std::make_exception_ptr(Error(Error::Case::missingData))});
    // Files alone are sent from where they are: no folder is made and the completion runs before
    // this returns.
    if (receivers.empty())
        return completion({drop(PreparedDropPayload::bulk(std::move(urls)), std::nullopt), nullptr});
    makeStagingDirectory([self = shared_from_this(), urls = std::move(urls), receivers = std::move(receivers),
                          completion = std::move(completion)](Staged folder) mutable {
        if (folder.error)
            return completion({std::nullopt, folder.error});
        const std::string path = folder.path;
        // The dropped files seed the list that received paths are appended to, so they come first:
        // {/a} and a receiver that delivers /r/U/b end as {/a, /r/U/b}.
        self->receiveAll(
            std::move(receivers), 0, path, std::move(urls),
            [self, path, completion = std::move(completion)](std::vector<std::string> all,
                                                             std::exception_ptr error) {
                if (error) {
                    // One failed promise fails the whole drop, the ordinary files included, and
                    // whatever was already received goes with the folder.
                    self->removeQuietly(path);
                    return completion({std::nullopt, error});
                }
                completion({self->drop(PreparedDropPayload::bulk(std::move(all)), path), nullptr});
            });
    });
}

void DropMaterializer::preparePromises(std::shared_ptr<DropPasteboardReading> reader, Completion completion) {
    auto receivers = reader->filePromiseReceivers();
    // A promise route with no receivers at drop time is not yet a failure: the pasteboard may
    // carry something else that can be sent.
    if (receivers.empty())
        return fallBack(std::move(reader), std::move(completion));
    makeStagingDirectory([self = shared_from_this(), receivers = std::move(receivers),
                          completion = std::move(completion)](Staged folder) mutable {
        if (folder.error)
            return completion({std::nullopt, folder.error});
        const std::string path = folder.path;
        self->receiveAll(
            std::move(receivers), 0, path, {},
            [self, path, completion = std::move(completion)](std::vector<std::string> received,
                                                             std::exception_ptr error) {
                // Receivers can all succeed and still deliver no path; that becomes missingData
                // instead of a bulk payload without files.
                if (!error && received.empty())
                    error = std::make_exception_ptr(Error(Error::Case::missingData));
                if (error) {
                    self->removeQuietly(path);
                    return completion({std::nullopt, error});
                }
                completion({self->drop(PreparedDropPayload::bulk(std::move(received)), path), nullptr});
            });
    });
}

void DropMaterializer::receiveAll(std::vector<std::shared_ptr<FilePromiseReceiving>> receivers, size_t next,
                                  std::string folder, std::vector<std::string> urls,
                                  std::function<void(std::vector<std::string>, std::exception_ptr)> then) {
    // Ends the chain. With two receivers the calls run with next 0, 1 and 2, and the last one
    // lands here; an empty list returns the given urls at once.
    if (next == receivers.size())
        return then(std::move(urls), nullptr);
    // Takes its own reference first, because the vector is moved into the callback in the very
    // call made on this receiver.
    auto receiver = receivers[next];
    // folder is copied into the callback, not moved, because the same call also passes it as an
    // argument and the order in which arguments are evaluated is not fixed.
    receiver->receive(
        folder, CancellationToken::make(),
        [self = shared_from_this(), receivers = std::move(receivers), next, folder, urls = std::move(urls),
         then = std::move(then)](FilePromiseReceiveResult result) mutable {
            // The receiver answers on its own queue; the rest of the preparation is the main queue's.
            self->main_->async([self, receivers = std::move(receivers), next, folder = std::move(folder),
                                urls = std::move(urls), then = std::move(then),
                                result = std::move(result)]() mutable {
                // Stops the chain: later receivers are not asked and the paths gathered so far are
                // dropped. The folder is left for the caller's callback to remove.
                if (!result.ok())
                    return then({}, result.error);
                urls.insert(urls.end(), result.paths.begin(), result.paths.end());
                // Starts the next receiver only after this one has answered, which keeps the paths
                // in receiver order. Each round is a new main-queue task, so the stack does not
                // grow with the number of receivers.
                self->receiveAll(std::move(receivers), next + 1, std::move(folder), std::move(urls),
                                 std::move(then));
            });
        });
}

void DropMaterializer::prepareImage(const std::string& type, std::shared_ptr<DropPasteboardReading> reader,
                                    Completion completion) {
    auto data = reader->imageData(type);
    if (!data)
        return completion({std::nullopt, std::make_exception_ptr(Error(Error::Case::missingData))});
    // A type without a known extension still gets a file name: "png" gives Image.png, no extension
    // gives Image.img.
    const auto extension = UniformTypeTable::preferredExtension(type);
    const std::string name = "Image." + std::string(extension ? *extension : "img");
    stageFile(std::move(*data), name,
              [self = shared_from_this(), completion = std::move(completion)](Staged staged) mutable {
                  if (staged.error)
                      return completion({std::nullopt, staged.error});
                  // stageFile reports only the file, and the file sits directly in its staging
                  // folder, so the parent is what cleanUp must remove: /r/U/Image.png gives /r/U.
                  const std::string folder = std::filesystem::path(staged.path).parent_path().string();
                  completion({self->drop(PreparedDropPayload::bulk({staged.path}), folder), nullptr});
              });
}

void DropMaterializer::prepareInline(WireNotchDropKind kind, const DropRoute& route, const char* fileName,
                                     Completion completion) {
    const std::string text = route.inlineText();
    Bytes bytes(text.begin(), text.end());
    // Short content travels in the control message itself, without a folder, and completes before
    // this returns. On the staged way below kind is not carried; only the file name tells links
    // from text.
    if (!route.requiresBulk())
        return completion(
            {drop(PreparedDropPayload::control(kind, std::move(bytes)), std::nullopt), nullptr});
    stageFile(std::move(bytes), fileName,
              [self = shared_from_this(), completion = std::move(completion)](Staged staged) mutable {
                  if (staged.error)
                      return completion({std::nullopt, staged.error});
                  const std::string folder = std::filesystem::path(staged.path).parent_path().string();
                  completion({self->drop(PreparedDropPayload::bulk({staged.path}), folder), nullptr});
              });
}

void DropMaterializer::fallBack(std::shared_ptr<DropPasteboardReading> reader, Completion completion) {
    DropInventory inventory = reader->inventory();
    // Changes this copy only. Left in place, the count could lead to the promises route again, and
    // preparePromises would come straight back here.
    inventory.promiseCount = 0;
    const auto route = DropRoute::from(inventory);
    if (!route) {
        DebugTrace::log(
            traceCategory,
            "promise route refused at the drop and the pasteboard carries nothing else — nothing to send");
        return completion({std::nullopt, std::make_exception_ptr(Error(Error::Case::missingData))});
    }
    DebugTrace::log(traceCategory, [&] {
        return "promise route refused at the drop — falling back to " + route->description();
    });
    // The new route goes through the normal paths, so a fallback image or text is staged or sent
    // inline like a first choice.
    prepare(*route, std::move(reader), std::move(completion));
}

std::string tracePrepareRoute(const DropRoute& route) {
    return "prepare route=" + route.description();
}

// Shows only the last component of the staging folder, which is its UUID, or "none" when nothing
// was staged.
std::string tracePreparedBulk(const std::vector<std::string>& urls,
                              const std::optional<std::string>& stagingDirectory) {
    return "prepare → bulk urls=" + filePromiseListForm(urls) +
           " staging=" + (stagingDirectory ? lastComponent(*stagingDirectory) : std::string("none"));
}

// Any kind other than links is written as text. Links of 42 bytes give "prepare → control
// kind=links bytes=42".
std::string tracePreparedControl(WireNotchDropKind kind, size_t bytes) {
    return std::string("prepare → control kind=") + (kind == WireNotchDropKind::links ? "links" : "text") +
           " bytes=" + std::to_string(bytes);
}

// A null error is written as "error=none".
std::string tracePrepareFailed(const DropRoute& route, const std::exception_ptr& error) {
    return "prepare FAILED route=" + route.description() + " error=" + errorText(error);
}

}  // namespace ferrovel
