#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelPreLogin/Daemon/PreLoginAgentJob.h"
#include "PreLoginTestSupport.h"
#include "platform/Foundation/Process.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace preloginTest;
using SteadyClock = std::chrono::steady_clock;

std::vector<std::string> commandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string argument;
    while (std::getline(in, argument, '\0'))
        out.push_back(argument);
    return out;
}

// Whether the process is gone (or only a zombie waiting for init).
bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The restart loop the hook started for this program: the leader of its own session, whose
// process group holds it and its pending sleep. 0 when there is none.
pid_t restartLoop(const fs::path& program) {
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        const auto arguments = commandLine(pid);
        if (arguments.size() >= 4 && arguments[0] == "sh" && arguments[3] == program.string() &&
            ::getpgid(pid) == pid && !gone(pid))
            return pid;
    }
    return 0;
}

// Ends the restart loop a test left running.
struct LoopReaper {
    fs::path program;
    ~LoopReaper() {
        if (const pid_t loop = restartLoop(program))
            ::kill(-loop, SIGKILL);
    }
};

struct HookFixture {
    ScratchRoot root;
    // A folder with a space and a quote in its name, so the hook's quoting is what keeps it whole.
    fs::path program = root.folder.path() / "it's my agent" / "agent program";
    fs::path hook = root.paths.agentHookFile();
    LoopReaper reaper{program};

    HookFixture() {
        plant(hook, PreLoginAgentJob::make(program, root.paths).hookFile, 0755);
    }
    void writeProgram(const std::string& body) {
        plant(program, "#!/bin/sh\n" + body, 0755);
    }
    platform::ProcessResult runHook(std::chrono::milliseconds* took = nullptr) const {
        platform::ProcessOptions options;
        options.environment = {{"DISPLAY", ":87"}, {"XAUTHORITY", (root.folder.path() / "xauth file").string()}};
        options.timeout = std::chrono::seconds(10);
        const auto start = SteadyClock::now();
        auto result = platform::runProcess({"/bin/sh", hook.string()}, options);
        if (took)
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
        return result;
    }
    fs::path record(const char* name) const { return root.folder.path() / name; }
};

std::vector<std::string> hookLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(PreLoginAgentHook, NamesItsProgramAndTheGreeterRunsItAsOneScript) {
    const PreLoginPaths system = PreLoginPaths::system();
    const auto files = PreLoginAgentJob::make(system.installedHelper(), system);
    EXPECT_EQ(files.jobFile.substr(files.jobFile.find("[Seat:*]")),
              "[Seat:*]\ngreeter-setup-script=/usr/local/libexec/ferrovel/greeter-hook\n");
    EXPECT_EQ(hookLines(files.hookFile).at(0), "#!/bin/sh");
    EXPECT_EQ(hookLines(files.hookFile).at(1),
              "# ferrovel-agent-program: /usr/local/libexec/ferrovel/Ferrovel Pre-Login");
    EXPECT_EQ(files.hookFile.find("--root"), std::string::npos) << "the system's paths need no root";
    EXPECT_TRUE(files.hookFile.ends_with("\nexit 0\n"));
    EXPECT_EQ(PreLoginAgentJob::programArguments(files.hookFile),
              (std::vector<std::string>{"/usr/local/libexec/ferrovel/Ferrovel Pre-Login", "agent"}));

    ScratchRoot root;
    EXPECT_NE(PreLoginAgentJob::make("/x/agent", root.paths).hookFile.find("'--root' '" + root.folder.path().string() + "'"),
              std::string::npos);
    EXPECT_THROW(PreLoginAgentJob::make("/x/two\nlines", root.paths), std::invalid_argument);
    EXPECT_THROW(PreLoginAgentJob::make("", root.paths), std::invalid_argument);
    EXPECT_THROW(PreLoginAgentJob::make("/x/agent", PreLoginPaths(root.folder.path() / "a b")), std::invalid_argument);
    EXPECT_EQ(PreLoginAgentJob::shellQuoted("it's"), "'it'\\''s'");
}

TEST(PreLoginAgentHook, StartsTheAgentDetachedWithTheGreetersDisplayAndReturnsAtOnce) {
    HookFixture fixture;
    const fs::path seen = fixture.record("seen");
    fixture.writeProgram("{ printf '%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" \"$#\" \"$@\"; } > '" + seen.string() +
                         ".tmp'\nmv '" + seen.string() + ".tmp' '" + seen.string() + "'\nexit 0\n");
    ASSERT_TRUE(platform::runProcess({"sh", "-n", fixture.hook.string()}).succeeded());
    std::chrono::milliseconds took{};
    const auto result = fixture.runHook(&took);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0);
    // Well under the greeter's patience; the bound leaves room for a loaded machine.
    EXPECT_LT(took.count(), 1000);
    ASSERT_TRUE(testsupport::waitFor([&] { return fs::exists(seen); }));
    EXPECT_EQ(hookLines(readText(seen)),
              (std::vector<std::string>{":87", (fixture.root.folder.path() / "xauth file").string(), "3",
                                        "agent", "--root", fixture.root.folder.path().string()}));
}

TEST(PreLoginAgentHook, StartsAFailedAgentAgainAfterTenSecondsAndNeverOneThatEndedWell) {
    HookFixture fixture;
    const fs::path starts = fixture.record("starts");
    // The first run fails, the second ends well; each start records its time and its loop's pid.
    fixture.writeProgram("echo \"$(date +%s%N) $PPID\" >> '" + starts.string() + "'\n[ \"$(wc -l < '" +
                         starts.string() + "')\" -ge 2 ] && exit 0\nexit 1\n");
    ASSERT_EQ(fixture.runHook().exitCode, 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return hookLines(readText(starts)).size() >= 2; },
                                     std::chrono::seconds(30)));
    const auto lines = hookLines(readText(starts));
    long long first = 0, second = 0;
    pid_t loop = 0, loopAgain = 0;
    std::istringstream(lines[0]) >> first >> loop;
    std::istringstream(lines[1]) >> second >> loopAgain;
    EXPECT_EQ(loop, loopAgain);
    const double gap = static_cast<double>(second - first) / 1e9;
    EXPECT_GE(gap, 9.5);
    EXPECT_LT(gap, 25.0);
    // After the success the loop ends instead of waiting to start it again.
    EXPECT_TRUE(testsupport::waitFor([&] { return gone(loop); }));
    EXPECT_EQ(hookLines(readText(starts)).size(), 2u);
}

TEST(PreLoginAgentHook, ReturnsSuccessWhenTheProgramIsMissing) {
    HookFixture fixture;
    ASSERT_FALSE(fs::exists(fixture.program));
    const auto result = fixture.runHook();
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.standardOutput.empty());
    // The loop keeps trying (the program may yet appear); the test ends it.
    EXPECT_TRUE(testsupport::waitFor([&] { return restartLoop(fixture.program) != 0; }));
}

}  // namespace
}  // namespace ferrovel
