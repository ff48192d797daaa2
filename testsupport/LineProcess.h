// A child process a test talks to by lines: commands go to its standard input, one line each, and a
// reader thread keeps every line it prints on its standard output, in order, for the test's bounded
// waits. It dies with the thread that started it (see TestServerProcess::spawnChild); dropping it
// kills it by its process ID and reaps it.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Condition.h"
#include "testsupport/TestServerProcess.h"

namespace ferrovel::testsupport {

class LineProcess {
public:
    // None when the pipes or the fork fail. `environment` is the child's whole environment.
    static std::unique_ptr<LineProcess> start(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& environment) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return nullptr;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return nullptr;
        }
        const pid_t pid =
            TestServerProcess::spawnChild(program, args, &environment, {{input[0], 0}, {output[1], 1}});
        ::close(input[0]);
        ::close(output[1]);
        if (pid < 0) {
            ::close(input[1]);
            ::close(output[0]);
            return nullptr;
        }
        return std::unique_ptr<LineProcess>(new LineProcess(pid, input[1], output[0]));
    }

    ~LineProcess() {
        kill(SIGKILL);
        waitExit(std::chrono::seconds(10));
        closeInput();
        if (reader_.joinable())
            reader_.join();
        ::close(output_);
    }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes the line and its newline; false once the child no longer reads.
    bool send(const std::string& line) {
        if (input_ < 0)
            return false;
        std::string framed = line + "\n";
        size_t written = 0;
        while (written < framed.size()) {
            ssize_t n = ::write(input_, framed.data() + written, framed.size() - written);
            if (n <= 0)
                return false;
            written += static_cast<size_t>(n);
        }
        return true;
    }
    void closeInput() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }

    // The index of the first line at or after `from` that matches, waiting up to `bound` for it.
    std::optional<size_t> waitForLine(const std::function<bool(const std::string&)>& matches, size_t from,
                                      std::chrono::milliseconds bound = settleBound) {
        std::optional<size_t> found;
        lines_.waitFor(
            [&] {
                for (size_t i = from; i < received_.size(); ++i)
                    if (matches(received_[i])) {
                        found = i;
                        return true;
                    }
                return ended_;
            },
            bound);
        return found;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(lines_.mutex());
        return received_;
    }
    size_t lineCount() {
        std::lock_guard lock(lines_.mutex());
        return received_.size();
    }
    // The last `count` lines, one per line, for a failure message.
    std::string tail(size_t count = 15) {
        std::lock_guard lock(lines_.mutex());
        std::string text;
        for (size_t i = received_.size() > count ? received_.size() - count : 0; i < received_.size(); ++i)
            text += "  " + received_[i] + "\n";
        return text;
    }

    void kill(int signal) {
        if (!exited_)
            ::kill(pid_, signal);
    }
    // The exit status once the child has ended within the bound (a signal as its negative number),
    // reaping it; none while it runs.
    std::optional<int> waitExit(std::chrono::milliseconds bound) {
        if (exited_)
            return status_;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // Polled with the condition's own short waits: the child's end also ends its output.
        lines_.waitFor([&] { return ended_; }, bound);
        while (true) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                return status_;
            }
            if (done < 0 || std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            lines_.waitFor([] { return false; }, std::chrono::milliseconds(10));
        }
    }

private:
    LineProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {
        reader_ = std::thread([this] { read(); });
    }

    void read() {
        std::string pending;
        char buffer[4096];
        while (true) {
            ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                lines_.change([&] { received_.push_back(std::move(line)); });
            }
        }
        lines_.change([&] { ended_ = true; });
    }

    const pid_t pid_;
    int input_;
    const int output_;
    bool exited_ = false;  // the test's thread only
    int status_ = 0;
    Condition lines_;
    std::vector<std::string> received_;  // guarded by lines_
    bool ended_ = false;                 // guarded by lines_
    std::thread reader_;
};

}  // namespace ferrovel::testsupport
