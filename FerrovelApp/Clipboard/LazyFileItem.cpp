/*
 * Offers a lazily pulled file on the pasteboard as an item whose file URL is worked out only when
 * asked for. Both kinds of pasteboard request, blocking or not, pass through thin wrappers to one
 * shared LazyFileProvider, and the path it answers with goes back as the bytes of an encoded URL.
 * No path stays no data all the way.
 */
#include "FerrovelApp/Clipboard/LazyFileItem.h"

#include <QFile>
#include <QString>
#include <QUrl>

namespace ferrovel {

namespace {

std::optional<platform::PasteboardBytes> urlBytes(const std::optional<std::filesystem::path>& path) {
    if (!path)
        return std::nullopt;
    const std::string url = fileURLString(*path);
    return platform::PasteboardBytes(url.begin(), url.end());
}

class PendingLazyFile final : public platform::PasteboardPendingData {
public:
    explicit PendingLazyFile(std::shared_ptr<LazyFileProvider::PendingFile> pending)
        : pending_(std::move(pending)) {}
    void giveUp() override { pending_->giveUp(); }

private:
    std::shared_ptr<LazyFileProvider::PendingFile> pending_;
};

class LazyFileItemProvider final : public platform::PasteboardItemProvider {
public:
    explicit LazyFileItemProvider(std::shared_ptr<LazyFileProvider> provider)
        : provider_(std::move(provider)) {}
    std::optional<platform::PasteboardBytes> dataForType(const std::string& type,
                                                         uint64_t maxWaitNanos) override {
        return urlBytes(provider_->provideData(type, maxWaitNanos));
    }
    std::shared_ptr<platform::PasteboardPendingData> requestDataForType(const std::string& type,
                                                                        Answer answer) override {
        // The path is turned into URL bytes on whichever thread delivers the answer, before the
        // pasteboard's own callback sees it.
        auto pending = provider_->requestData(
            type, [answer = std::move(answer)](std::optional<std::filesystem::path> path) {
                answer(urlBytes(path));
            });
        // None means the answer has already run inside requestData, so there is nothing left to
        // give up.
        if (!pending)
            return nullptr;
        return std::make_shared<PendingLazyFile>(std::move(pending));
    }

private:
    std::shared_ptr<LazyFileProvider> provider_;
};

}  // namespace

platform::PasteboardItem makeLazyFileItem(std::shared_ptr<LazyFileProvider> provider) {
    platform::PasteboardItem item;
    item.providedTypes = {std::string(fileURLPasteboardType), std::string(lazyFilePasteboardType)};
    item.provider = std::make_shared<LazyFileItemProvider>(std::move(provider));
    return item;
}

std::string fileURLString(const std::filesystem::path& path) {
    // Encoding keeps reserved characters from breaking the URL: the space in /tmp/a b.txt comes
    // out as %20.
    return QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path.string())))
        .toEncoded()
        .toStdString();
}

}  // namespace ferrovel
