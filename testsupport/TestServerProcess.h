// A server process a test starts for itself (an X server, a message bus): forked and executed with
// descriptor 3 on a pipe, on which it reports one line once it is ready (its display number, its
// address); waited for with a bound and ended by its process ID, or by the kernel when the test
// process dies first.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ferrovel::testsupport {

class TestServerProcess {
public:
    // A process started but not yet known to be ready; ends it when dropped.
    class Pending {
    public:
        Pending(Pending&& other) noexcept
            : pid_(std::exchange(other.pid_, 0)), fd_(std::exchange(other.fd_, -1)) {}
        Pending& operator=(Pending&&) = delete;
        ~Pending() {
            if (fd_ >= 0)
                ::close(fd_);
            if (pid_ > 0)
                TestServerProcess(pid_, {}).stop();
        }

    private:
        friend class TestServerProcess;
        Pending(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
        pid_t pid_ = 0;
        int fd_ = -1;
    };

    // Forks and executes the program with these arguments (argv[0] included). The child asks the
    // kernel to kill it when its parent goes, so a test that crashes or is killed leaves nothing
    // running; the signal follows the thread that started the process, so start servers from a
    // thread that outlives them, as a test's main thread does.
    static std::optional<Pending> spawn(const std::string& program, const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return std::nullopt;
        // The report goes to descriptor 3, which stays open over exec.
        const pid_t pid = spawnChild(program, args, nullptr, {{fds[1], 3}});
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return std::nullopt;
        }
        return Pending(pid, fds[0]);
    }

    // Forks and executes the program with these arguments (argv[0] included) and environment (null:
    // this process's), each descriptor pair's first made the second in the child (the others opened
    // close-on-exec stay closed). The child is killed when the starting thread goes. -1 on failure.
    static pid_t spawnChild(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>* environment,
                            const std::vector<std::pair<int, int>>& descriptors) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        if (environment) {
            for (const auto& e : *environment)
                envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
        }
        char** childEnvironment = environment ? envp.data() : environ;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);  // the parent went before the request took hold
        for (const auto& [from, to] : descriptors)
            if (from == to ? ::fcntl(to, F_SETFD, 0) < 0 : ::dup2(from, to) < 0)
                ::_exit(127);
        ::execve(program.c_str(), argv.data(), childEnvironment);
        ::_exit(127);
    }

    // Ends the process: SIGTERM, a bounded wait, then SIGKILL; reaps it.
    static void end(pid_t pid) {
        // A process descriptor becomes readable when the child ends.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ::kill(pid, SIGTERM);
        pollfd p{pidfd, POLLIN, 0};
        if (pidfd < 0 || ::poll(&p, 1, 5000) <= 0)
            ::kill(pid, SIGKILL);
        if (pidfd >= 0)
            ::close(pidfd);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // Reads the ready line (without its newline); none when it does not come by the deadline, and
    // the process is then ended. `why`, when given, then says what happened instead.
    static std::optional<TestServerProcess> finish(Pending pending,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::string* why = nullptr) {
        std::string line;
        bool closed = false;
        while (line.empty() || line.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{pending.fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[256];
            const ssize_t n = ::read(pending.fd_, buffer, sizeof buffer);
            if (n <= 0) {
                closed = true;
                break;
            }
            line.append(buffer, static_cast<size_t>(n));
        }
        if (line.empty() || line.back() != '\n') {
            if (why)
                *why = closed ? "it closed its report descriptor before it was ready" + endedHow(pending.pid_)
                              : "no ready line before the deadline (it reported \"" + line + "\")";
            return std::nullopt;  // the pending record ends the process
        }
        line.pop_back();
        return TestServerProcess(std::exchange(pending.pid_, 0), std::move(line));
    }

    static std::optional<TestServerProcess> start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds bound = std::chrono::seconds(10),
                                                  std::string* why = nullptr) {
        auto pending = spawn(program, args);
        if (!pending) {
            if (why)
                *why = "cannot start " + program + ": " + std::strerror(errno);
            return std::nullopt;
        }
        return finish(std::move(*pending), std::chrono::steady_clock::now() + bound, why);
    }

    TestServerProcess(TestServerProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, 0)), report_(std::move(other.report_)) {}
    TestServerProcess& operator=(TestServerProcess&&) = delete;
    ~TestServerProcess() { stop(); }

    // The line the process reported when it was ready.
    const std::string& report() const { return report_; }
    pid_t pid() const { return pid_; }

    // Ends the process: SIGTERM, a bounded wait, then SIGKILL. Safe to repeat.
    void stop() {
        if (pid_ <= 0)
            return;
        end(pid_);
        pid_ = 0;
    }

private:
    // How a child whose report descriptor closed ended, once it has (a bounded wait: it may still be
    // on its way out); reaps it when it has.
    static std::string endedHow(pid_t& pid) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd p{pidfd, POLLIN, 0};
        const bool ended = pidfd >= 0 && ::poll(&p, 1, 2000) > 0;
        if (pidfd >= 0)
            ::close(pidfd);
        int status = 0;
        if (!ended || ::waitpid(pid, &status, WNOHANG) != pid)
            return " (still running)";
        pid = 0;  // reaped
        if (WIFEXITED(status))
            return " (it exited with status " + std::to_string(WEXITSTATUS(status)) + ")";
        if (WIFSIGNALED(status))
            return " (it was killed by signal " + std::to_string(WTERMSIG(status)) + ")";
        return {};
    }

    TestServerProcess(pid_t pid, std::string report) : pid_(pid), report_(std::move(report)) {}
    pid_t pid_ = 0;
    std::string report_;
};

}  // namespace ferrovel::testsupport
