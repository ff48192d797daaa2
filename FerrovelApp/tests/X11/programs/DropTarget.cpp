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
// accepts. `drop-target direct-save FOLDER` is a plain Direct Save target: on the drop it reads the
// file name the source put in the "XdndDirectSave0" property of its drag window (the owner of
// XdndSelection), printing "suggested NAME", writes there the file URI of NAME in FOLDER with this
// computer's host name, asks for the "XdndDirectSave0" target and prints "dropped " and the answer in
// hexadecimal; `drop-target direct-save-uri URI` writes URI as it stands instead. It runs until
// killed.
#include <xcb/xcb.h>
#include <QDir>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QRasterWindow>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_NONE};
    std::free(reply);
    return atom;
}

// The Direct Save step of a drop: the source's suggested name, then the destination written in its
// place; none when there is no drag window or no name on it.
std::optional<QByteArray> directSaveExchange(const QString& folder, const QByteArray& uri) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return std::nullopt;
    const xcb_atom_t property = atomNamed(connection, "XdndDirectSave0");
    auto* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atomNamed(connection, "XdndSelection")), nullptr);
    const xcb_window_t source = owner ? owner->owner : xcb_window_t{XCB_NONE};
    std::free(owner);
    if (source == XCB_NONE)
        return std::nullopt;
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, source, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr);
    std::optional<QByteArray> name;
    if (reply && reply->type != XCB_NONE && reply->format == 8)
        name = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                          xcb_get_property_value_length(reply));
    std::free(reply);
    if (!name)
        return std::nullopt;
    std::printf("suggested %s\n", name->constData());
    QByteArray destination = uri;
    if (destination.isEmpty()) {
        QUrl url = QUrl::fromLocalFile(QDir(folder).filePath(QString::fromUtf8(*name)));
        url.setHost(QSysInfo::machineHostName());
        destination = url.toEncoded();
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, source, property,
                        atomNamed(connection, "text/plain"), 8, static_cast<uint32_t>(destination.size()),
                        destination.constData());
    xcb_flush(connection);
    return name;
}

class TargetWindow final : public QRasterWindow {
public:
    TargetWindow(QStringList formats, bool each, QString copyTo, bool refuse, bool directSave,
                 QString saveFolder, QByteArray saveURI)
        : formats_(std::move(formats)),
          each_(each),
          copyTo_(std::move(copyTo)),
          refuse_(refuse),
          directSave_(directSave),
          saveFolder_(std::move(saveFolder)),
          saveURI_(std::move(saveURI)) {}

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
                if (directSave_) {
                    QByteArray answer;
                    if (directSaveExchange(saveFolder_, saveURI_))
                        answer = drop->mimeData()->data("XdndDirectSave0");
                    std::printf("dropped %s\n", answer.isEmpty() ? "-" : answer.toHex().constData());
                } else if (!copyTo_.isEmpty()) {
                    int copied = 0;
                    for (const QUrl& url : drop->mimeData()->urls()) {
                        const QString from = url.toLocalFile();
                        const QString name = QFileInfo(from).fileName();
                        if (!from.isEmpty() && !name.isEmpty() &&
                            QFile::copy(from, QDir(copyTo_).filePath(name))) {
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
    const bool directSave_;
    const QString saveFolder_;
    const QByteArray saveURI_;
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
    const bool directSave = mode == "direct-save" || mode == "direct-save-uri";
    const QString argument = argc >= 3 ? QString::fromLocal8Bit(argv[2]) : QString();
    TargetWindow window(formats, mode == "formats", copyTo, mode == "refuse", directSave,
                        mode == "direct-save" ? argument : QString(),
                        mode == "direct-save-uri" && argc >= 3 ? QByteArray(argv[2]) : QByteArray());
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
