// A foreign drag source for the drag tests: one window at (0, 0), 300 by 300, that starts a real
// drag when the left button is pressed in it and the pointer moves away, one drag per press.
// `drag-source file PATH` drags that file as a copy; `drag-source files PATH...` shows the files and
// drags them all, with their paths as text, as a copy or a move; `drag-source image PATH` offers the
// PNG file's bytes as "image/png"; `drag-source garbage` offers "text/uri-list" holding bytes that are
// not a URI list; `drag-source text STRING` drags the string as plain text; `drag-source late-files
// PATH...` is `files` from a source slow to answer at the seam: the first request for the drag's data
// that comes while the pointer is at a screen's edge is answered only after lateAnswerMillis, and
// "answered late" printed then. Once shown it prints "ready";
// each time the answer of the target under the drag changes, "action N" with the action it now offers;
// when the drag is over, "exec N" with the drop action (0: none, 1: copy, 2: move). Once a drag has begun
// (its drag selection taken, its loop running), "dragging". It runs until killed.
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QDrag>
#include <QScreen>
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
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Longer than the time the seam gives one read of a drag.
constexpr int lateAnswerMillis = 450;

// Holds this program up before it answers the first request for its selection made while the pointer is
// at the screen's edge, as a source busy with its own drag on a loaded machine would.
class LateAnswer final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (answered_ || type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
            return false;
        const QPoint at = QCursor::pos();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        if (at.x() != screen.left() && at.x() != screen.right())
            return false;
        answered_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(lateAnswerMillis));
        std::printf("answered late\n");
        std::fflush(stdout);
        return false;
    }

private:
    bool answered_ = false;
};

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
            if (mode_ == "files" || mode_ == "late-files")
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
            mode_ == "files" || mode_ == "late-files" ? drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction) : drag->exec(Qt::CopyAction);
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
    const QString mode = argc >= 2 ? QString::fromLocal8Bit(argv[1]) : QString();
    LateAnswer late;
    if (mode == "late-files")
        app.installNativeEventFilter(&late);
    SourceWindow window(mode, paths);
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
