#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace ferrovel::platform {

struct ProcessOptions {
    // The child (and its process group) is killed once it runs longer than this; none: no limit.
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(30);
    // Written to the child's stdin, which is then closed; empty gives an empty stdin.
    std::string stdinBytes;
    // Set in the child's environment: on top of this process's own, or alone when
    // inheritEnvironment is false.
    std::map<std::string, std::string> environment;
    bool inheritEnvironment = true;
    // A stop request sends SIGTERM to the child's process group, and SIGKILL killGrace later if it
    // still runs; the run then returns the ended child's result.
    std::stop_token stopToken;
    std::chrono::milliseconds killGrace = std::chrono::seconds(2);
    // The child's working directory; this process's own when empty.
    std::filesystem::path workingDirectory;
    // The bytes of each stream kept in the result; none: all of it. Output past a limit is still
    // read, so the child never blocks on a full pipe, and dropped; the result's flag says so.
    std::optional<size_t> standardOutputLimit;
    std::optional<size_t> standardErrorLimit;
    // What the timeout does. false: SIGKILL to the child's process group at once, and the run
    // returns. true: SIGTERM to the group and SIGKILL killGrace later, as a stop request does, while
    // the output is still read; killGrace after the timeout the run reads what the pipes still hold
    // and returns, abandoning a pipe that a process outside the group keeps open (timedOut then).
    bool terminateOnTimeout = false;
    // The child's stderr goes into the pipe of its stdout: one stream, in the order written, kept
    // in standardOutput (standardError stays empty).
    bool mergeStandardError = false;
};

struct ProcessResult {
    bool started = false;         // false: the program could not be found or started (see error)
    std::string error;            // why it did not start
    std::optional<int> exitCode;  // set when the child exited on its own
    std::optional<int> signal;    // set when a signal ended it
    // Killed because it outlived the timeout; with terminateOnTimeout also set when an output pipe
    // was still held open once the time for reading it was up.
    bool timedOut = false;
    bool stopped = false;         // the stop request reached it while it ran
    std::string standardOutput;
    std::string standardError;
    // Bytes past standardOutputLimit or standardErrorLimit were dropped.
    bool standardOutputTruncated = false;
    bool standardErrorTruncated = false;

    bool succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Runs argv[0] with the argument vector as given (never through a shell). A name without a slash
// is looked up on PATH. Blocks until the child ends or the timeout kills it; the child is always
// reaped. Throws std::invalid_argument for an empty argv. With terminateOnTimeout the exit status
// is reported even when the timeout's SIGTERM led to it.
ProcessResult runProcess(std::vector<std::string> argv, ProcessOptions options = {});

// The file this process runs (/proc/self/exe); empty when it cannot be read.
std::filesystem::path currentExecutablePath();

}  // namespace ferrovel::platform
