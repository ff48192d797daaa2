#pragma once
// How the greeter starts the login-window agent: a LightDM configuration drop-in that names a
// greeter-setup-script, and that script, which LightDM runs as root on the greeter's display just
// before the greeter starts. The script starts the agent in a session of its own and returns at
// once, so the greeter never waits on it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelPreLogin/Paths/PreLoginPaths.h"

namespace ferrovel {

class PreLoginAgentJob {
public:
    // The marker of the hook's second line, followed by the agent's program path.
    static constexpr std::string_view programComment = "# ferrovel-agent-program: ";
    // The pause before the agent is started again after it ended with a failure status.
    static constexpr int restartDelaySeconds = 10;

    struct Files {
        std::string jobFile;   // for paths.agentJobFile(), mode 0644
        std::string hookFile;  // for paths.agentHookFile(), mode 0755
    };

    // The two files that start program as the agent. For paths other than the system's the agent
    // gets "--root" and their root after "agent". Throws std::invalid_argument for a program or root
    // path holding a line break or NUL, or a hook path LightDM could not take as one plain word.
    static Files make(const std::filesystem::path& program, const PreLoginPaths& paths);

    // The agent's command line read back from a hook: its program and "agent"; empty when the
    // program comment is missing or empty.
    static std::vector<std::string> programArguments(std::string_view hookFile);

    // The greeter-setup-script settings of other LightDM configuration files below the paths' root.
    struct OtherSetupScripts {
        std::vector<std::filesystem::path> earlier;  // overridden by ours
        std::optional<std::filesystem::path> later;  // the first that would override ours
    };
    static OtherSetupScripts otherSetupScripts(const PreLoginPaths& paths);
    // Whether a LightDM configuration text sets greeter-setup-script (in any section).
    static bool setsSetupScript(std::string_view configuration);

    // The text as one single-quoted POSIX shell word.
    static std::string shellQuoted(std::string_view text);
};

}  // namespace ferrovel
