#include "FerrovelApp/RemoteDragProxy/GhostMimeData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

constexpr const char* uriListMime = "text/uri-list";
constexpr const char* mozURLMime = "text/x-moz-url";

bool isOneName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// What one promise write ended with, shared with the write's completion.
struct WriteOutcome {
    std::mutex mutex;
    bool done = false;
    bool succeeded = false;
};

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

GhostDragOffer::GhostDragOffer(Parts parts) : parts_(std::move(parts)) {}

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
    const uint64_t deadline = parts_.clock->uptimeNanos() + answerBoundNanos;
    const std::string mime = mimeType.toStdString();
    if (mime == uriListMime && !parts_.files.empty())
        return answerFiles(abandoned, deadline);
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

std::optional<QByteArray> GhostDragOffer::answerFiles(const std::function<bool()>& abandoned,
                                                      uint64_t deadline) {
    QByteArray list;
    for (const auto& file : parts_.files) {
        if (abandoned())
            return std::nullopt;
        if (const auto url = fileURL(file, abandoned, deadline))
            list += QByteArray::fromStdString(*url) + "\r\n";
    }
    if (list.isEmpty() || abandoned())
        return std::nullopt;
    return list;
}

std::optional<std::string> GhostDragOffer::fileURL(const File& file, const std::function<bool()>& abandoned,
                                                   uint64_t deadline) {
    if (const auto advertised = file.provider ? file.provider->advertisedURL() : std::nullopt) {
        if (!file.stagedWatermark)
            return fileURLString(*advertised);
        const auto settled = [&] {
            return file.stagedWatermark->snapshot().state != DropTransferState::streaming;
        };
        if (!settled())
            parts_.waiter->wait({settled, deadline, abandoned});
        if (file.stagedWatermark->snapshot().state == DropTransferState::complete)
            return fileURLString(*advertised);
        if (file.stagedWatermark->snapshot().state == DropTransferState::streaming)
            return std::nullopt;  // not complete within the bound
        // The staged copy failed: the promise below pulls the bytes afresh, if it still can.
    }
    if (!file.delegate || !isOneName(file.filename))
        return std::nullopt;
    const auto folder = dropFolder();
    if (!folder)
        return std::nullopt;
    const std::filesystem::path destination = *folder / file.filename;
    auto outcome = std::make_shared<WriteOutcome>();
    auto delegate = file.delegate;
    delegate->operationQueue()->addOperation([delegate, destination, outcome] {
        delegate->writePromise(destination, [outcome](std::exception_ptr error) {
            std::lock_guard lock(outcome->mutex);
            outcome->done = true;
            outcome->succeeded = !error;
        });
    });
    const auto done = [outcome] {
        std::lock_guard lock(outcome->mutex);
        return outcome->done;
    };
    parts_.waiter->wait({done, deadline, abandoned});
    std::lock_guard lock(outcome->mutex);
    if (!outcome->done || !outcome->succeeded)
        return std::nullopt;
    return fileURLString(destination);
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
    const auto bytes = offer->answer(mime, *alive);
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
