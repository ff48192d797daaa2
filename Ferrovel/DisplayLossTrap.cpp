#include "Ferrovel/DisplayLossTrap.h"

#include <QCoreApplication>
#include <QString>
#include <QThread>

namespace ferrovel {

namespace {

// The handler the trap found, for every message that is not the display's loss, and whether the
// loss is on its way out of the loop. A message handler takes no context of its own: one trap per
// process.
QtMessageHandler previousHandler = nullptr;
bool lossThrown = false;

bool onGuiThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (DisplayLossTrap::isDisplayLossWarning(type, message) && onGuiThread()) {
        lossThrown = true;
        throw DisplayLost{};
    }
    // The loop passes the loss on with a warning against exceptions in event handlers: this one is
    // meant to leave the loop.
    if (lossThrown && type == QtWarningMsg &&
        message.startsWith(QLatin1String("Qt has caught an exception thrown from an event handler")))
        return;
    if (previousHandler)
        previousHandler(type, context, message);
}

}  // namespace

DisplayLossTrap::DisplayLossTrap() {
    previous_ = qInstallMessageHandler(&handleMessage);
    previousHandler = previous_;
}

DisplayLossTrap::~DisplayLossTrap() {
    qInstallMessageHandler(previous_);
    previousHandler = nullptr;
    lossThrown = false;
}

bool DisplayLossTrap::isDisplayLossWarning(QtMsgType type, const QString& message) {
    return type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"));
}

}  // namespace ferrovel
