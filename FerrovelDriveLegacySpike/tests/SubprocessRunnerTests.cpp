/*
 * Starts real system programs through SubprocessRunner, directly and by way of LegacyMountDriver,
 * and checks the exit status, captured output, error kinds and handling of stops and time limits.
 * The runner tests cover what a program sees and how it is ended. The driver test adds a time
 * limit, a log line and the wait for leftover children on top of the same runner. Several checks
 * compare elapsed steady-clock time, so they depend on real processes being scheduled promptly.
 */
#include "FerrovelDriveLegacySpike/Mount/SubprocessRunner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"
#include "testsupport/ChildProcesses.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace std::chrono_literals;
using ferrovel::testsupport::TemporaryFolder;
using ferrovel::testsupport::waitFor;

namespace {

std::shared_ptr<SubprocessRunner> liveRunner() {
    return std::make_shared<SubprocessRunner>(std::make_shared<platform::LiveProcessRunner>());
}

Bytes bytesOfText(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Runs the body and returns the kind of the LegacyMountError it throws; other exception types pass
// through. When nothing is thrown, the recorded failure fails the test, so the returned
// commandFailed is only a filler value.
LegacyMountError::Kind thrownKind(const std::function<void()>& body) {
    try {
        body();
    } catch (const LegacyMountError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "nothing thrown";
    return LegacyMountError::Kind::commandFailed;
}

}  // namespace

TEST(SubprocessRunnerLive, TheToolSeesPathAloneAndItsResultIsReturnedWhateverTheStatus) {
    auto runner = liveRunner();
    // env prints its whole environment, so comparing the complete output also shows that no
    // variable of the test process leaks in.
    const auto env = runner->run("/usr/bin/env", {}, {});
    EXPECT_EQ(env.exitStatus, 0);
    EXPECT_EQ(env.standardOutputText(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n");

    const auto failing =
        runner->run("/bin/sh", {"-c", "printf 'a\\377b'; printf oops >&2; read x; exit 1"}, {});
    EXPECT_EQ(failing.exitStatus, 1);  // and reading stdin found its end at once
    // The literal is split because a hex escape takes every hex digit after it, and b would be
    // read as part of \xff.
    EXPECT_EQ(failing.standardOutput, bytesOfText("a\xff"
                                                  "b"));
    // 0xFF can't occur in UTF-8, so the text form has U+FFFD (EF BF BD) in its place while the raw
    // bytes above keep it.
    EXPECT_EQ(failing.standardOutputText(),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(failing.standardErrorText(), "oops");
}

TEST(SubprocessRunnerLive, AMissingProgramIsUnavailable) {
    auto runner = liveRunner();
    try {
        runner->run("/nonexistent/ferrovel-tool", {}, {});
        FAIL() << "ran a program that does not exist";
    } catch (const LegacyMountError& error) {
        EXPECT_EQ(error.kind(), LegacyMountError::Kind::commandUnavailable);
        EXPECT_EQ(error.command(), "/nonexistent/ferrovel-tool");
    }
    // A tool the system has no counterpart of.
    EXPECT_EQ(thrownKind([&] {
                  runner->run(LegacyMountDriver::mdutil, {"-s", "/"}, {});
              }),
              LegacyMountError::Kind::commandUnavailable);
}

TEST(SubprocessRunnerLive, AStopRequestTerminatesAndKillsWhatIgnoresIt) {
    auto runner = liveRunner();
    TemporaryFolder folder;
    const auto ready = folder.path() / "ready";
    std::stop_source stop;
    std::chrono::steady_clock::time_point stoppedAt;
    // run blocks this thread, so the stop must come from another. The shell creates the file only
    // after its trap is set, which keeps SIGTERM from arriving while it would still be obeyed.
    std::thread stopper([&] {
        if (waitFor([&] { return std::filesystem::exists(ready); })) {
            stoppedAt = std::chrono::steady_clock::now();
            stop.request_stop();
        }
    });
    const auto result = runner->run(
        "/bin/sh", {"-c", "trap '' TERM; touch \"$1\"; while :; do sleep 0.05; done", "sh", ready.string()},
        stop.get_token());
    const auto ended = std::chrono::steady_clock::now();
    // Joining before stoppedAt is read makes the other thread's write visible; the end time is
    // taken earlier so the join isn't counted.
    stopper.join();
    // A program ended by a signal reports the signal's number as its status. The lower time bound
    // shows that about two seconds pass between the ignored SIGTERM and SIGKILL.
    EXPECT_EQ(result.exitStatus, SIGKILL);
    EXPECT_GE(ended - stoppedAt, 1900ms);
    EXPECT_LT(ended - stoppedAt, 4s);

    // A stop that came first: the program is started and ended at once.
    std::stop_source early;
    early.request_stop();
    const auto start = std::chrono::steady_clock::now();
    const auto stopped = runner->run("/bin/sleep", {"30"}, early.get_token());
    EXPECT_EQ(stopped.exitStatus, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(LegacyMountDriverRun, ALimitEndsTheRunAtOnceWithOneLine) {
    std::vector<std::string> lines;
    // Both the lines and their lock are declared outside the block, so they outlive the driver
    // whose callback refers to them.
    std::mutex linesLock;
    {
        LegacyMountDriver driver(liveRunner(), std::make_shared<SystemMountTable>(), {"/home"}, 5s, 20s,
                                 std::make_shared<FixedFerrovelMountSweepAuthority>(true),
                                 [&](const std::string& line) {
                                     std::lock_guard guard(linesLock);
                                     lines.push_back(line);
                                 });
        const auto start = std::chrono::steady_clock::now();
        try {
            // The name mdutil is only a label here: the program is sleep, and the error and the
            // log line carry the label.
            driver.run("/bin/sleep", {"5"}, 200ms, "mdutil", {});
            FAIL() << "the run outlived its limit";
        } catch (const LegacyMountError& error) {
            EXPECT_EQ(error, LegacyMountError::commandTimedOut("mdutil", 200ms));
        }
        // Well under the five seconds of the sleep, so the call returned because of its 200 ms
        // limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        {
            std::lock_guard guard(linesLock);
            EXPECT_EQ(lines, (std::vector<std::string>{"ferrovel-drive-legacy-spike: mdutil exceeded its 0.2 "
                                                       "seconds bound and was terminated"}));
        }

        // Within the limit the result comes back whatever its status, and the runner's errors pass
        // through unchanged.
        const auto failed = driver.run("/bin/sh", {"-c", "exit 3"}, 5s, "umount", {});
        EXPECT_EQ(failed.exitStatus, 3);
        EXPECT_EQ(thrownKind([&] { driver.run("/nonexistent/tool", {}, 5s, "umount", {}); }),
                  LegacyMountError::Kind::commandUnavailable);

        // The caller's stop ends the program, and the run returns what it gave.
        std::stop_source stop;
        stop.request_stop();
        // Unlike the time limit, a caller's stop throws nothing: the result comes back with
        // SIGTERM as its status.
        EXPECT_EQ(driver.run("/bin/sleep", {"30"}, 20s, "umount", stop.get_token()).exitStatus, SIGTERM);
    }
    // The driver has waited for the timed-out sleep: nothing of it is left.
    EXPECT_TRUE(ferrovel::testsupport::childProcesses().empty());
    std::lock_guard guard(linesLock);
    // Still the one timeout line: the failing, missing and stopped runs logged nothing.
    EXPECT_EQ(lines.size(), 1u);
}
