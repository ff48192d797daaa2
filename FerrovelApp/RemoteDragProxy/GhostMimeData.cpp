#include "FerrovelApp/RemoteDragProxy/GhostMimeData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QString>
#include <QTimer>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

constexpr const char* uriListMime = "text/uri-list";
constexpr const char* mozURLMime = "text/x-moz-url";
// An answer that took this long may have outlasted the pointer's moves over the target.
constexpr qint64 lateAnswerMillis = 20;

bool isOneName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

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
    if (!parts.files.empty() && !isOneName(parts.sessionHex))
        throw std::invalid_argument("a ghost drag offer's session folder must be one name");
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
};

GhostDragOffer::GhostDragOffer(Parts parts)
    : parts_(std::move(parts)), writes_(parts_.files.size()), reported_(parts_.files.size(), false) {}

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
    return out;
}

std::optional<QByteArray> GhostDragOffer::answer(const QString& mimeType, const std::atomic<bool>& alive) {
    const std::function<bool()> abandoned = [&alive] { return !alive.load(); };
    const std::string mime = mimeType.toStdString();
    if (mime == uriListMime && !parts_.files.empty())
        return answerFiles(abandoned);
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
    if (auto* deferred = dynamic_cast<DeferredDragValueProvider*>(value.provider.get())) {
        const uint64_t now = parts_.clock->uptimeNanos();
        bytes = deferred->provideData(value.typeIdentifier, deadline > now ? deadline - now : 0, abandoned);
    } else if (value.provider) {
        bytes = value.provider->provideData(value.typeIdentifier);
    }
    if (!bytes || abandoned())
        return std::nullopt;
    QByteArray out(reinterpret_cast<const char*>(bytes->view.data()), static_cast<qsizetype>(bytes->size()));
    if (mimeType == mozURLMime) {
        // Mozilla's URL type is UTF-16 text: the URL and a line end.
        const QString text = QString::fromUtf8(out).trimmed() + "\n";
        return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    }
    if (mimeType == uriListMime && !out.endsWith("\r\n"))
        out += "\r\n";
    return out;
}

std::optional<QByteArray> GhostDragOffer::answerFiles(const std::function<bool()>& abandoned) {
    const uint64_t askedAt = parts_.clock->uptimeNanos();
    QByteArray list;
    std::vector<std::pair<size_t, std::filesystem::path>> listed;
    for (size_t index = 0; index < parts_.files.size(); ++index) {
        if (abandoned()) {
            notDelivered(index, "the drop target went away before it was answered");
            continue;
        }
        if (auto path = filePath(index, abandoned)) {
            list += QByteArray::fromStdString(fileURLString(*path)) + "\r\n";
            listed.emplace_back(index, std::move(*path));
        }
    }
    if (list.isEmpty() || abandoned())
        return std::nullopt;
    const uint64_t waited = parts_.clock->uptimeNanos() - askedAt;
    if (waited > targetPatienceNanos)
        for (const auto& [index, path] : listed)
            answeredLate(index, path, waited);
    return list;
}

bool GhostDragOffer::waitWhileMoving(const File& file, const std::function<bool()>& settled,
                                     const std::function<bool()>& abandoned) {
    const auto durable = [&file] { return file.progress ? file.progress->snapshot().durable : 0; };
    uint64_t seen = durable();
    while (!settled() && !abandoned()) {
        const uint64_t deadline = parts_.clock->uptimeNanos() + fileSilenceNanos;
        parts_.waiter->wait({[&] { return settled() || durable() != seen; }, deadline, abandoned});
        if (settled() || durable() == seen)
            break;
        seen = durable();
    }
    return settled();
}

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
        if (state == DropTransferState::streaming) {
            // Its copy still goes to the receive folder, where the user is told to find it.
            promiseWrite(index);
            notDelivered(index, abandoned() ? "the drop target went away while its copy was still arriving"
                                            : "its copy made no progress for 30 seconds");
            return std::nullopt;
        }
        // The staged copy failed: the promise below pulls the bytes afresh, if it still can.
    }
    const auto write = promiseWrite(index);
    if (!write) {
        notDelivered(index, "there is no folder to write it into");
        return std::nullopt;
    }
    if (!waitWhileMoving(file, [&] { return write->finished(); }, abandoned)) {
        notDelivered(index, abandoned() ? "the drop target went away while its copy was still being written"
                                        : "its copy made no progress for 30 seconds");
        return std::nullopt;
    }
    std::lock_guard lock(write->mutex);
    if (write->error) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(write->error);
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        notDelivered(index, "its copy could not be written: " + what);
        return std::nullopt;
    }
    return write->destination;
}

std::shared_ptr<GhostDragOffer::Write> GhostDragOffer::promiseWrite(size_t index) {
    if (writes_[index])
        return writes_[index];
    const File& file = parts_.files[index];
    if (!file.delegate || !isOneName(file.filename))
        return nullptr;
    const auto folder = dropFolder();
    if (!folder)
        return nullptr;
    auto write = std::make_shared<Write>();
    write->destination = *folder / file.filename;
    writes_[index] = write;
    auto delegate = file.delegate;
    delegate->operationQueue()->addOperation([delegate, write] {
        delegate->writePromise(write->destination, [write](std::exception_ptr error) {
            std::vector<std::function<void(bool)>> whenDone;
            {
                std::lock_guard lock(write->mutex);
                write->done = true;
                write->error = error;
                whenDone.swap(write->whenDone);
            }
            for (const auto& then : whenDone)
                then(!error);
        });
    });
    return write;
}

void GhostDragOffer::notDelivered(size_t index, const std::string& why) {
    const File& file = parts_.files[index];
    const std::shared_ptr<Write> write = writes_[index];
    DebugTrace::log("drag-proxy", [&] { return "file " + file.filename + " left out of the drop: " + why; });
    if (reported_[index])
        return;
    reported_[index] = true;
    if (!parts_.onNotDelivered)
        return;
    const auto tell = [onNotDelivered = parts_.onNotDelivered, name = file.filename,
                       folder = write ? write->destination.parent_path() : std::filesystem::path()](bool kept) {
        onNotDelivered(name, kept ? std::optional<std::filesystem::path>(folder) : std::nullopt);
    };
    if (!write)
        return tell(false);
    bool done = false;
    bool kept = false;
    {
        std::lock_guard lock(write->mutex);
        done = write->done;
        kept = !write->error;
        if (!done)
            // Told once the copy's write has ended, from the GUI thread.
            write->whenDone.push_back([tell](bool succeeded) {
                QMetaObject::invokeMethod(qApp, [tell, succeeded] { tell(succeeded); }, Qt::QueuedConnection);
            });
    }
    if (done)
        tell(kept);
}

void GhostDragOffer::answeredLate(size_t index, const std::filesystem::path& copy, uint64_t waitedNanos) {
    const File& file = parts_.files[index];
    DebugTrace::log("drag-proxy", [&] {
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
    alive_->store(false);
}

QStringList GhostMimeData::formats() const {
    return offer_ ? offer_->formats() : QStringList();
}

bool GhostMimeData::hasFormat(const QString& mimeType) const {
    return formats().contains(mimeType);
}

QVariant GhostMimeData::retrieveData(const QString& mimeType, QMetaType type) const {
    // Locals only from here: the toolkit may destroy this mime data while the answer is waited for.
    const std::shared_ptr<GhostDragOffer> offer = offer_;
    const std::shared_ptr<std::atomic<bool>> alive = alive_;
    const QString mime = mimeType;
    if (!offer || !alive->load())
        return {};
    QElapsedTimer waited;
    waited.start();
    const auto bytes = offer->answer(mime, *alive);
    if (bytes && alive->load() && waited.elapsed() >= lateAnswerMillis) {
        // A file manager asks while the pointer moves over it and says whether it takes the drop only
        // at the next move: after a late answer the pointer may rest, so the drag tells the target
        // where it is once more, as a move of the pointer does.
        QTimer::singleShot(0, qApp, [alive] {
            if (!alive->load())
                return;
            const QPoint at = QCursor::pos();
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
