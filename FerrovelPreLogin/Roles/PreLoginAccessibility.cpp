#include "FerrovelPreLogin/Roles/PreLoginAccessibility.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/CoreGraphics/X11/X11PostEventAccess.h"

extern char** environ;

namespace ferrovel {

int PreLoginAccessibility::run(bool, const std::string& displayName) {
    return exitStatus(platform::x11PostEventAccess(displayName));
}

int PreLoginAccessibility::exitStatus(bool granted) {
    return granted ? 0 : 1;
}

std::optional<bool> PreLoginAccessibility::granted(std::optional<int32_t> exitStatus) {
    if (exitStatus == 0)
        return true;
    if (exitStatus == 1)
        return false;
    return std::nullopt;
}

std::optional<bool> PreLoginAccessibility::query(bool prompt, const std::filesystem::path& program) {
    return granted(runDisclaimed(program, {"accessibility", prompt ? "request" : "check"}, queryTimeout));
}

std::optional<int32_t> PreLoginAccessibility::runDisclaimed(const std::filesystem::path& program,
                                                            const std::vector<std::string>& arguments,
                                                            std::chrono::milliseconds timeout) {
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(program.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    if (::posix_spawn(&child, words[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace ferrovel
