#include "platform/AppKit/QtPasteboard.h"
#include "platform/AppKit/QtX11Connection.h"

#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace ferrovel::platform {

namespace {

constexpr const char* uriListMime = "text/uri-list";
constexpr const char* gnomeFilesMime = "x-special/gnome-copied-files";
constexpr const char* mozURLMime = "text/x-moz-url";
constexpr const char* plainMime = "text/plain";
constexpr const char* plainUTF8Mime = "text/plain;charset=utf-8";

// A refused write is offered again this many times, this far apart.
constexpr int ownershipRetries = 20;
constexpr int ownershipRetryMs = 10;

xcb_connection_t* x11Connection() {
    return qtX11Connection();
}

// Whether the window was made by this process's own X connection (Qt's clipboard window is).
bool isOwnWindow(uint32_t window) {
    return isOwnQtWindow(x11Connection(), window);
}

// The window owning the CLIPBOARD selection, asked of the server; none off X11.
std::optional<uint32_t> clipboardOwnerWindow() {
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return std::nullopt;
    const xcb_atom_t clipboard = qtAtom(connection, "CLIPBOARD");
    if (clipboard == XCB_NONE)
        return std::nullopt;
    auto* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, clipboard), nullptr);
    if (!owner)
        return std::nullopt;
    const uint32_t window = owner->owner;
    std::free(owner);
    return window;
}

bool isProtocolTarget(const QString& format) {
    static const QStringList targets = {"TARGETS", "MULTIPLE", "TIMESTAMP", "DELETE", "INCR", "SAVE_TARGETS"};
    return targets.contains(format);
}

QByteArray toQt(const PasteboardBytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

PasteboardBytes fromQt(const QByteArray& bytes) {
    return PasteboardBytes(bytes.begin(), bytes.end());
}

// The URI list lines of a file manager's "copy"/"cut" list.
QByteArray uriListFromGnomeFiles(const QByteArray& files) {
    QByteArray list;
    const auto lines = files.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (!line.isEmpty())
            list += line + "\r\n";
    }
    return list;
}

QByteArray gnomeFilesFromURIList(const QByteArray& list) {
    QByteArray files = "copy";
    for (const auto& raw : list.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.isEmpty() && !line.startsWith('#'))
            files += "\n" + line;
    }
    return files;
}

// The first URL of the list as Mozilla's URL type: UTF-16 text, the URL and a line end.
QByteArray mozURLFromURIList(const QByteArray& list) {
    QByteArray first;
    for (const auto& raw : list.split('\n')) {
        first = raw.trimmed();
        if (!first.isEmpty() && !first.startsWith('#'))
            break;
        first.clear();
    }
    const QString text = QString::fromUtf8(first) + u'\n';
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

std::string typeForMime(const QString& mime) {
    if (mime == plainMime || mime == plainUTF8Mime)
        return PasteboardType::plainText;
    if (mime == "text/rtf")
        return PasteboardType::rtf;
    if (mime == "text/html")
        return PasteboardType::html;
    if (mime == "image/png")
        return PasteboardType::png;
    if (mime == "image/tiff")
        return PasteboardType::tiff;
    if (mime == "image/jpeg")
        return PasteboardType::jpeg;
    if (mime == "image/heic")
        return PasteboardType::heic;
    if (mime == mozURLMime)
        return PasteboardType::url;
    if (mime == gnomeFilesMime || mime == uriListMime)
        return PasteboardType::fileURL;
    return mime.toStdString();
}

// Our content as Qt hands it to pasting programs. It holds a copy of the content, not the
// pasteboard: Qt deletes it when the clipboard changes, and a request may still be running then.
class ContentMimeData final : public QMimeData {
public:
    ContentMimeData(std::shared_ptr<const PasteboardContent> content,
                    std::shared_ptr<std::atomic<bool>> stopped)
        : content_(std::move(content)), stopped_(std::move(stopped)) {}

    QStringList formats() const override {
        QStringList out;
        for (const auto& type : content_->types())
            for (const auto& mime : QtPasteboard::mimeTypesFor(type))
                if (!out.contains(QString::fromStdString(mime)))
                    out.push_back(QString::fromStdString(mime));
        return out;
    }
    bool hasFormat(const QString& mime) const override { return formats().contains(mime); }

protected:
    QVariant retrieveData(const QString& mime, QMetaType type) const override {
        if (stopped_->load() || !hasFormat(mime))
            return {};
        const bool wantsBytes = type.id() == QMetaType::QByteArray;
        const bool wantsText = type.id() == QMetaType::QString;
        const std::string ours = mime == uriListMime ? PasteboardType::fileURL : typeForMime(mime);
        // Conversions Qt asks for on its own (text of a URI list, URLs of text) would ask providers
        // for a paste that wants no file: they get nothing.
        const bool promised = !content_->hasValue(ours);
        if (!wantsBytes && (promised || !wantsText))
            return {};
        // Nothing waits here, on the GUI thread: a promised type gives what its providers have now
        // (a paste of a promised file list waits elsewhere, QtPasteboard::FileListPastes).
        auto bytes = content_->data(ours, 0);
        if (!bytes)
            return {};
        QByteArray answer = toQt(*bytes);
        if (mime == gnomeFilesMime)
            answer = gnomeFilesFromURIList(answer);
        if (wantsText)
            return QString::fromUtf8(answer);
        return answer;
    }

private:
    std::shared_ptr<const PasteboardContent> content_;
    std::shared_ptr<std::atomic<bool>> stopped_;
};

}  // namespace

// Takes the X11 requests for a promised file list (as a URI list, the file manager's list or
// Mozilla's URL, the three targets Qt offers it under) from Qt, and answers each on the GUI thread
// once its providers have answered, or with what they gave once their bound has passed. The GUI
// thread never waits for them: the requestor waits for its answer, as the selection protocol lets it,
// and every other event is served meanwhile. A list no provider gave is refused rather than sent
// empty, so that the pasting program tells a failed paste from an empty clipboard. The bound (2 s)
// stays well inside the time requestors wait for an answer (5 s for Qt's own).
class QtPasteboard::FileListPastes final : public QAbstractNativeEventFilter {
public:
    // None off X11.
    static std::unique_ptr<FileListPastes> make(QtPasteboard& pasteboard) {
        xcb_connection_t* connection = x11Connection();
        if (!connection || !QCoreApplication::instance())
            return nullptr;
        return std::unique_ptr<FileListPastes>(new FileListPastes(pasteboard, connection));
    }
    ~FileListPastes() override {
        // Without the application its connection is gone, and with it whoever waited.
        if (auto* application = QCoreApplication::instance()) {
            application->removeNativeEventFilter(this);
            refuseAll();
        }
        {
            std::lock_guard lock(mailbox_->mutex);
            mailbox_->context = nullptr;
        }
        context_.reset();
    }
    FileListPastes(const FileListPastes&) = delete;
    FileListPastes& operator=(const FileListPastes&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
            return false;
        const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
        if (request->selection != clipboardAtom_ ||
            (request->target != uriListAtom_ && request->target != gnomeFilesAtom_ &&
             request->target != mozURLAtom_))
            return false;
        auto content = pasteboard_.promisedFileList();
        if (!content)
            return false;
        take(*request, content);
        return true;
    }

    // Refuses every request still waiting, and lets its providers go.
    void refuseAll() {
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& [id, each] : waiting) {
            if (each.pending)
                each.pending->giveUp();
            reply(each, XCB_NONE);
        }
    }

private:
    struct Waiting {
        xcb_window_t requestor = XCB_NONE;
        xcb_atom_t selection = XCB_NONE;
        xcb_atom_t target = XCB_NONE;
        xcb_atom_t property = XCB_NONE;
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        std::shared_ptr<PasteboardPendingData> pending;
    };
    // Where answers from any thread are posted to the GUI thread, while there is one to post to.
    struct Mailbox {
        std::mutex mutex;
        QObject* context = nullptr;  // guarded by mutex
    };

    FileListPastes(QtPasteboard& pasteboard, xcb_connection_t* connection)
        : pasteboard_(pasteboard),
          connection_(connection),
          clipboardAtom_(qtAtom(connection, "CLIPBOARD")),
          uriListAtom_(qtAtom(connection, uriListMime)),
          gnomeFilesAtom_(qtAtom(connection, gnomeFilesMime)),
          mozURLAtom_(qtAtom(connection, mozURLMime)),
          // A property change of one request carries the data after its 24 bytes.
          maxPropertyBytes_(uint64_t(xcb_get_maximum_request_length(connection)) * 4 - 24),
          context_(std::make_unique<QObject>()),
          mailbox_(std::make_shared<Mailbox>()) {
        mailbox_->context = context_.get();
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    void take(const xcb_selection_request_event_t& request,
              const std::shared_ptr<const PasteboardContent>& content) {
        const uint64_t id = ++lastID_;
        // A requestor that names no property is an old one: the target names it (ICCCM 2.2).
        waiting_[id] =
            Waiting{request.requestor, request.selection,
                    request.target,    request.property == XCB_NONE ? request.target : request.property,
                    request.time,      nullptr};
        auto pending = content->requestData(
            PasteboardType::fileURL, [this, mailbox = mailbox_, id](std::optional<PasteboardBytes> bytes) {
                // The call runs only while the context lives, and this object with it.
                std::lock_guard lock(mailbox->mutex);
                if (mailbox->context)
                    QMetaObject::invokeMethod(
                        mailbox->context,
                        [this, id, bytes = std::move(bytes)]() mutable { answer(id, std::move(bytes)); },
                        Qt::QueuedConnection);
            });
        if (auto found = waiting_.find(id); found != waiting_.end())
            found->second.pending = std::move(pending);
        // Precise: a coarse timer may end the wait up to a twentieth early.
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::nanoseconds(PasteboardContent::providerWaitNanos)),
                           Qt::PreciseTimer, context_.get(), [this, id] { giveUp(id); });
    }

    // The bound has passed: the providers answer with what they have, on a later turn.
    void giveUp(uint64_t id) {
        auto found = waiting_.find(id);
        if (found == waiting_.end())
            return;
        if (auto pending = found->second.pending)
            pending->giveUp();
    }

    void answer(uint64_t id, std::optional<PasteboardBytes> bytes) {
        auto found = waiting_.find(id);
        if (found == waiting_.end())
            return;
        const Waiting waiting = std::move(found->second);
        waiting_.erase(found);
        xcb_atom_t property = XCB_NONE;
        if (bytes && !bytes->empty()) {
            QByteArray data = toQt(*bytes);
            if (waiting.target == gnomeFilesAtom_)
                data = gnomeFilesFromURIList(data);
            else if (waiting.target == mozURLAtom_)
                data = mozURLFromURIList(data);
            // Lists longer than one request can carry are not sent in increments: refused.
            if (uint64_t(data.size()) <= maxPropertyBytes_) {
                const auto cookie = xcb_change_property_checked(
                    connection_, XCB_PROP_MODE_REPLACE, waiting.requestor, waiting.property, waiting.target,
                    8, uint32_t(data.size()), data.constData());
                // A requestor that has gone meanwhile is no error of ours.
                xcb_discard_reply(connection_, cookie.sequence);
                property = waiting.property;
            }
        }
        reply(waiting, property);
    }

    // The selection notice that tells the requestor where its answer is: XCB_NONE refuses.
    void reply(const Waiting& waiting, xcb_atom_t property) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = waiting.time;
        notify.requestor = waiting.requestor;
        notify.selection = waiting.selection;
        notify.target = waiting.target;
        notify.property = property;
        // An event sent is always 32 bytes long.
        char event[32] = {};
        static_assert(sizeof notify <= sizeof event);
        std::memcpy(event, &notify, sizeof notify);
        const auto cookie =
            xcb_send_event_checked(connection_, false, waiting.requestor, XCB_EVENT_MASK_NO_EVENT, event);
        xcb_discard_reply(connection_, cookie.sequence);
        xcb_flush(connection_);
    }

    QtPasteboard& pasteboard_;
    xcb_connection_t* const connection_;
    const xcb_atom_t clipboardAtom_;
    const xcb_atom_t uriListAtom_;
    const xcb_atom_t gnomeFilesAtom_;
    const xcb_atom_t mozURLAtom_;
    const uint64_t maxPropertyBytes_;
    std::unique_ptr<QObject> context_;
    std::shared_ptr<Mailbox> mailbox_;
    uint64_t lastID_ = 0;
    std::map<uint64_t, Waiting> waiting_;
};

std::vector<std::string> QtPasteboard::mimeTypesFor(const std::string& type) {
    if (type == PasteboardType::plainText)
        return {plainMime};
    if (type == PasteboardType::rtf)
        return {"text/rtf"};
    if (type == PasteboardType::html)
        return {"text/html"};
    if (type == PasteboardType::png)
        return {"image/png"};
    if (type == PasteboardType::tiff)
        return {"image/tiff"};
    if (type == PasteboardType::jpeg)
        return {"image/jpeg"};
    if (type == PasteboardType::heic)
        return {"image/heic"};
    if (type == PasteboardType::url)
        return {mozURLMime};
    if (type == PasteboardType::fileURL)
        return {uriListMime, gnomeFilesMime};
    return {type};
}

std::string QtPasteboard::typeForMimeType(const std::string& mimeType) {
    return typeForMime(QString::fromStdString(mimeType));
}

QtPasteboard::QtPasteboard(QClipboard* clipboard)
    : clipboard_(clipboard),
      retries_(std::make_unique<QObject>()),
      fileListPastes_(FileListPastes::make(*this)) {
    connection_ = QObject::connect(clipboard_, &QClipboard::changed, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            changed();
    });
}

QtPasteboard::~QtPasteboard() {
    QObject::disconnect(connection_);
    fileListPastes_.reset();
}

void QtPasteboard::changed() {
    if (claiming_ || superseding_)
        return;
    ++changeCount_;
    if (!clipboard_->ownsClipboard())
        own_.reset();
    if (auto handler = onChange_)
        handler();
}

int64_t QtPasteboard::changeCount() {
    // Qt does not report every claim another program makes: one stamped no later than our own claim
    // takes the clipboard unheard, and our write would seem to be on it still. The owner says.
    if (own_ && !claiming_ && !superseding_)
        if (const auto owner = clipboardOwnerWindow(); owner && *owner != XCB_NONE && !isOwnWindow(*owner)) {
            ++changeCount_;
            own_.reset();
        }
    return changeCount_;
}

bool QtPasteboard::owned() const {
    return own_ && clipboard_->ownsClipboard();
}

std::shared_ptr<const PasteboardContent> QtPasteboard::promisedFileList() const {
    if (stopped_->load() || !owned() || !own_->hasType(PasteboardType::fileURL) ||
        own_->hasValue(PasteboardType::fileURL))
        return nullptr;
    return std::make_shared<const PasteboardContent>(*own_);
}

std::optional<std::vector<std::string>> QtPasteboard::types() {
    if (owned())
        return own_->types();
    const QMimeData* mime = clipboard_->mimeData(QClipboard::Clipboard);
    if (!mime)
        return std::nullopt;
    const QStringList formats = mime->formats();
    if (formats.isEmpty())
        return std::nullopt;
    std::vector<std::string> out;
    auto note = [&](std::string type) {
        if (std::find(out.begin(), out.end(), type) == out.end())
            out.push_back(std::move(type));
    };
    for (const auto& format : formats) {
        if (isProtocolTarget(format))
            continue;
        if (format == uriListMime) {
            // A list of web addresses is a link, not files.
            const auto urls = mime->urls();
            const bool files =
                std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
            note(files ? PasteboardType::fileURL : PasteboardType::url);
            continue;
        }
        note(typeForMime(format));
    }
    return out;
}

std::optional<std::string> QtPasteboard::string(const std::string& type) {
    auto bytes = data(type);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<PasteboardBytes> QtPasteboard::data(const std::string& type) {
    if (owned())
        return own_->data(type);
    const QMimeData* mime = clipboard_->mimeData(QClipboard::Clipboard);
    if (!mime)
        return std::nullopt;
    std::vector<QString> candidates;
    if (type == PasteboardType::plainText)
        candidates = {plainMime, plainUTF8Mime};
    else if (type == PasteboardType::fileURL)
        candidates = {uriListMime, gnomeFilesMime};
    else if (type == PasteboardType::url)
        candidates = {mozURLMime, uriListMime};
    else
        for (const auto& each : mimeTypesFor(type))
            candidates.push_back(QString::fromStdString(each));
    for (const auto& candidate : candidates) {
        if (!mime->hasFormat(candidate))
            continue;
        QByteArray bytes = mime->data(candidate);
        if (candidate == gnomeFilesMime)
            bytes = uriListFromGnomeFiles(bytes);
        return fromQt(bytes);
    }
    return std::nullopt;
}

int64_t QtPasteboard::clearContents() {
    ++writes_;
    superseding_ = false;
    own_.reset();
    clipboard_->clear(QClipboard::Clipboard);
    return changeCount_;
}

PasteboardContent& QtPasteboard::ownContent() {
    if (!owned())
        own_ = std::make_shared<PasteboardContent>();
    return *own_;
}

bool QtPasteboard::setString(const std::string& value, const std::string& type) {
    return setData(PasteboardBytes(value.begin(), value.end()), type);
}

bool QtPasteboard::setData(std::optional<PasteboardBytes> data, const std::string& type) {
    if (!data)
        return false;
    ownContent().setValue(type, std::move(*data));
    publish();
    return true;
}

bool QtPasteboard::writeObjects(const std::vector<PasteboardItem>& items) {
    auto& content = ownContent();
    for (const auto& item : items)
        content.add(item);
    publish();
    return true;
}

bool QtPasteboard::replaceContents(const std::vector<PasteboardItem>& items) {
    // One ownership change: clearing first would show other clipboard programs an empty clipboard
    // and then the new content, two changes for one write.
    own_ = std::make_shared<PasteboardContent>();
    for (const auto& item : items)
        own_->add(item);
    publish();
    return true;
}

bool QtPasteboard::setChangeHandler(std::function<void()> handler) {
    onChange_ = std::move(handler);
    return true;
}

void QtPasteboard::publish() {
    ++writes_;
    superseding_ = false;
    offer(own_, ownershipRetries);
}

// Qt claims the selection with the time of the last X event it has handled. When another program
// copied after that and Qt has not yet handled the notice of it, the server refuses the claim as
// older than the current owner's, and Qt only warns: our copy would silently not be on the
// clipboard. The notice is handled on the next turn of the event loop, so a refused claim is made
// again from there.
void QtPasteboard::offer(const std::shared_ptr<PasteboardContent>& content, int attemptsLeft) {
    const auto before = clipboardOwnerWindow();
    auto copy = std::make_shared<const PasteboardContent>(*content);
    // A claim made again is still the first attempt's change.
    const bool retry = superseding_;
    claiming_ = retry;
    clipboard_->setMimeData(new ContentMimeData(std::move(copy), stopped_), QClipboard::Clipboard);
    claiming_ = false;
    superseding_ = false;
    // Qt reported the change (and may have reset what we own when it did): keep what we wrote.
    own_ = content;
    if (!retry)
        lastWriteCount_ = changeCount_;
    if (!before)
        return;
    const auto after = clipboardOwnerWindow();
    const bool refused = after && (*after == XCB_NONE || (*after == *before && *after != ownerWindow_));
    if (!refused) {
        if (after)
            ownerWindow_ = *after;
        return;
    }
    if (attemptsLeft <= 0) {
        // Given up: the other program's copy stays, and is a change of its own.
        own_.reset();
        ++changeCount_;
        if (auto handler = onChange_)
            handler();
        return;
    }
    superseding_ = true;
    const uint64_t write = writes_;
    QTimer::singleShot(ownershipRetryMs, retries_.get(), [this, content, write, attemptsLeft] {
        if (write == writes_ && !stopped_->load())
            offer(content, attemptsLeft - 1);
        else if (write == writes_)
            superseding_ = false;  // stopped: the other program's copy stays
    });
}

void QtPasteboard::stop() {
    stopped_->store(true);
    if (fileListPastes_)
        fileListPastes_->refuseAll();
    if (owned() && own_->hasProviders())
        clearContents();
}

}  // namespace ferrovel::platform
