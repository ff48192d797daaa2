#pragma once
#include <QList>
#include <QObject>
#include <QUrl>

namespace ferrovel::testsupport {

// Stands in for the desktop's handler of a URL scheme (QDesktopServices::setUrlHandler with
// "handle"), so a test sees what would have been opened without opening anything.
class UrlRecorder final : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void handle(const QUrl& url) { urls.append(url); }
};

}  // namespace ferrovel::testsupport
