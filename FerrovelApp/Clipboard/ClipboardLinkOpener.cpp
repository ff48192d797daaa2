#include "FerrovelApp/Clipboard/ClipboardLinkOpener.h"

#include <QUrl>

namespace ferrovel {

bool ClipboardLinkOpener::isWebAddress(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
    const QString scheme = parsed.scheme().toLower();
    return parsed.isValid() && (scheme == "http" || scheme == "https") && !parsed.host().isEmpty();
}

bool ClipboardLinkOpener::open(const std::string& url) const {
    // A leading "-" would read as an option to xdg-open; a web address never starts with one.
    if (!isWebAddress(url) || url.front() == '-')
        return false;
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    return runner_->run({"xdg-open", url}, options).succeeded();
}

}  // namespace ferrovel
