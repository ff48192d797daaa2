// A private virtual X server for one test binary: Xvfb started with -displayfd on a pipe, waited for
// with a bound, and ended by its process ID. Tests that need it skip when Xvfb is not installed.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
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
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return std::nullopt;
        // The server writes its display number on the write end, which the child keeps open.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const std::vector<std::string> args = {program, "-displayfd", "3", "-nolisten",
                                               "tcp",   "-screen",    "0", screen};
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            return std::nullopt;
        }
        XvfbDisplay display(pid);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (number.empty() || number.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[16];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (number.empty() || number.back() != '\n')
            return std::nullopt;  // the destructor ends the server
        number.pop_back();
        display.name_ = ":" + number;
        return display;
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
    explicit XvfbDisplay(pid_t pid) : pid_(pid) {}
    pid_t pid_ = 0;
    std::string name_;
};

}  // namespace ferrovel::x11test
