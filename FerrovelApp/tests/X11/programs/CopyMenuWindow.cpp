// A foreign program for the Copy menu tests: a window with a File menu, an Edit menu whose Copy is
// Ctrl+C, and a text view with part of its text selected. Once shown it prints "ready <pid>" and the
// selected text as "selected <text>". It runs until killed.
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle("Copy menu test window");
    window.menuBar()->setNativeMenuBar(false);
    QMenu* file = window.menuBar()->addMenu("&File");
    file->addAction("&Open", QKeySequence::Open);
    QMenu* edit = window.menuBar()->addMenu("&Edit");
    edit->addAction("&Undo", QKeySequence::Undo);
    QAction* copy = edit->addAction("&Copy", QKeySequence::Copy);
    edit->addAction("&Paste", QKeySequence::Paste);

    auto* text = new QTextEdit;
    text->setPlainText("Ferrovel copies the quick brown fox from here");
    QTextCursor cursor = text->textCursor();
    cursor.setPosition(20);
    cursor.setPosition(35, QTextCursor::KeepAnchor);
    text->setTextCursor(cursor);
    window.setCentralWidget(text);
    QObject::connect(copy, &QAction::triggered, text, &QTextEdit::copy);
    window.setGeometry(100, 120, 480, 260);
    window.show();
    text->setFocus();

    QTimer exposed;
    exposed.setInterval(20);
    QObject::connect(&exposed, &QTimer::timeout, [&] {
        if (!window.windowHandle() || !window.windowHandle()->isExposed())
            return;
        exposed.stop();
        std::printf("selected %s\n", text->textCursor().selectedText().toUtf8().constData());
        std::printf("ready %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
    });
    exposed.start();
    return app.exec();
}
