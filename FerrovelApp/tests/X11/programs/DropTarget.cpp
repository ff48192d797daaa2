// A foreign drop target for the ghost drag tests: one window at (600, 100), 300 by 300, that accepts
// every drag as a copy and, in its drop handler, reads one format: `drop-target text` reads
// "text/plain", `drop-target uri-list` reads "text/uri-list". Once shown it prints "ready"; on the
// first move of each drag over it "over"; after each drop "dropped " and the bytes it read in
// hexadecimal ("dropped -" when it read nothing). `drop-target formats F...` reads each format F in
// turn, printing "read F " and the bytes in hexadecimal (or "-") for each, then "dropped". It runs until
// killed.
#include <QDragMoveEvent>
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
    explicit TargetWindow(QStringList formats, bool each) : formats_(std::move(formats)), each_(each) {}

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
                move->acceptProposedAction();
                if (!over_) {
                    over_ = true;
                    std::printf("over\n");
                    std::fflush(stdout);
                }
                return true;
            }
            case QEvent::DragLeave:
                over_ = false;
                return true;
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                drop->acceptProposedAction();
                if (each_) {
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
                return true;
            }
            default:
                return QRasterWindow::event(event);
        }
    }

private:
    const QStringList formats_;
    const bool each_;
    bool over_ = false;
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
        formats.push_back(mode == "uri-list" ? "text/uri-list" : "text/plain");
    TargetWindow window(formats, mode == "formats");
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
