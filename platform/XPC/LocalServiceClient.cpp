#include "platform/XPC/LocalServiceClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/XPC/LocalServiceFrame.h"
#include "platform/XPC/PeerCredentials.h"

namespace ferrovel::platform {

namespace {

using Kind = LocalServiceError::Kind;

// Closes the descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string describe(int error) {
    return std::strerror(error);
}

// The socket's folder must be the server user's and writable by nobody else, or another user could
// have put a socket of their own in its place.
void checkFolder(const std::filesystem::path& socket, uid_t serverUID) {
    const std::filesystem::path folder = socket.parent_path().empty() ? "." : socket.parent_path();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        throw LocalServiceError(Kind::unreachable, folder.string() + ": " + describe(errno));
    if (!S_ISDIR(info.st_mode))
        throw LocalServiceError(Kind::untrusted, folder.string() + " is not a folder");
    if (info.st_uid != serverUID)
        throw LocalServiceError(Kind::untrusted, folder.string() + " belongs to uid " +
                                                     std::to_string(info.st_uid) + ", not to uid " +
                                                     std::to_string(serverUID));
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        throw LocalServiceError(Kind::untrusted, folder.string() + " is writable by others");
}

}  // namespace

std::vector<uint8_t> LocalServiceClient::call(std::span<const uint8_t> request,
                                              std::chrono::steady_clock::time_point deadline) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket_.native();
    if (path.empty() || path.size() >= sizeof address.sun_path)
        throw LocalServiceError(Kind::unreachable, "the socket path does not fit a socket address");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    checkFolder(socket_, serverUID_);

    Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0)
        throw LocalServiceError(Kind::unreachable, describe(errno));
    int connected;
    do
        connected = ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        // A full backlog: the service is there but busy; wait for room until the deadline.
        if (errno != EAGAIN && errno != EINPROGRESS)
            throw LocalServiceError(Kind::unreachable, describe(errno));
        for (;;) {
            if (!localservice::waitReady(socket.fd, POLLOUT, deadline))
                throw LocalServiceError(Kind::timedOut, "timed out while connecting");
            connected = ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            if (connected == 0 || errno == EISCONN)
                break;
            if (errno != EAGAIN && errno != EINPROGRESS && errno != EALREADY && errno != EINTR)
                throw LocalServiceError(Kind::unreachable, describe(errno));
        }
    }
    // The kernel recorded who listened on the socket; only the expected user's service is written to.
    const auto server = PeerCredentials::of(socket.fd);
    if (!server)
        throw LocalServiceError(Kind::untrusted, "the service's credentials cannot be read");
    if (server->uid != serverUID_)
        throw LocalServiceError(Kind::untrusted, "the service runs as uid " + std::to_string(server->uid) +
                                                     ", not as uid " + std::to_string(serverUID_));
    if (!localservice::writeFrame(socket.fd, request, deadline)) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw LocalServiceError(Kind::timedOut, "timed out while sending");
        // A service that refuses the caller hangs up at once, before or after the request is
        // written: either way it closed without a reply.
        throw LocalServiceError(Kind::unreachable, "the service closed the connection without a reply");
    }
    std::vector<uint8_t> reply;
    switch (localservice::readFrame(socket.fd, deadline, localservice::maxFrameBytes, reply)) {
        case localservice::FrameStatus::complete:
            return reply;
        case localservice::FrameStatus::timedOut:
            throw LocalServiceError(Kind::timedOut, "timed out while waiting for the reply");
        case localservice::FrameStatus::tooLarge:
            throw LocalServiceError(Kind::badReply, "the reply is longer than the service may send");
        case localservice::FrameStatus::closed:
        case localservice::FrameStatus::failed:
            break;
    }
    throw LocalServiceError(Kind::unreachable, "the service closed the connection without a reply");
}

}  // namespace ferrovel::platform
