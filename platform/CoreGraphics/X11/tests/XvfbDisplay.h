// A private virtual X server for one test binary: Xvfb started with -displayfd on a pipe, waited for
// with a bound, and ended by its process ID, or by the kernel when the test process dies first.
// Tests that need it skip when Xvfb is not installed.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ferrovel::x11test {

class XvfbDisplay {
public:
    static constexpr const char* program = "/usr/bin/Xvfb";

    // Whether Xvfb can be run here at all.
    static bool available() { return ::access(program, X_OK) == 0; }

    // Starts a server with one screen of the given size; none when it does not come up in time.
    static std::optional<XvfbDisplay> start(const std::string& screen = "1280x800x24",
                                            std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        auto pending = spawn(screen);
        if (!pending)
            return std::nullopt;
        return finish(std::move(*pending), std::chrono::steady_clock::now() + bound);
    }
    static std::optional<XvfbDisplay> start(int width, int height,
                                            std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return start(screenSpec(width, height), bound);
    }

    // Two servers side by side, A and B, started at the same time so they cost one start-up; none
    // unless both come up in time.
    struct Pair;
    static std::optional<Pair> startPair(const std::string& screenA, const std::string& screenB,
                                         std::chrono::milliseconds bound = std::chrono::seconds(10));

    static std::string screenSpec(int width, int height) {
        return std::to_string(width) + "x" + std::to_string(height) + "x24";
    }

    XvfbDisplay(XvfbDisplay&& other) noexcept : pid_(other.pid_), name_(std::move(other.name_)) {
        other.pid_ = 0;
    }
    XvfbDisplay& operator=(XvfbDisplay&&) = delete;
    ~XvfbDisplay() { stop(); }

    // The DISPLAY name, ":N".
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

    // Ends the server: SIGTERM, a bounded wait, then SIGKILL. Safe to repeat.
    void stop() {
        if (pid_ <= 0)
            return;
        // A process descriptor becomes readable when the child ends.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        ::kill(pid_, SIGTERM);
        pollfd p{pidfd, POLLIN, 0};
        if (pidfd < 0 || ::poll(&p, 1, 5000) <= 0)
            ::kill(pid_, SIGKILL);
        if (pidfd >= 0)
            ::close(pidfd);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    // A server spawned but not yet known to be up: its process and the read end of its pipe.
    struct Pending {
        pid_t pid = 0;
        int fd = -1;
        Pending(pid_t p, int f) : pid(p), fd(f) {}
        Pending(Pending&& other) noexcept : pid(std::exchange(other.pid, 0)), fd(std::exchange(other.fd, -1)) {}
        ~Pending() {
            if (fd >= 0)
                ::close(fd);
            if (pid > 0)
                XvfbDisplay{pid}.stop();  // a server that never reported ends here
        }
    };

    // Forks the server. The child asks the kernel to kill it when its parent goes, so a test
    // process that crashes or is killed leaves no server behind (the signal follows the thread that
    // started the server: start servers from a thread that outlives them, as a test's main thread
    // does).
    static std::optional<Pending> spawn(const std::string& screen) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return std::nullopt;
        const std::vector<std::string> args = {program, "-displayfd", "3", "-nolisten",
                                               "tcp",   "-screen",    "0", screen};
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return std::nullopt;
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);  // the parent went before the request took hold
            // The server writes its display number on descriptor 3, which stays open over exec.
            if (fds[1] == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(fds[1], 3) < 0)
                ::_exit(127);
            ::execve(program, argv.data(), environ);
            ::_exit(127);
        }
        ::close(fds[1]);
        return Pending(pid, fds[0]);
    }

    // Reads the display number the server reports; none when it does not by the deadline (the
    // server is then ended).
    static std::optional<XvfbDisplay> finish(Pending pending, std::chrono::steady_clock::time_point deadline) {
        std::string number;
        while (number.empty() || number.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{pending.fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[16];
            const ssize_t n = ::read(pending.fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, static_cast<size_t>(n));
        }
        if (number.empty() || number.back() != '\n')
            return std::nullopt;  // the pending record ends the server
        number.pop_back();
        XvfbDisplay display(std::exchange(pending.pid, 0));
        display.name_ = ":" + number;
        return display;
    }

    explicit XvfbDisplay(pid_t pid) : pid_(pid) {}
    pid_t pid_ = 0;
    std::string name_;
};

struct XvfbDisplay::Pair {
    XvfbDisplay a;
    XvfbDisplay b;
};

inline std::optional<XvfbDisplay::Pair> XvfbDisplay::startPair(const std::string& screenA, const std::string& screenB,
                                                               std::chrono::milliseconds bound) {
    auto pendingA = spawn(screenA);
    auto pendingB = spawn(screenB);
    if (!pendingA || !pendingB)
        return std::nullopt;  // a started one ends with its pending record
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto a = finish(std::move(*pendingA), deadline);
    auto b = finish(std::move(*pendingB), deadline);
    if (!a || !b)
        return std::nullopt;
    return Pair{std::move(*a), std::move(*b)};
}

}  // namespace ferrovel::x11test
