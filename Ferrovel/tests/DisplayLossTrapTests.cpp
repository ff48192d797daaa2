// The X server's loss as it reaches the program: Qt's warning from inside the GUI loop. Each case runs
// in a child process of its own, since a loop left by an exception does not turn again.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QTimer>

#include <chrono>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Ferrovel/DisplayLossTrap.h"

namespace {

using ferrovel::DisplayLossTrap;
using ferrovel::DisplayLost;

// What Qt's X11 layer says before it ends the process.
constexpr const char* brokenConnection = "The X11 connection broke (error 1). Did the X11 server die?";

std::vector<std::string>& recorded() {
    static std::vector<std::string> messages;
    return messages;
}

void record(QtMsgType, const QMessageLogContext&, const QString& message) {
    recorded().push_back(message.toStdString());
}

// The loop runs until the warning; the child's status says how it ended: 3 left by DisplayLost with
// exactly the expected messages passed on, 2 the loop returned, 4 other messages than expected.
[[noreturn]] void runLoopUntilTheDisplayIsLost() {
    qInstallMessageHandler(&record);
    int status = 2;
    try {
        const DisplayLossTrap trap;
        // Off the GUI thread the words are only a message.
        std::thread([] { qWarning("%s", brokenConnection); }).join();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
                qWarning("an ordinary warning");
                qWarning("%s", brokenConnection);
                qWarning("after the loss");
            },
            Qt::QueuedConnection);
        // A loop the warning does not leave ends here, as a failure.
        QTimer::singleShot(std::chrono::seconds(10), [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    } catch (const DisplayLost&) {
        status = 3;
    }
    // The trap gone, the handler it found has every message again.
    qWarning("%s", brokenConnection);
    const std::vector<std::string> expected = {brokenConnection, "an ordinary warning", brokenConnection};
    std::_Exit(recorded() == expected ? status : 4);
}

TEST(DisplayLossTrapDeathTest, QtsBrokenConnectionWarningLeavesTheGuiLoopAndNothingElseDoes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runLoopUntilTheDisplayIsLost(), testing::ExitedWithCode(3), "");
}

}  // namespace
