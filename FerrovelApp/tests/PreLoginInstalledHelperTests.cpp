// The login-screen model against the real daemon as scripts/install-prelogin installs it: the helper
// copied into a scratch root of the test's own, the daemon started from that copy on a socket and
// that root, beside a private bus with the stand-in logind saying who is at the screen. The model
// must know the agent the daemon copies from itself as this application's own helper.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/SettingsWindow/LockLoginPaneModel.h"
#include "FerrovelApp/tests/PreLoginRig.h"
#include "FerrovelPreLogin/Daemon/PreLoginDaemonCore.h"
#include "FerrovelPreLogin/Service/PreLoginDaemonClient.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "FerrovelPreLogin/System/PreLoginSystem.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/Process.h"
#include "testsupport/LocalSocketProbe.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/TestServerProcess.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace prelogintest;

// The install script's run into the scratch root; its output, empty when it went well.
std::string installPreLoginInto(const fs::path& root, const fs::path& program) {
    platform::ProcessOptions options;
    options.mergeStandardError = true;
    const auto run = platform::runProcess({std::string(FERROVEL_SOURCE_DIR) + "/scripts/install-prelogin",
                                           "--program", program.string(), "--root", root.string()},
                                          options);
    return run.exitCode == 0 ? std::string() : "exit " + std::to_string(run.exitCode.value_or(-1)) + ": " + run.standardOutput;
}

// The daemon as the installed units start it, from the installed copy; ended with the test.
struct InstalledPreLoginDaemon {
    // The daemon installs only a copy in folders that root alone may write, from "/" down: the
    // scratch root cannot lie under the world-writable /tmp.
    std::unique_ptr<testsupport::TemporaryFolder> folder = [] {
        const testsupport::ScopedEnv trusted("TMPDIR", "/run");
        return std::make_unique<testsupport::TemporaryFolder>("prelogin-installed");
    }();
    fs::path root = folder->path() / "root";
    fs::path socket = folder->path() / "prelogin.sock";
    fs::path installed = root / "usr/local/libexec/ferrovel/ferrovel-prelogin";
    std::optional<testsupport::PrivateBus> bus;
    std::optional<testsupport::StandInLogind> logind;
    pid_t pid = -1;

    // Why it could not start; empty once it takes connections.
    std::string start() {
        ::chmod(folder->path().c_str(), 0755);
        fs::create_directories(root / "run/dbus");
        if (const std::string failed = installPreLoginInto(root, FERROVEL_PRELOGIN_PROGRAM); !failed.empty())
            return "scripts/install-prelogin failed: " + failed;
        auto started = testsupport::PrivateBus::start(PreLoginSystem::systemBusAddress(PreLoginPaths{root}));
        if (!started)
            return "skip: dbus-daemon is not available";
        bus.emplace(std::move(*started));
        std::string why;
        auto stand = testsupport::StandInLogind::start(bus->address(), {}, true, &why);
        if (!stand)
            return why;
        logind.emplace(std::move(*stand));
        pid = testsupport::TestServerProcess::spawnChild(
            installed.string(), {installed.string(), "--socket", socket.string(), "--root", root.string()}, nullptr,
            {});
        if (pid < 0 || !testsupport::waitFor([&] { return testsupport::LocalSocketProbe(socket).connected(); }))
            return "the installed daemon does not take connections";
        return {};
    }
    ~InstalledPreLoginDaemon() {
        if (pid > 0)
            testsupport::TestServerProcess::end(pid);
    }
    // The daemon's own log, for a failure's message.
    std::string log() const {
        std::string text;
        std::error_code error;
        for (fs::directory_iterator it(PreLoginPaths{root}.logDirectory(), error), end; !error && it != end;
             it.increment(error)) {
            std::ifstream in(it->path());
            text += it->path().filename().string() + ":\n" +
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }
    PreLoginDaemonClient client() const {
        return PreLoginDaemonClient(socket, ::geteuid(), [](std::chrono::nanoseconds pause) {
            std::this_thread::sleep_for(pause);
        });
    }
};

TEST(PreLoginInstalledHelper, TheDaemonsOwnCopyIsThisApplicationsHelperAndAnotherBuildIsReplacedOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "not root: the daemon serves only root's own folders";
    InstalledPreLoginDaemon daemon;
    const std::string failed = daemon.start();
    if (failed.starts_with("skip: "))
        GTEST_SKIP() << failed.substr(6);
    ASSERT_EQ(failed, "");

    PreLoginRig rig;
    rig.paths = PreLoginPaths{daemon.root};
    rig.bundle = FERROVEL_PRELOGIN_PROGRAM;  // the helper beside the application
    const PreLoginDaemonClient client = daemon.client();
    rig.liveDaemon = [&client](const PreLoginRequest& request, double timeout) {
        return client.send(request, timeout);
    };
    rig.defaults->set(PreLoginModel::enabledKey, true);
    rig.pins->add(preLoginPeer("m-a", "Air", 1));
    auto model = rig.make();
    const auto sync = [&] {
        bool done = false;
        model->syncEnrollment("paired Macs", [&done] { done = true; });
        EXPECT_TRUE(testsupport::waitFor([&] {
            rig.run();
            if (!done)
                rig.queues.advance(PreLoginModel::waitPollNanos);
            return done;
        }));
    };
    const auto statusText = [&] { return lockLoginStatusText(model->loginScreenReadiness()).toStdString(); };

    // The first sync installs the agent, a copy of the installed daemon; none after it reinstalls it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        sync();
        EXPECT_EQ(statusText(), "Ready") << daemon.log() << "\nthe model's log:\n" << rig.logText();
        EXPECT_FALSE(model->agentPointsElsewhere());
        EXPECT_EQ(rig.count("installAgent"), 1u);
        EXPECT_EQ(rig.count("enroll"), 1u);
    }
    ASSERT_TRUE(model->daemon() && model->daemon()->agentSourcePath);
    EXPECT_EQ(*model->daemon()->agentSourcePath, "/usr/local/libexec/ferrovel/ferrovel-prelogin");
    // The agent, started by the greeter from this root, does not take itself for an orphan.
    EXPECT_FALSE(PreLoginDaemonCore::installationOrphaned(
        PreLoginStore(rig.paths, std::make_shared<platform::PosixFileCalls>()), &PreLoginDaemonCore::isMountPoint));

    // An agent of another build in the copy's place: updating once, then this build again.
    {
        std::ofstream other(rig.paths.installedHelper(), std::ios::app | std::ios::binary);
        other << "another build";
    }
    rig.refresh(*model);
    EXPECT_EQ(statusText(), "Updating the helper\u2026");
    sync();
    EXPECT_EQ(rig.count("installAgent"), 2u);
    EXPECT_EQ(statusText(), "Ready");
    sync();
    EXPECT_EQ(rig.count("installAgent"), 2u);
}

}  // namespace
}  // namespace ferrovel
