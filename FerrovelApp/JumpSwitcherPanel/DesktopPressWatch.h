#pragma once
#include <QObject>
#include <QPointF>

#include <functional>
#include <memory>

#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/RunLoop.h"
#include "platform/CoreGraphics/Thread.h"

namespace ferrovel {

// Hears every mouse-down on the desktop, in any program's window, through a listen-only tap of the
// event system on a thread of its own, and hands its global location to onPress on the context's
// thread. Runs between start() and stop(); stop() and the destructor join the thread. Started and
// stopped on the GUI thread.
class DesktopPressWatch {
public:
    using OnPress = std::function<void(QPointF globalLocation)>;

    DesktopPressWatch(std::shared_ptr<platform::EventSystem> events, QObject* context, OnPress onPress);
    ~DesktopPressWatch();
    DesktopPressWatch(const DesktopPressWatch&) = delete;
    DesktopPressWatch& operator=(const DesktopPressWatch&) = delete;

    // False when the event system gives no tap (listening is not allowed); then nothing is heard.
    bool start();
    void stop();
    bool isRunning() const { return port_ != nullptr; }

private:
    std::shared_ptr<platform::EventSystem> events_;
    QObject* context_;
    std::shared_ptr<const OnPress> onPress_;
    std::shared_ptr<platform::EventTapPort> port_;
    std::shared_ptr<platform::RunLoop> loop_;
    std::shared_ptr<platform::Thread> thread_;
};

}  // namespace ferrovel
