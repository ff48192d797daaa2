#include "FerrovelApp/JumpSwitcherPanel/DesktopPressWatch.h"

#include <future>

namespace ferrovel {

namespace {

constexpr platform::EventMask pressMask =
    platform::eventMaskBit(static_cast<uint32_t>(platform::InputEventType::leftMouseDown)) |
    platform::eventMaskBit(static_cast<uint32_t>(platform::InputEventType::rightMouseDown)) |
    platform::eventMaskBit(static_cast<uint32_t>(platform::InputEventType::otherMouseDown));

}  // namespace

DesktopPressWatch::DesktopPressWatch(std::shared_ptr<platform::EventSystem> events, QObject* context,
                                     OnPress onPress)
    : events_(std::move(events)),
      context_(context),
      onPress_(std::make_shared<const OnPress>(std::move(onPress))) {}

DesktopPressWatch::~DesktopPressWatch() {
    stop();
}

bool DesktopPressWatch::start() {
    if (port_)
        return true;
    if (!events_ || !context_)
        return false;
    struct Started {
        std::promise<void> attempted;
        std::shared_ptr<platform::EventTapPort> port;
        std::shared_ptr<platform::RunLoop> loop;
    };
    auto started = std::make_shared<Started>();
    std::future<void> attempted = started->attempted.get_future();
    auto thread = platform::Thread::make(
        "app.ferrovel.jump-switcher.presses", 0,
        [started, events = events_, context = context_, onPress = onPress_] {
            started->loop = platform::RunLoop::current();
            started->port = events->createTap(
                platform::EventTapLocation::hid, platform::EventTapPlacement::tailAppend,
                platform::EventTapOptions::listenOnly, pressMask,
                [context, onPress](uint32_t, platform::InputEvent& event) -> platform::InputEvent* {
                    const QPointF at(event.location().x, event.location().y);
                    // Dropped by Qt should the context be gone by then.
                    QMetaObject::invokeMethod(
                        context, [onPress, at] { (*onPress)(at); }, Qt::QueuedConnection);
                    return &event;
                });
            const bool listening = started->port != nullptr;
            if (listening) {
                started->port->addToRunLoop(started->loop);
                started->port->setEnabled(true);
            }
            const auto loop = started->loop;
            started->attempted.set_value();
            if (listening)
                loop->run();
        });
    if (!thread->start())
        return false;
    attempted.wait();
    if (!started->port) {
        thread->join();
        return false;
    }
    port_ = started->port;
    loop_ = started->loop;
    thread_ = std::move(thread);
    return true;
}

void DesktopPressWatch::stop() {
    if (port_) {
        port_->setEnabled(false);
        port_->invalidate();
        port_->removeFromRunLoop();
    }
    if (loop_)
        loop_->stop();
    if (thread_)
        thread_->join();
    port_.reset();
    loop_.reset();
    thread_.reset();
}

}  // namespace ferrovel
