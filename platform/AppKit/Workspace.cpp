/*
 * Both workspaces parse the string strictly, then decide by scheme; each open first applies the
 * test its canOpen uses, so a refused URL is neither handed to the desktop nor recorded.
 */
#include "platform/AppKit/Workspace.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace ferrovel::platform {

namespace {

// What the desktop services of a Linux desktop open: pages in the browser, files and folders in
// their applications.
bool desktopHandles(const QUrl& url) {
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    if (scheme == QLatin1String("file"))
        return !url.toLocalFile().isEmpty();
    return false;
}

QUrl parse(const std::string& url) {
    return QUrl(QString::fromStdString(url), QUrl::StrictMode);
}

}  // namespace

bool DesktopWorkspace::open(const std::string& url) {
    const QUrl parsed = parse(url);
    if (!desktopHandles(parsed))
        return false;
    // May still be false after canOpen said true, as only this call asks the desktop.
    return QDesktopServices::openUrl(parsed);
}

bool DesktopWorkspace::canOpen(const std::string& url) const {
    return desktopHandles(parse(url));
}

bool InMemoryWorkspace::open(const std::string& url) {
    if (!canOpen(url))
        return false;
    opened_.push_back(url);
    return true;
}

bool InMemoryWorkspace::canOpen(const std::string& url) const {
    const QUrl parsed = parse(url);
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return false;
    // With no set every scheme passes, with an empty set none; entries must be lowercase to match.
    return !handledSchemes_ || handledSchemes_->contains(parsed.scheme().toLower().toStdString());
}

}  // namespace ferrovel::platform
