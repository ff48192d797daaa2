#include "FerrovelApp/SeamCaptureRuntime/DragPasteboardContent.h"

#include <QMimeData>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "FerrovelCore/Support/FileURIList.h"
#include "platform/AppKit/QtPasteboard.h"

namespace ferrovel {
namespace {

constexpr const char* uriListMime = "text/uri-list";

// One URL of a URI list: its line as given, and its local path when it names a file of this host.
struct ListedURL {
    std::string uri;
    std::optional<std::string> localPath;
};

std::vector<ListedURL> listedURLs(const Bytes& list) {
    std::vector<ListedURL> urls;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = start;
        while (end < list.size() && list[end] != '\n')
            ++end;
        std::string line(list.begin() + static_cast<std::ptrdiff_t>(start),
                         list.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        const auto paths =
            localFilePathsInURIList(ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        if (!paths)
            continue;  // not a URI
        urls.push_back({line, paths->empty() ? std::nullopt : std::optional<std::string>(paths->front())});
    }
    return urls;
}

// The types of the other forms that travel with a drag's first item.
const std::set<std::string>& itemFormTypes() {
    static const std::set<std::string> types{platform::PasteboardType::plainText,
                                             platform::PasteboardType::rtf, platform::PasteboardType::html,
                                             platform::PasteboardType::png, platform::PasteboardType::tiff};
    return types;
}

const Bytes* uriList(const DragPasteboardContent& content) {
    for (const auto& [mime, bytes] : content.forms)
        if (mime == uriListMime)
            return &bytes;
    return nullptr;
}

}  // namespace

DragPasteboardContent DragPasteboardContent::copy(const QMimeData& mime) {
    DragPasteboardContent content;
    for (const QString& format : mime.formats()) {
        const QByteArray bytes = mime.data(format);
        content.forms.emplace_back(format.toStdString(), Bytes(bytes.begin(), bytes.end()));
    }
    return content;
}

DragPasteboardContent DragPasteboardContent::read(platform::DragSelection& selection, uint64_t timeoutNanos) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::nanoseconds(timeoutNanos);
    DragPasteboardContent content;
    std::vector<std::string> forms = selection.types(timeoutNanos);
    // A drag source that lists no targets (Qt's list their types only in the drag's own messages)
    // is asked for each form these items are made of.
    if (forms.empty())
        forms = {uriListMime, "text/plain", "text/plain;charset=utf-8", "text/html", "text/rtf", "image/png",
                 "image/tiff"};
    std::set<std::string> taken;
    std::vector<std::string> wanted;
    for (const std::string& form : forms) {
        const bool used =
            form == uriListMime || itemFormTypes().contains(platform::QtPasteboard::typeForMimeType(form));
        if (used && taken.insert(form).second)
            wanted.push_back(form);
    }
    // What is left of the time, for all the forms together.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return content;
    auto answers = selection.contentsOfEach(wanted, static_cast<uint64_t>(left));
    for (size_t i = 0; i < wanted.size() && i < answers.size(); ++i)
        if (answers[i])
            content.forms.emplace_back(wanted[i], Bytes(answers[i]->begin(), answers[i]->end()));
    return content;
}

std::vector<platform::PasteboardItem> DragPasteboardContent::pasteboardItems() const {
    const std::vector<ListedURL> urls =
        uriList(*this) ? listedURLs(*uriList(*this)) : std::vector<ListedURL>{};
    const auto urlValue = [](const ListedURL& url) -> std::pair<std::string, Bytes> {
        if (url.localPath) {
            const std::string line = url.uri + "\r\n";
            return {platform::PasteboardType::fileURL, Bytes(line.begin(), line.end())};
        }
        return {platform::PasteboardType::url, Bytes(url.uri.begin(), url.uri.end())};
    };
    platform::PasteboardItem first;
    for (const auto& [mime, bytes] : forms) {
        if (mime == uriListMime) {
            if (!urls.empty())
                first.values.push_back(urlValue(urls.front()));
            continue;
        }
        const std::string type = platform::QtPasteboard::typeForMimeType(mime);
        const bool listed = std::any_of(first.values.begin(), first.values.end(),
                                        [&](const auto& value) { return value.first == type; });
        if (itemFormTypes().contains(type) && !listed)
            first.values.emplace_back(type, bytes);
    }
    std::vector<platform::PasteboardItem> items;
    if (!first.values.empty())
        items.push_back(std::move(first));
    for (size_t i = 1; i < urls.size(); ++i) {
        platform::PasteboardItem item;
        item.values.push_back(urlValue(urls[i]));
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<std::filesystem::path> DragPasteboardContent::fileURLs() const {
    std::vector<std::filesystem::path> paths;
    if (const Bytes* list = uriList(*this))
        for (const auto& url : listedURLs(*list))
            if (url.localPath)
                paths.emplace_back(*url.localPath);
    return paths;
}

FilePromiseBoard DragPasteboardContent::board(int64_t changeCount) const {
    return {changeCount, pasteboardItems(), {}};
}

}  // namespace ferrovel
