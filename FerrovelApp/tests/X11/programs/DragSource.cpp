// A foreign drag source for the drag detection tests: one window at (0, 0), 300 by 300, that starts
// a real drag when the left button is pressed in it and the pointer moves away. `drag-source file
// PATH` drags that file; `drag-source garbage` offers "text/uri-list" holding bytes that are not a
// URI list. Once shown it prints "ready"; when the drag is over, "exec N" with the drop action (0:
// none). It runs until killed.
#include <QDrag>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QRasterWindow>
#include <QStyleHints>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstring>

namespace {

class SourceWindow final : public QRasterWindow {
public:
    SourceWindow(bool garbage, QString path) : garbage_(garbage), path_(std::move(path)) {}

protected:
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
        if (garbage_)
            mime->setData("text/uri-list", QByteArray("\xff\xfe not a list \x01", 16));
        else
            mime->setUrls({QUrl::fromLocalFile(path_)});
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("exec %d\n", static_cast<int>(action));
        std::fflush(stdout);
        dragging_ = false;
    }

private:
    const bool garbage_;
    const QString path_;
    QPoint pressedAt_;
    bool dragging_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const bool garbage = argc >= 2 && std::strcmp(argv[1], "garbage") == 0;
    SourceWindow window(garbage, argc >= 3 ? QString::fromLocal8Bit(argv[2]) : QString());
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
