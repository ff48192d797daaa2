// A standard header first: Asio picks its allocator configuration from the library headers it finds,
// and every file that includes Asio must pick the same.
#include <cstddef>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <mutex>
#include <utility>

#include "platform/Network/Interfaces.h"
#include "platform/Network/NetworkIo.h"

namespace ferrovel::platform {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Reads rtnetlink link and address notifications; each batch makes it look at the interfaces again
// and report the path when it differs from the last one reported.
class LivePathMonitor final : public PathMonitor, public std::enable_shared_from_this<LivePathMonitor> {
public:
    // The socket is built on the strand, so its completions run there too, and members go in
    // reverse order: the socket is destroyed before the context it depends on.
    explicit LivePathMonitor(std::shared_ptr<detail::NetworkContext> context)
        : context_(std::move(context)), strand_(asio::make_strand(context_->io)), socket_(strand_) {}

    // Locals are destroyed in reverse order, so the lock is released before the old handler dies.
    // A handler whose captures call back into this monitor as they go would otherwise lock a mutex
    // this thread already holds.
    void setUpdateHandler(UpdateHandler handler) override {
        UpdateHandler previous;  // let go of after the lock
        std::lock_guard lock(mutex_);
        previous = std::exchange(handler_, std::move(handler));
    }

    void start(std::shared_ptr<DispatchQueue> queue) override {
        {
            std::lock_guard lock(mutex_);
            if (queue_ || !queue || cancelled_)
                return;
            queue_ = std::move(queue);
        }
        // The socket is bound before the first look at the interfaces, so a change that falls
        // between that look and the first receive still waits in the socket. The other way round
        // it would be missed until the next notification.
        asio::post(strand_, [self = shared_from_this()] {
            self->open();
            self->refresh();
            self->readNext();
        });
    }

    // Empty until the first refresh has run on the strand, so also right after start(); cancel()
    // leaves the last path in place.
    std::optional<NetworkPath> currentPath() const override {
        std::lock_guard lock(mutex_);
        return last_;
    }

    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_)
                return;
            cancelled_ = true;
        }
        // The flag already silences reports from any thread; the socket itself is touched only on
        // the strand. Closing it aborts the pending receive, which holds a reference to the
        // monitor.
        asio::post(strand_, [self = shared_from_this()] {
            std::error_code ignored;
            self->socket_.close(ignored);
        });
    }

private:
    // On failure the socket stays closed: start() still reports the first path, then readNext()
    // returns at once and no later change is heard of.
    void open() {
        std::error_code ec;
        asio::generic::raw_protocol protocol(AF_NETLINK, NETLINK_ROUTE);
        socket_.open(protocol, ec);
        if (ec)
            return;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        // IPv4 route changes wake the monitor as well as links and addresses.
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
        asio::generic::raw_protocol::endpoint endpoint(&address, sizeof address, NETLINK_ROUTE);
        socket_.bind(endpoint, ec);
        if (ec)
            socket_.close(ec);
    }

    void readNext() {
        if (!socket_.is_open())
            return;
        // The messages are never parsed: that something arrived is enough, since refresh() reads
        // the whole state anew.
        buffer_.resize(16384);
        socket_.async_receive(asio::buffer(buffer_), [self = shared_from_this()](std::error_code ec, size_t) {
            {
                std::lock_guard lock(self->mutex_);
                if (self->cancelled_)
                    return;
            }
            if (ec == asio::error::operation_aborted)
                return;
            // A lost notification (ENOBUFS) only means we must look again, as for any other one.
            self->refresh();
            // After any other error the path is looked at once more, then reading ends, so a
            // broken socket cannot make this loop spin.
            if (ec && ec != asio::error::no_buffer_space)
                return;
            self->readNext();
        });
    }

    // Runs only on the strand, so two refreshes never overlap and an older snapshot cannot replace
    // a newer one. The snapshot is read before taking the lock, which keeps callers of
    // currentPath() from waiting on it.
    void refresh() {
        NetworkPath path = NetworkPath::fromSnapshot(readInterfaceSnapshot());
        std::shared_ptr<DispatchQueue> queue;
        {
            std::lock_guard lock(mutex_);
            // Snapshots A, A, B give two reports: the first A finds last_ empty, the second equals
            // it and stops here, B differs.
            if (cancelled_ || (last_ && *last_ == path))
                return;
            last_ = path;
            queue = queue_;
        }
        // The queue is set here, because refresh() is reached only through start().
        queue->async([self = shared_from_this(), path] {
            UpdateHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                if (self->cancelled_)
                    return;
                // Read when the report runs, so it goes to the handler set by then, and called
                // without the lock, so it may call cancel() or setUpdateHandler() itself.
                handler = self->handler_;
            }
            if (handler)
                handler(path);
        });
    }

    std::shared_ptr<detail::NetworkContext> context_;  // outlives the socket
    Strand strand_;
    asio::generic::raw_protocol::socket socket_;
    std::vector<uint8_t> buffer_;

    mutable std::mutex mutex_;
    UpdateHandler handler_;
    std::shared_ptr<DispatchQueue> queue_;
    std::optional<NetworkPath> last_;
    bool cancelled_ = false;
};

}  // namespace

std::shared_ptr<PathMonitor> detail::makeLivePathMonitor(std::shared_ptr<detail::NetworkRuntime> runtime) {
    auto monitor = std::make_shared<LivePathMonitor>(runtime->context());
    // The pending receive keeps the monitor alive by itself, so letting go of the handle would not
    // end it; cancel() breaks that hold, and clearing the handler frees what it captured.
    return detail::makeOwnedHandle<PathMonitor>(std::move(monitor), std::move(runtime), [](LivePathMonitor& m) {
        m.cancel();
        m.setUpdateHandler(nullptr);
    });
}

std::shared_ptr<PathMonitor> makeLivePathMonitor() {
    // On its own runtime: one thread, held by the monitor alone (no connection runs on it to read ahead).
    return detail::makeLivePathMonitor(detail::NetworkRuntime::make(1, 0, 0));
}

// Held by shared pointer so that a report already posted can outlive the monitor that posted it.
struct ManualPathMonitor::State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    UpdateHandler handler;
    std::shared_ptr<DispatchQueue> queue;
    NetworkPath current;
    std::optional<NetworkPath> delivered;
    bool cancelled = false;

    // Called with the lock held; posts the current path when it is new.
    void postIfChanged() {
        if (!queue || cancelled || (delivered && *delivered == current))
            return;
        // Marked as delivered when posted, not when heard: if no handler is set by the time the
        // report runs, the path is not repeated for one set later.
        delivered = current;
        NetworkPath path = current;
        // Posted with the lock held, so reports queue up in the order of the updates. The task
        // takes the same lock, so the queue must not run it inside async().
        queue->async([self = shared_from_this(), path] {
            UpdateHandler h;
            {
                std::lock_guard lock(self->mutex);
                if (self->cancelled)
                    return;
                h = self->handler;
            }
            if (h)
                h(path);
        });
    }
};

ManualPathMonitor::ManualPathMonitor(NetworkPath initial) : state_(std::make_shared<State>()) {
    state_->current = std::move(initial);
}

void ManualPathMonitor::setUpdateHandler(UpdateHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

// Updates made before this only replace the current path: after update(A) and update(B), start()
// posts B alone. A start after cancel() takes the queue but posts nothing.
void ManualPathMonitor::start(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard lock(state_->mutex);
    if (state_->queue || !queue)
        return;
    state_->queue = std::move(queue);
    state_->postIfChanged();
}

std::optional<NetworkPath> ManualPathMonitor::currentPath() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue)
        return std::nullopt;
    return state_->current;
}

void ManualPathMonitor::cancel() {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
}

// After cancel() the new path is still stored and returned by currentPath(), but not reported.
void ManualPathMonitor::update(const NetworkPath& path) {
    std::lock_guard lock(state_->mutex);
    state_->current = path;
    state_->postIfChanged();
}

bool ManualPathMonitor::isStarted() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue != nullptr;
}

bool ManualPathMonitor::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace ferrovel::platform
