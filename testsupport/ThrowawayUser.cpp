/*
 * Makes a real system account by running useradd as a child process, and deletes it with userdel
 * when the owning object is destroyed. make() returns an object only once the account can be
 * looked up, so the stored uid and gid are the ones asThisUser() puts into its setpriv command.
 */
#include "testsupport/ThrowawayUser.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <vector>

extern char** environ;

namespace ferrovel::testsupport {
namespace {

// Runs a program with its output thrown away; true when it exited with 0.
bool runQuietly(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null. The pointers borrow from argv,
    // which is held by value until the child has been waited for.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    // A signal may interrupt the wait; without the retry the child would stay unreaped and its
    // result be lost.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::unique_ptr<ThrowawayUser> ThrowawayUser::make(std::string& whyNot) {
    if (::geteuid() != 0) {
        whyNot = "needs root to make a throwaway user (running as uid " + std::to_string(::geteuid()) + ")";
        return nullptr;
    }
    static std::atomic<int> made{0};
    // The process ID separates test processes, the counter calls within one: process 4242 makes
    // fvtest4242x0, then fvtest4242x1.
    const std::string name = "fvtest" + std::to_string(::getpid()) + "x" + std::to_string(made++);
    if (!runQuietly({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell",
                     "/usr/sbin/nologin", name})) {
        whyNot = "useradd could not make " + name;
        return nullptr;
    }
    const passwd* entry = ::getpwnam(name.c_str());
    if (!entry) {
        // No object will own this account, so no destructor would remove it.
        runQuietly({"/usr/sbin/userdel", name});
        whyNot = name + " was made but cannot be looked up";
        return nullptr;
    }
    return std::unique_ptr<ThrowawayUser>(new ThrowawayUser(name, entry->pw_uid, entry->pw_gid));
}

namespace {
constexpr const char* setprivProgram = "/usr/bin/setpriv";
}

std::vector<std::string> ThrowawayUser::asThisUser(std::vector<std::string> argv) const {
    // The "--" ends setpriv's own options, so dashes in argv reach the program.
    std::vector<std::string> command{setprivProgram, "--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
    command.insert(command.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return command;
}

bool ThrowawayUser::canRunAsAnother() {
    return ::access(setprivProgram, X_OK) == 0;
}

ThrowawayUser::~ThrowawayUser() {
    runQuietly({"/usr/sbin/userdel", name_});
}

}  // namespace ferrovel::testsupport
