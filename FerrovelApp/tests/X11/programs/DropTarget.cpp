// A foreign drop target for the ghost drag tests: one window at (600, 100), 300 by 300, that accepts
// every drag as a copy and, in its drop handler, reads one format: `drop-target text` reads
// "text/plain", `drop-target uri-list` reads "text/uri-list". Once shown it prints "ready"; on the
// first move of each drag over it "over"; after each drop "dropped " and the bytes it read in
// hexadecimal ("dropped -" when it read nothing). It runs until killed.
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
    explicit TargetWindow(QString format) : format_(std::move(format)) {}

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
                const QByteArray bytes = drop->mimeData()->data(format_);
                std::printf("dropped %s\n", bytes.isEmpty() ? "-" : bytes.toHex().constData());
                std::fflush(stdout);
                over_ = false;
                return true;
            }
            default:
                return QRasterWindow::event(event);
        }
    }

private:
    const QString format_;
    bool over_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString mode = argc >= 2 ? QString::fromLocal8Bit(argv[1]) : QString("text");
    TargetWindow window(mode == "uri-list" ? "text/uri-list" : "text/plain");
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
