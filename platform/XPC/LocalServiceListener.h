#pragma once
// A privileged local service on a Unix-domain stream socket: each connection carries one request
// frame in and one reply frame out, then closes. The caller is known by its kernel credentials, and
// the service decides whom it serves.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/XPC/PeerCredentials.h"

namespace ferrovel::platform {

class LocalServiceListener {
public:
    struct Limits {
        // Connections served at once; one more is closed unanswered.
        size_t maxConnections = 8;
        // Of those, the most one user's processes hold; one more of that user is closed unanswered.
        size_t maxConnectionsPerUID = 8;
        // From the accept to the whole request, and again for the whole reply.
        std::chrono::milliseconds deadline{10'000};
        // The longest request read; a longer one is refused before anything is allocated for it.
        size_t maxRequestBytes = 1'048'576;
    };
    struct Handlers {
        // Whether the connection is served at all; false closes it unanswered. Runs on the
        // connection's queue before its request is read.
        std::function<bool(const PeerCredentials&)> shouldAccept;
        // The reply to one whole request, on the connection's queue.
        std::function<std::vector<uint8_t>(std::span<const uint8_t> request, const PeerCredentials&)> perform;
        // Judged on the accepting thread from the kernel's credentials alone, before the connection
        // takes a slot, so it must answer at once (no bus call): false closes the connection there and
        // then. None: every caller takes a slot.
        std::function<bool(const PeerCredentials&)> admits = nullptr;
    };

    // Binds a new socket at path with the given mode (a socket file left there first goes; any
    // other file stays and fails the bind) and listens. The socket file is removed when the listener
    // goes. Throws std::system_error.
    static std::unique_ptr<LocalServiceListener> bind(const std::filesystem::path& path, mode_t mode);
    // Takes over a socket that is already listening (handed over by the service manager); throws
    // std::system_error unless it is a listening Unix stream socket. The socket file is left alone.
    static std::unique_ptr<LocalServiceListener> adopt(int socket);
    // The listening socket handed over by the service manager (LISTEN_PID and LISTEN_FDS: exactly
    // one, descriptor 3), made close-on-exec; none with the reason when there is none for this
    // process. The variables are cleared either way, so no child takes them for its own.
    static std::optional<int> activationSocket(std::string& whyNot);

    ~LocalServiceListener();
    LocalServiceListener(const LocalServiceListener&) = delete;
    LocalServiceListener& operator=(const LocalServiceListener&) = delete;

    // Starts accepting: each connection on a queue of its own from the factory, labelled with the
    // prefix and a number. Once only.
    void start(DispatchQueueFactory& queues, const std::string& queueLabelPrefix, Handlers handlers,
               Limits limits);
    // Stops accepting, cuts the connections still open and waits until their work has returned; the
    // accepting thread is joined. Safe to call twice; never from a connection's own work.
    void stop();

    // Connections being served now.
    size_t activeConnections() const;

private:
    struct Connection;
    struct Task;
    LocalServiceListener(int socket, std::filesystem::path ownedPath);
    void acceptLoop();
    void serve(const std::shared_ptr<Connection>& connection);
    void finish(const std::shared_ptr<Connection>& connection);

    int socket_ = -1;
    int wake_ = -1;  // an eventfd that ends the accept loop
    std::filesystem::path ownedPath_;
    DispatchQueueFactory* queues_ = nullptr;
    std::string labelPrefix_;
    Handlers handlers_;
    Limits limits_;
    uint64_t made_ = 0;
    std::thread acceptor_;

    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::set<std::shared_ptr<Connection>> open_;
    std::map<uid_t, size_t> openByUID_;
    bool stopping_ = false;
};

}  // namespace ferrovel::platform
