// The built ferrovel-drive-legacy-spike program end to end: a serve run in its own process, the
// libnfs command-line tools against its export, the control verbs, usage errors and a stop by SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <future>
#include <iostream>

#include "FerrovelDriveLegacySpike/Tool/LegacySpikeCommand.h"
#include "platform/Foundation/Process.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;
using ferrovel::testsupport::waitFor;

// The program is looked up beside the running test binary, so both must be built into the same
// directory.
std::string spikeProgram() {
    return (platform::currentExecutablePath().parent_path() / "ferrovel-drive-legacy-spike").string();
}

// A file that cannot be opened reads as an empty string, so callers can poll it without handling
// an error.
std::string programFileText(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs one verb to its end and captures its exit code and both streams. The timeout keeps a verb
// that hangs from blocking the whole test run.
platform::ProcessResult spike(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{spikeProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessOptions options;
    options.timeout = 30s;
    return platform::runProcess(argv, options);
}

// A serve run in a child process whose standard output goes to a file.
class ServeProcess {
public:
    ServeProcess(const std::filesystem::path& state, const std::filesystem::path& output) : output_(output) {
        // Everything the child needs is made before the fork: it only opens, duplicates and executes.
        const std::string path = spikeProgram();
        const std::string statePath = state.string();
        // Close-on-exec drops this descriptor in the new program, while the copy that dup2 puts on
        // standard output does not inherit the flag and stays open. Truncation makes sure no line
        // from an earlier run is taken for the server's.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::execl(path.c_str(), path.c_str(), "serve", "--state", statePath.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fd);
    }
    ~ServeProcess() {
        // Once reaped, the pid may belong to some other process, so it must not be signalled
        // again. A failed fork leaves pid_ at -1, which kill would treat as a broadcast, hence the
        // check for a positive pid.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Reads the file afresh on each call, so a waiting loop sees what the server has written
    // since.
    std::string output() const { return programFileText(output_); }
    // Sends the signal and waits for the exit status.
    std::optional<int> stop(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // From here the destructor must leave the pid alone.
        reaped_ = true;
        // A server ended by the signal itself gives nullopt, so comparing with 0 passes only if it
        // caught the signal and exited normally.
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }
    // SIGKILL cannot be caught, so the server gets no chance to remove its files. The wait matters
    // too: until it is reaped, a dead child still occupies its pid.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class LegacySpikeProgram : public ::testing::Test {
protected:
    // Builds a libnfs URL from the state file, so a server must already have written it. The port
    // and export path differ between runs and are therefore read each time; an empty path names
    // the export's root.
    std::string url(const std::string& path) {
        const LegacySpikeState s = LegacySpikeState::read(state);
        return "nfs://127.0.0.1" + s.exportPath() + path + "?version=4&nfsport=" + std::to_string(s.nfsPort);
    }
    testsupport::TemporaryFolder folder;
    // Initialised from folder, so it has to be declared after it.
    const std::filesystem::path state = folder.path() / "S";
};

TEST_F(LegacySpikeProgram, ServesControlsAndStopsOnSIGINT) {
    ServeProcess serve(state, folder.path() / "serve.out");
    // The newline shows that the first line is complete. The state file is read straight
    // afterwards, so the server must have written it before printing.
    ASSERT_TRUE(waitFor([&] { return serve.output().find('\n') != std::string::npos; }, 10s));
    const LegacySpikeState written = LegacySpikeState::read(state);
    EXPECT_EQ(serve.output(), "serving on 127.0.0.1 port " + std::to_string(written.nfsPort) + "; state " +
                                  state.string() + "\n");

    const auto listing = platform::runProcess({"nfs-ls", url("")});
    ASSERT_TRUE(listing.succeeded()) << listing.standardError;
    // The leading space and the newline tie the match to a whole name at the end of a listing
    // line.
    EXPECT_NE(listing.standardOutput.find(" Client Docs\n"), std::string::npos) << listing.standardOutput;
    EXPECT_NE(listing.standardOutput.find(" Design\n"), std::string::npos) << listing.standardOutput;

    // Frozen, a read waits until the thaw has been acknowledged, then goes through.
    const auto frozen = spike({"freeze", "--state", state.string()});
    ASSERT_TRUE(frozen.succeeded()) << frozen.standardError;
    EXPECT_EQ(frozen.standardOutput, "control generation 1 applied (online=true frozen=true)\n");
    // The read needs a thread of its own because it blocks until the thaw, which this thread
    // sends.
    auto held = std::async(std::launch::async, [&] {
        return platform::runProcess({"nfs-cat", url("/Design/hello.txt")});
    });
    // Passes only if half a second goes by without the read finishing.
    EXPECT_FALSE(waitFor([&] { return held.wait_for(0s) == std::future_status::ready; }, 500ms));
    const auto thawed = spike({"thaw", "--state", state.string()});
    ASSERT_TRUE(thawed.succeeded()) << thawed.standardError;
    const auto read = held.get();
    EXPECT_TRUE(read.succeeded()) << read.standardError;
    EXPECT_EQ(read.standardOutput, "hello from Ferrovel\n");

    // Offline, reads fail with an I/O error; online again, they work.
    ASSERT_TRUE(spike({"set-online", "--state", state.string(), "false"}).succeeded());
    const auto offline = platform::runProcess({"nfs-cat", url("/Design/hello.txt")});
    EXPECT_FALSE(offline.succeeded());
    // Looks for the protocol's error name, so a read that failed for another reason, such as a
    // lost connection, does not count.
    EXPECT_NE(offline.standardError.find("NFS4ERR_IO"), std::string::npos) << offline.standardError;
    ASSERT_TRUE(spike({"set-online", "--state", state.string(), "true"}).succeeded());
    EXPECT_EQ(platform::runProcess({"nfs-cat", url("/Design/hello.txt")}).standardOutput,
              "hello from Ferrovel\n");

    EXPECT_EQ(serve.stop(SIGINT), 0);
    // Freeze, thaw and the two set-online runs made generations 1 to 4, so the last one applied is
    // 4, with both switches back at their starting values.
    EXPECT_TRUE(
        serve.output().ends_with("applied control generation 4 (online=true frozen=false)\nstopping\n"))
        << serve.output();
    // The empty suffix stands for the state file itself; the other two are its control and
    // acknowledgement files.
    for (const auto& suffix : {"", ".control", ".ack"})
        EXPECT_FALSE(std::filesystem::exists(state.string() + suffix)) << suffix;
    // With the state file gone a verb cannot find its server. That is a runtime failure with exit
    // code 1, while usage errors exit with 2.
    const auto gone = spike({"thaw", "--state", state.string()});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.standardError,
              "ferrovel-drive-legacy-spike: cannot read " + state.string() + ": No such file or directory\n");
}

TEST_F(LegacySpikeProgram, UsageErrorsAndAKilledServer) {
    const auto none = spike({});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(none.standardOutput, "");
    EXPECT_EQ(none.standardError, "no verb given\n" + LegacySpikeCommand::usage + "\n");
    // The repeated option is reported although neither path exists and --mount-point is absent:
    // arguments are judged before files are touched.
    const auto twice = spike({"mount", "--state", "a", "--state", "b"});
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_EQ(twice.standardError, "mount got --state more than once\n" + LegacySpikeCommand::usage + "\n");

    ServeProcess serve(state, folder.path() / "serve.out");
    ASSERT_TRUE(waitFor([&] { return serve.output().find('\n') != std::string::npos; }, 10s));
    const int32_t pid = serve.pid();
    serve.kill();
    ASSERT_TRUE(std::filesystem::exists(state));  // a killed server leaves its state behind
    // The leftover state file is still readable, so the refusal comes from checking its pid. The
    // check precedes the write, which is why no control file may appear below.
    const auto refused = spike({"freeze", "--state", state.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.standardError,
              "ferrovel-drive-legacy-spike: no process " + std::to_string(pid) + " is running\n");
    EXPECT_FALSE(std::filesystem::exists(state.string() + ".control"));
}

// Only where the system has an NFS mount tool; what it then gives depends on the user and the kernel.
TEST_F(LegacySpikeProgram, MountsAndUnmountsWhereTheSystemCan) {
    if (!std::filesystem::exists("/sbin/mount.nfs4") && !std::filesystem::exists("/usr/sbin/mount.nfs4"))
        GTEST_SKIP() << "no mount.nfs4 here";
    ServeProcess serve(state, folder.path() / "serve.out");
    ASSERT_TRUE(waitFor([&] { return serve.output().find('\n') != std::string::npos; }, 10s));
    // The pid in the name keeps test runs going on at the same time from sharing a mount point.
    const std::filesystem::path mountPoint =
        LegacySpikeFiles::homeDirectory() / ("ferrovel-spike-test-" + std::to_string(::getpid()));
    const auto mounted = spike({"mount", "--state", state.string(), "--mount-point", mountPoint.string()});
    // Both outcomes are accepted, since mounting may need rights this user lacks. A failure must
    // still exit with 1 and carry the program's prefix, and its reason is printed for the log.
    if (mounted.succeeded()) {
        EXPECT_EQ(mounted.standardOutput, "mounted at " + mountPoint.string() + "\n");
        EXPECT_TRUE(std::filesystem::exists(mountPoint / "Design"));
        EXPECT_TRUE(std::filesystem::exists(mountPoint / "Client Docs"));
        const auto unmounted = spike({"unmount", "--mount-point", mountPoint.string()});
        EXPECT_TRUE(unmounted.succeeded()) << unmounted.standardError;
    } else {
        EXPECT_EQ(mounted.exitCode, 1);
        EXPECT_TRUE(mounted.standardError.find("ferrovel-drive-legacy-spike: ") != std::string::npos);
        std::cout << "mount as uid " << ::getuid() << ": " << mounted.standardError;
    }
    EXPECT_FALSE(std::filesystem::exists(mountPoint));  // put back as found
    // SIGTERM has to end the server as cleanly as SIGINT does in the test above.
    EXPECT_EQ(serve.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ferrovel
