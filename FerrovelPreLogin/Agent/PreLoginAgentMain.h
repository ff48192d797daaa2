#pragma once
// The whole life of the login-window agent, started by the greeter's hook with the greeter's display:
// its log, the removal of an installation whose application is gone, the start record, the session
// host built from the stored enrolment and login-window key, and the watch for a user logging in.
// On a login the peers are handed over to the application (which takes over under the same machine
// ID) and the agent ends.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ferrovel {

class PreLoginAgentMain {
public:
    // What the agent's arguments (after "agent") may change, for tests; the greeter's agent gets none.
    struct Options {
        // The root of every pre-login path.
        std::filesystem::path root = "/";
        // Writes the agent's log whatever the default.
        bool log = false;
        bool operator==(const Options&) const = default;
    };
    // "--root <dir>" and "--log"; every other word is ignored.
    static Options options(const std::vector<std::string>& arguments);

    // How often the console user is asked besides the notifications.
    static constexpr std::chrono::milliseconds pollInterval{500};
    // How long after the hand-off the agent ends, so that the peers hear of it.
    static constexpr std::chrono::milliseconds exitDelay{300};
    static constexpr const char* notEnrolled = "not enrolled: turn on Ferrovel › Settings › Lock & Login";
    static constexpr const char* noAllowedPeers = "enrolled with no allowed Macs: nobody can connect";
    static constexpr const char* noLoginKey = "no login-window key: turn Lock & Login off and on again";
    static constexpr const char* noDisplay =
        "no X display for the login window: only LightDM with an X greeter is supported";

    // Runs the agent until a user has logged in and been handed over (status 0), or until it removed
    // an orphaned installation (status 0). Every thread it started is joined before it returns. The
    // greeter's display comes from DISPLAY and XAUTHORITY.
    static int run(const std::vector<std::string>& arguments);
};

}  // namespace ferrovel
