/*
 * Runs a program to its end while feeding its stdin, collecting its output and enforcing a timeout
 * or stop request. runProcess resolves the file and builds the arguments, environment and pipes
 * before it forks, since runChild may do little between fork and exec. A separate report pipe
 * tells the parent whether the exec took place. After that a single loop watches the child's exit,
 * the clocks and the pipes, and every signal goes to the child's process group, so its descendants
 * in that group are reached too.
 */
#include "platform/Foundation/Process.h"

#include "platform/Foundation/ChildEnvironment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ferrovel::platform {
namespace {

// Owns one pipe end. reset may be called repeatedly, and -1 also tells the loop in runProcess that
// this stream is finished.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    // Close-on-exec keeps these ends out of programs started by other threads. The dup2 copies
    // made in runChild do not carry the flag, so stdin, stdout and stderr survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
    return true;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // Directories commonly pass the X_OK test too, so the regular-file test is needed.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file a program name stands for: itself when it has a slash, else the first match on PATH.
std::optional<std::string> resolveProgram(const std::string& name,
                                          const std::map<std::string, std::string>& extra) {
    if (name.find('/') != std::string::npos)
        return isExecutableFile(name) ? std::optional(name) : std::nullopt;
    // Searched here because execve does no PATH lookup. The PATH given for the child wins over
    // this process's own, and the fixed list serves when neither exists.
    std::string path;
    if (auto it = extra.find("PATH"); it != extra.end())
        path = it->second;
    else if (const char* p = std::getenv("PATH"))
        path = p;
    else
        path = "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the current directory: "/usr/bin::/bin" tries /usr/bin, then ".",
        // then /bin.
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + name;
        if (isExecutableFile(candidate))
            return candidate;
        if (end == std::string::npos)
            return std::nullopt;
        start = end + 1;
    }
}

// Only async-signal-safe calls from here on: this runs in the child of a possibly threaded process.
[[noreturn]] void runChild(int in, int out, int err, int report, const char* dir, const char* file,
                           char** argv, char** envp) {
    // The signal mask survives fork and exec, and the parent holds SIGPIPE blocked through
    // SigpipeGuard at the fork. Without this the program would start with it blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    // With merged output err and out are the same descriptor, so 1 and 2 end up on one pipe. Any
    // failure before the exec sends its errno through report.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    }
    if (dir && ::chdir(dir) != 0) {
        int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    }
    // Nothing else of this process reaches the program: its sockets, pipes and files are not the
    // program's, and a program that outlives this process (a FUSE client serving a mount) would keep
    // its listeners bound and its connections open after it ended. The report pipe closes on exec.
    ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
    ::execve(file, argv, envp);
    // Reached only when execve failed, since on success it does not return.
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

// Blocks SIGPIPE on this thread while feeding the child's stdin, and drops one raised meanwhile.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Noted before blocking: a SIGPIPE that was already pending belongs to someone else and
        // must outlast this guard.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
    }
    ~SigpipeGuard() {
        // Drained while still blocked; restoring the old mask first could deliver the signal. The
        // zero timeout makes sigtimedwait return at once when nothing is pending.
        if (!wasPending_) {
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            timespec zero{0, 0};
            while (::sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
    bool wasPending_ = false;
};

}  // namespace

ProcessResult runProcess(std::vector<std::string> argv, ProcessOptions options) {
    if (argv.empty())
        throw std::invalid_argument("runProcess needs a program name");
    ProcessResult result;
    auto file = resolveProgram(argv[0], options.environment);
    if (!file) {
        result.error = argv[0] + ": program not found";
        return result;
    }
    // Prepared before the fork because building strings allocates, which the child of a threaded
    // process must not do.
    std::vector<std::string> env = childEnvironment(options.environment, options.inheritEnvironment);
    std::vector<char*> argvPtrs = childPointers(argv);
    std::vector<char*> envPtrs = childPointers(env);
    std::string dir = options.workingDirectory.string();

    // Every early return closes whichever ends were opened. With mergeStandardError the errRead
    // end stays at -1, which the loop takes as a finished stream.
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite, reportRead, reportWrite;
    if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) ||
        (!options.mergeStandardError && !makePipe(errRead, errWrite)) || !makePipe(reportRead, reportWrite)) {
        result.error = std::string("pipe failed: ") + std::strerror(errno);
        return result;
    }

    SigpipeGuard sigpipe;
    using Clock = std::chrono::steady_clock;
    // Stands for "no such moment" in the deadline, killAt and drainEnd, and is larger than any
    // real time, so std::min can combine them.
    constexpr Clock::time_point never = Clock::time_point::max();
    const Clock::time_point deadline = options.timeout ? Clock::now() + *options.timeout : never;
    Clock::time_point killAt = never;
    pid_t pid = ::fork();
    if (pid < 0) {
        result.error = std::string("fork failed: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0)
        runChild(inRead.fd, outWrite.fd, options.mergeStandardError ? outWrite.fd : errWrite.fd, reportWrite.fd,
                 dir.empty() ? nullptr : dir.c_str(), file->c_str(), argvPtrs.data(), envPtrs.data());
    // Also from the parent, so the group exists before any kill of it.
    ::setpgid(pid, pid);
    // The parent must drop the child's ends. Holding reportWrite would make the read below wait
    // forever, and holding outWrite would keep the output from ever reaching its end.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    reportWrite.reset();

    int childErrno = 0;
    ssize_t got;
    do
        got = ::read(reportRead.fd, &childErrno, sizeof childErrno);
    while (got < 0 && errno == EINTR);
    // End of file with no bytes means the exec closed the pipe; a whole int is the errno of a
    // failed step. A missing working directory, for example, gives ENOENT, and the child is reaped
    // before the return.
    if (got == static_cast<ssize_t>(sizeof childErrno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.error = argv[0] + ": could not start: " + std::strerror(childErrno);
        return result;
    }
    result.started = true;

    ::fcntl(inWrite.fd, F_SETFL, ::fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);
    // Writes to stdin do not block, so a child that fills its output before reading its input
    // cannot deadlock with this loop.
    size_t written = 0;
    if (options.stdinBytes.empty())
        inWrite.reset();

    bool reaped = false;
    int status = 0;
    std::vector<char> buffer(65536);
    auto keep = [](std::string& into, const std::optional<size_t>& limit, bool& truncated, const char* bytes,
                   size_t count) {
        // With a limit of 10, 8 bytes kept and 5 arriving, room is 2: two are appended and the
        // flag is set. Filling the limit exactly does not set it.
        const size_t room = !limit ? count : *limit > into.size() ? *limit - into.size() : 0;
        if (count > room)
            truncated = true;
        into.append(bytes, std::min(count, room));
    };
    auto keepOutput = [&](const char* bytes, size_t count) {
        keep(result.standardOutput, options.standardOutputLimit, result.standardOutputTruncated, bytes, count);
    };
    auto keepError = [&](const char* bytes, size_t count) {
        keep(result.standardError, options.standardErrorLimit, result.standardErrorTruncated, bytes, count);
    };
    // With terminateOnTimeout: when the pipes are read one last time and the run returns.
    Clock::time_point drainEnd = never;
    for (;;) {
        if (!reaped) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
                reaped = true;
        }
        // Exit alone is not enough: the pipes may still hold output, or a descendant may still be
        // writing to them.
        if (reaped && outRead.fd < 0 && errRead.fd < 0)
            break;
        auto now = Clock::now();
        // The stopped flag makes this happen once, so repeated rounds do not push killAt further
        // away.
        if (!result.stopped && options.stopToken.stop_requested()) {
            result.stopped = true;
            ::kill(-pid, SIGTERM);
            killAt = now + options.killGrace;
        }
        if (killAt != never && now >= killAt) {
            ::kill(-pid, SIGKILL);
            killAt = never;
        }
        // What has been read so far is kept; what is still in the pipes is not fetched.
        if (deadline != never && now >= deadline && !options.terminateOnTimeout) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            if (!reaped) {
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                reaped = true;
            }
            break;
        }
        // drainEnd doubles as the mark that this step has run.
        if (deadline != never && now >= deadline && drainEnd == never) {
            // The group is signalled even when the child has ended, so a descendant of it that
            // still holds a pipe goes too.
            if (!reaped)
                result.timedOut = true;
            ::kill(-pid, SIGTERM);
            const auto killTime = now + options.killGrace;
            // An earlier kill from a stop request stands: stopped at 29 s and timed out at 30 s
            // with a grace of 2 s, the kill comes at 31 s and the final read at 32 s.
            killAt = std::min(killAt, killTime);
            drainEnd = killTime;
        }
        if (drainEnd != never && now >= drainEnd) {
            if (!reaped) {
                ::kill(-pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                reaped = true;
            }
            // What the pipes hold now, without waiting for more: a pipe that has not reached its
            // end is held by a process that left the group. One pipe's capacity at most, so a
            // writer that never stops cannot keep the run here either.
            auto finalRead = [&](Fd& fd, const auto& into) {
                if (fd.fd < 0)
                    return;
                ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) | O_NONBLOCK);
                const int capacity = ::fcntl(fd.fd, F_GETPIPE_SZ);
                // Taken from the pipe's real capacity, or the buffer's 65536 bytes if that cannot
                // be asked.
                size_t left = capacity > 0 ? static_cast<size_t>(capacity) : buffer.size();
                for (;;) {
                    if (left == 0) {
                        result.timedOut = true;
                        break;
                    }
                    ssize_t r = ::read(fd.fd, buffer.data(), std::min(left, buffer.size()));
                    if (r > 0) {
                        into(buffer.data(), static_cast<size_t>(r));
                        left -= static_cast<size_t>(r);
                        continue;
                    }
                    if (r < 0 && errno == EINTR)
                        continue;
                    // Mostly EAGAIN: the pipe is empty but someone still holds its write end. A
                    // read of 0 is a true end and leaves timedOut alone.
                    if (r < 0)
                        result.timedOut = true;
                    break;
                }
                fd.reset();
            };
            finalRead(outRead, keepOutput);
            finalRead(errRead, keepError);
            break;
        }
        pollfd fds[3];
        // Finished streams get no slot and keep index -1. With n at 0 the poll is merely a sleep.
        int n = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (outRead.fd >= 0)
            fds[outIndex = n++] = {outRead.fd, POLLIN, 0};
        if (errRead.fd >= 0)
            fds[errIndex = n++] = {errRead.fd, POLLIN, 0};
        if (inWrite.fd >= 0)
            fds[inIndex = n++] = {inWrite.fd, POLLOUT, 0};
        // With the pipes closed only the exit is left to wait for; check on it, and on a stop
        // request, now and then.
        long long wait = n == 0 || !reaped || options.stopToken.stop_possible() ? 10 : -1;
        Clock::time_point next = std::min(killAt, drainEnd);
        // Once draining has begun the deadline lies in the past; including it would cut every wait
        // to 1 ms.
        if (drainEnd == never)
            next = std::min(next, deadline);
        if (next != never) {
            // The cast drops fractions, so 1 is added to avoid waking just short of the moment:
            // 4.6 ms left gives 5.
            const long long left =
                std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
            wait = wait < 0 ? left : std::min(wait, left);
        }
        int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait));
        if (ready < 0 && errno != EINTR)
            break;
        // Timed out or interrupted: go round again to look at the exit, the stop request and the
        // clocks.
        if (ready <= 0)
            continue;
        auto drain = [&](int index, Fd& fd, const auto& into) {
            // A pipe whose writers are gone may report only POLLHUP; the read then returns 0 and
            // closes it. Without that flag its end would go unnoticed.
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t r = ::read(fd.fd, buffer.data(), buffer.size());
            if (r > 0)
                into(buffer.data(), static_cast<size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                fd.reset();
        };
        drain(outIndex, outRead, keepOutput);
        drain(errIndex, errRead, keepError);
        // Any event leads to a write: if the child has closed its stdin, the write fails with
        // EPIPE and the end is closed. A partial write advances written, so 65536 of 100000 bytes
        // leaves 34464 for later rounds.
        if (inIndex >= 0 && fds[inIndex].revents) {
            ssize_t w =
                ::write(inWrite.fd, options.stdinBytes.data() + written, options.stdinBytes.size() - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == options.stdinBytes.size())
                inWrite.reset();
        }
    }
    // After the default timeout no exit code is given, even if the child managed to exit before
    // SIGKILL reached it.
    if (WIFEXITED(status) && (!result.timedOut || options.terminateOnTimeout))
        result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

std::filesystem::path currentExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace ferrovel::platform
