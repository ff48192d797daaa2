#include "platform/AppKit/QtPasteboard.h"

#include <xcb/xcb.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// The window owning the CLIPBOARD selection, asked of the server; none off X11.
std::optional<uint32_t> clipboardOwnerWindow() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return std::nullopt;
    static constexpr char name[] = "CLIPBOARD";
    auto* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    if (!atom)
        return std::nullopt;
    auto* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    std::free(atom);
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
    if (mime == mozURLMime)
        return PasteboardType::url;
    if (mime == gnomeFilesMime)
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
        auto bytes = content_->data(ours);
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
    if (type == PasteboardType::url)
        return {mozURLMime};
    if (type == PasteboardType::fileURL)
        return {uriListMime, gnomeFilesMime};
    return {type};
}

QtPasteboard::QtPasteboard(QClipboard* clipboard)
    : clipboard_(clipboard), retries_(std::make_unique<QObject>()) {
    connection_ = QObject::connect(clipboard_, &QClipboard::changed, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            changed();
    });
}

QtPasteboard::~QtPasteboard() {
    QObject::disconnect(connection_);
}

void QtPasteboard::changed() {
    ++changeCount_;
    if (!clipboard_->ownsClipboard())
        own_.reset();
    if (auto handler = onChange_)
        handler();
}

bool QtPasteboard::owned() const {
    return own_ && clipboard_->ownsClipboard();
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

bool QtPasteboard::replaceContents(const PasteboardItem& item) {
    // One ownership change: clearing first would show other clipboard programs an empty clipboard
    // and then the new content, two changes for one write.
    own_ = std::make_shared<PasteboardContent>();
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
    clipboard_->setMimeData(new ContentMimeData(std::move(copy), stopped_), QClipboard::Clipboard);
    // Qt reported the change (and may have reset what we own when it did): keep what we wrote.
    own_ = content;
    if (!before)
        return;
    const auto after = clipboardOwnerWindow();
    const bool refused = after && (*after == XCB_NONE || (*after == *before && *after != ownerWindow_));
    if (!refused) {
        if (after)
            ownerWindow_ = *after;
        return;
    }
    if (attemptsLeft <= 0)
        return;
    const uint64_t write = writes_;
    QTimer::singleShot(ownershipRetryMs, retries_.get(), [this, content, write, attemptsLeft] {
        if (write == writes_ && !stopped_->load())
            offer(content, attemptsLeft - 1);
    });
}

void QtPasteboard::stop() {
    stopped_->store(true);
    if (owned() && own_->hasProviders())
        clearContents();
}

}  // namespace ferrovel::platform
