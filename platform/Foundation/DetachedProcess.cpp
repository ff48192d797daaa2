#include "platform/Foundation/DetachedProcess.h"

#include "platform/Foundation/ChildEnvironment.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace ferrovel::platform {

namespace {

class SpawnSetup {
public:
    SpawnSetup() {
        if (int e = ::posix_spawn_file_actions_init(&actions_))
            fail(e);
        if (int e = ::posix_spawnattr_init(&attributes_)) {
            ::posix_spawn_file_actions_destroy(&actions_);
            fail(e);
        }
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void prepare() {
        for (int fd : {0, 1, 2}) {
            if (int e = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                                           fd == 0 ? O_RDONLY : O_WRONLY, 0))
                fail(e);
        }
        // Nor anything else of this process: the child may outlive it, and would keep its sockets
        // and files open.
        if (int e = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3))
            fail(e);
        // The child starts with no signal blocked and the signals this process may ignore at their
        // defaults, so a shell in it can be stopped.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            sigaddset(&defaults, signal);
        if (int e = ::posix_spawnattr_setsigmask(&attributes_, &none))
            fail(e);
        if (int e = ::posix_spawnattr_setsigdefault(&attributes_, &defaults))
            fail(e);
        const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (int e = ::posix_spawnattr_setflags(&attributes_, flags))
            fail(e);
    }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    [[noreturn]] static void fail(int error) {
        throw std::system_error(error, std::generic_category(), "cannot prepare the child process");
    }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), exitCode_(other.exitCode_) {}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0)
            reap(false);
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        exitCode_ = other.exitCode_;
    }
    return *this;
}

DetachedProcess::~DetachedProcess() {
    // A child that has already ended is reaped; one still running is left to run.
    if (pid_ > 0)
        reap(false);
}

void DetachedProcess::reap(bool wait) {
    if (pid_ <= 0 || reaped_)
        return;
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == pid_) {
        reaped_ = true;
        if (WIFEXITED(status))
            exitCode_ = WEXITSTATUS(status);
    } else if (done < 0) {
        // Not our child any more (reaped elsewhere): it is gone either way.
        reaped_ = true;
    }
}

bool DetachedProcess::running() {
    reap(false);
    return pid_ > 0 && !reaped_;
}

void DetachedProcess::terminate(std::chrono::milliseconds grace) {
    if (!running())
        return;
    // The child leads its own process group, so what it started goes too. The group is only
    // signalled while the child is unreaped, so its ID cannot have been reused.
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!running())
        return;
    ::kill(-pid_, SIGKILL);
    reap(true);
}

DetachedProcess spawnDetached(const std::vector<std::string>& argv, const DetachedSpawnOptions& options) {
    if (argv.empty())
        throw std::invalid_argument("spawnDetached needs a program name");
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = childEnvironment(options.environment, true);
    std::vector<char*> argumentPointers = childPointers(arguments);
    std::vector<char*> environmentPointers = childPointers(environment);
    SpawnSetup setup;
    setup.prepare();
    pid_t pid = -1;
    const bool searchPath = argv[0].find('/') == std::string::npos;
    const int error = searchPath ? ::posix_spawnp(&pid, argv[0].c_str(), setup.actions(), setup.attributes(),
                                                  argumentPointers.data(), environmentPointers.data())
                                 : ::posix_spawn(&pid, argv[0].c_str(), setup.actions(), setup.attributes(),
                                                 argumentPointers.data(), environmentPointers.data());
    if (error != 0)
        throw std::system_error(error, std::generic_category(), argv[0]);
    return DetachedProcess(pid);
}

}  // namespace ferrovel::platform
