#include "platform/Dispatch/DispatchSource.h"

#include <poll.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

namespace ferrovel::platform {

struct LiveDispatchSourceFactory::Core {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    std::thread thread;
    std::once_flag stopped;
};

namespace {

using Core = LiveDispatchSourceFactory::Core;

// What every source shares: the handlers, the flags and the hand-over of events to the queue.
class SourceBase : public DispatchSource, public std::enable_shared_from_this<SourceBase> {
public:
    SourceBase(std::shared_ptr<Core> core, std::shared_ptr<DispatchQueue> queue)
        : core_(std::move(core)), queue_(std::move(queue)) {}

    void setEventHandler(DispatchTask handler) override {
        std::lock_guard lock(mutex_);
        event_ = std::move(handler);
    }
    void setCancelHandler(DispatchTask handler) override {
        std::lock_guard lock(mutex_);
        cancelHandler_ = std::move(handler);
    }
    void resume() override {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_ || (resumed_ && !suspended_))
                return;
            resumed_ = true;
            suspended_ = false;
        }
        if (armsOffTheWatchingThread())
            return armIfIdle();
        asio::post(core_->io, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->armIfIdle();
        });
    }
    void suspend() override {
        std::lock_guard lock(mutex_);
        if (resumed_)
            suspended_ = true;
    }
    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_)
                return;
            cancelled_ = true;
        }
        // The watch is torn down on the watching thread first, so the cancel handler may close the
        // descriptor; should that thread be gone already, nothing watches any more.
        auto self = shared_from_this();
        auto finish = [self] {
            self->disarm();
            self->queue_->async([self] {
                DispatchTask handler;
                {
                    std::lock_guard lock(self->mutex_);
                    handler = std::move(self->cancelHandler_);
                    self->event_ = nullptr;
                }
                if (handler)
                    handler();
            });
        };
        if (core_->io.stopped()) {
            finish();
        } else {
            asio::post(core_->io, finish);
        }
    }
    bool isCancelled() const override {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    void handleOnWatchingThreadWhenIdle() override { inlineWhenIdle_.store(true, std::memory_order_relaxed); }

protected:
    // Starts waiting for the next event, which calls deliver(): on the watching thread, or on any
    // thread where armsOffTheWatchingThread() says so.
    virtual void arm() = 0;
    // On the watching thread: stop watching for good.
    virtual void disarm() = 0;
    // True when arm() may run on the queue right after the handler, which spares waking the
    // watching thread once per event.
    virtual bool armsOffTheWatchingThread() const { return false; }

    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    // Waits again unless a wait or a delivery is under way, or the source is suspended or cancelled.
    void armIfIdle() {
        {
            std::lock_guard lock(mutex_);
            if (waiting_ || delivering_ || cancelled_ || suspended_ || !resumed_)
                return;
            waiting_ = true;
        }
        arm();
    }
    // Called for each event: runs the handler on the queue, then waits again.
    void deliver() {
        {
            std::lock_guard lock(mutex_);
            waiting_ = false;
            if (cancelled_)
                return;
            delivering_ = true;
        }
        auto handle = [self = shared_from_this()] {
            DispatchTask handler;
            {
                std::lock_guard lock(self->mutex_);
                if (!self->cancelled_ && !self->suspended_)
                    handler = self->event_;
            }
            if (handler)
                handler();
            {
                std::lock_guard lock(self->mutex_);
                self->delivering_ = false;
            }
            if (self->armsOffTheWatchingThread())
                return self->armIfIdle();
            asio::post(self->core_->io, [weak = std::weak_ptr<SourceBase>(self)] {
                if (auto source = weak.lock())
                    source->armIfIdle();
            });
        };
        if (inlineWhenIdle_.load(std::memory_order_relaxed)) {
            queue_->asyncInlineWhenIdle(std::move(handle));
        } else {
            queue_->async(std::move(handle));
        }
    }

    std::shared_ptr<Core> core_;

private:
    std::shared_ptr<DispatchQueue> queue_;
    mutable std::mutex mutex_;
    DispatchTask event_;
    DispatchTask cancelHandler_;
    bool resumed_ = false;
    bool suspended_ = false;
    bool cancelled_ = false;
    bool waiting_ = false;
    bool delivering_ = false;
    std::atomic<bool> inlineWhenIdle_{false};
};

// Watches a duplicate of the descriptor, so that a read and a write source can watch one socket at
// once and the caller's descriptor is never closed by the source.
class DescriptorSource final : public SourceBase {
public:
    DescriptorSource(std::shared_ptr<Core> core, std::shared_ptr<DispatchQueue> queue, int descriptor,
                     bool write)
        : SourceBase(std::move(core), std::move(queue)), write_(write) {
        const int copy = ::dup(descriptor);
        if (copy >= 0) {
            asio::error_code ec;
            watched_.emplace(core_->io);
            watched_->assign(copy, ec);
            if (ec) {
                ::close(copy);
                watched_.reset();
            }
        }
    }
    // No wait is pending by now (a pending wait would hold the source), so the watch can go here.
    ~DescriptorSource() override { disarm(); }

private:
    void arm() override {
        bool readyNow = false;
        {
            std::lock_guard lock(watchMutex_);
            if (!watched_ || cancelled())
                return;
            // The watch is edge-triggered underneath: a descriptor that became ready while no wait was
            // pending (during the last handler, or while suspended) would never wake it, so look first.
            pollfd ready{watched_->native_handle(), static_cast<short>(write_ ? POLLOUT : POLLIN), 0};
            readyNow = ::poll(&ready, 1, 0) > 0;
            if (!readyNow) {
                // The wait holds the source weakly: its owner keeps it, and a source dropped uncancelled
                // must not live on through a wait that never completes.
                auto self = std::static_pointer_cast<DescriptorSource>(shared_from_this());
                watched_->async_wait(
                    write_ ? asio::posix::descriptor_base::wait_write
                           : asio::posix::descriptor_base::wait_read,
                    [weak = std::weak_ptr<DescriptorSource>(self)](const asio::error_code& ec) {
                        auto source = weak.lock();
                        if (ec || !source)
                            return;
                        source->deliver();
                    });
            }
        }
        if (readyNow)
            deliver();
    }
    void disarm() override {
        std::lock_guard lock(watchMutex_);
        if (!watched_)
            return;
        asio::error_code ec;
        watched_->close(ec);
        watched_.reset();
    }
    // Waits on the descriptor start from any thread under watchMutex_; their completions still run on
    // the watching thread.
    bool armsOffTheWatchingThread() const override { return true; }

    std::mutex watchMutex_;  // every call on watched_ after construction
    bool write_;
    std::optional<asio::posix::stream_descriptor> watched_;
};

class SignalSource final : public SourceBase {
public:
    SignalSource(std::shared_ptr<Core> core, std::shared_ptr<DispatchQueue> queue, int signal)
        : SourceBase(std::move(core), std::move(queue)),
          signals_(std::make_shared<asio::signal_set>(core_->io)) {
        asio::error_code ec;
        signals_->add(signal, ec);
    }
    ~SignalSource() override { disarm(); }

private:
    void arm() override {
        if (!signals_ || cancelled())
            return;
        auto self = std::static_pointer_cast<SignalSource>(shared_from_this());
        signals_->async_wait([weak = std::weak_ptr<SignalSource>(self)](const asio::error_code& ec, int) {
            auto source = weak.lock();
            if (ec || !source)
                return;
            source->deliver();
        });
    }
    void disarm() override {
        if (!signals_)
            return;
        asio::error_code ec;
        signals_->cancel(ec);
        signals_->clear(ec);
        signals_.reset();
    }

    std::shared_ptr<asio::signal_set> signals_;
};

}  // namespace

LiveDispatchSourceFactory::LiveDispatchSourceFactory() : core_(std::make_shared<Core>()) {
    core_->thread = std::thread([core = core_.get()] { core->io.run(); });
}

LiveDispatchSourceFactory::~LiveDispatchSourceFactory() {
    shutDown();
}

void LiveDispatchSourceFactory::shutDown() {
    std::call_once(core_->stopped, [this] {
        core_->work.reset();
        core_->io.stop();
        if (core_->thread.joinable())
            core_->thread.join();
    });
}

std::shared_ptr<DispatchSource> LiveDispatchSourceFactory::makeReadSource(
    int descriptor, std::shared_ptr<DispatchQueue> queue) {
    return std::make_shared<DescriptorSource>(core_, std::move(queue), descriptor, false);
}

std::shared_ptr<DispatchSource> LiveDispatchSourceFactory::makeWriteSource(
    int descriptor, std::shared_ptr<DispatchQueue> queue) {
    return std::make_shared<DescriptorSource>(core_, std::move(queue), descriptor, true);
}

std::shared_ptr<DispatchSource> LiveDispatchSourceFactory::makeSignalSource(
    int signal, std::shared_ptr<DispatchQueue> queue) {
    return std::make_shared<SignalSource>(core_, std::move(queue), signal);
}

}  // namespace ferrovel::platform
