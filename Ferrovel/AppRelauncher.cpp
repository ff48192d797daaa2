/*
 * Restarts the program through a detached shell that outlives it. The waiter is started before the
 * quit is asked for, since nothing of this process is left to start it afterwards. The quit then
 * runs as a block on the main queue, and a refusal there ends the waiter again.
 */
#include "Ferrovel/AppRelauncher.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/Foundation/DetachedProcess.h"

namespace ferrovel {

// Five checks per second of timeout, one every 0.2 s; a silent exit at the limit, else the command
// replaces the waiter. $0 is the waiter's name, $1 the process ID, $2 the timeout.
const char* const AppRelauncher::waiterProgram =
    "pid=$1\n"
    "limit=$(($2 * 5))\n"
    "shift 2\n"
    "checks=0\n"
    "while kill -0 \"$pid\" 2>/dev/null; do\n"
    "    checks=$((checks + 1))\n"
    "    if [ \"$checks\" -ge \"$limit\" ]; then exit 0; fi\n"
    "    sleep 0.2\n"
    "done\n"
    "exec \"$@\"\n";

AppRelauncher::AppRelauncher(Configuration configuration) : configuration_(std::move(configuration)) {}

std::vector<std::string> AppRelauncher::waiterArguments(const std::string& shell, pid_t pid,
                                                        int timeoutSeconds,
                                                        const std::vector<std::string>& command) {
    // With -c, the shell takes the argument after the program text as $0, so the name has to sit
    // before the process ID. A timeout of 120 gives a limit of 600 checks.
    std::vector<std::string> argv{
        shell, "-c", waiterProgram, waiterName, std::to_string(pid), std::to_string(timeoutSeconds)};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

void AppRelauncher::quitAndReopen() {
    const auto argv = waiterArguments(configuration_.shell, ::getpid(), waiterTimeoutSeconds,
                                      {configuration_.executable.string()});
    // Shared so that the queued block still holds the waiter after this method has returned.
    std::shared_ptr<platform::DetachedProcess> waiter;
    try {
        waiter = std::make_shared<platform::DetachedProcess>(platform::spawnDetached(argv, {}));
    } catch (const std::system_error& error) {
        log_.error("relaunch waiter failed to start: {}", error.what());
        return;
    }
    // The block captures copies and not this, so it does not depend on the relauncher's lifetime.
    configuration_.mainQueue->async(
        [waiter, requestTermination = configuration_.requestTermination, log = log_] {
            // An empty requestTermination counts as a refusal: the waiter is stopped.
            if (requestTermination && requestTermination())
                return;
            log.notice("quit cancelled; relaunch waiter stopped");
            waiter->terminate();
        });
}

}  // namespace ferrovel
