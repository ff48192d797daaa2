// The login-window agent as a user meets it: a real greeter (LightDM in its test mode) on an Xvfb of
// its own runs the hook the daemon installed into a scratch root; the hook starts the agent on the
// greeter's display; the stand-in logind on the scratch root's private system bus (which LightDM's
// test mode needs too) then reports a user session, and the agent hands off and ends for good.
// LightDM and its X server are ended by their process IDs; the X server wrapper records its own, as
// LightDM leaving early leaves its X server running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelPreLogin/Daemon/PreLoginAgentJob.h"
#include "FerrovelPreLogin/Daemon/PreLoginDaemonCore.h"
#include "FerrovelPreLogin/Enrollment/PreLoginEnrollment.h"
#include "FerrovelPreLogin/KeyVault/PreLoginKeyVault.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "FerrovelPreLogin/System/PreLoginSystem.h"
#include "FerrovelPreLogin/Wire/PreLoginWire.h"
#include "platform/Foundation/FileCalls.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TestServerProcess.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string program = FERROVEL_PRELOGIN_PROGRAM;
constexpr const char* lightdm = "/usr/sbin/lightdm";
constexpr const char* xvfb = "/usr/bin/Xvfb";

// Also what /proc says of processes that may end while it is read (the whole machine's, under a
// parallel run): a process gone between the open and the read gives an empty text, not an exception.
std::string readAll(const fs::path& path) {
    return testsupport::fileTextOrEmpty(path.string());
}

void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

bool alive(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The running agent started from the installed helper: its pid, or 0.
pid_t agentProcess(const fs::path& installed) {
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = readAll(it->path() / "cmdline");
        if (cmdline.rfind(installed.string() + std::string(1, '\0') + "agent", 0) == 0 && alive(std::stoi(name)))
            return std::stoi(name);
    }
    return 0;
}

// Whether a thread of the process carries the name (as the kernel keeps it, cut to 15 characters).
bool hasThread(pid_t pid, const std::string& name) {
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
        std::string comm = readAll(it->path() / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == name.substr(0, 15))
            return true;
    }
    return false;
}

// The pid a process wrote to the file, once a whole line is there; 0 when there is none.
pid_t recordedPid(const fs::path& file) {
    std::string text;
    testsupport::waitFor(
        [&] {
            text = readAll(file);
            return !fs::exists(file) || (!text.empty() && text.back() == '\n');
        },
        2s);
    const auto digits = text.find_first_not_of("0123456789");
    if (text.empty() || digits == 0 || text.size() > 12)
        return 0;
    return static_cast<pid_t>(std::stol(text.substr(0, digits)));
}

// Ends a process by its ID: SIGTERM, then SIGKILL when it lingers.
void endProcess(pid_t pid) {
    if (pid <= 0 || !alive(pid))
        return;
    ::kill(pid, SIGTERM);
    if (!testsupport::waitFor([&] { return !alive(pid); }, 10s))
        ::kill(pid, SIGKILL);
}

TEST(PreLoginGreeter, ARealGreeterStartsTheAgentOnItsDisplayAndALoginEndsIt) {
    if (::access(lightdm, X_OK) != 0 || ::access(xvfb, X_OK) != 0)
        GTEST_SKIP() << "LightDM or Xvfb is not installed";
    if (::geteuid() != 0)
        GTEST_SKIP() << "LightDM runs the greeter's setup script as root";
    testsupport::TemporaryFolder folder("prelogin-greeter");
    ::chmod(folder.path().c_str(), 0755);
    const fs::path root = folder.path() / "root";
    const PreLoginPaths paths(root);
    fs::create_directories(root / "run/dbus");
    auto bus = testsupport::PrivateBus::start(PreLoginSystem::systemBusAddress(paths));
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not available";
    std::string why;
    auto logind = testsupport::StandInLogind::start(bus->address(), {}, true, &why);
    ASSERT_TRUE(logind) << why;
    ASSERT_TRUE(logind->addSession("7", "110", "lightdm", "greeter")) << logind->lastError();
    ASSERT_TRUE(logind->setActiveSession("7")) << logind->lastError();

    // The daemon's install and enrolment, into the scratch root. The application it was installed
    // from is seen below that root, so the agent does not take its installation for an orphan.
    const PreLoginStore store(paths, std::make_shared<platform::PosixFileCalls>());
    const fs::path seen = root / fs::path(program).relative_path();
    fs::create_directories(seen.parent_path());
    fs::create_symlink(program, seen);
    const auto clock = std::make_shared<platform::SystemClock>();
    const auto logger = std::make_shared<const PreLoginLogger>(PreLoginLogger::Role::daemon, paths.logDirectory(),
                                                               PreLoginLogger::standardMaxBytes, false, clock);
    const PreLoginDaemonCore core(
        store, program, logger, [] { return std::optional<bool>(false); },
        [](const fs::path&) { return true; }, static_cast<int32_t>(::getpid()),
        [](const std::vector<std::string>&, const std::optional<std::string>&) {
            return PreLoginAuthRestart::RunResult{};
        },
        clock);
    core.installAgent();
    core.enroll({"mac-m", "Studio", "dev.torvek.ferrovel.login-window", {{"mac-z", "Laptop", Bytes(32, 0x5A)}},
                 false, 1.7e9});

    // The greeter's configuration: its folders here, the installed hook, an Xvfb wrapper that drops
    // the console arguments and records its pid, and a greeter session that only waits.
    const fs::path here = folder.path() / "lightdm";
    const fs::path xPid = here / "x.pid";
    writeFile(here / "xserver",
              "#!/bin/sh\nargs=\"\"\nskip=0\nfor a in \"$@\"; do\n"
              "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
              "  case \"$a\" in vt*|-novtswitch) continue;; -seat) skip=1; continue;; esac\n"
              "  args=\"$args $a\"\ndone\necho $$ > '" + xPid.string() + "'\n"
              "exec " + xvfb + " $args -screen 0 1024x768x24\n",
              0755);
    writeFile(here / "greeters/ferrovel-test-greeter.desktop",
              "[Desktop Entry]\nName=Test greeter\nExec=/bin/sleep 600\nType=Application\n", 0644);
    // A display number no other test takes.
    const int displayNumber = 200 + static_cast<int>(::getpid() % 500);
    writeFile(here / "lightdm.conf",
              "[LightDM]\nrun-directory=" + (here / "run").string() + "\nlog-directory=" + (here / "log").string() +
                  "\ncache-directory=" + (here / "cache").string() + "\ngreeters-directory=" +
                  (here / "greeters").string() + "\nsessions-directory=" + (here / "sessions").string() +
                  "\nminimum-display-number=" + std::to_string(displayNumber) +
                  "\n[Seat:*]\nxserver-command=" + (here / "xserver").string() +
                  "\ngreeter-session=ferrovel-test-greeter\ngreeter-setup-script=" +
                  paths.agentHookFile().string() + "\n",
              0644);
    fs::create_directories(here / "sessions");

    const std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                               "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()};
    const pid_t greeter = testsupport::TestServerProcess::spawnChild(
        lightdm, {lightdm, "--test-mode", "-c", (here / "lightdm.conf").string()}, &environment, {});
    ASSERT_GT(greeter, 0) << "cannot start " << lightdm << ": " << std::strerror(errno);
    pid_t xserver = 0;
    pid_t agent = 0;
    const auto cleanUp = [&] {
        endProcess(greeter);
        if (!alive(greeter))
            (void)::waitpid(greeter, nullptr, WNOHANG);
        // The wrapper may still be writing its pid (or never got to): read it once it is whole.
        if (!xserver)
            xserver = recordedPid(xPid);
        endProcess(xserver);
        // The hook's restart loop leads a session of its own; it and the agent go with it.
        if (agent > 0 && alive(agent)) {
            const pid_t loop = ::getsid(agent);
            if (loop > 0)
                ::kill(-loop, SIGKILL);
        }
    };

    // The hook started the agent on the greeter's display: its start record and its host's tap.
    const fs::path installed = paths.installedHelper();
    const bool serving = testsupport::waitFor(
        [&] {
            agent = agentProcess(installed);
            return agent > 0 && fs::exists(paths.agentStateFile()) && hasThread(agent, "prelogin.host-tap");
        },
        60s);
    EXPECT_TRUE(serving) << "the agent did not start on the greeter's display (agent pid " << agent
                         << ", state file " << (fs::exists(paths.agentStateFile()) ? "written" : "missing")
                         << "); LightDM " << (alive(greeter) ? "runs" : "has ended") << ". LightDM's log:\n"
                         << readAll(here / "log/lightdm.log") << "\nthe greeter's log:\n"
                         << readAll(here / "log/seat0-greeter.log");
    if (!serving) {
        cleanUp();
        return;
    }
    const std::string environ = readAll("/proc/" + std::to_string(agent) + "/environ");
    EXPECT_NE(environ.find(std::string(1, '\0') + "DISPLAY=:" + std::to_string(displayNumber)), std::string::npos);

    // A user logs in: the agent hands off and ends, and is not started again.
    // A failed step still ends LightDM and its X server: nothing outlives the test.
    const bool loggedIn = logind->setActiveSession("1");
    EXPECT_TRUE(loggedIn) << logind->lastError();
    if (!loggedIn) {
        cleanUp();
        return;
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return !alive(agent) && agentProcess(installed) == 0; }, 20s));
    cleanUp();
    EXPECT_FALSE(alive(greeter));
    EXPECT_FALSE(xserver > 0 && alive(xserver));
}

}  // namespace
}  // namespace ferrovel
