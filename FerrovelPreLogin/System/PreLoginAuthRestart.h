#pragma once
// One authenticated restart: the unlock tool's argument lists, the property list that carries the
// account name and password on its standard input, and a bounded runner that starts the tool, feeds
// it, collects what it writes and ends it, with every process it started, after a time-out.
//
// Debian has no such tool: it has no one-shot unlock of an encrypted root across a reboot (a LUKS
// root asks its passphrase in the initramfs, before any greeter or Ferrovel runs), so there the tool
// is missing and every run answers status -1.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovel {

class PreLoginAuthRestart {
public:
    struct RunResult {
        // The tool's exit status, the number of the signal that ended it, or -1 when it could not
        // be started.
        int32_t status = -1;
        // Standard output and standard error together as written, when they are UTF-8 (else
        // empty); why it could not start when it did not.
        std::string output;
        bool operator==(const RunResult&) const = default;
    };

    // Where the unlock tool is looked for.
    static constexpr std::string_view standardUnlockTool = "/usr/bin/fdesetup";
    // Arms the unlock for the next restart without restarting now, reading the credentials from
    // standard input.
    static inline const std::vector<std::string> armArguments{"authrestart", "-delayminutes", "-1",
                                                              "-inputplist"};
    // Whether the machine can arm one.
    static inline const std::vector<std::string> supportArguments{"supportsauthrestart"};
    // How long the tool may run before it is ended.
    static constexpr std::chrono::milliseconds toolTimeout{8000};

    explicit PreLoginAuthRestart(std::filesystem::path unlockTool) : unlockTool_(std::move(unlockTool)) {}

    // The XML property list of one dictionary, "Username" and "Password", both strings. Empty when
    // either text cannot be written in XML (not UTF-8, or a control character XML forbids).
    static std::string inputPlist(const std::string& username, const std::string& password);

    // Runs the program with the arguments (never through a shell). Input, when given, is written to
    // its standard input, which is closed then (at once without input). Past the time-out the
    // program's process group gets SIGTERM and, two seconds later, SIGKILL: the call returns within
    // about two seconds of the time-out whatever the program does.
    static RunResult runProcess(const std::filesystem::path& executable,
                                const std::vector<std::string>& arguments,
                                const std::optional<std::string>& input, std::chrono::milliseconds timeout);

    // The unlock tool with the arguments and input, bounded by toolTimeout.
    RunResult runFdesetup(const std::vector<std::string>& arguments,
                          const std::optional<std::string>& input) const;

    // The text with every occurrence of the secret replaced by "•"; unchanged for an empty secret.
    static std::string scrub(std::string_view text, std::string_view secret);

private:
    std::filesystem::path unlockTool_;
};

}  // namespace ferrovel
