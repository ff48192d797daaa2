#include "FerrovelPreLogin/Agent/LoginWindowHostInputTap.h"

#include <chrono>
#include <condition_variable>
#include <utility>

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventType;

// The tap thread says once that it is done setting up, whatever came of it.
struct LoginWindowHostInputTap::StartReport {
    std::mutex mutex;
    std::condition_variable signalled;
    bool done = false;
    void signal() {
        {
            std::lock_guard guard(mutex);
            done = true;
        }
        signalled.notify_all();
    }
};

platform::EventMask LoginWindowHostInputTap::eventMask() {
    static const platform::EventMask mask = [] {
        platform::EventMask built = 0;
        for (uint32_t type : {5u, 1u, 3u, 25u, 6u, 7u, 27u, 22u, 10u, 12u})
            built |= platform::eventMaskBit(type);
        return built;
    }();
    return mask;
}

LoginWindowHostInputTap::LoginWindowHostInputTap(std::shared_ptr<platform::EventSystem> events,
                                                 std::shared_ptr<const PreLoginLogger> logger, Handler handler)
    : events_(std::move(events)), logger_(std::move(logger)), handler_(std::move(handler)) {}

LoginWindowHostInputTap::~LoginWindowHostInputTap() {
    stop();
}

void LoginWindowHostInputTap::start() {
    auto report = std::make_shared<StartReport>();
    auto thread = platform::Thread::make(threadName, 0, [this, report] { body(report); });
    {
        std::lock_guard guard(lock_);
        if (thread_ || state_.stopped)
            return;
        thread_ = thread;
    }
    if (!thread->start()) {
        logger_->log("host", "no input tap (its thread did not start): this Mac's own mouse is noticed by "
                             "the cursor watch");
        return;
    }
    std::unique_lock wait(report->mutex);
    report->signalled.wait_for(wait, std::chrono::nanoseconds(startWaitNanos), [&] { return report->done; });
}

// On the tap thread. The thread holds no reference to the tap: its owner joins it before letting go.
void LoginWindowHostInputTap::body(const std::shared_ptr<StartReport>& report) {
    auto port = events_ ? events_->createTap(platform::EventTapLocation::hid,
                                             platform::EventTapPlacement::headInsert,
                                             platform::EventTapOptions::listenOnly, eventMask(),
                                             [this](uint32_t type, InputEvent& event) {
                                                 return callback(type, event);
                                             })
                        : nullptr;
    if (!port) {
        logger_->log("host", "no input tap (the login window refuses it): this Mac's own mouse is noticed by "
                             "the cursor watch");
        report->signal();
        return;
    }
    const auto loop = platform::RunLoop::current();
    {
        std::lock_guard guard(lock_);
        if (state_.stopped) {
            port->invalidate();
            report->signal();
            return;
        }
        state_.port = port;
        state_.runLoop = loop;
    }
    port->addToRunLoop(loop);
    port->setEnabled(true);
    logger_->log("host", "input tap on hid: this Mac's own mouse and keys take control back");
    report->signal();
    loop->run();
}

InputEvent* LoginWindowHostInputTap::callback(uint32_t type, InputEvent& event) {
    const bool timeout = type == platform::rawValue(InputEventType::tapDisabledByTimeout);
    if (timeout || type == platform::rawValue(InputEventType::tapDisabledByUserInput)) {
        logger_->log("host", std::string("input tap disabled (") + (timeout ? "timeout" : "user input") +
                                 ") → re-enabled");
        std::shared_ptr<platform::EventTapPort> port;
        {
            std::lock_guard guard(lock_);
            port = state_.port;
        }
        if (port)
            port->setEnabled(true);
        return &event;
    }
    if (handler_)
        handler_(event);
    return &event;
}

void LoginWindowHostInputTap::stop() {
    std::shared_ptr<platform::EventTapPort> port;
    std::shared_ptr<platform::RunLoop> loop;
    std::shared_ptr<platform::Thread> thread;
    {
        std::lock_guard guard(lock_);
        state_.stopped = true;
        port = std::exchange(state_.port, nullptr);
        loop = std::exchange(state_.runLoop, nullptr);
        thread = thread_;
    }
    if (port) {
        port->setEnabled(false);
        port->invalidate();
    }
    if (loop)
        loop->stop();
    // A stop from the handler itself cannot wait for its own thread; the owner's later stop does.
    if (thread && thread->join()) {
        std::lock_guard guard(lock_);
        if (thread_ == thread)
            thread_ = nullptr;
    }
}

std::shared_ptr<platform::EventTapPort> LoginWindowHostInputTap::portForTest() const {
    std::lock_guard guard(lock_);
    return state_.port;
}

}  // namespace ferrovel
