#include "platform/Foundation/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace ferrovel::platform;

TEST(Process, ReportsExitCodeAndCapturesBothStreams) {
    auto r = runProcess({"sh", "-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "sh", "a b;c"});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.signal);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
    // The argument reaches the program as one word, untouched by any shell of ours.
    EXPECT_EQ(r.standardOutput, "out a b;c");
    EXPECT_EQ(r.standardError, "err");
}

TEST(Process, MergedStandardErrorKeepsTheOrderInOneStream) {
    ProcessOptions options;
    options.mergeStandardError = true;
    auto r = runProcess({"sh", "-c", "printf a; printf b >&2; printf c; printf d >&2"}, options);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.standardOutput, "abcd");
    EXPECT_EQ(r.standardError, "");
}

TEST(Process, FeedsStdinAndAppliesEnvironmentAndWorkingDirectory) {
    std::string big(200000, 'x');  // more than a pipe buffer holds
    ProcessOptions options;
    options.stdinBytes = big;
    options.environment["FERROVEL_PROCESS_TEST"] = "value=1";
    options.workingDirectory = "/";
    auto r = runProcess({"sh", "-c", "wc -c; echo \"$FERROVEL_PROCESS_TEST\"; pwd"}, options);
    ASSERT_TRUE(r.succeeded()) << r.error << r.standardError;
    EXPECT_EQ(r.standardOutput, "200000\nvalue=1\n/\n");
}

// True once the process is gone or only a zombie waiting for its new parent to reap it.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z" || line.substr(close + 2, 1) == "X";
}

TEST(Process, TimeoutKillsTheWholeGroupAndKeepsEarlierOutput) {
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    // The child prints its own child's pid, then both would run far past the timeout.
    auto r = runProcess({"sh", "-c", "sleep 30 & echo $!; wait"}, options);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exitCode);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // No zombie is left behind: there is no child of ours left to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ASSERT_FALSE(r.standardOutput.empty());
    pid_t grandchild = static_cast<pid_t>(std::stol(r.standardOutput));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!processEnded(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(processEnded(grandchild)) << "the grandchild outlived the timeout";
}

// Descriptors of ours that are not close-on-exec (a socket library's often are not) reach no program
// we run: one that outlives us, as a FUSE client serving a mount does, would keep our listeners bound
// and our peers' connections open after we ended.
TEST(Process, AProgramGetsNoDescriptorOfOursBeyondItsThreeStreams) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    const std::string listenerFd = std::to_string(listener), fileFd = std::to_string(file);
    auto r = runProcess({"sh", "-c", "for n in \"$@\"; do [ -e /proc/$$/fd/$n ] && echo \"$n\"; done; :", "sh",
                         listenerFd, fileFd});
    ::close(listener);
    ::close(file);
    ASSERT_TRUE(r.succeeded()) << r.error << r.standardError;
    EXPECT_EQ(r.standardOutput, "") << "descriptors the program was given";
}

TEST(Process, MissingProgramIsReportedNotRun) {
    for (const char* name : {"ferrovel-no-such-program", "/nonexistent/ferrovel-program"}) {
        auto r = runProcess({name});
        EXPECT_FALSE(r.started) << name;
        EXPECT_FALSE(r.exitCode);
        EXPECT_NE(r.error.find("not found"), std::string::npos) << r.error;
    }
    ProcessOptions options;
    options.workingDirectory = "/nonexistent/ferrovel-dir";
    auto r = runProcess({"true"}, options);
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("could not start"), std::string::npos) << r.error;
    EXPECT_THROW(runProcess({}), std::invalid_argument);
}

TEST(Process, ReportsTheSignalThatEndedTheChild) {
    auto r = runProcess({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.exitCode);
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(Process, LimitsKeepTheFirstBytesOfEachStreamAndSaySo) {
    ProcessOptions options;
    options.standardOutputLimit = 100000;
    options.standardErrorLimit = 10;
    // More than a pipe holds: the child must not block on what is dropped.
    auto r = runProcess({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' o; printf 0123456789 >&2"}, options);
    ASSERT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(r.standardOutput, std::string(100000, 'o'));
    EXPECT_TRUE(r.standardOutputTruncated);
    EXPECT_EQ(r.standardError, "0123456789");
    EXPECT_FALSE(r.standardErrorTruncated);
}

TEST(Process, TerminatingTimeoutLetsTheChildAnswerAndReportsItsStatus) {
    ProcessOptions options;
    // Long enough for the shell to set its trap first, even on a loaded machine.
    options.timeout = std::chrono::seconds(1);
    options.killGrace = std::chrono::seconds(5);
    options.terminateOnTimeout = true;
    auto start = std::chrono::steady_clock::now();
    auto r = runProcess({"sh", "-c", "trap 'echo bye; exit 7' TERM; echo hi; sleep 30 & wait"}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.standardOutput, "hi\nbye\n");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}
