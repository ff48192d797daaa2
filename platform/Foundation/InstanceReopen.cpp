/*
 * Lets a second copy of the program signal the running one over a Unix stream socket and learn
 * whether it was heard. The asking side connects, sends one line, optionally with a start time,
 * and waits for a fixed answer until its deadline. The listening side, driven by its owner through
 * the take calls, accepts what is queued, reads each line, answers and counts it. Both ends check
 * the other's user ID before exchanging anything. The listener owns its descriptor and socket file
 * together and gives both up on release.
 */
#include "platform/Foundation/InstanceReopen.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ferrovel::platform {

namespace {

// What the running copy answers a request with.
constexpr std::string_view answer = "reopen\n";

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The path needs room for its closing zero, so one exactly as long as the field is already too
    // long; the copy below takes that zero along.
    if (text.size() >= sizeof address.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "instance socket path too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Whether the process at the other end of the connection runs as this user.
bool peerIsThisUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           length == sizeof credentials && credentials.uid == ::geteuid();
}

// How long the running copy waits for a request's line once it has taken the connection: the asking
// copy writes it right after connecting (a copy of an earlier version writes none).
constexpr int requestLineWaitMs = 200;

// The start time a request's line ("reopen 12345\n") names; none for a bare "reopen\n", a line that
// does not come in time, or anything else.
std::optional<uint32_t> readStartTime(int connection) {
    std::string line;
    // A stream may deliver the line in pieces, so they are gathered until a newline comes; the
    // 32-byte limit stops a peer that never sends one.
    while (line.size() < 32 && line.find('\n') == std::string::npos) {
        pollfd wait{connection, POLLIN, 0};
        const int ready = ::poll(&wait, 1, requestLineWaitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[32];
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        // The accepted connection is non-blocking, so a wakeup with nothing to read reports EAGAIN
        // and goes back to waiting.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        line.append(buffer, static_cast<size_t>(n));
    }
    constexpr std::string_view prefix = "reopen ";
    const size_t end = line.find('\n');
    // The last test turns away "reopen " with no digits, which would otherwise read as time 0.
    if (end == std::string::npos || !line.starts_with(prefix) || end == prefix.size())
        return std::nullopt;
    uint64_t value = 0;
    for (size_t i = prefix.size(); i < end; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(line[i] - '0');
        // Checking after each digit keeps the 64-bit sum from overflowing: 4294967295 passes,
        // 4294967296 gives none.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

InstanceReopenListener InstanceReopenListener::listen(const PrivateFolder& folder) {
    const auto path = folder.path() / fileName;
    // Built before the socket is made, so a path that is too long throws with no descriptor to
    // close.
    const sockaddr_un address = addressOf(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot make the instance socket");
    // bind fails when the path already exists, so an old socket file must go first; finding none
    // is fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot remove a stale instance socket");
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot listen on the instance socket");
    }
    return InstanceReopenListener(fd, path);
}

InstanceReopenListener::InstanceReopenListener(InstanceReopenListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceReopenListener& InstanceReopenListener::operator=(InstanceReopenListener&& other) noexcept {
    if (this != &other) {
        // Its own socket must be closed and unlinked first, since the next lines overwrite the
        // descriptor and path that release needs.
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

InstanceReopenListener::~InstanceReopenListener() {
    release();
}

void InstanceReopenListener::release() {
    // A moved-from listener holds -1 and stops here; otherwise it would unlink the socket file
    // that the new owner still listens on.
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    (void)::unlink(path_.c_str());
}

int InstanceReopenListener::takeRequests() {
    return takeRequestsWithStartTime().count;
}

InstanceReopenListener::Taken InstanceReopenListener::takeRequestsWithStartTime() {
    Taken taken;
    for (;;) {
        // The listening socket is non-blocking, so an empty queue ends the loop with EAGAIN
        // instead of waiting for the next copy.
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return taken;  // nothing more waits (EAGAIN), or the socket failed
        }
        if (peerIsThisUser(connection)) {
            // Requests with times 700 and 500 give 700 in either order; one without a time leaves
            // the value as it was but is still counted.
            if (const auto time = readStartTime(connection))
                taken.startTime = taken.startTime ? std::max(*taken.startTime, *time) : *time;
            // The asking copy may have given up already: a failed answer still counts as a request.
            (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ++taken.count;
        }
        ::close(connection);
    }
}

bool requestReopen(const PrivateFolder& folder, std::chrono::milliseconds bound) {
    return requestReopen(folder, bound, std::nullopt);
}

bool requestReopen(const PrivateFolder& folder, std::chrono::milliseconds bound, std::optional<uint32_t> startTime) {
    sockaddr_un address{};
    // A path too long for a socket address cannot have a listener, so it counts as no answer
    // rather than an error.
    try {
        address = addressOf(folder.path() / InstanceReopenListener::fileName);
    } catch (const std::system_error&) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answered = false;
    int connected;
    do
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (connected != 0 && errno == EINTR);
    if (connected == 0 && peerIsThisUser(fd)) {
        // Sent before waiting, because the listener reads this line before it answers.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process.
        const std::string request = startTime ? "reopen " + std::to_string(*startTime) + "\n" : "reopen\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Fixed once, so interrupted waits and partial answers use up the same bound instead of
        // starting it again.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::string got;
        while (got.size() < answer.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Less than a whole millisecond rounds down to 0 and ends the wait; a bound of zero
            // thus sends the request but returns false.
            if (left.count() <= 0)
                break;
            pollfd wait{fd, POLLIN, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            char buffer[16];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        // Part of the answer is not enough. False after the deadline does not prove the request
        // was lost: it may still wait in the listener's queue and be taken later.
        answered = got.starts_with(answer);
    }
    ::close(fd);
    return answered;
}

}  // namespace ferrovel::platform
