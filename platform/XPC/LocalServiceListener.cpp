#include "platform/XPC/LocalServiceListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/XPC/LocalServiceFrame.h"

namespace ferrovel::platform {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        fail(ENAMETOOLONG, "the socket path " + text + " does not fit a socket address");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Connections waiting to be accepted. Kept short: a caller queues behind every connection ahead of
// it, and a flood from another user keeps a long queue full, so each request would wait for
// thousands of refusals before its own turn. The service serves a handful at once; a short queue
// never turns one of them away, and a caller that finds it full waits for room until its deadline.
constexpr int pendingConnections = 16;

int makeWake() {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        fail(errno, "cannot make the listener's wake descriptor");
    return wake;
}

}  // namespace

// One connection's work; the connection ends when the work has run, or when it is dropped unrun.
struct LocalServiceListener::Task {
    LocalServiceListener* owner;
    std::shared_ptr<Connection> connection;
    bool ran = false;
    Task(LocalServiceListener* listener, std::shared_ptr<Connection> served)
        : owner(listener), connection(std::move(served)) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    void run() {
        ran = true;
        owner->serve(connection);
    }
    ~Task() {
        if (!ran)
            owner->finish(connection);
    }
};

struct LocalServiceListener::Connection {
    int socket = -1;
    PeerCredentials peer;
    std::chrono::steady_clock::time_point accepted;
};

LocalServiceListener::LocalServiceListener(int socket, std::filesystem::path ownedPath)
    : socket_(socket), ownedPath_(std::move(ownedPath)) {
    try {
        wake_ = makeWake();
    } catch (...) {
        ::close(socket_);
        throw;
    }
}

std::unique_ptr<LocalServiceListener> LocalServiceListener::bind(const std::filesystem::path& path,
                                                                 mode_t mode) {
    const sockaddr_un address = addressOf(path);
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            fail(EEXIST, path.string() + " exists and is not a socket");
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            fail(errno, "cannot remove the old socket " + path.string());
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        fail(errno, "cannot make a socket");
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(socket);
        fail(error, "cannot bind " + path.string());
    }
    // The mode is set on the file itself, whatever the umask made of it, before anyone may connect.
    if (::chmod(path.c_str(), mode) != 0 || ::listen(socket, pendingConnections) != 0) {
        const int error = errno;
        ::close(socket);
        (void)::unlink(path.c_str());
        fail(error, "cannot listen on " + path.string());
    }
    return std::unique_ptr<LocalServiceListener>(new LocalServiceListener(socket, path));
}

std::unique_ptr<LocalServiceListener> LocalServiceListener::adopt(int socket) {
    int domain = 0, type = 0, listening = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
        fail(errno, "descriptor " + std::to_string(socket) + " is not a socket");
    length = sizeof type;
    (void)::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length);
    length = sizeof listening;
    (void)::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
    if (domain != AF_UNIX || type != SOCK_STREAM || !listening)
        fail(EINVAL, "descriptor " + std::to_string(socket) + " is not a listening Unix stream socket");
    const int flags = ::fcntl(socket, F_GETFL);
    // Listening again on a listening socket only shortens its queue to this service's own.
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(socket, F_SETFD, FD_CLOEXEC) != 0 || ::listen(socket, pendingConnections) != 0)
        fail(errno, "cannot set up descriptor " + std::to_string(socket));
    return std::unique_ptr<LocalServiceListener>(new LocalServiceListener(socket, {}));
}

std::optional<int> LocalServiceListener::activationSocket(std::string& whyNot) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    const std::string pidText = pid ? pid : "";
    const std::string fdsText = fds ? fds : "";
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (pidText.empty() || fdsText.empty()) {
        whyNot = "no socket was handed over (LISTEN_PID and LISTEN_FDS are not set)";
        return std::nullopt;
    }
    if (pidText != std::to_string(::getpid())) {
        whyNot = "the handed-over socket is for process " + pidText + ", not this one";
        return std::nullopt;
    }
    if (fdsText != "1") {
        whyNot = "expected one handed-over socket, got LISTEN_FDS=" + fdsText;
        return std::nullopt;
    }
    constexpr int first = 3;
    if (::fcntl(first, F_SETFD, FD_CLOEXEC) != 0) {
        whyNot = "descriptor 3 is not open";
        return std::nullopt;
    }
    return first;
}

LocalServiceListener::~LocalServiceListener() {
    stop();
    ::close(wake_);
    ::close(socket_);
    if (!ownedPath_.empty())
        (void)::unlink(ownedPath_.c_str());
}

void LocalServiceListener::start(DispatchQueueFactory& queues, const std::string& queueLabelPrefix,
                                 Handlers handlers, Limits limits) {
    if (acceptor_.joinable())
        throw std::logic_error("the local service listener was started twice");
    queues_ = &queues;
    labelPrefix_ = queueLabelPrefix;
    handlers_ = std::move(handlers);
    limits_ = limits;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void LocalServiceListener::stop() {
    {
        std::lock_guard guard(lock_);
        if (stopping_ && !acceptor_.joinable())
            return;
        stopping_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (acceptor_.joinable())
        acceptor_.join();
    std::unique_lock guard(lock_);
    // Whatever still waits on a client is cut short; its work returns at once.
    for (const auto& connection : open_)
        (void)::shutdown(connection->socket, SHUT_RDWR);
    idle_.wait(guard, [this] { return open_.empty(); });
}

size_t LocalServiceListener::activeConnections() const {
    std::lock_guard guard(lock_);
    return open_.size();
}

void LocalServiceListener::acceptLoop() {
    for (;;) {
        pollfd waits[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waits[1].revents != 0)
            return;
        if (waits[0].revents & (POLLERR | POLLNVAL))
            return;
        const int client = ::accept4(socket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: wait a little for some to be freed instead of spinning.
                pollfd wake{wake_, POLLIN, 0};
                if (::poll(&wake, 1, 100) > 0)
                    return;
            }
            continue;
        }
        const auto peer = PeerCredentials::of(client);
        // A caller the service would never serve goes before it takes a slot, so a flood of them
        // cannot crowd out the one it serves.
        if (!peer || (handlers_.admits && !handlers_.admits(*peer))) {
            ::close(client);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->socket = client;
        connection->accepted = std::chrono::steady_clock::now();
        {
            std::lock_guard guard(lock_);
            const auto ofUser = openByUID_.find(peer->uid);
            if (stopping_ || open_.size() >= limits_.maxConnections ||
                (ofUser != openByUID_.end() && ofUser->second >= limits_.maxConnectionsPerUID)) {
                ::close(client);
                continue;
            }
            connection->peer = *peer;
            open_.insert(connection);
            ++openByUID_[peer->uid];
        }
        // The queue lives as long as its one task. A task its pool drops unrun still ends the
        // connection, so stop() never waits for it.
        auto task = std::make_shared<Task>(this, connection);
        queues_->makeQueue(labelPrefix_ + std::to_string(++made_))->async([task] { task->run(); });
    }
}

void LocalServiceListener::serve(const std::shared_ptr<Connection>& connection) {
    try {
        if (handlers_.shouldAccept && handlers_.shouldAccept(connection->peer)) {
            std::vector<uint8_t> request;
            const auto status =
                localservice::readFrame(connection->socket, connection->accepted + limits_.deadline,
                                        limits_.maxRequestBytes, request);
            if (status == localservice::FrameStatus::complete) {
                const std::vector<uint8_t> reply = handlers_.perform(request, connection->peer);
                (void)localservice::writeFrame(connection->socket, reply,
                                               std::chrono::steady_clock::now() + limits_.deadline);
            }
        }
    } catch (...) {
        // The connection closes unanswered; the service goes on.
    }
    finish(connection);
}

void LocalServiceListener::finish(const std::shared_ptr<Connection>& connection) {
    // Notified under the lock: once stop() sees the last connection gone it may destroy the listener,
    // and nothing of it is touched after the lock is released.
    std::lock_guard guard(lock_);
    ::close(connection->socket);
    if (open_.erase(connection) != 0) {
        const auto ofUser = openByUID_.find(connection->peer.uid);
        if (ofUser != openByUID_.end() && --ofUser->second == 0)
            openByUID_.erase(ofUser);
    }
    idle_.notify_all();
}

}  // namespace ferrovel::platform
