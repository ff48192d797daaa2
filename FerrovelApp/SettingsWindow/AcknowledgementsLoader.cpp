/*
 * Reads a whole text file on one queue and delivers it on another, turning a failed open, a failed
 * read or invalid UTF-8 into an empty optional.
 */
#include "FerrovelApp/SettingsWindow/AcknowledgementsLoader.h"

#include <QFile>

#include "FerrovelCore/Support/UnicodeText.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

AcknowledgementsLoader::AcknowledgementsLoader(QString path, std::shared_ptr<platform::DispatchQueue> utilityQueue,
                                               std::shared_ptr<platform::DispatchQueue> mainQueue)
    : path_(std::move(path)), utilityQueue_(std::move(utilityQueue)), mainQueue_(std::move(mainQueue)) {}

std::optional<QString> AcknowledgementsLoader::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // readAll has no failure result of its own; without this check a partly read text would pass
    // as whole.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // Checked beforehand because fromUtf8 does not fail on bad bytes but substitutes replacement
    // characters.
    if (!isValidUTF8(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))))
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

void AcknowledgementsLoader::load(std::function<void(std::optional<QString>)> done) const {
    // Captures copies instead of this, so the loader may be destroyed while a read is pending.
    utilityQueue_->async([path = path_, mainQueue = mainQueue_, done = std::move(done)]() mutable {
        std::optional<QString> text = read(path);
        mainQueue->async([done = std::move(done), text = std::move(text)]() mutable { done(std::move(text)); });
    });
}

}  // namespace ferrovel
