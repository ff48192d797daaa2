// A foreign drop target for the ghost drag tests: one window at (600, 100), 300 by 300, that accepts
// every drag as a copy and, in its drop handler, reads one format: `drop-target text` reads
// "text/plain", `drop-target uri-list` reads "text/uri-list". Once shown it prints "ready"; on the
// first move of each drag over it "over", and "answered" on the next one (a drag source sends its next
// position only once it holds the answer to the last, so its release now drops rather than being
// refused); after each drop "dropped " and the bytes it read in
// hexadecimal ("dropped -" when it read nothing). `drop-target formats F...` reads each format F in
// turn, printing "read F " and the bytes in hexadecimal (or "-") for each, then "dropped".
// `drop-target copy-to FOLDER` reads the URL list and copies the file of every URL into FOLDER under its
// own name, printing "received NAME" for each (or "unreadable URL" for one it could not copy), then
// "dropped N" with the count copied. `drop-target refuse` takes no drag: it prints "over" and never
// accepts. It runs until killed.
#include <QDir>
#include <QDragMoveEvent>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>
#include <cstdio>

namespace {

class TargetWindow final : public QRasterWindow {
public:
    TargetWindow(QStringList formats, bool each, QString copyTo, bool refuse)
        : formats_(std::move(formats)), each_(each), copyTo_(std::move(copyTo)), refuse_(refuse) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(0, 0, width(), height()), Qt::gray);
    }
    bool event(QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* move = static_cast<QDragMoveEvent*>(event);
                if (refuse_)
                    move->ignore();
                else
                    move->acceptProposedAction();
                if (!over_) {
                    over_ = true;
                    std::printf("over\n");
                    std::fflush(stdout);
                } else if (!answered_) {
                    answered_ = true;
                    std::printf("answered\n");
                    std::fflush(stdout);
                }
                return true;
            }
            case QEvent::DragLeave:
                over_ = false;
                answered_ = false;
                return true;
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                if (refuse_) {
                    drop->ignore();
                    return true;
                }
                drop->acceptProposedAction();
                if (!copyTo_.isEmpty()) {
                    int copied = 0;
                    for (const QUrl& url : drop->mimeData()->urls()) {
                        const QString from = url.toLocalFile();
                        const QString name = QFileInfo(from).fileName();
                        if (!from.isEmpty() && !name.isEmpty() && QFile::copy(from, QDir(copyTo_).filePath(name))) {
                            std::printf("received %s\n", name.toUtf8().constData());
                            ++copied;
                        } else {
                            std::printf("unreadable %s\n", url.toString().toUtf8().constData());
                        }
                    }
                    std::printf("dropped %d\n", copied);
                } else if (each_) {
                    for (const QString& format : formats_) {
                        const QByteArray bytes = drop->mimeData()->data(format);
                        std::printf("read %s %s\n", format.toUtf8().constData(),
                                    bytes.isEmpty() ? "-" : bytes.toHex().constData());
                    }
                    std::printf("dropped\n");
                } else {
                    const QByteArray bytes = drop->mimeData()->data(formats_.value(0));
                    std::printf("dropped %s\n", bytes.isEmpty() ? "-" : bytes.toHex().constData());
                }
                std::fflush(stdout);
                over_ = false;
                answered_ = false;
                return true;
            }
            default:
                return QRasterWindow::event(event);
        }
    }

private:
    const QStringList formats_;
    const bool each_;
    const QString copyTo_;
    const bool refuse_;
    bool over_ = false;
    bool answered_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString mode = argc >= 2 ? QString::fromLocal8Bit(argv[1]) : QString("text");
    QStringList formats;
    if (mode == "formats")
        for (int i = 2; i < argc; ++i)
            formats.push_back(QString::fromLocal8Bit(argv[i]));
    else
        formats.push_back(mode == "uri-list" || mode == "copy-to" ? "text/uri-list" : "text/plain");
    const QString copyTo = mode == "copy-to" && argc >= 3 ? QString::fromLocal8Bit(argv[2]) : QString();
    TargetWindow window(formats, mode == "formats", copyTo, mode == "refuse");
    window.setGeometry(600, 100, 300, 300);
    window.show();
    QTimer exposed;
    exposed.setInterval(20);
    QObject::connect(&exposed, &QTimer::timeout, [&] {
        if (!window.isExposed())
            return;
        exposed.stop();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    exposed.start();
    return app.exec();
}
