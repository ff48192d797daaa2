#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel::platform {

struct DetachedSpawnOptions {
    // Set in the child's environment on top of this process's own.
    std::map<std::string, std::string> environment;
};

// A child started to run on its own, possibly past this process: in a session of its own, its
// streams on the null device. No thread watches it; running() and terminate() reap it, so one that
// ends while we run leaves no zombie once either is called. Dropping the handle leaves the child
// running.
class DetachedProcess {
public:
    DetachedProcess(DetachedProcess&& other) noexcept;
    DetachedProcess& operator=(DetachedProcess&& other) noexcept;
    DetachedProcess(const DetachedProcess&) = delete;
    DetachedProcess& operator=(const DetachedProcess&) = delete;
    ~DetachedProcess();

    pid_t pid() const { return pid_; }
    // False once the child has ended (it is reaped then).
    bool running();
    // SIGTERM to the child's process group, then up to grace for it to end, then SIGKILL; returns
    // with the child reaped. Does nothing once it has ended; safe to call twice.
    void terminate(std::chrono::milliseconds grace = std::chrono::seconds(2));
    // The exit status once the child has ended on its own and been reaped.
    std::optional<int> exitCode() const { return exitCode_; }

private:
    friend DetachedProcess spawnDetached(const std::vector<std::string>& argv,
                                         const DetachedSpawnOptions& options);
    explicit DetachedProcess(pid_t pid) : pid_(pid) {}
    // Reaps the child if it has ended; with wait, blocks until it has.
    void reap(bool wait);

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> exitCode_;
};

// Starts argv[0] (a name without a slash is looked up on PATH) with the argument vector as given,
// never through a shell of ours. Throws std::invalid_argument for an empty argv and std::system_error
// when the program cannot be started.
DetachedProcess spawnDetached(const std::vector<std::string>& argv, const DetachedSpawnOptions& options);

}  // namespace ferrovel::platform
