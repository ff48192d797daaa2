#pragma once
// Every file location, job label and name that the pre-login daemon, the login-window agent and the
// application share, laid out below one root: "/" on the running system, a scratch folder in tests.
#include <array>
#include <filesystem>
#include <string_view>

namespace ferrovel {

class PreLoginPaths {
public:
    explicit PreLoginPaths(std::filesystem::path root) : root_(std::move(root)) {}
    // The table of the running system, rooted at "/".
    static PreLoginPaths system() { return PreLoginPaths("/"); }

    const std::filesystem::path& root() const { return root_; }
    bool operator==(const PreLoginPaths&) const = default;

    // The folder of the daemon's and the agent's logs (0755, files 0644: they hold no secrets).
    std::filesystem::path logDirectory() const { return below("var/log/ferrovel/prelogin"); }
    // The root-only folder of the helper's JSON files.
    std::filesystem::path supportDirectory() const { return below("var/lib/ferrovel/prelogin"); }
    std::filesystem::path enrollmentFile() const { return supportDirectory() / "enrollment.json"; }
    std::filesystem::path installRecordFile() const { return supportDirectory() / "install.json"; }
    std::filesystem::path loginKeyFile() const { return supportDirectory() / "login-key.json"; }
    std::filesystem::path agentStateFile() const { return supportDirectory() / "agent-state.json"; }
    std::filesystem::path diagnosticsFile() const { return supportDirectory() / "diagnostics.json"; }
    // The greeter's configuration drop-in that starts the login-window agent.
    std::filesystem::path agentJobFile() const {
        return below("etc/lightdm/lightdm.conf.d/60-ferrovel-prelogin.conf");
    }
    // The program that drop-in runs in the greeter's session.
    std::filesystem::path agentHookFile() const { return below("usr/local/libexec/ferrovel/greeter-hook"); }
    // The daemon's installed copy of the helper program (one path component with a space in it).
    std::filesystem::path installedHelper() const { return helperFolder() / helperDisplayName; }
    // Copies left by older installations, only ever removed.
    std::array<std::filesystem::path, 2> legacyInstalledHelpers() const {
        return {helperFolder() / "dev.torvek.ferrovel.prelogin-agent",
                helperFolder() / "Ferrovel Login Window"};
    }
    // The Unix socket of the daemon's privileged service.
    std::filesystem::path serviceSocket() const { return below("run/ferrovel/prelogin.sock"); }

    // The daemon's job label, which is also the name of its service.
    static constexpr std::string_view daemonLabel = "dev.torvek.ferrovel.prelogin";
    static constexpr std::string_view serviceName = daemonLabel;
    // The login-window agent's job label, also the name of its console-user watch.
    static constexpr std::string_view agentLabel = "dev.torvek.ferrovel.prelogin-agent";
    // The helper's name as shown to the user, and the file name of its installed copy.
    static constexpr std::string_view helperDisplayName = "Ferrovel Pre-Login";
    // The file name of the helper program shipped beside the application.
    static constexpr std::string_view helperProgramName = "ferrovel-prelogin";

    // The helper program beside the running application; empty when the running program's own file
    // cannot be found.
    static std::filesystem::path helperBundlePath();
    // The helper program beside the given application program file.
    static std::filesystem::path helperBundlePath(const std::filesystem::path& applicationProgram);

private:
    std::filesystem::path below(std::string_view relative) const { return root_ / relative; }
    std::filesystem::path helperFolder() const { return below("usr/local/libexec/ferrovel"); }

    std::filesystem::path root_;
};

}  // namespace ferrovel
