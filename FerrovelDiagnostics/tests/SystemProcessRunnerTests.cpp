#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "FerrovelDiagnostics/Process/SystemProcessRunner.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SystemProcessRunnerTest : public ::testing::Test {
protected:
    // A program of the test's own: a script the system runs by its first line, not a shell we name.
    fs::path script(const std::string& name, const std::string& body) {
        const auto path = folder.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    static double secondsSince(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    testsupport::TemporaryFolder folder{"ferrovel-runner"};
    platform::LiveProcessRunner processes;
    SystemProcessRunner runner{processes};
};

TEST_F(SystemProcessRunnerTest, RefusesShellsAndWrappersEvenThroughALink) {
    const auto link = folder.path() / "innocent";
    fs::create_symlink("/bin/bash", link);
    for (const std::string& executable : {std::string("/bin/sh"), std::string("/usr/bin/env"), link.string(),
                                         std::string("/bin/../bin/bash")}) {
        try {
            runner.run(executable, {"-c", "true"}, 5, 100);
            ADD_FAILURE() << executable << " ran";
        } catch (const UnsupportedShellExecutable& refused) {
            EXPECT_EQ(refused.executable(), executable);
            EXPECT_EQ(std::string(refused.what()),
                      "ProcessRunner refuses to exec " + executable +
                          " directly: it is a shell or exec wrapper, and a shell's own forked child can outlive "
                          "a killed shell and strand the output drain forever.");
        }
    }
    // Any other program runs, its arguments untouched by any shell.
    const auto result = runner.run("/bin/echo", {"a b;c", "$HOME"}, 5, 100);
    EXPECT_EQ(result, (ProcessResult{"a b;c $HOME\n", "", 0, false, false, false}));
}

TEST_F(SystemProcessRunnerTest, CapsBothStreamsAndSaysSo) {
    auto big = runner.run("/usr/bin/head", {"-c", "3000000", "/dev/zero"}, 20, 2'000'000);
    EXPECT_EQ(big.stdout.size(), 2'000'000u);
    EXPECT_TRUE(big.truncated);
    EXPECT_FALSE(big.stderrTruncated);
    EXPECT_EQ(big.exitCode, 0);

    const auto errors = script("errors", "head -c \"$1\" /dev/zero >&2");
    auto atLimit = runner.run(errors, {"65536"}, 20, 10);
    EXPECT_EQ(atLimit.stderr.size(), 65'536u);
    EXPECT_FALSE(atLimit.stderrTruncated);
    auto over = runner.run(errors, {"65537"}, 20, 10);
    EXPECT_EQ(over.stderr.size(), 65'536u);
    EXPECT_TRUE(over.stderrTruncated);
    EXPECT_FALSE(over.truncated);
}

TEST_F(SystemProcessRunnerTest, DecodesWithinTheCap) {
    struct Case {
        const char* bytes;
        int64_t maxBytes;
        std::string text;
        bool truncated;
    };
    const Case cases[] = {
        // A character the cap split is dropped.
        {"ab\\360\\237\\230\\200", 4, "ab", true},
        {"ab\\360\\237", 10, "ab", false},
        // Invalid bytes further in are replaced, and the text stays within the cap.
        {"a\\377bcde", 10, "a\xEF\xBF\xBD" "bcde", false},
        {"a\\377bcde", 7, "a\xEF\xBF\xBD" "bcd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto result = runner.run("/usr/bin/printf", {c.bytes}, 5, c.maxBytes);
        EXPECT_EQ(result.stdout, c.text);
        EXPECT_EQ(result.truncated, c.truncated);
    }
}

TEST_F(SystemProcessRunnerTest, TimeoutTerminatesThenKills) {
    auto start = Clock::now();
    auto slept = runner.run("/bin/sleep", {"30"}, 1, 100);
    EXPECT_LT(secondsSince(start), 1.5);
    EXPECT_TRUE(slept.timedOut);
    EXPECT_EQ(slept.exitCode, SIGTERM);

    // A time-out of 0 is a tenth of a second.
    start = Clock::now();
    EXPECT_TRUE(runner.run("/bin/sleep", {"30"}, 0, 100).timedOut);
    EXPECT_LT(secondsSince(start), 1.0);

    const auto stubborn = script("stubborn", "trap '' TERM\necho ready\nsleep 30");
    start = Clock::now();
    // Long enough for the script to ignore SIGTERM first, even on a loaded machine.
    auto killed = runner.run(stubborn, {}, 1, 100);
    const double took = secondsSince(start);
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 5);
    EXPECT_TRUE(killed.timedOut);
    EXPECT_EQ(killed.exitCode, SIGKILL);
    EXPECT_EQ(killed.stdout, "ready\n");
}

TEST_F(SystemProcessRunnerTest, ADescendantHoldingThePipeCannotHoldTheCall) {
    // In the child's group: the time-out's signal ends it, and with it the pipe.
    const auto inGroup = script("in-group", "sleep 30 &\necho started");
    auto start = Clock::now();
    auto result = runner.run(inGroup, {}, 1, 100);
    EXPECT_LT(secondsSince(start), 1 + 4);
    EXPECT_EQ(result.stdout, "started\n");
    EXPECT_EQ(result.exitCode, 0);

    // Out of the group: the pipe is abandoned once the time to read it is up.
    const auto escaped = script("escaped", "setsid sleep 30 &\necho $!");
    start = Clock::now();
    result = runner.run(escaped, {}, 1, 100);
    EXPECT_LT(secondsSince(start), 1 + 4);
    EXPECT_TRUE(result.timedOut);
    ASSERT_FALSE(result.stdout.empty());
    ::kill(static_cast<pid_t>(std::stol(result.stdout)), SIGKILL);
}

TEST_F(SystemProcessRunnerTest, LeavesNoDescriptorBehind) {
    const size_t before = testsupport::openDescriptorCount();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(runner.run("/bin/true", {}, 5, 100).exitCode, 0);
    EXPECT_THROW(runner.run((folder.path() / "no-such-program").string(), {}, 5, 100), ProcessLaunchError);
    // The other system's log tool has no counterpart here; the system tool table says so.
    EXPECT_THROW(runner.run("/usr/bin/log", {"show"}, 5, 100), ProcessLaunchError);
    EXPECT_EQ(testsupport::openDescriptorCount(), before);
}

}  // namespace
}  // namespace ferrovel
