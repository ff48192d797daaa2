#include "FerrovelApp/Clipboard/LazyFileItem.h"

#include <QFile>
#include <QString>
#include <QUrl>

namespace ferrovel {

namespace {

class LazyFileItemProvider final : public platform::PasteboardItemProvider {
public:
    explicit LazyFileItemProvider(std::shared_ptr<LazyFileProvider> provider)
        : provider_(std::move(provider)) {}
    std::optional<platform::PasteboardBytes> dataForType(const std::string& type,
                                                         uint64_t maxWaitNanos) override {
        auto path = provider_->provideData(type, maxWaitNanos);
        if (!path)
            return std::nullopt;
        const std::string url = fileURLString(*path);
        return platform::PasteboardBytes(url.begin(), url.end());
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
    return QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path.string())))
        .toEncoded()
        .toStdString();
}

}  // namespace ferrovel
