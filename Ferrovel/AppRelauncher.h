#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// Quits the application and starts it again once this process has gone: a waiter process polls
// for our process ID to disappear, then runs our executable. Called on the main queue by the
// screens that need a restart after a permission was granted.
class AppRelauncher {
public:
    // The waiter: its own name, the process ID to wait for, the timeout in seconds, then the
    // command to run. Every value arrives as a positional argument and the text never changes, so
    // nothing a caller passes is read as shell code.
    static const char* const waiterProgram;
    static constexpr const char* waiterName = "ferrovel-relaunch";
    static constexpr int waiterTimeoutSeconds = 120;

    struct Configuration {
        // The shell that runs the waiter ("/bin/sh").
        std::string shell;
        // What the new copy runs: our executable, read at start.
        std::filesystem::path executable;
        // The main queue, where the quit is asked for.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // Asks the application to terminate; answers false when the quit was refused (returns only
        // then in practice, since a quit that goes ahead ends the process).
        std::function<bool()> requestTermination;
    };

    explicit AppRelauncher(Configuration configuration);

    // The shell's argument vector that waits for pid and then runs command.
    static std::vector<std::string> waiterArguments(const std::string& shell, pid_t pid, int timeoutSeconds,
                                                    const std::vector<std::string>& command);

    // Starts the waiter and asks for the quit on the main queue; stops the waiter when the quit is
    // refused. When the waiter cannot start, only logs.
    void quitAndReopen();

private:
    Configuration configuration_;
    platform::Logger log_{"app.ferrovel.app", "instance"};
};

}  // namespace ferrovel
