// A foreign drag source for the drag tests: one window at (0, 0), 300 by 300, that starts a real
// drag when the left button is pressed in it and the pointer moves away, one drag per press.
// `drag-source file PATH` drags that file as a copy; `drag-source files PATH...` shows the files and
// drags them all, with their paths as text, as a copy or a move; `drag-source image PATH` offers the
// PNG file's bytes as "image/png"; `drag-source garbage` offers "text/uri-list" holding bytes that are
// not a URI list; `drag-source text STRING` drags the string as plain text. Once shown it prints "ready";
// each time the answer of the target under the drag changes, "action N" with the action it now offers;
// when the drag is over, "exec N" with the drop action (0: none, 1: copy, 2: move). Once a drag has begun
// (its drag selection taken, its loop running), "dragging". It runs until killed.
#include <QDrag>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QStringList>
#include <QStyleHints>
#include <QTimer>
#include <QUrl>
#include <cstdio>

namespace {

class SourceWindow final : public QRasterWindow {
public:
    SourceWindow(QString mode, QStringList paths) : mode_(std::move(mode)), paths_(std::move(paths)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(0, 0, width(), height()), Qt::white);
        int y = 20;
        for (const QString& path : paths_) {
            painter.drawText(10, y, mode_ == "text" ? path : path.section('/', -1));
            y += 20;
        }
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton)
            pressedAt_ = event->position().toPoint();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton) || dragging_)
            return;
        if ((event->position().toPoint() - pressedAt_).manhattanLength() <
            QGuiApplication::styleHints()->startDragDistance())
            return;
        dragging_ = true;
        auto* mime = new QMimeData;
        if (mode_ == "garbage") {
            mime->setData("text/uri-list", QByteArray("\xff\xfe not a list \x01", 16));
        } else if (mode_ == "text") {
            mime->setText(paths_.value(0));
        } else if (mode_ == "image") {
            QFile image(paths_.value(0));
            if (image.open(QIODevice::ReadOnly))
                mime->setData("image/png", image.readAll());
        } else {
            QList<QUrl> urls;
            for (const auto& path : paths_)
                urls.push_back(QUrl::fromLocalFile(path));
            mime->setUrls(urls);
            if (mode_ == "files")
                mime->setText(paths_.join('\n'));
        }
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        // A release drops only once the target's answer has reached this program: a test that means
        // to drop waits for this line before it lets go.
        QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction now) {
            std::printf("action %d\n", static_cast<int>(now));
            std::fflush(stdout);
        });
        // Queued now, printed from inside the drag's own loop: the drag has begun by then.
        QTimer::singleShot(0, [] {
            std::printf("dragging\n");
            std::fflush(stdout);
        });
        const Qt::DropAction action =
            mode_ == "files" ? drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction) : drag->exec(Qt::CopyAction);
        std::printf("exec %d\n", static_cast<int>(action));
        std::fflush(stdout);
        dragging_ = false;
    }

private:
    const QString mode_;
    const QStringList paths_;
    QPoint pressedAt_;
    bool dragging_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QStringList paths;
    for (int i = 2; i < argc; ++i)
        paths.push_back(QString::fromLocal8Bit(argv[i]));
    SourceWindow window(argc >= 2 ? QString::fromLocal8Bit(argv[1]) : QString(), paths);
    window.setGeometry(0, 0, 300, 300);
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
