#pragma once
// The defensive runner the diagnostics pipeline starts its one external tool with: the executable
// directly (never a shell), both outputs captured with byte caps, a wall-clock timeout that
// terminates and then kills the child's process group, and a bounded wait for the pipes, so a stray
// descendant holding one cannot hang the caller.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel {

// What a run of a tool gave.
struct ProcessResult {
    std::string stdout;  // at most maxBytes bytes of UTF-8
    std::string stderr;  // at most 65,536 bytes of UTF-8
    // The exit status, or the number of the signal that ended the child.
    int32_t exitCode = 0;
    bool truncated = false;        // standard output went past maxBytes
    bool stderrTruncated = false;  // standard error went past 65,536 bytes
    // The child was stopped by the timeout, or a pipe was still held open when the time to read it
    // was up.
    bool timedOut = false;
    bool operator==(const ProcessResult&) const = default;
};

// Runs one tool; another runner can stand in for the system one.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual ProcessResult run(const std::string& executable, const std::vector<std::string>& arguments,
                              double timeout, int64_t maxBytes) const = 0;
};

// A shell or exec wrapper was asked for; its forked children could outlive it.
class UnsupportedShellExecutable : public std::runtime_error {
public:
    explicit UnsupportedShellExecutable(std::string executable);
    const std::string& executable() const { return executable_; }
    bool operator==(const UnsupportedShellExecutable& other) const { return executable_ == other.executable_; }

private:
    std::string executable_;
};

// The executable could not be started.
class ProcessLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SystemProcessRunner final : public ProcessRunner {
public:
    static constexpr int64_t stderrLimit = 65'536;

    // Starts processes through the platform's runner (and its system tool table).
    explicit SystemProcessRunner(platform::ProcessRunner& processes) : processes_(processes) {}

    // executable is an absolute path, arguments go to it unchanged. The timeout (seconds, at least
    // 0.1) ends with SIGTERM to the child's group and SIGKILL 2 seconds later; the call returns within
    // about timeout + 2 seconds whatever the child leaves behind. Throws UnsupportedShellExecutable
    // for a shell, even through a symbolic link, and ProcessLaunchError when the tool cannot start.
    ProcessResult run(const std::string& executable, const std::vector<std::string>& arguments, double timeout,
                      int64_t maxBytes) const override;

    // True when the path, after resolving links, is one of the refused shells and exec wrappers.
    static bool isRefused(const std::string& executable);

private:
    platform::ProcessRunner& processes_;
};

}  // namespace ferrovel
