/*
 * Answers what a drop target asks of an outgoing drag: small values from their providers, files as
 * a list of URLs, and one file through the Direct Save exchange. A request enters at
 * GhostMimeData::retrieveData, which passes it to the shared GhostDragOffer with a liveness flag;
 * the offer then waits for bytes or for a promise write and gives up once the flag clears or the
 * program ends. Promise writes run on the delegate's queue and report through a shared Write, so
 * they can go on after the answer, or even the offer, is gone. The per-file tables of writes and
 * of notices already given keep repeated requests from writing a file's promise twice or telling
 * the user twice.
 */
#include "FerrovelApp/RemoteDragProxy/GhostMimeData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCursor>
#include <QDrag>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QString>
#include <QTimer>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/CrossedDrop/DropNameReservation.h"
#include "FerrovelApp/DragPayloadHost/DragFilePlacement.h"
#include "FerrovelApp/RemoteDragProxy/DirectSaveDestination.h"
#include "FerrovelApp/RemoteDragProxy/RegistryFilePromiseDelegate.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

constexpr const char* uriListMime = "text/uri-list";
constexpr const char* mozURLMime = "text/x-moz-url";
// An answer that took this long may have outlasted the pointer's moves over the target.
constexpr qint64 lateAnswerMillis = 20;

// Guards names that are later joined onto a folder path: "a/b" or ".." would lead out of that
// folder, while "Report.pdf" stays in it.
bool isOneName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Rethrowing is how the text inside an exception_ptr is reached. The pointer must not be null, so
// callers test for an error first.
std::string promiseWriteErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace

// For "public.url" this gives three names, the first of which is also the name of the file list,
// so both formats() and answer() have to settle that clash. An identifier without a case here is
// offered under itself alone.
std::vector<std::string> ghostDragMimeTypes(const std::string& typeIdentifier) {
    if (typeIdentifier == "public.utf8-plain-text")
        return {"text/plain", "text/plain;charset=utf-8", typeIdentifier};
    if (typeIdentifier == "public.url")
        return {uriListMime, mozURLMime, typeIdentifier};
    if (typeIdentifier == "public.png")
        return {"image/png", typeIdentifier};
    return {typeIdentifier};
}

std::shared_ptr<GhostDragOffer> GhostDragOffer::make(Parts parts) {
    if (!parts.waiter || !parts.clock || !parts.hostAccess || !parts.fileCalls)
        throw std::invalid_argument("a ghost drag offer needs its waiter, clock, probe and file calls");
    // The session name matters only when there are files, since it is used for nothing but the
    // folder they are written into; a drag of values alone may leave it empty.
    if (!parts.files.empty() && !isOneName(parts.sessionHex))
        throw std::invalid_argument("a ghost drag offer's session folder must be one name");
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<GhostDragOffer>(new GhostDragOffer(std::move(parts)));
}

// What one promise write ended with, shared with the write's completion.
struct GhostDragOffer::Write {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    std::filesystem::path destination;
    std::vector<std::function<void(bool succeeded)>> whenDone;  // run once, off the lock

    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
    // Once; the waiting steps run after the lock.
    void finish(std::exception_ptr failure) {
        // Steps are moved out under the lock and run after it, so a step may lock this write again
        // without deadlock. Whoever adds a step checks done under the same lock: either the step
        // is in the list swapped here, or its owner sees done and runs it directly.
        std::vector<std::function<void(bool)>> then;
        {
            std::lock_guard lock(mutex);
            // A second completion changes nothing; the first result stands.
            if (done)
                return;
            done = true;
            error = failure;
            then.swap(whenDone);
        }
        for (const auto& step : then)
            step(!failure);
    }
};

// The tables are sized from parts_ and not from the parameter, which has been moved from by then.
// This relies on parts_ being declared before them in the class.
GhostDragOffer::GhostDragOffer(Parts parts)
    : parts_(std::move(parts)), writes_(parts_.files.size()), reported_(parts_.files.size(), false) {}

// Duplicates are dropped and the order of first appearance is kept. A drag with files and a
// "public.url" value would otherwise list "text/uri-list" twice.
QStringList GhostDragOffer::formats() const {
    QStringList out;
    const auto add = [&](const std::string& mime) {
        const QString name = QString::fromStdString(mime);
        if (!out.contains(name))
            out.push_back(name);
    };
    if (!parts_.files.empty())
        add(uriListMime);
    for (const auto& value : parts_.values)
        for (const auto& mime : ghostDragMimeTypes(value.typeIdentifier))
            add(mime);
    if (offersDirectSave())
        add(platform::DirectSaveType::name);
    return out;
}

// The flag is captured by reference, so it must outlive the returned function; retrieveData sees
// to that by holding its own shared pointer to the flag throughout the answer. The waiter is held
// by shared pointer.
std::function<bool()> GhostDragOffer::abandonment(const std::atomic<bool>& alive) const {
    return [&alive, waiter = parts_.waiter] { return !alive.load() || waiter->ending(); };
}

std::string GhostDragOffer::whyGivenUp(const std::function<bool()>& abandoned,
                                       const std::string& during) const {
    // Tested before abandoned(), which is also true while the program ends and would blame the
    // drop target for a quit.
    if (parts_.waiter->ending())
        return "the program quit while " + during;
    if (abandoned())
        return "the drop target went away while " + during;
    // With neither a quit nor a lost target, the silence bound is what remains; the 30 seconds in
    // the text have to follow fileSilenceNanos.
    return "its copy made no progress for 30 seconds";
}

std::optional<QByteArray> GhostDragOffer::answer(const QString& mimeType, const std::atomic<bool>& alive) {
    const std::function<bool()> abandoned = abandonment(alive);
    const std::string mime = mimeType.toStdString();
    // Files take precedence for this type. A "public.url" value is asked for it only when the drag
    // has no files.
    if (mime == uriListMime && !parts_.files.empty())
        return answerFiles(abandoned);
    // The bound becomes a fixed point in time here, so time spent before the provider is called
    // counts against it.
    const uint64_t deadline = parts_.clock->uptimeNanos() + valueBoundNanos;
    for (const auto& value : parts_.values)
        for (const auto& offered : ghostDragMimeTypes(value.typeIdentifier))
            if (offered == mime)
                return answerValue(value, mime, abandoned, deadline);
    return std::nullopt;
}

std::optional<QByteArray> GhostDragOffer::answerValue(const Value& value, const std::string& mimeType,
                                                      const std::function<bool()>& abandoned,
                                                      uint64_t deadline) {
    std::optional<HeldBytes> bytes;
    // A deferred provider is given the time left and the abandonment test, so it can stop early;
    // other providers are simply called.
    if (auto* deferred = dynamic_cast<DeferredDragValueProvider*>(value.provider.get())) {
        const uint64_t now = parts_.clock->uptimeNanos();
        // The times are unsigned: with a deadline of 10 s and a clock at 12 s, a plain subtraction
        // would wrap to an enormous wait, so the time left is held at zero.
        bytes = deferred->provideData(value.typeIdentifier, deadline > now ? deadline - now : 0, abandoned);
    } else if (value.provider) {
        bytes = value.provider->provideData(value.typeIdentifier);
    }
    // Asked again because the target may have gone during the wait, even when bytes did arrive.
    if (!bytes || abandoned())
        return std::nullopt;
    // This constructor copies, so the result does not depend on how long the provider's bytes
    // live.
    QByteArray out(reinterpret_cast<const char*>(bytes->view.data()), static_cast<qsizetype>(bytes->size()));
    if (mimeType == mozURLMime) {
        // Mozilla's URL type is UTF-16 text: the URL and a line end.
        const QString text = QString::fromUtf8(out).trimmed() + "\n";
        // The length is in bytes, two for each UTF-16 unit: a URL of 8 characters plus the line
        // end is 9 units, so 18 bytes. The copy is made before the string goes out of scope.
        return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    }
    // Lines of a URI list end in CR LF; the ending is added only when the provider left it out.
    if (mimeType == uriListMime && !out.endsWith("\r\n"))
        out += "\r\n";
    return out;
}

// Files are resolved one after another in index order, and one that fails is left out while the
// rest are still listed. With none left there is no answer at all, rather than an empty list.
std::optional<QByteArray> GhostDragOffer::answerFiles(const std::function<bool()>& abandoned) {
    const uint64_t askedAt = parts_.clock->uptimeNanos();
    QByteArray list;
    std::vector<std::pair<size_t, std::filesystem::path>> listed;
    for (size_t index = 0; index < parts_.files.size(); ++index) {
        // The loop goes on after abandonment instead of breaking off, so that each remaining file
        // gets its own notice.
        if (abandoned()) {
            notDelivered(index, parts_.waiter->ending() ? "the program quit before it was answered"
                                                        : "the drop target went away before it was answered");
            continue;
        }
        if (auto path = filePath(index, abandoned)) {
            list += QByteArray::fromStdString(fileURLString(*path)) + "\r\n";
            listed.emplace_back(index, std::move(*path));
        }
    }
    if (list.isEmpty() || abandoned())
        return std::nullopt;
    // The time is measured over the whole list, because the target receives it as one answer.
    // Three files that take 2 s each make 6 s, beyond the 4.5 s patience, so all three are
    // reported although none was slow alone.
    const uint64_t waited = parts_.clock->uptimeNanos() - askedAt;
    if (waited > targetPatienceNanos)
        for (const auto& [index, path] : listed)
            answeredLate(index, path, waited);
    return list;
}

// The bound is on silence, not on total time. If the byte count changes 20 s into a wait, the next
// wait may run until 50 s, and a slow but moving copy can take as long as it needs.
bool GhostDragOffer::waitWhileMoving(const File& file, const std::function<bool()>& settled,
                                     const std::function<bool()>& abandoned) {
    // Without a progress watermark this stays at zero, so nothing counts as movement and the loop
    // ends after one silence bound.
    const auto durable = [&file] { return file.progress ? file.progress->snapshot().durable : 0; };
    uint64_t seen = durable();
    while (!settled() && !abandoned()) {
        const uint64_t deadline = parts_.clock->uptimeNanos() + fileSilenceNanos;
        parts_.waiter->wait({[&] { return settled() || durable() != seen; }, deadline, abandoned});
        // No change in the byte count means the wait ended by its deadline or by abandonment.
        // Otherwise the new count becomes the mark for the next round.
        if (settled() || durable() == seen)
            break;
        seen = durable();
    }
    // Asked once more at the end, so a copy that finished just as the wait was given up still
    // counts as finished.
    return settled();
}

// Tries the advertised URL first, at once when it has no staged copy to wait for, then the promise
// write. A path is returned only for a file that is ready to be read; the failing ways out report
// the file through notDelivered.
std::optional<std::filesystem::path> GhostDragOffer::filePath(size_t index,
                                                              const std::function<bool()>& abandoned) {
    const File& file = parts_.files[index];
    if (const auto advertised = file.provider ? file.provider->advertisedURL() : std::nullopt) {
        if (!file.stagedWatermark)
            return *advertised;
        const auto settled = [&] {
            return file.stagedWatermark->snapshot().state != DropTransferState::streaming;
        };
        waitWhileMoving(file, settled, abandoned);
        const DropTransferState state = file.stagedWatermark->snapshot().state;
        if (state == DropTransferState::complete)
            return *advertised;
        // Still streaming here means the wait was given up, not that the copy failed.
        if (state == DropTransferState::streaming) {
            // Its copy still goes to the receive folder, where the user is told to find it; a program
            // that is quitting starts no copy.
            if (!parts_.waiter->ending())
                promiseWrite(index);
            // Comes after promiseWrite, because notDelivered looks up the file's write to learn
            // which folder to name and when to tell the user.
            notDelivered(index, whyGivenUp(abandoned, "its copy was still arriving"));
            return std::nullopt;
        }
        // The staged copy failed: the promise below pulls the bytes afresh, if it still can.
    }
    if (parts_.waiter->ending()) {
        // A program that is quitting pulls nothing afresh.
        notDelivered(index, "the program quit before its copy was written");
        return std::nullopt;
    }
    const auto write = promiseWrite(index);
    if (!write) {
        notDelivered(index, "there is no folder to write it into");
        return std::nullopt;
    }
    if (!waitWhileMoving(
            file, [&] { return write->finished(); }, abandoned)) {
        notDelivered(index, whyGivenUp(abandoned, "its copy was still being written"));
        return std::nullopt;
    }
    std::exception_ptr error;
    {
        // The error is set on another path of execution, so it is read under the lock and used
        // after it.
        std::lock_guard lock(write->mutex);
        error = write->error;
    }
    if (error) {
        notDelivered(index, "its copy could not be written: " + promiseWriteErrorText(error));
        return std::nullopt;
    }
    // Needs no lock: the destination is set before the write is shared and is not changed
    // afterwards.
    return write->destination;
}

// The first call starts the write and later calls return the same one, finished or not, failed or
// not. A null result is not remembered, so a later request tries again for a folder.
std::shared_ptr<GhostDragOffer::Write> GhostDragOffer::promiseWrite(size_t index) {
    if (writes_[index])
        return writes_[index];
    const File& file = parts_.files[index];
    if (!file.delegate || !isOneName(file.filename))
        return nullptr;
    const auto folder = dropFolder();
    if (!folder)
        return nullptr;
    writes_[index] = startWrite(index, *folder / file.filename);
    return writes_[index];
}

// Does not enter the write in writes_; promiseWrite does that itself, while a Direct Save keeps
// its write apart in its own record.
std::shared_ptr<GhostDragOffer::Write> GhostDragOffer::startWrite(size_t index,
                                                                  const std::filesystem::path& destination) {
    auto delegate = parts_.files[index].delegate;
    if (!delegate)
        return nullptr;
    auto write = std::make_shared<Write>();
    write->destination = destination;
    // The operation holds the delegate and the write by shared pointer, so it can run to its end
    // after the offer has been destroyed.
    delegate->operationQueue()->addOperation([delegate, write] {
        delegate->writePromise(write->destination,
                               [write](std::exception_ptr error) { write->finish(error); });
    });
    return write;
}

// The returned write is unfinished at first and ends after the earlier one: with the result of the
// copy, or with an error if the earlier write failed. The file must have a delegate, which holds
// for any write that promiseWrite started.
std::shared_ptr<GhostDragOffer::Write> GhostDragOffer::copyOfWrite(size_t index,
                                                                   const std::shared_ptr<Write>& earlier,
                                                                   const std::filesystem::path& destination) {
    auto write = std::make_shared<Write>();
    write->destination = destination;
    const auto queue = parts_.files[index].delegate->operationQueue();
    const auto place = [queue, earlier, write, files = parts_.fileCalls,
                        probe = parts_.hostAccess](bool succeeded) {
        // The copying is queued rather than done on the spot, since this step may be run by the
        // GUI thread below or from inside the earlier write's finish().
        queue->addOperation([earlier, write, files, probe, succeeded] {
            if (!succeeded) {
                write->finish(
                    std::make_exception_ptr(std::runtime_error("its first copy could not be written")));
                return;
            }
            // Whatever is thrown must end the write; otherwise those waiting for it would learn
            // nothing until the silence bound ran out.
            try {
                DragFilePlacement(*files, probe).place(earlier->destination, write->destination, false);
                write->finish(nullptr);
            } catch (...) {
                write->finish(std::current_exception());
            }
        });
    };
    bool done = false;
    bool succeeded = false;
    {
        // Checking done and adding the step under one lock makes the step run exactly once: from
        // finish() if the earlier write is still going, or below if it has ended.
        std::lock_guard lock(earlier->mutex);
        done = earlier->done;
        succeeded = !earlier->error;
        if (!done)
            earlier->whenDone.push_back(place);
    }
    if (done)
        place(succeeded);
    return write;
}

void GhostDragOffer::notDelivered(size_t index, const std::string& why) {
    notDelivered(index, why, writes_[index]);
}

// Each call is traced, but the user is told at most once per file, however many formats or
// requests fail for it. A null write means that no copy is kept, and the user is told so at once.
void GhostDragOffer::notDelivered(size_t index, const std::string& why, const std::shared_ptr<Write>& write) {
    const File& file = parts_.files[index];
    DebugTrace::log("drag-proxy", [&] { return "file " + file.filename + " left out of the drop: " + why; });
    if (reported_[index])
        return;
    reported_[index] = true;
    if (!parts_.onNotDelivered)
        return;
    // Captures copies of the callback, the name and the folder, not the offer, because it may run
    // after the drag is over.
    const auto tell = [onNotDelivered = parts_.onNotDelivered, name = file.filename,
                       folder =
                           write ? write->destination.parent_path() : std::filesystem::path()](bool kept) {
        onNotDelivered(name, kept ? std::optional<std::filesystem::path>(folder) : std::nullopt);
    };
    if (!write)
        return tell(false);
    bool done = false;
    bool kept = false;
    {
        // As in copyOfWrite, done is read and the step added under one lock, so the notice is
        // neither lost nor given twice.
        std::lock_guard lock(write->mutex);
        done = write->done;
        kept = !write->error;
        if (!done)
            // Told once the copy's write has ended, from the GUI thread.
            write->whenDone.push_back([tell](bool succeeded) {
                QMetaObject::invokeMethod(
                    qApp, [tell, succeeded] { tell(succeeded); }, Qt::QueuedConnection);
            });
    }
    if (done)
        tell(kept);
}

// ---- Direct Save ----

// The one Direct Save of the drag: the destination the target wrote, and the write there (none when
// it was refused).
struct GhostDragOffer::DirectSave {
    std::string uri;
    std::shared_ptr<Write> write;
    // Set before write is, so a record with a write also has a reservation; answerDirectSave
    // relies on this when it uses the reservation unchecked.
    std::optional<DropNameReservation> reservation;
};

// A delegate is required because the bytes are written by the promise, and the filename must be a
// single name because it is what the target is shown.
bool GhostDragOffer::offersDirectSave() const {
    return parts_.directSave && parts_.files.size() == 1 && parts_.files[0].delegate &&
           isOneName(parts_.files[0].filename);
}

std::optional<uint64_t> GhostDragOffer::nameForDirectSave() {
    if (!offersDirectSave())
        return std::nullopt;
    return parts_.directSave->nameFile(parts_.files[0].filename);
}

void GhostDragOffer::withdrawDirectSave(uint64_t ticket) {
    if (parts_.directSave)
        parts_.directSave->withdraw(ticket);
}

QByteArray GhostDragOffer::directSaveByte(char answer) {
    return QByteArray(1, answer);
}

// Returns a record even when it refuses, with no write in it. The caller keeps that record, so the
// same destination asked for again gets the same refusal without a second attempt.
std::shared_ptr<GhostDragOffer::DirectSave> GhostDragOffer::startDirectSave(const std::string& uri) {
    auto save = std::make_shared<DirectSave>();
    save->uri = uri;
    const auto refuse = [&](const std::string& why) {
        // Nothing goes where the target asked: the copy is kept in the receive folder, and the user
        // is told where.
        promiseWrite(0);
        notDelivered(0, why);
        return save;
    };
    const auto destination = directSaveDestination(uri, parts_.hostName);
    if (!destination)
        return refuse("the drop target asked for it at \"" + uri +
                      "\", which is not one name in a folder of this computer");
    try {
        parts_.hostAccess->authorize(DragHostAccessProbe::Boundary::filesystem);
    } catch (const DragHostAccessProbe::Denied&) {
        DebugTrace::log("drag-proxy", "Direct Save refused: file access is denied");
        // Unlike the other refusals, no copy is started here: the receive folder needs the same
        // file access that was just denied.
        notDelivered(0, "file access is denied");
        return save;
    }
    auto& files = *parts_.fileCalls;
    struct stat info {};
    // Links are followed here, so a link to a folder is accepted as the target's choice, whereas
    // dropFolder refuses one for the program's own folder.
    if (files.fstatAt(AT_FDCWD, destination->folder.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode))
        return refuse("the folder the drop target named, " + destination->folder.string() +
                      ", is not a folder");
    try {
        // The name is taken before any bytes are written, so the write goes to a file this drag
        // holds and not over one that was there already.
        save->reservation = DropNameReservation::reserve(destination->filename, destination->folder,
                                                         *parts_.hostAccess, files);
    } catch (const std::exception& error) {
        return refuse("no name for it could be taken in " + destination->folder.string() + ": " +
                      error.what());
    }
    // From here on the reserved path counts, not the requested one: asked for "Report.pdf" where
    // that exists, the write may go to "Report 2.pdf".
    const std::filesystem::path& at = save->reservation->url;
    if (at.filename() != destination->filename)
        DebugTrace::log("drag-proxy", [&] {
            return "Direct Save: " + destination->filename + " is taken in " + destination->folder.string() +
                   "; writing " + at.filename().string() + " beside it";
        });
    // A write the file list's answer began already is copied once it has ended: the promise writes
    // each file once.
    save->write = writes_[0] ? copyOfWrite(0, writes_[0], at) : startWrite(0, at);
    return save;
}

QByteArray GhostDragOffer::answerDirectSave(uint64_t ticket, const std::atomic<bool>& alive) {
    const std::function<bool()> abandoned = abandonment(alive);
    const QByteArray error = directSaveByte(platform::DirectSaveType::error);
    if (!offersDirectSave() || abandoned())
        return error;
    // A property gone or unreadable names no destination, and is refused as one.
    const std::string uri = parts_.directSave->read(ticket).value_or("");
    // The drag saves to one place. A repeat with the same URI joins the write under way or gets
    // its result, while another URI is refused and leaves the first undisturbed.
    if (directSave_ && directSave_->uri != uri) {
        DebugTrace::log("drag-proxy", [&] {
            return "Direct Save to " + uri + " refused: the file is already going to " + directSave_->uri;
        });
        return error;
    }
    if (!directSave_)
        directSave_ = startDirectSave(uri);
    const std::shared_ptr<DirectSave> save = directSave_;
    // A record without a write was refused, and the user has been told already.
    if (!save->write)
        return error;
    const File& file = parts_.files[0];
    if (!waitWhileMoving(
            file, [&] { return save->write->finished(); }, abandoned)) {
        // The write goes on where the target asked; the user is told once it has ended.
        notDelivered(0, whyGivenUp(abandoned, "it was being written"), save->write);
        return error;
    }
    std::exception_ptr failure;
    {
        std::lock_guard lock(save->write->mutex);
        failure = save->write->error;
    }
    auto& files = *parts_.fileCalls;
    if (failure) {
        // Clears away the reserved name after a failure, provided it is still the file that was
        // reserved. The null write in the notice below says that no copy was kept.
        save->reservation->removeIfStillReserved(*parts_.hostAccess, files);
        notDelivered(0,
                     "it could not be written where the drop target asked: " + promiseWriteErrorText(failure),
                     nullptr);
        return error;
    }
    // The promise writer replaces what it finds, so the reserved empty file still there means it
    // wrote nothing: the file was dropped back into the folder it came from.
    if (dynamic_cast<RegistryFilePromiseDelegate*>(file.delegate.get()) &&
        save->reservation->stillNamesReservedFile(*parts_.hostAccess, files))
        save->reservation->removeIfStillReserved(*parts_.hostAccess, files);
    DebugTrace::log("drag-proxy", [&] { return "Direct Save wrote " + save->write->destination.string(); });
    return directSaveByte(platform::DirectSaveType::saved);
}

// Shares reported_ with notDelivered, so a file gets one kind of notice or the other, whichever
// comes first.
void GhostDragOffer::answeredLate(size_t index, const std::filesystem::path& copy, uint64_t waitedNanos) {
    const File& file = parts_.files[index];
    DebugTrace::log("drag-proxy", [&] {
        // Nanoseconds to whole milliseconds: 6,200,000,000 gives 6200.
        return "file " + file.filename + " answered after " + std::to_string(waitedNanos / 1'000'000) +
               " ms, later than some drop targets wait; its copy is " + copy.string();
    });
    if (reported_[index])
        return;
    reported_[index] = true;
    if (!parts_.onAnsweredLate)
        return;
    // Told after the answer has gone to the target, which has waited long enough.
    QMetaObject::invokeMethod(
        qApp,
        [onAnsweredLate = parts_.onAnsweredLate, name = file.filename, folder = copy.parent_path()] {
            onAnsweredLate(name, folder);
        },
        Qt::QueuedConnection);
}

// Called for each promise write of the drop, so it must succeed when the folder is already there
// from an earlier file.
std::optional<std::filesystem::path> GhostDragOffer::dropFolder() {
    try {
        parts_.hostAccess->authorize(DragHostAccessProbe::Boundary::filesystem);
    } catch (const DragHostAccessProbe::Denied&) {
        return std::nullopt;
    }
    auto& files = *parts_.fileCalls;
    const std::filesystem::path folder = parts_.receiveFolder / parts_.sessionHex;
    if (platform::makeDirectories(files, parts_.receiveFolder, 0755) != 0)
        return std::nullopt;
    // An existing entry passes here and is judged by the check below. Mode 0700 keeps other users
    // out of a folder made now.
    if (files.mkdirAt(AT_FDCWD, folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    // Only a real folder that this user owns, never a link planted in its place.
    struct stat info {};
    if (files.fstatAt(AT_FDCWD, folder.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
        return std::nullopt;
    return folder;
}

GhostMimeData::GhostMimeData(std::shared_ptr<GhostDragOffer> offer) : offer_(std::move(offer)) {}

GhostMimeData::~GhostMimeData() {
    // Cleared first, so that a wait this destruction interrupts finds itself abandoned and stays
    // away from the object.
    alive_->store(false);
    if (offer_ && directSaveTicket_)
        offer_->withdrawDirectSave(*directSaveTicket_);
}

// Has a side effect despite being const: while there is no ticket, each call tries again to name
// the file on the drag window. Without a ticket the Direct Save type is taken out, since a target
// could not complete that exchange.
QStringList GhostMimeData::formats() const {
    if (!offer_)
        return {};
    QStringList out = offer_->formats();
    if (offer_->offersDirectSave() && !directSaveTicket_)
        directSaveTicket_ = offer_->nameForDirectSave();
    if (!directSaveTicket_)
        out.removeAll(QString::fromLatin1(platform::DirectSaveType::name));
    return out;
}

// Goes through formats(), so it agrees with the list in leaving out Direct Save until there is a
// ticket, and may itself obtain that ticket.
bool GhostMimeData::hasFormat(const QString& mimeType) const {
    return formats().contains(mimeType);
}

void GhostMimeData::answerBegan() {
    // Answers can nest, as a wait turns the event loop and another request may come in. The filter
    // goes in with the first and comes out with the last: counts 1, 2, 1, 0 install and remove it
    // once.
    if (answering_++ == 0)
        if (auto* app = QCoreApplication::instance())
            app->installEventFilter(this);
}

void GhostMimeData::answerEnded() {
    // An inner answer must not release the drag while an outer one is still waiting on it.
    if (--answering_ != 0)
        return;
    if (auto* app = QCoreApplication::instance())
        app->removeEventFilter(this);
    // Let go now, as the toolkit asked: posted here, it runs once the toolkit's code that asked for
    // the answer has returned to the loop.
    if (heldDrag_)
        QCoreApplication::postEvent(heldDrag_, new QDeferredDeleteEvent());
    heldDrag_.clear();
}

bool GhostMimeData::eventFilter(QObject* watched, QEvent* event) {
    // The filter sits on the application and so sees other objects' events too; the event is
    // swallowed only for the drag that carries this very mime data.
    if (event->type() == QEvent::DeferredDelete && answering_ > 0)
        if (const auto* drag = qobject_cast<QDrag*>(watched); drag && drag->mimeData() == this) {
            heldDrag_ = watched;
            return true;
        }
    return QMimeData::eventFilter(watched, event);
}

QVariant GhostMimeData::retrieveData(const QString& mimeType, QMetaType type) const {
    // Locals only from here: something may destroy this mime data while the answer is waited for.
    const std::shared_ptr<GhostDragOffer> offer = offer_;
    const std::shared_ptr<std::atomic<bool>> alive = alive_;
    const QString mime = mimeType;
    // Copied before the wait, like the others, so that no member is read through an object that
    // may be gone.
    const std::optional<uint64_t> ticket = directSaveTicket_;
    if (!offer || !alive->load())
        return {};
    QElapsedTimer waited;
    waited.start();
    const bool directSave = mime == QLatin1String(platform::DirectSaveType::name);
    // Without a ticket there is no exchange from which to read a destination.
    if (directSave && !ticket)
        return {};
    // The base class declares this method const, but counting answers changes the object. The
    // pointer is used before the wait, and after it only once the liveness flag has been checked.
    auto* const self = const_cast<GhostMimeData*>(this);
    self->answerBegan();
    const auto bytes = directSave ? std::optional<QByteArray>(offer->answerDirectSave(*ticket, *alive))
                                  : offer->answer(mime, *alive);
    // If the object was destroyed, its counter and event filter went with it and there is nothing
    // left to undo.
    if (alive->load())
        self->answerEnded();
    if (bytes && alive->load() && waited.elapsed() >= lateAnswerMillis) {
        // A file manager asks while the pointer moves over it and says whether it takes the drop only
        // at the next move: after a late answer the pointer may rest, so the drag tells the target
        // where it is once more, as a move of the pointer does.
        QTimer::singleShot(0, qApp, [alive] {
            // Checked again when the timer fires, as the drag may have ended between the answer
            // and this turn of the loop.
            if (!alive->load())
                return;
            const QPoint at = QCursor::pos();
            // A move has no button that changed, hence NoButton, but the left one is given as
            // held, as it is during a drag. The event queue takes ownership of the event.
            QCoreApplication::postEvent(qApp, new QMouseEvent(QEvent::MouseMove, QPointF(at), QPointF(at),
                                                              Qt::NoButton, Qt::LeftButton, Qt::NoModifier));
        });
    }
    if (!alive->load()) {
        DebugTrace::log("drag-proxy", [&] {
            return "drop target went away while " + mime.toStdString() + " was waited for";
        });
        return {};
    }
    if (!bytes)
        return {};
    if (type.id() == QMetaType::QString)
        return QString::fromUtf8(*bytes);
    return *bytes;
}

}  // namespace ferrovel
