// The helper program as the system starts it: the daemon on a socket and a scratch root of the test's
// own, beside a private bus with the stand-in logind telling who is at the screen; handed its socket
// by a small stand-in for socket activation; its roles by their words; the probe against a private X
// server; and the install script's units checked by systemd's own verifier.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FerrovelPreLogin/tests/PreLoginTestSupport.h"
#include "FerrovelPreLogin/Paths/PreLoginPaths.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "FerrovelPreLogin/Wire/PreLoginMessages.h"
#include "platform/Foundation/FileCalls.h"
#include "FerrovelPreLogin/Roles/PreLoginAccessibility.h"
#include "FerrovelPreLogin/Service/PreLoginDaemonClient.h"
#include "FerrovelPreLogin/System/PreLoginSystem.h"
#include "FerrovelPreLogin/Wire/PreLoginWire.h"
#include "platform/Foundation/Process.h"
#include "testsupport/LocalSocketProbe.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TestServerProcess.h"
#include "testsupport/Wait.h"
#include "testsupport/XAuthorityFile.h"
#include "testsupport/XvfbDisplay.h"

extern char** environ;

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LocalSocketProbe;
using testsupport::waitFor;

const std::string program = FERROVEL_PRELOGIN_PROGRAM;
// What a caller the daemon turns away sees: the connection closes unanswered.
const std::string refused =
    "Could not reach the background daemon: the service closed the connection without a reply";

// The exit status of a child, waited for up to the bound; none while it still runs.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds bound) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return std::nullopt;
    pollfd ready{pidfd, POLLIN, 0};
    const bool ended = ::poll(&ready, 1, static_cast<int>(bound.count())) > 0;
    ::close(pidfd);
    int status = 0;
    if (!ended || ::waitpid(pid, &status, 0) != pid)
        return std::nullopt;
    return status;
}

// Ends a daemon with the service manager's signal and answers its exit status.
std::optional<int> terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    auto status = waitExit(pid, 10s);
    if (!status) {
        ::kill(pid, SIGKILL);
        (void)waitExit(pid, 10s);
    }
    return status;
}

// Starts the program as the service manager does for a socket unit: the listening socket as
// descriptor 3, LISTEN_FDS=1 and LISTEN_PID naming the child itself. The child ends with the test.
pid_t startActivated(const std::string& path, const std::vector<std::string>& args, int listening) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "LISTEN_", 7) != 0)
            environment.emplace_back(*entry);
    environment.emplace_back("LISTEN_FDS=1");
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    char pidEntry[32] = "LISTEN_PID=";
    envp.push_back(pidEntry);
    envp.push_back(nullptr);
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
    char digits[16];
    int n = 0;
    for (pid_t own = ::getpid(); own > 0; own /= 10)
        digits[n++] = static_cast<char>('0' + own % 10);
    char* out = pidEntry + std::strlen("LISTEN_PID=");
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
    if (listening == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listening, 3) != 3)
        ::_exit(127);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

// A listening socket the test holds, as the service manager holds a socket unit's.
int listenOn(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("cannot listen on " + path.string());
    return fd;
}

// A scratch root whose system bus carries the stand-in logind (its own session, this process's user,
// is the one at the screen), and a socket folder that any user may reach.
struct Scratch {
    testsupport::TemporaryFolder folder{"prelogin-helper"};
    fs::path root = folder.path() / "root";
    PreLoginPaths paths{root};
    fs::path socket = folder.path() / "prelogin.sock";
    std::optional<testsupport::PrivateBus> bus;
    std::optional<testsupport::StandInLogind> logind;
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> pauses;

    bool start() {
        ::chmod(folder.path().c_str(), 0755);
        fs::create_directories(root / "run/dbus");
        auto started = testsupport::PrivateBus::start(PreLoginSystem::systemBusAddress(paths));
        if (!started)
            return false;
        bus.emplace(std::move(*started));
        auto stand = testsupport::StandInLogind::start(bus->address());
        if (!stand)
            throw std::runtime_error("the stand-in logind did not start");
        logind.emplace(std::move(*stand));
        return true;
    }
    // The daemon on its own socket; returns once it takes connections.
    pid_t startDaemon() {
        const pid_t pid = testsupport::TestServerProcess::spawnChild(
            program, {program, "--socket", socket.string(), "--root", root.string()}, nullptr, {});
        EXPECT_TRUE(waitFor([&] { return LocalSocketProbe(socket).connected(); }));
        return pid;
    }
    PreLoginDaemonClient client(std::function<void()> afterPause = {}) {
        return PreLoginDaemonClient(socket, ::geteuid(), [this, afterPause](std::chrono::nanoseconds pause) {
            {
                std::lock_guard guard(mutex);
                pauses.push_back(pause);
            }
            std::this_thread::sleep_for(pause);
            if (afterPause)
                afterPause();
        });
    }
};

std::optional<PreLoginStatus> statusOf(const PreLoginResponse& response) {
    const auto* status = std::get_if<PreLoginResponse::Status>(&response.value);
    return status ? std::optional(status->status) : std::nullopt;
}

// What a status call answers, as text: the daemon's pid, or the error.
std::string askStatus(const PreLoginDaemonClient& client) {
    try {
        const auto response = client.send({PreLoginRequest::Status{}}, 10);
        const auto status = statusOf(response);
        return status ? "status pid=" + std::to_string(status->daemonPID)
                      : "response " + std::string(response.kind());
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The same from a child process running as another user; the answer comes back over a pipe.
std::string askStatusAs(uid_t uid, const fs::path& socket) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer[0]);
        std::string text = "could not change user";
        if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0)
            text = askStatus(PreLoginDaemonClient(socket, 0, [](std::chrono::nanoseconds) {}));
        (void)!::write(answer[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(answer[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(answer[0]);
    (void)waitExit(pid, 20s);
    return text;
}

TEST(PreLoginHelperDaemon, ServesOnlyTheUserAtTheScreen) {
    Scratch scratch;
    if (!scratch.start())
        GTEST_SKIP() << "dbus-daemon is not available";
    const pid_t daemon = scratch.startDaemon();
    EXPECT_EQ(askStatus(scratch.client()), "status pid=" + std::to_string(daemon));

    if (::geteuid() == 0) {
        const std::string other = askStatusAs(65534, scratch.socket);
        EXPECT_EQ(other, refused);
    } else {
        std::printf("skipped: a caller of another uid needs root\n");
    }

    // The login window at the screen: nobody is served, this user neither.
    ASSERT_TRUE(scratch.logind->addSession("7", "110", "lightdm", "greeter"));
    ASSERT_TRUE(scratch.logind->setActiveSession("7"));
    const std::string atGreeter = askStatus(scratch.client());
    EXPECT_EQ(atGreeter, refused);
    ASSERT_TRUE(scratch.logind->setActiveSession("1"));
    EXPECT_EQ(askStatus(scratch.client()), "status pid=" + std::to_string(daemon));

    const auto status = terminate(daemon);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.socket)));
}

TEST(PreLoginHelperDaemon, BrokenRequestsAreClosedOrFailedAndTheNextCallerIsServed) {
    Scratch scratch;
    if (!scratch.start())
        GTEST_SKIP() << "dbus-daemon is not available";
    const pid_t daemon = scratch.startDaemon();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool halfClose;
    };
    const Case cases[] = {
        {"2 MiB of garbage", std::vector<uint8_t>(2 * 1'048'576, 0xA5), false},
        {"a length prefix of 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, '{', '}'}, false},
        {"a torn frame", {0, 0, 0, 40, '{', '"', 's'}, true},
        {"a whole frame of no JSON", LocalSocketProbe::frame("{\"status\":"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalSocketProbe probe(scratch.socket);
        ASSERT_TRUE(probe.connected());
        const auto began = std::chrono::steady_clock::now();
        (void)probe.send(c.bytes);
        if (c.halfClose)
            probe.shutdownWrite();
        const auto ending = probe.readToEnd(15s);
        EXPECT_TRUE(ending.closed);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 11s);
        if (!ending.bytes.empty()) {
            ASSERT_GT(ending.bytes.size(), 4u);
            const Bytes payload(ending.bytes.begin() + 4, ending.bytes.end());
            EXPECT_EQ(PreLoginWire::decode<PreLoginResponse>(payload),
                      (PreLoginResponse{PreLoginResponse::Failure{"undecodable request"}}));
        }
        EXPECT_EQ(askStatus(scratch.client()), "status pid=" + std::to_string(daemon));
    }
    EXPECT_TRUE(terminate(daemon));
}

TEST(PreLoginHelperDaemon, AReplacedProgramEndsAndTheRetryReachesTheNewBuild) {
    Scratch scratch;
    if (!scratch.start())
        GTEST_SKIP() << "dbus-daemon is not available";
    // The build the daemon runs from, which an update replaces below it.
    const fs::path installed = scratch.folder.path() / "bin" / "ferrovel-prelogin";
    fs::create_directories(installed.parent_path());
    fs::copy_file(program, installed);
    const int listening = listenOn(scratch.socket);
    const pid_t first =
        startActivated(installed, {installed.string(), "--root", scratch.root.string()}, listening);
    EXPECT_EQ(askStatus(scratch.client()), "status pid=" + std::to_string(first));

    const fs::path next = installed.parent_path() / ".ferrovel-prelogin.next";
    fs::copy_file(program, next);
    fs::rename(next, installed);

    // The client pauses before its retry until the first daemon is gone, as it would be by then on a
    // machine that is not loaded.
    std::atomic<bool> firstEnded{false};
    std::string answer;
    std::thread caller([&] {
        answer =
            askStatus(scratch.client([&] { EXPECT_TRUE(waitFor([&] { return firstEnded.load(); }, 10s)); }));
    });
    const auto ended = waitExit(first, 10s);
    firstEnded = true;
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
    // As the service manager does: a connection waits on the socket, so the service starts again.
    pollfd waiting{listening, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
    const pid_t second =
        startActivated(installed, {installed.string(), "--root", scratch.root.string()}, listening);
    caller.join();
    EXPECT_EQ(answer, "status pid=" + std::to_string(second));
    {
        std::lock_guard guard(scratch.mutex);
        EXPECT_EQ(scratch.pauses, (std::vector<std::chrono::nanoseconds>{PreLoginDaemonClient::retryPause}));
    }
    const auto status = terminate(second);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The service manager's socket stays where it was.
    EXPECT_TRUE(fs::is_socket(scratch.socket));
    ::close(listening);
}

TEST(PreLoginHelperProgram, ItsWordsChooseTheRoleAndNothingElseRunsButTheDaemon) {
    struct Case {
        std::vector<std::string> words;
        int status;
        const char* said;  // on its standard error
    };
    const Case cases[] = {
        {{}, 1, "cannot listen"},
        {{"Agent"}, 1, "cannot listen"},
        {{"accessibility"}, 1, "cannot listen"},
        {{"accessibility", "prompt"}, 1, "cannot listen"},
        {{"accessibility", "check"}, 1, ""},
        {{"accessibility", "request"}, 1, ""},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& word : c.words)
            trace += "[" + word + "]";
        SCOPED_TRACE(trace);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        platform::ProcessOptions options;
        options.inheritEnvironment = false;  // no display, no handed-over socket
        options.environment = {{"PATH", "/usr/bin:/bin"}};
        options.timeout = 20s;
        const auto run = platform::runProcess(argv, options);
        ASSERT_TRUE(run.started) << run.error;
        EXPECT_EQ(run.exitCode, c.status) << run.standardError;
        if (*c.said)
            EXPECT_NE(run.standardError.find(c.said), std::string::npos) << run.standardError;
        else
            EXPECT_EQ(run.standardError, "");
        EXPECT_EQ(run.standardOutput, "");
    }
}

// ---- the login-window agent, as the greeter's hook starts it on a scratch root ----

size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& line : lines)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The agent without a display, its log on; extra words follow the root.
pid_t startAgent(const Scratch& scratch, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{program, "agent", "--root", scratch.root.string(), "--log"};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
    return testsupport::TestServerProcess::spawnChild(program, args, &environment, {});
}

// The login window at the screen: the greeter's session is seat0's active one.
void showLoginWindow(Scratch& scratch) {
    ASSERT_TRUE(scratch.logind->addSession("7", "110", "lightdm", "greeter"));
    ASSERT_TRUE(scratch.logind->setActiveSession("7"));
}

TEST(PreLoginHelperAgent, UnenrolledItIdlesAndStillHandsOffOnceAndEndsAfterALogin) {
    Scratch scratch;
    if (!scratch.start())
        GTEST_SKIP() << "dbus-daemon is not available";
    showLoginWindow(scratch);
    const pid_t agent = startAgent(scratch);
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(waitFor([&] {
        return hasLine(ferrovel::preloginTest::agentLogLines(scratch.paths), "life:watching for login (notification + 0.5 s poll)");
    }, 20s)) << testing::PrintToString(ferrovel::preloginTest::agentLogLines(scratch.paths));
    EXPECT_FALSE(waitExit(agent, 0ms));

    // The user logs in: the notification and the poll both see it, one hand-off follows.
    const auto loggedIn = std::chrono::steady_clock::now();
    ASSERT_TRUE(scratch.logind->setActiveSession("1"));
    const auto status = waitExit(agent, 20s);
    const auto took = std::chrono::steady_clock::now() - loggedIn;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_GE(took, 300ms);

    const auto lines = ferrovel::preloginTest::agentLogLines(scratch.paths);
    EXPECT_EQ(lines.front(), "life:start");
    EXPECT_TRUE(hasLine(lines, "net:not enrolled: turn on Ferrovel › Settings › Lock & Login"));
    EXPECT_TRUE(hasLine(lines, "config:key=postKeyboardEvent mouse=postMouseEvent selfTest=false"));
    EXPECT_EQ(countStarting(lines, "env:"), 8u) << testing::PrintToString(lines);  // no display, then the report
    EXPECT_EQ(countStarting(lines, "life:consoleUser="), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(countStarting(lines, "life:consoleUser=tester (via "), 1u);
    EXPECT_EQ(lines.back(), "life:exit after handoff");
    EXPECT_EQ(countStarting(lines, "net:identity"), 0u);

    // The start record: one member, a number of seconds since 1970.
    const auto record = nlohmann::json::parse(std::ifstream(scratch.paths.agentStateFile()));
    ASSERT_EQ(record.size(), 1u);
    EXPECT_TRUE(record["lastStart"].is_number());
    EXPECT_GT(record["lastStart"].get<double>(), 1.7e9);
}

TEST(PreLoginHelperAgent, AUserAlreadyAtTheScreenIsHandedOffAtTheFirstPoll) {
    Scratch scratch;
    if (!scratch.start())
        GTEST_SKIP() << "dbus-daemon is not available";
    // Words after the agent's options change nothing.
    const auto started = std::chrono::steady_clock::now();
    const pid_t agent = startAgent(scratch, {"more", "words"});
    const auto status = waitExit(agent, 20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
    const auto lines = ferrovel::preloginTest::agentLogLines(scratch.paths);
    EXPECT_EQ(countStarting(lines, "life:consoleUser="), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(hasLine(lines, "life:consoleUser=tester (via poll) → handing off to the app"))
        << testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "life:exit after handoff");
}

TEST(PreLoginHelperAgent, AnOrphanedInstallationIsRemovedButOneOnAnUnmountedVolumeIsKept) {
    struct Case {
        const char* what;
        std::string source;
        bool removed;
    };
    const Case cases[] = {
        {"the application deleted", "/opt/Ferrovel/bin/ferrovel", true},
        {"on a volume that is not mounted", "/media/usb/Ferrovel/bin/ferrovel", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        if (!scratch.start())
            GTEST_SKIP() << "dbus-daemon is not available";
        const PreLoginStore store(scratch.paths, std::make_shared<platform::PosixFileCalls>());
        store.prepareDirectory();
        store.write(
            PreLoginWire::encode(PreLoginInstallRecord{.sourcePath = c.source, .sourceDigest = std::nullopt}),
            scratch.paths.installRecordFile());
        fs::create_directories(scratch.paths.agentJobFile().parent_path());
        std::ofstream(scratch.paths.agentJobFile()) << "[Seat:*]\n";
        const pid_t agent = startAgent(scratch);
        const auto status = waitExit(agent, 20s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(!fs::exists(scratch.paths.supportDirectory()), c.removed);
        EXPECT_EQ(!fs::exists(scratch.paths.agentJobFile()), c.removed);
        if (!c.removed) {
            // It served on and ended with the login of the user already at the screen.
            const auto lines = ferrovel::preloginTest::agentLogLines(scratch.paths);
            EXPECT_EQ(lines.back(), "life:exit after handoff") << testing::PrintToString(lines);
            EXPECT_TRUE(fs::exists(scratch.paths.installRecordFile()));
        }
    }
}

TEST(PreLoginHelperProbe, APrivateXServerGrantsPostingOnlyWithItsAuthority) {
    if (!testsupport::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not available";
    testsupport::TemporaryFolder folder("prelogin-probe-x");
    testsupport::XAuthorityFile authority(folder.path() / "Xauthority");
    auto display = testsupport::XvfbDisplay::startWithAuthority(authority.path().string());
    ASSERT_TRUE(display);
    testsupport::ScopedEnv name("DISPLAY", display->name());
    authority.use();
    EXPECT_EQ(PreLoginAccessibility::query(false, program), true);
    EXPECT_EQ(PreLoginAccessibility::query(true, program), true);
    authority.use(folder.path() / "missing");
    EXPECT_EQ(PreLoginAccessibility::query(false, program), false);
    authority.unset();
    EXPECT_EQ(PreLoginAccessibility::query(false, program), false);
    testsupport::ScopedEnv none("DISPLAY", std::nullopt);
    authority.use();
    EXPECT_EQ(PreLoginAccessibility::query(true, program), false);
}

TEST(PreLoginInstallScript, InstallsTheHelperAndUnitsThatSystemdAcceptsAndRemovesThemAgain) {
    const std::string script = std::string(FERROVEL_SOURCE_DIR) + "/scripts/install-prelogin";
    testsupport::TemporaryFolder folder("prelogin-install");
    const fs::path root = folder.path();
    const auto install = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv{script, "--root", root.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        platform::ProcessOptions options;
        options.mergeStandardError = true;
        return platform::runProcess(argv, options);
    };
    const fs::path helper = root / "usr/local/libexec/ferrovel/ferrovel-prelogin";
    const fs::path socketUnit = root / "etc/systemd/system/ferrovel-prelogin.socket";
    const fs::path serviceUnit = root / "etc/systemd/system/ferrovel-prelogin.service";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first install" : "again");
        const auto run = install({"--program", program});
        ASSERT_EQ(run.exitCode, 0) << run.standardOutput;
        EXPECT_EQ(run.standardOutput, "");
    }
    struct stat info {};
    ASSERT_EQ(::stat(helper.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(fs::file_size(helper), fs::file_size(program));
    std::ifstream serviceText(serviceUnit), socketText(socketUnit);
    const std::string service((std::istreambuf_iterator<char>(serviceText)), {});
    const std::string socket((std::istreambuf_iterator<char>(socketText)), {});
    EXPECT_NE(service.find("\nExecStart=/usr/local/libexec/ferrovel/ferrovel-prelogin\n"), std::string::npos)
        << service;
    for (const char* line :
         {"\nNoNewPrivileges=yes\n", "\nProtectHome=read-only\n", "\nPrivateTmp=yes\n", "\nUser=root\n"})
        EXPECT_NE(service.find(line), std::string::npos) << line;
    for (const char* line :
         {"\nListenStream=/run/ferrovel/prelogin.sock\n", "\nSocketMode=0666\n", "\nDirectoryMode=0755\n"})
        EXPECT_NE(socket.find(line), std::string::npos) << line;
    // Nothing of the display manager is touched: the daemon installs the agent when asked.
    EXPECT_FALSE(fs::exists(root / "etc/lightdm"));

    // systemd's verifier over the scratch root, beside stubs of the targets that the units' default
    // dependencies name: a clean unit passes without a word, a missing program or an unknown key does not.
    if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
        for (const char* target : {"sysinit.target", "sockets.target", "shutdown.target", "basic.target"}) {
            fs::create_directories(root / "usr/lib/systemd/system");
            std::ofstream(root / "usr/lib/systemd/system" / target)
                << "[Unit]\nDescription=" << target << "\n";
        }
        const auto verify = [&] {
            platform::ProcessOptions options;
            options.mergeStandardError = true;
            return platform::runProcess({"/usr/bin/systemd-analyze", "verify", "--root=" + root.string(),
                                         socketUnit.string(), serviceUnit.string()},
                                        options);
        };
        const auto clean = verify();
        EXPECT_EQ(clean.exitCode, 0) << clean.standardOutput;
        EXPECT_EQ(clean.standardOutput, "");
        { std::ofstream(serviceUnit, std::ios::app) << "Unknown=1\n"; }
        EXPECT_NE(verify().standardOutput, "");
        ASSERT_EQ(install({"--program", program}).exitCode, 0);
        EXPECT_EQ(verify().standardOutput, "");
        fs::remove(helper);
        EXPECT_NE(verify().exitCode, 0);
    } else {
        std::printf("skipped: systemd-analyze is not installed\n");
    }

    for (int round = 0; round < 2; ++round) {
        const auto run = install({"--uninstall"});
        EXPECT_EQ(run.exitCode, 0) << run.standardOutput;
    }
    EXPECT_FALSE(fs::exists(helper));
    EXPECT_FALSE(fs::exists(socketUnit));
    EXPECT_FALSE(fs::exists(serviceUnit));
    // A missing helper program is refused.
    const auto missing = install({"--program", (root / "none").string()});
    EXPECT_NE(missing.exitCode, 0);
}

}  // namespace
}  // namespace ferrovel
