#include "FerrovelInput/Tap/CGTapEventTap.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "crash-capture/CrashCapture.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventType;

namespace {
// The start handshake: the tap thread reports once, with or without an error.
struct StartReport {
    std::mutex mutex;
    std::condition_variable signalled;
    bool done = false;
    std::optional<InputError> error;
    void signal(std::optional<InputError> e = std::nullopt) {
        {
            std::lock_guard lock(mutex);
            error = e;
            done = true;
        }
        signalled.notify_all();
    }
};
}  // namespace

std::shared_ptr<CGTapEventTap> CGTapEventTap::make(bool active,
                                                   std::shared_ptr<platform::EventSystem> system) {
    return std::shared_ptr<CGTapEventTap>(new CGTapEventTap(active, std::move(system)));
}

void CGTapEventTap::start() {
    auto report = std::make_shared<StartReport>();
    std::weak_ptr<CGTapEventTap> weak = weak_from_this();
    auto thread = platform::Thread::make(threadName, threadStackSize, [weak, report] {
        auto self = weak.lock();
        if (!self) {
            report->signal();
            return;
        }
        FerrovelInstallCrashAltStackOnCurrentThread();
        auto loop = platform::RunLoop::current();
        {
            std::lock_guard lock(self->stateLock_);
            self->runLoop_ = loop;
        }
        try {
            self->createTap();
        } catch (const InputError& error) {
            report->signal(error);
            return;
        }
        report->signal();
        // The thread keeps the tap alive while its loop runs; stop() ends the loop.
        loop->run();
    });
    {
        std::lock_guard lock(stateLock_);
        thread_ = thread;
    }
    if (!thread->start())
        throw InputError::tapCreationFailed();
    std::unique_lock lock(report->mutex);
    report->signalled.wait(lock, [&] { return report->done; });
    if (report->error)
        throw *report->error;
}

void CGTapEventTap::createTap() {
    auto port = system_->createTap(
        platform::EventTapLocation::hid, platform::EventTapPlacement::headInsert,
        active_ ? platform::EventTapOptions::defaultTap : platform::EventTapOptions::listenOnly, eventMask,
        [this](uint32_t type, InputEvent& event) { return callback(type, event); });
    if (!port)
        throw InputError::tapCreationFailed();
    port->setPassesOwnPosts(passesOwnPosts);
    // The port is in place for others to see only once it is on the loop and enabled: an owner that
    // sees the new port may count on it receiving the next event.
    port->addToRunLoop(platform::RunLoop::current());
    port->setEnabled(true);
    std::weak_ptr<CGTapEventTap> weak = weak_from_this();
    port->setInvalidationCallback([weak] {
        if (auto self = weak.lock())
            self->portInvalidated();
    });
    std::shared_ptr<platform::EventTapPort> previous;
    bool previousSource = false;
    {
        std::lock_guard lock(stateLock_);
        port->setExclusive(swallow_);
        previous = std::exchange(machPort_, port);
        previousSource = std::exchange(runLoopSource_, true);
    }
    if (previous && previousSource)
        previous->removeFromRunLoop();
}

// Runs on the tap thread, which holds the tap strongly for as long as its loop runs.
InputEvent* CGTapEventTap::callback(uint32_t type, InputEvent& event) {
    if (type == platform::rawValue(InputEventType::tapDisabledByTimeout) ||
        type == platform::rawValue(InputEventType::tapDisabledByUserInput)) {
        reenable();
        return nullptr;
    }
    return handle(event);
}

void CGTapEventTap::reenable() {
    std::shared_ptr<platform::EventTapPort> port;
    {
        std::lock_guard lock(stateLock_);
        port = machPort_;
    }
    if (!port)
        return;
    port->setEnabled(true);
    log_.notice("event tap re-enabled after disable");
    if (onReenable)
        onReenable();
}

void CGTapEventTap::portInvalidated() {
    log_.error("event tap port invalidated — recreating");
    std::shared_ptr<platform::RunLoop> loop;
    {
        std::lock_guard lock(stateLock_);
        loop = runLoop_;
    }
    if (!loop) {
        log_.error("event tap invalidated before tap runloop stored — cannot recreate");
        return;
    }
    std::weak_ptr<CGTapEventTap> weak = weak_from_this();
    loop->perform([weak] {
        if (auto self = weak.lock())
            self->recreate(1);
    });
}

// A failed recreation would leave capture dead without a word; it is logged, reported to the owner
// and retried with back-off until it succeeds or the tap is stopped (a stopped loop runs nothing).
void CGTapEventTap::recreate(unsigned attempt) {
    {
        std::lock_guard lock(stateLock_);
        if (!runLoop_)
            return;
    }
    try {
        createTap();
        if (attempt > 1)
            log_.notice("event tap recreated after {} attempts", attempt);
        return;
    } catch (const InputError&) {
    }
    const uint64_t delay =
        std::min<uint64_t>(recreateMaxRetryNanos, recreateFirstRetryNanos << std::min(attempt - 1, 16u));
    log_.error("event tap recreation failed (attempt {}) — retrying in {} ms", attempt, delay / 1'000'000);
    if (onRecreateFailed)
        onRecreateFailed(attempt);
    std::shared_ptr<platform::RunLoop> loop;
    {
        std::lock_guard lock(stateLock_);
        loop = runLoop_;
    }
    if (!loop)
        return;
    std::weak_ptr<CGTapEventTap> weak = weak_from_this();
    loop->performAfter(delay, [weak, attempt] {
        if (auto self = weak.lock())
            self->recreate(attempt + 1);
    });
}

void CGTapEventTap::stop() {
    std::shared_ptr<platform::EventTapPort> port;
    bool source = false;
    std::shared_ptr<platform::RunLoop> loop;
    std::shared_ptr<platform::Thread> thread;
    {
        std::lock_guard lock(stateLock_);
        port = std::exchange(machPort_, nullptr);
        source = std::exchange(runLoopSource_, false);
        loop = std::exchange(runLoop_, nullptr);
        thread = std::exchange(thread_, nullptr);
    }
    if (port && source)
        port->removeFromRunLoop();
    if (loop)
        loop->stop();
    if (thread) {
        thread->cancel();
        // The loop has been told to stop; from the tap's own thread (a callback that stops the
        // tap) this cannot wait, and the thread is joined once its loop returns.
        thread->join();
    }
}

void CGTapEventTap::setSwallow(bool swallow) {
    std::lock_guard lock(stateLock_);
    swallow_ = swallow;
    if (machPort_)
        machPort_->setExclusive(swallow);
}

std::shared_ptr<platform::EventTapPort> CGTapEventTap::portForTest() const {
    std::lock_guard lock(stateLock_);
    return machPort_;
}

}  // namespace ferrovel
