#pragma once
// This machine's own keyboard and mouse while a paired Mac drives the login window: a listen-only tap
// on the greeter's display whose every pressed key, pressed button, move, drag, scroll and modifier
// change goes to the handler, on a thread of its own. Releases are not listened to. Events pass
// through unchanged; the handler decides what they mean (an echo of the agent's own posts, or local
// use that takes control back).
#include <functional>
#include <memory>
#include <mutex>

#include "FerrovelPreLogin/Log/PreLoginLogger.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/RunLoop.h"
#include "platform/CoreGraphics/Thread.h"

namespace ferrovel {

class LoginWindowHostInputTap {
public:
    using Handler = std::function<void(const platform::InputEvent&)>;

    static constexpr const char* threadName = "prelogin.host-tap";
    // How long start waits for the tap thread to report.
    static constexpr uint64_t startWaitNanos = 2'000'000'000;
    // Mouse moved, the three button presses, the three drags, scroll wheel, key down, flags changed.
    static platform::EventMask eventMask();

    LoginWindowHostInputTap(std::shared_ptr<platform::EventSystem> events,
                            std::shared_ptr<const PreLoginLogger> logger, Handler handler);
    // Stops and joins the tap thread.
    ~LoginWindowHostInputTap();
    LoginWindowHostInputTap(const LoginWindowHostInputTap&) = delete;
    LoginWindowHostInputTap& operator=(const LoginWindowHostInputTap&) = delete;

    // Starts the tap thread; returns once it reports (tap in place or refused), or after
    // startWaitNanos at most. Once only.
    void start();
    // Stops listening and ends the tap thread, joining it unless called on it. Safe to repeat and
    // safe before the thread has made its tap (which then gives up).
    void stop();
    // The tap in place, if any, for tests.
    std::shared_ptr<platform::EventTapPort> portForTest() const;

private:
    struct State {
        std::shared_ptr<platform::EventTapPort> port;
        std::shared_ptr<platform::RunLoop> runLoop;
        bool stopped = false;
    };
    struct StartReport;
    void body(const std::shared_ptr<StartReport>& report);
    platform::InputEvent* callback(uint32_t type, platform::InputEvent& event);

    const std::shared_ptr<platform::EventSystem> events_;
    const std::shared_ptr<const PreLoginLogger> logger_;
    const Handler handler_;
    mutable std::mutex lock_;
    State state_;
    std::shared_ptr<platform::Thread> thread_;
};

}  // namespace ferrovel
