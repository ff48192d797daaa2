// A raw client of a Unix-domain stream socket for tests that send a service what no real client
// would (a torn frame, a huge length, garbage) and watch how it ends the connection.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ferrovel::testsupport {

class LocalSocketProbe {
public:
    // How a read to the end came out.
    struct Ending {
        std::vector<uint8_t> bytes;  // everything read before the end
        bool closed = false;         // the other side closed (or reset) the connection
        bool timedOut = false;       // still open at the bound
    };

    // Connected to the socket at path; check connected().
    explicit LocalSocketProbe(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    LocalSocketProbe(LocalSocketProbe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LocalSocketProbe& operator=(LocalSocketProbe&&) = delete;
    ~LocalSocketProbe() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool connected() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

    // Writes all of the bytes; false once the other side no longer takes them.
    bool send(const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // No more bytes from this side.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // Reads until the other side closes or the bound passes.
    Ending readToEnd(std::chrono::milliseconds bound) {
        Ending ending;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{fd_, POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                ending.timedOut = true;
                return ending;
            }
            uint8_t buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ending.closed = true;
                return ending;
            }
            ending.bytes.insert(ending.bytes.end(), buffer, buffer + n);
        }
    }

    // A frame of the local services: the 4-byte big-endian length, then the payload.
    static std::vector<uint8_t> frame(const std::string& payload) {
        const auto length = static_cast<uint32_t>(payload.size());
        std::vector<uint8_t> bytes{static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    }

private:
    int fd_ = -1;
};

// A socket that listens but never accepts, in a folder of the test's.
struct SilentListeningSocket {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit SilentListeningSocket(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0)
            throw std::runtime_error("cannot listen on " + path.string());
    }
    ~SilentListeningSocket() { ::close(fd); }
};

// A child that binds the socket as root and then listens as another user, so the kernel records that
// user as the socket's owner; it waits until the test lets go.
struct ListenerOfAnotherUser {
    pid_t pid = -1;
    int hold = -1;
    bool start(const std::filesystem::path& path, uid_t uid) {
        int ready[2], held[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(held, O_CLOEXEC) != 0)
            return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            ::close(held[1]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            char one = 1;
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::chmod(address.sun_path, 0666) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                ::setresuid(uid, uid, uid) != 0 || ::listen(fd, 4) != 0 || ::write(ready[1], &one, 1) != 1)
                ::_exit(1);
            char wait;
            (void)!::read(held[0], &wait, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(held[0]);
        hold = held[1];
        char got = 0;
        const bool ok = ::read(ready[0], &got, 1) == 1;
        ::close(ready[0]);
        return ok;
    }
    ~ListenerOfAnotherUser() {
        if (hold >= 0)
            ::close(hold);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace ferrovel::testsupport
