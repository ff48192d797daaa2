#include "Ferrovel/SingleInstanceGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Foundation/DetachedProcess.h"
#include "platform/Foundation/Process.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using ferrovel::testsupport::TemporaryFolder;
using ferrovel::testsupport::waitFor;

namespace {

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Copies of the stand-in application, each with the runtime folder given.
class InstanceProbes {
public:
    explicit InstanceProbes(std::filesystem::path runtime) : runtime_(std::move(runtime)) {}

    platform::DetachedProcess startWaiting() const {
        platform::DetachedSpawnOptions options;
        options.environment["XDG_RUNTIME_DIR"] = runtime_.string();
        return platform::spawnDetached({program().string()}, options);
    }
    // Runs a copy that returns once it is past the guard (or has stood down).
    platform::ProcessResult runOnce() const {
        platform::ProcessOptions options;
        options.environment["XDG_RUNTIME_DIR"] = runtime_.string();
        // Only a copy that hangs instead of standing down runs into this; on a loaded machine a
        // start alone can take seconds.
        options.timeout = std::chrono::seconds(30);
        return platform::runProcess({program().string(), "--once"}, options);
    }
    std::filesystem::path lockFile() const {
        return runtime_ / "ferrovel" / platform::InstanceLock::fileName;
    }

private:
    static std::filesystem::path program() {
        return platform::currentExecutablePath().parent_path() / "ferrovel-instance-probe";
    }
    std::filesystem::path runtime_;
};

}  // namespace

TEST(SingleInstanceGuard, StandsDownOnlyForAStrictlyEarlierDate) {
    struct Case {
        const char* what;
        uint64_t ours;
        std::vector<std::optional<uint64_t>> others;
        bool expected;
    };
    const Case cases[] = {
        {"no other copy", 500, {}, false},
        {"one earlier", 500, {499}, true},
        {"an earlier one among later ones", 500, {700, 100, 900}, true},
        {"equal", 500, {500}, false},
        {"only later", 500, {501, 9000}, false},
        {"without dates", 500, {std::nullopt, std::nullopt}, false},
        {"an earlier one beside one without a date", 500, {std::nullopt, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SingleInstanceGuard::shouldStandDown(c.ours, c.others), c.expected);
    }
}

TEST(SingleInstanceGuard, ASecondCopyStandsDownAndANewOneStartsOnceTheFirstIsGone) {
    TemporaryFolder runtime;
    InstanceProbes probes(runtime.path());
    auto first = probes.startWaiting();
    // The holder writes its ID once it holds the lock.
    ASSERT_TRUE(waitFor([&] { return readAll(probes.lockFile()) == std::to_string(first.pid()) + "\n"; }));

    const auto second = probes.runOnce();
    ASSERT_TRUE(second.started) << second.error;
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitCode, SingleInstanceGuard::standDownExitCode);
    EXPECT_NE(second.standardError.find("duplicate instance detected (1 older instance(s) of "
                                        "dev.torvek.ferrovel) — standing down cleanly"),
              std::string::npos)
        << second.standardError;
    EXPECT_EQ(second.standardOutput, "") << "the second copy went on past the guard";
    EXPECT_NE(second.standardError.find("the running instance was asked to reopen"), std::string::npos)
        << second.standardError;
    EXPECT_TRUE(first.running());

    // A crash lets the lock go.
    ::kill(first.pid(), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !first.running(); }));
    const auto third = probes.runOnce();
    EXPECT_EQ(third.exitCode, 0);
    EXPECT_EQ(third.standardOutput, "past the guard holding the lock\n") << third.standardError;
}

// The door later copies knock at: a socket file left by a copy that ended is taken over, each request
// is answered and counted once, the file goes with the listener, and a copy that finds nobody
// listening is told so at once.
TEST(SingleInstanceGuard, ALaterCopysReopenRequestReachesTheCopyThatListens) {
    TemporaryFolder runtime;
    const auto folder = platform::PrivateFolder::openOrCreate(runtime.path() / "ferrovel");
    EXPECT_FALSE(platform::requestReopen(folder, std::chrono::milliseconds(200))) << "nobody listens";
    // A copy that ended without cleaning up left its socket file: the next holder listens in its place.
    ::close(::open((folder.path() / platform::InstanceReopenListener::fileName).c_str(), O_CREAT | O_WRONLY,
                   0600));
    std::optional<platform::InstanceReopenListener> listener =
        platform::InstanceReopenListener::listen(folder);
    EXPECT_EQ(listener->takeRequests(), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> answered{false};
        std::thread later([&] { answered = platform::requestReopen(folder, std::chrono::seconds(10)); });
        int taken = 0;
        EXPECT_TRUE(waitFor([&] {
            taken += listener->takeRequests();
            return taken == 1;
        }));
        later.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(listener->takeRequests(), 0);
    }
    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(folder.path() / platform::InstanceReopenListener::fileName));
}

// A later start names the display server's time it was made at, and the running copy reads it; a
// request that names none comes without one.
TEST(SingleInstanceGuard, AReopenRequestCarriesTheStartsTime) {
    TemporaryFolder runtime;
    const auto folder = platform::PrivateFolder::openOrCreate(runtime.path() / "ferrovel");
    std::optional<platform::InstanceReopenListener> listener = platform::InstanceReopenListener::listen(folder);
    const std::optional<uint32_t> cases[] = {12345u, std::nullopt, 4294967295u};
    for (const auto& time : cases) {
        SCOPED_TRACE(time ? std::to_string(*time) : "none");
        std::atomic<bool> answered{false};
        std::thread later([&] { answered = platform::requestReopen(folder, std::chrono::seconds(10), time); });
        platform::InstanceReopenListener::Taken taken;
        EXPECT_TRUE(waitFor([&] {
            const auto now = listener->takeRequestsWithStartTime();
            taken.count += now.count;
            if (now.startTime)
                taken.startTime = now.startTime;
            return taken.count == 1;
        }));
        later.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(taken.startTime, time);
    }
}

TEST(SingleInstanceGuard, AnUnsafeLockFolderSkipsTheCheck) {
    struct Case {
        const char* what;
        void (*make)(const std::filesystem::path& runtime);
    };
    const Case cases[] = {
        {"a symbolic link",
         [](const std::filesystem::path& runtime) {
             std::filesystem::create_directory(runtime / "target");
             std::filesystem::permissions(runtime / "target", std::filesystem::perms::owner_all);
             std::filesystem::create_directory_symlink(runtime / "target", runtime / "ferrovel");
         }},
        {"mode 0755",
         [](const std::filesystem::path& runtime) {
             std::filesystem::create_directory(runtime / "ferrovel");
             ::chmod((runtime / "ferrovel").c_str(), 0755);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder runtime;
        c.make(runtime.path());
        InstanceProbes probes(runtime.path());
        const auto copy = probes.runOnce();
        EXPECT_EQ(copy.exitCode, 0);
        EXPECT_EQ(copy.standardOutput, "past the guard\n");
        EXPECT_NE(copy.standardError.find("skipping the single-instance check"), std::string::npos)
            << copy.standardError;
        EXPECT_FALSE(std::filesystem::exists(runtime.path() / "target" / platform::InstanceLock::fileName));
    }
}
