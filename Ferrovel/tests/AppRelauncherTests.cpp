/*
 * Runs real /bin/sh processes to check how a relaunch waiter behaves: it watches a process id,
 * runs a command once that process has gone, and gives up after a limit. The RelaunchWaiter tests
 * spawn the waiter's argument list directly and read its effects from files in a temporary folder.
 * The AppRelauncher tests go through quitAndReopen and then look at this process's children, the
 * log and a manually run main queue. Because children are counted, a test must leave none behind.
 */
#include "Ferrovel/AppRelauncher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/DetachedProcess.h"
#include "testsupport/ChildProcesses.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using ferrovel::testsupport::childProcesses;
using ferrovel::testsupport::TemporaryFolder;
using ferrovel::testsupport::waitFor;

namespace {

// A file that is missing or cannot be read gives an empty string, so a process that has already
// gone compares unequal in commandLine instead of raising an error.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The kernel ends each argument in cmdline with a NUL, so a word is stored when its NUL is met:
// "sh\0-c\0" gives {"sh", "-c"}. Empty arguments survive as empty words, which splitting on spaces
// would lose.
std::vector<std::string> commandLine(pid_t pid) {
    const std::string raw = readAll("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::string word;
    for (const char c : raw) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return words;
}

platform::DetachedProcess startWaiter(pid_t pid, int timeoutSeconds,
                                      const std::vector<std::string>& command) {
    return platform::spawnDetached(AppRelauncher::waiterArguments("/bin/sh", pid, timeoutSeconds, command),
                                   {});
}

}  // namespace

TEST(RelaunchWaiter, RunsTheCommandOnlyAfterTheProcessHasGone) {
    TemporaryFolder folder;
    const auto order = (folder.path() / "order").string();
    // The word "sh" after the script fills $0, so the path arrives as $1. The 0.3 s sleep keeps
    // the old process alive while the waiter starts.
    auto old = platform::spawnDetached({"/bin/sh", "-c", "sleep 0.3; echo ended >> \"$1\"", "sh", order}, {});
    auto waiter = startWaiter(old.pid(), 5, {"/bin/sh", "-c", "echo reopened >> \"$1\"", "sh", order});
    // Reaping the old process is what lets it disappear from the waiter's view.
    ASSERT_TRUE(waitFor([&] { return !old.running(); }));
    ASSERT_TRUE(waitFor([&] { return !waiter.running(); }));
    EXPECT_EQ(waiter.exitCode(), 0);
    EXPECT_EQ(readAll(order), "ended\nreopened\n");
}

TEST(RelaunchWaiter, GivesUpSilentlyAtTheLimit) {
    TemporaryFolder folder;
    const auto marker = folder.path() / "reopened";
    auto old = platform::spawnDetached({"sleep", "30"}, {});
    // Taken before the spawn, so start-up time can only lengthen the measurement. Five checks have
    // four gaps between them, 4 x 0.2 s = 0.8 s, hence the 800 ms bound.
    const auto start = std::chrono::steady_clock::now();
    auto waiter = startWaiter(old.pid(), 1, {"/bin/sh", "-c", "touch \"$1\"", "sh", marker.string()});
    ASSERT_TRUE(waitFor([&] { return !waiter.running(); }));
    // Five checks 0.2 s apart.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_EQ(waiter.exitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The process still running shows that the limit, not its exit, ended the wait. It is then
    // stopped so that its 30 s sleep does not outlast the test.
    EXPECT_TRUE(old.running());
    old.terminate();
}

TEST(RelaunchWaiter, PassesTheCommandWordForWord) {
    TemporaryFolder folder;
    const auto record = folder.path() / "record";
    const auto pwned = folder.path() / "pwned";
    const auto odd = folder.path() / "a dir $(touch pwned) it's \"here\"";
    std::filesystem::create_directory(odd);
    const auto script = odd / "reopen me";
    // The script writes its own path and then one argument per line, so a word split at a space
    // would show up as an extra line. The temporary stream closes at the end of the statement,
    // before the script is run.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto gone = platform::spawnDetached({"true"}, {});
    ASSERT_TRUE(waitFor([&] { return !gone.running(); }));

    const std::string substitution = "$(touch " + pwned.string() + ")";
    auto waiter =
        startWaiter(gone.pid(), 5, {script.string(), "two words", substitution, "it's \"quoted\" `id`"});
    ASSERT_TRUE(waitFor([&] { return !waiter.running(); }));
    EXPECT_EQ(readAll(record), script.string() + "\ntwo words\n" + substitution + "\nit's \"quoted\" `id`\n");
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST(AppRelauncher, ARefusedQuitStopsTheWaiterAndAnAcceptedOneLeavesItRunning) {
    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "accepted" : "refused");
        platform::ManualDispatchQueueFactory queues;
        int asked = 0;
        AppRelauncher relauncher({"/bin/sh", "/usr/bin/ferrovel with space", queues.mainQueue(), [&] {
                                      ++asked;
                                      return accepted;
                                  }});
        platform::LogCapture log;
        // The count of one below is only meaningful from zero, so the refused round must have
        // cleaned up before the accepted one starts.
        ASSERT_TRUE(childProcesses().empty());
        relauncher.quitAndReopen();
        const auto children = childProcesses();
        ASSERT_EQ(children.size(), 1u);
        const pid_t waiter = children.front();
        const std::vector<std::string> expected{"/bin/sh",
                                                "-c",
                                                AppRelauncher::waiterProgram,
                                                "ferrovel-relaunch",
                                                std::to_string(::getpid()),
                                                "120",
                                                "/usr/bin/ferrovel with space"};
        // The kernel sets the new program's arguments a moment after the spawn returns.
        EXPECT_TRUE(waitFor([&] { return commandLine(waiter) == expected; }));
        EXPECT_EQ(asked, 0) << "the quit is asked for on the main queue, later";

        queues.runUntilIdle();
        EXPECT_EQ(asked, 1);
        // An accepted quit leaves the waiter watching this very test process, so the test ends it
        // itself: the negative id signals the whole process group, and waitpid then removes the
        // zombie.
        if (accepted) {
            EXPECT_FALSE(log.contains("quit cancelled"));
            EXPECT_EQ(childProcesses(), children);
            ::kill(-waiter, SIGKILL);
            ::waitpid(waiter, nullptr, 0);
        } else {
            EXPECT_TRUE(log.contains("quit cancelled; relaunch waiter stopped"));
            EXPECT_TRUE(waitFor([] { return childProcesses().empty(); }, std::chrono::seconds(1)))
                << "the waiter or a zombie of it is left";
        }
    }
}

TEST(AppRelauncher, AWaiterThatCannotStartOnlyLogs) {
    platform::ManualDispatchQueueFactory queues;
    bool asked = false;
    AppRelauncher relauncher({"/nonexistent/sh", "/usr/bin/ferrovel", queues.mainQueue(), [&] {
                                  asked = true;
                                  return true;
                              }});
    platform::LogCapture log;
    relauncher.quitAndReopen();
    queues.runUntilIdle();
    // The queue has been run until idle, so a quit request posted in spite of the failed start
    // would have been seen here.
    EXPECT_FALSE(asked);
    EXPECT_TRUE(log.contains("relaunch waiter failed to start: /nonexistent/sh: No such file or directory"))
        << (log.lines().empty() ? "" : log.lines().front());
    EXPECT_TRUE(childProcesses().empty());
}
