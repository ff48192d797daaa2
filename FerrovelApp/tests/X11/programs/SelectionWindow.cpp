// A foreign program for the selection reader's tests: one window with a read-only line of text and
// a password field. Once shown it prints "ready <pid>" and, for each field, its area in screen
// coordinates: "text x y w h" and "password x y w h". It runs until killed.
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <cstdio>

namespace {

void printArea(const char* name, const QWidget& field) {
    const QPoint origin = field.mapToGlobal(QPoint(0, 0));
    std::printf("%s %d %d %d %d\n", name, origin.x(), origin.y(), field.width(), field.height());
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Selection test window");
    auto* layout = new QVBoxLayout(&window);
    auto* text = new QLineEdit("Ferrovel reads this line");
    text->setReadOnly(true);
    auto* password = new QLineEdit("hunter2 is secret");
    password->setEchoMode(QLineEdit::Password);
    layout->addWidget(text);
    layout->addWidget(password);
    window.setGeometry(100, 120, 420, 140);
    window.show();
    // Once the window is exposed, its fields' places are final.
    QTimer exposed;
    exposed.setInterval(20);
    QObject::connect(&exposed, &QTimer::timeout, [&] {
        if (!window.windowHandle() || !window.windowHandle()->isExposed())
            return;
        exposed.stop();
        printArea("text", *text);
        printArea("password", *password);
        std::printf("ready %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
    });
    exposed.start();
    return app.exec();
}
